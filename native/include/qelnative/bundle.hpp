// The cache archive: a gzip-compressed pax tar holding "pipeline.json" first
// and then one folder tree per cached component.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qelnative/gzip_writer.hpp"

namespace qel::bundle {

inline constexpr std::string_view kDescriptionName = "pipeline.json";

struct PackSource {
  std::string path;     // on disk
  std::string arcname;  // member name
};

// Writes the archive: the description file, then each folder with everything
// below it (the folder's own member first, then its entries in ascending byte
// order of their names, subfolders depth first). Symbolic links are stored
// as links; a further name of a file already stored is stored as a hard
// link to the first. On failure the compressed stream is still finished and
// the file closed, holding the members written so far, and the error is
// thrown.
void pack(const std::string& archive_path, const PackSource& description,
          const std::vector<PackSource>& folders, const gz::WriterOptions& options = {});

// The upload is not a cache archive: no gzip header, no tar archive, empty,
// member data that ends early, no "pipeline.json" member.
class InvalidArchive : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Verdict { Accept, Reject };
enum class RestoreOutcome { Restored, Rejected, Abandoned };

struct RestoreHooks {
  // Gets the bytes of the "pipeline.json" member; decides whether the archive
  // is restored. May throw: the error is raised once the whole archive has
  // been read (faults of the archive itself take precedence).
  std::function<Verdict(std::string description)> check;
  // Called after an accepted check, with the folder being filled.
  std::function<void(const std::string& fill_dir)> extracting;
  // Asked once everything is written, right before the staging folder is
  // put in place: false gives the restore up (Abandoned).
  std::function<bool()> proceed;
};

// Restores the archive's members (all but "pipeline.json") into a staging
// folder beside `cache_dir` while the compressed bytes are inflated, then
// swaps it in place of `cache_dir` as its last step. On any failure,
// rejection or abandon `cache_dir` is left as it was and the staging folder
// is removed; so are the staging folders of earlier imports into `cache_dir`
// that were cut off.
RestoreOutcome restore(std::span<const unsigned char> archive, const std::string& cache_dir,
                       const RestoreHooks& hooks);
// The same, reading the archive from the file `fd` from `offset` on; what
// has been read of the file is not kept in memory.
RestoreOutcome restore(int fd, std::uint64_t offset, const std::string& cache_dir, const RestoreHooks& hooks);

}  // namespace qel::bundle
