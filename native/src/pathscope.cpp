/*
 * Tells whether a path lies below a root, after both are made absolute and normalised with
 * weakly_canonical, which resolves symbolic links in the parts that exist. The root itself does
 * not count as inside. Comparison is by whole elements, so /a/bc is not inside /a/b. Empty input,
 * filesystem errors and exceptions all give false.
 */
#include "qelnative/pathscope.hpp"

#include <algorithm>
#include <system_error>

namespace qel::fs {

namespace stdfs = std::filesystem;

bool is_strictly_inside(const stdfs::path& path, const stdfs::path& root) noexcept {
  try {
    if (path.empty() || root.empty()) return false;
    std::error_code ec;
    const stdfs::path p = stdfs::weakly_canonical(stdfs::absolute(path), ec);
    if (ec) return false;
    const stdfs::path r = stdfs::weakly_canonical(stdfs::absolute(root), ec);
    if (ec) return false;
    // Compare element by element; a trailing separator gives an empty last element.
    auto pi = p.begin(), pe = p.end();
    auto ri = r.begin(), re = r.end();
    if (ri != re && std::prev(re)->empty()) --re;
    if (pi != pe && std::prev(pe)->empty()) --pe;
    for (; ri != re; ++ri, ++pi) {
      if (pi == pe || *pi != *ri) return false;
    }
    // True only when p has at least one element beyond the root.
    return pi != pe;
  } catch (...) {
    return false;
  }
}

}  // namespace qel::fs
