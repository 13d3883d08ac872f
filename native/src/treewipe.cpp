#include "qelnative/treewipe.hpp"

#include <system_error>

namespace qel::fs {

namespace stdfs = std::filesystem;

namespace {
void remove_below(const stdfs::path& folder) noexcept {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  while (!ec && it != end) {
    const stdfs::path entry = it->path();
    std::error_code kind_ec;
    // symlink_status: a link to a folder is removed as a link.
    if (stdfs::symlink_status(entry, kind_ec).type() == stdfs::file_type::directory) {
      remove_below(entry);
    }
    std::error_code rm_ec;
    stdfs::remove(entry, rm_ec);
    it.increment(ec);
  }
}
}  // namespace

bool remove_tree_best_effort(const stdfs::path& root) noexcept {
  std::error_code ec;
  const auto type = stdfs::symlink_status(root, ec).type();
  if (type == stdfs::file_type::not_found) return true;
  if (type == stdfs::file_type::directory) remove_below(root);
  stdfs::remove(root, ec);
  return stdfs::symlink_status(root, ec).type() == stdfs::file_type::not_found;
}

}  // namespace qel::fs
