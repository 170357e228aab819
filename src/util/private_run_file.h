#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// A file of one run in the runtime directory, owned: dropping it removes the file, by its
/// name in the runtime directory it holds open, so a directory swapped in meanwhile is not
/// touched. A moved-from value owns nothing.
class PrivateRunFile {
 public:
  PrivateRunFile(UniqueFd directory, std::string name, std::filesystem::path path);
  PrivateRunFile(PrivateRunFile&&) noexcept = default;
  PrivateRunFile& operator=(PrivateRunFile&&) = delete;
  PrivateRunFile(const PrivateRunFile&) = delete;
  PrivateRunFile& operator=(const PrivateRunFile&) = delete;
  ~PrivateRunFile();

  /// The file's path, as the program that reads it is given it.
  const std::filesystem::path& path() const { return path_; }

 private:
  UniqueFd directory_;
  std::string name_;
  std::filesystem::path path_;
};

/// What `write_private_run_file` does with the files of the same prefix that runs now gone
/// left behind.
enum class StaleRunFiles {
  remove,  ///< they may hold secrets: removed
  keep,    ///< another step reads them and removes each once it has
};

/// Writes `content` to the file `prefix` followed by `process_id` in `runtime_directory`
/// (created private to the user, mode 0700): every step relative to a descriptor of that
/// directory, the file `mode` (0600, or 0700 for a program) from the first byte, created
/// exclusively and never through a link. Files of the same prefix left by earlier runs of this
/// user that are gone (`run_gone`) are removed first unless `stale` keeps them. Nothing is
/// synchronised to disk: the file lives as long as the run.
Result<PrivateRunFile> write_private_run_file(const std::filesystem::path& runtime_directory, std::string_view prefix,
                                              std::uint32_t process_id, std::string_view content, unsigned mode = 0600,
                                              StaleRunFiles stale = StaleRunFiles::remove);

/// `write_private_run_file` of `pieces` one after the other.
Result<PrivateRunFile> write_private_run_file(const std::filesystem::path& runtime_directory, std::string_view prefix,
                                              std::uint32_t process_id, std::span<const std::string_view> pieces,
                                              unsigned mode = 0600, StaleRunFiles stale = StaleRunFiles::remove);

}  // namespace kiv
