#pragma once

#include <filesystem>
#include <string>

namespace kiv {

/// A directory this program created and removes again: dropping the guard removes it with
/// everything in it, never following a link (`remove_tree`). A moved-from guard owns nothing,
/// so guards built from it need no hand-written moves.
class OwnedDirectory {
 public:
  OwnedDirectory() = default;
  /// Takes `path`, which must exist. `label` names it in the warning printed when it cannot be
  /// removed ("lockdown staging directory"); with no label a failure passes silently.
  explicit OwnedDirectory(std::filesystem::path path, std::string label = {});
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
  std::string label_;
};

}  // namespace kiv
