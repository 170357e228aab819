#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// A file this program created under a name of its own, open for writing: it is either
/// renamed over its target with `commit`, or removed when the guard drops. A moved-from guard
/// owns nothing.
class TemporaryFile {
 public:
  /// Creates `directory`/`prefix` followed by six random characters, exclusively, never
  /// through a link, with `mode` from the first byte.
  static Result<TemporaryFile> create_in(const std::filesystem::path& directory, std::string_view prefix,
                                         unsigned mode = 0600);
  /// Creates exactly `path` (O_EXCL, never through a link) with `mode` from the first byte.
  static Result<TemporaryFile> create_at(const std::filesystem::path& path, unsigned mode = 0600);

  TemporaryFile() = default;
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return file_.get(); }

  /// Writes all of `text` at the current position.
  Result<void> write(std::string_view text);
  /// Closes the file and renames it over `target`; the guard then owns nothing. On failure
  /// the file is removed.
  Result<void> commit(const std::filesystem::path& target);

 private:
  TemporaryFile(std::filesystem::path path, UniqueFd file) : path_(std::move(path)), file_(std::move(file)) {}
  void discard();

  std::filesystem::path path_;
  UniqueFd file_;
};

}  // namespace kiv
