// Name rules of the cache routes: what a cache archive is called and which
// kernel ids may name a pipeline cache folder.
#pragma once
#include <string>
#include <string_view>

namespace qel::cache {

// Download name of a notebook's cache archive: the notebook's base name (the
// text after the last "/"), less its last extension unless only periods
// precede that extension's period, followed by "-diskcache.tar.gz".
std::string archive_name(std::string_view notebook_path);

// Whether "pipeline-" + `kernel_id` names one folder directly inside the
// pipelines folder: no separator and no NUL, so a posted id can never steer
// a folder operation anywhere else.
bool is_folder_safe_kernel_id(std::string_view kernel_id);

}  // namespace qel::cache
