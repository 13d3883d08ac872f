#include "qelnative/cachename.hpp"

namespace qel::cache {

std::string archive_name(std::string_view notebook_path) {
  std::string_view base = notebook_path;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) {
    // A leading run of periods is part of the name, not an extension
    // (".ipynb" and "..x" keep their whole text).
    if (base.find_first_not_of('.') < dot) base = base.substr(0, dot);
  }
  std::string name(base);
  name += "-diskcache.tar.gz";
  return name;
}

bool is_folder_safe_kernel_id(std::string_view kernel_id) {
  return kernel_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace qel::cache
