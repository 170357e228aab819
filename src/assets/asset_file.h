#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.h"
#include "util/warnings.h"

namespace kiv {

/// A directory kiv writes its built-in files into: a trusted `root` (the user's own path,
/// symbolic links in it followed) and the part `below` it, which may lie where the sandbox
/// can write (an agent home mounted read-write, the hooks volume) and is therefore walked
/// from the root without following links. Made from a plain path, the whole path is the
/// trusted root.
struct AssetDirectory {
  AssetDirectory(std::filesystem::path trusted_root, std::filesystem::path below_root = {})
      : root(std::move(trusted_root)), below(std::move(below_root)) {}

  /// A directory that a run made for itself and removes when it ends (a bridge's): its files
  /// need not outlast a crash, so they are not synchronised to disk.
  static AssetDirectory of_the_run(std::filesystem::path directory) {
    AssetDirectory made(std::move(directory));
    made.durable = false;
    return made;
  }

  std::filesystem::path root;
  std::filesystem::path below;
  /// Whether a file written here is synchronised to disk before and after it takes its name.
  bool durable = true;

  /// The directory `more` below this one, walked the same way.
  AssetDirectory operator/(const std::filesystem::path& more) const {
    AssetDirectory deeper(root, below / more);
    deeper.durable = durable;
    return deeper;
  }
  /// The directory as one path, for messages.
  std::filesystem::path path() const { return below.empty() ? root : root / below; }
};

/// Writes `content` as `file_name` in `directory`: the one writer of every file that kiv
/// places on disk from its built-in texts. Creates the root with its missing parents (0777
/// before the umask), then walks and creates the directories below it with O_NOFOLLOW and
/// mkdirat from each opened parent, replacing a symbolic link met on the way by a directory
/// instead of following it. The file itself is written beside its name and renamed over it,
/// so whatever stood there (an older copy, a link, another name for some other file of the
/// user's, a FIFO) is replaced and never written through; a new file gets 0666 before the
/// umask. When `mode` is given the file's permissions are set to it before the rename;
/// without one, a regular file that stood there passes its permission bits on.
/// A file that is already exactly what the rewrite would leave (a regular file of this
/// user's with no other name, the same permissions and the same bytes) is left alone; any
/// other existing file is replaced. Below the trusted root the name is kiv's in a directory
/// the sandbox can write, and a directory planted there (which a rename cannot replace) or any
/// other entry that is not a regular file is removed first, links inside it not followed.
/// The error is the operating system's text of the failing step.
Result<void> write_asset_file(const AssetDirectory& directory, std::string_view file_name, std::string_view content,
                              std::optional<unsigned> mode = std::nullopt);

/// `write_asset_file` that adds a warning to `warnings` for each symbolic link on the way
/// that it replaced by a directory (see `open_directory_beneath`).
Result<void> write_asset_file(const AssetDirectory& directory, std::string_view file_name, std::string_view content,
                              std::optional<unsigned> mode, Warnings& warnings);

/// What stands at `file_name` in `directory`, as `write_asset_file` would judge it.
enum class AssetFileState {
  missing,          ///< nothing: neither the file nor, perhaps, a directory on the way exists
  written,          ///< exactly what `write_asset_file` would leave, so it would leave it alone
  other_file,       ///< a regular file that is not that (other bytes, permissions, owner, or more names)
  not_a_file,       ///< a directory, link, FIFO or other entry, or a non-directory on the way
  link_on_the_way,  ///< a symbolic link where a directory below the root belongs, which a write replaces
};

/// Looks at `file_name` in `directory` without changing anything: the directories below the
/// root are opened without following links (a link there makes the answer `link_on_the_way`,
/// another entry or a directory that cannot be opened `not_a_file`) and the file without
/// following a link or blocking on a FIFO. `mode` as for `write_asset_file`: none accepts any permissions.
AssetFileState asset_file_state(const AssetDirectory& directory, std::string_view file_name, std::string_view content,
                                std::optional<unsigned> mode = std::nullopt);

/// Creates `directory` with its missing parents (0777 before the umask); an existing
/// directory is fine. The error is the operating system's text.
Result<void> create_asset_directory(const std::filesystem::path& directory);

}  // namespace kiv
