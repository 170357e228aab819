#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "util/error.h"

namespace kiv {

/// A directory this program created and removes again: dropping the guard removes it with
/// everything in it, never following a link (`remove_tree`). A moved-from guard owns nothing,
/// so guards built from it need no hand-written moves.
class OwnedDirectory {
 public:
  /// Told, when the guard drops or `remove` runs, that the directory could not be removed:
  /// its path and why. The guard itself prints nothing.
  using RemovalFailure = std::function<void(const std::filesystem::path& path, const Error& error)>;

  OwnedDirectory() = default;
  /// Takes `path`, which must exist. `on_failure`, when given, hears of a removal that
  /// failed; without it a failure passes silently.
  explicit OwnedDirectory(std::filesystem::path path, RemovalFailure on_failure = {});
  OwnedDirectory(OwnedDirectory&& other) noexcept;
  OwnedDirectory& operator=(OwnedDirectory&& other) noexcept;
  OwnedDirectory(const OwnedDirectory&) = delete;
  OwnedDirectory& operator=(const OwnedDirectory&) = delete;
  ~OwnedDirectory();

  /// The directory; empty when the guard owns nothing.
  const std::filesystem::path& path() const { return path_; }
  bool owns() const { return !path_.empty(); }

  /// Removes the directory now; the guard then owns nothing.
  void remove();
  /// Gives the directory up without removing it.
  std::filesystem::path release();

 private:
  std::filesystem::path path_;
  RemovalFailure on_failure_;
};

/// A fresh private directory (mode 0700 whatever the umask) named `prefix` and six random
/// characters under `TMPDIR` (when absolute) or /tmp, owned by the guard: for a program's
/// scratch files that nobody else may put anything in.
Result<OwnedDirectory> make_scratch_directory(std::string_view prefix);

}  // namespace kiv
