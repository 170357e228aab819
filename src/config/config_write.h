#pragma once

// The one writer of configuration files, used by every command that changes one (the editor,
// the tool selection, the recovery menu, install, the starter file). It holds the rules:
// - Backup: before a file is replaced, its previous bytes and permission bits go to
//   "<name>.toml.bak" beside the path the user named, a regular file written atomically
//   (never through a link); a backup is read back only when it is a regular file itself.
// - Replacement: atomic and lasting (`atomic_write_file_at`), keeping the permission bits of
//   the file it replaces; a new file gets 0666 less the umask.
// - Links at the global file: the user's own configuration may be a symbolic link (dotfile
//   managers make them); the new content goes to the link's final target, in the target's
//   directory, and the link stays.
// - The repository overlay lies in the workspace, which the sandbox writes: every read and
//   write of it goes through one descriptor of its directory (`.kiv`) opened beneath the
//   repository root (the root's descriptor held since start, where the caller has one) without
//   following links, the file itself is opened without following a link and must be a regular
//   file, and a link at `.kiv` or at the file is refused. The root itself is never created.
// - Kept copies: a writer that replaces a file the user could not get to parse may keep its
//   previous bytes beside it as "<name>.broken-<n>"; one that replaces a file on the user's
//   word rather than with the user's own edits (the editor's restore of the backup, over its
//   last save or over another program's change) as "<name>.replaced-<n>". Each is placed as
//   the backup is, and never written over: the first free number (`keep_copy`), or the
//   earlier copy that holds the same bytes already.
// - Expected content: a writer that read the file earlier may ask that it still holds what
//   was read, so that a change another program made meanwhile is never overwritten unseen.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/layered_toml.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// Which configuration file is meant, which decides how links are treated.
enum class ConfigFileRole {
  Global,   ///< the user's own configuration: a link there is written through to its target
  Overlay,  ///< the repository's `.kiv/config.toml`, in the sandbox-writable workspace
};

/// A configuration file: its path as the user names it, and its role. An overlay's path is
/// "<repository root>/.kiv/config.toml". For the overlay, `root` is the repository's top level
/// opened once by whoever checked it; every step then happens beneath that descriptor and the
/// path only names the file in messages. Without one the root is opened by its path for each
/// step (and trusted).
struct ConfigFile {
  ConfigFile() = default;
  explicit ConfigFile(std::filesystem::path file_path, ConfigFileRole file_role = ConfigFileRole::Global,
                      std::shared_ptr<const UniqueFd> opened_root = nullptr)
      : path(std::move(file_path)), role(file_role), root(std::move(opened_root)) {}

  std::filesystem::path path;
  ConfigFileRole role = ConfigFileRole::Global;
  std::shared_ptr<const UniqueFd> root;
};

/// What a file held when it was read: the SHA-256 of its bytes, nothing when there was none.
struct ContentDigest {
  std::optional<std::string> sha256;

  /// The digest of `content` (nothing for no file).
  static ContentDigest of(const std::optional<std::string>& content);
  bool operator==(const ContentDigest&) const = default;
};

/// Why a read or write of a configuration file failed.
struct ConfigWriteError {
  enum class Kind {
    Io,             ///< the file, its directory or its backup could not be used
    ChangedOnDisk,  ///< the file no longer holds what the writer expected; nothing was written
  };
  Kind kind = Kind::Io;
  /// The file the failing step worked on: the configuration, its directory or its backup.
  std::filesystem::path path;
  /// The reason, without the path.
  Error reason;
  /// The overlay's `.kiv` (then `path` names it) or the file itself is a symbolic link; nothing
  /// was read or written through it.
  bool link = false;

  /// "{path}: {reason}", the path escaped for the terminal.
  std::string display() const;
};

template <typename T>
using ConfigWriteResult = std::expected<T, ConfigWriteError>;

/// What a kept copy of a configuration file's previous bytes is, which gives its name.
enum class ConfigCopyKind {
  broken,    ///< "<name>.broken-<n>": the file did not parse and was replaced on the user's word
  replaced,  ///< "<name>.replaced-<n>": a restore replaced it
};

/// How `write_config_file` writes.
struct ConfigWriteOptions {
  /// Copies the file as it is now to its backup first (no copy when there is no file).
  bool backup = false;
  /// Keeps the file as it is now beside it as a numbered copy of this kind first (no copy when
  /// there is no file), never over an older one.
  std::optional<ConfigCopyKind> keep_copy;
  /// For the overlay: a symbolic link at `.kiv` or at the file is removed (its target is not
  /// touched, nothing is read through it) and a real directory and file take its place. Meant
  /// for the user's explicit choice to recreate the overlay.
  bool replace_links = false;
  /// Creates the file's directory when it is missing (for the overlay: `.kiv` beneath the
  /// repository root, never through a link).
  bool create_directory = false;
  /// Writes only when the file still holds this (`ChangedOnDisk` otherwise); nothing means
  /// whatever is there is replaced.
  std::optional<ContentDigest> expect;
};

/// The backup path of a configuration file: its extension replaced by "toml.bak", or
/// ".toml.bak" appended to a name without one.
std::filesystem::path config_backup_path(const std::filesystem::path& config_path);

/// The name, without its number, of the copies of `kind` kept beside a configuration file:
/// "<path>.broken" or "<path>.replaced"; each copy adds "-<n>" (an older kiv kept one copy
/// under this name itself).
std::filesystem::path config_copy_base(const std::filesystem::path& config_path, ConfigCopyKind kind);

/// What a successful `write_config_file` did besides the write.
struct ConfigWritten {
  /// The copy that holds the file's previous bytes, when one was asked for and there was a
  /// file: made now, or an earlier copy that already held them.
  std::optional<std::filesystem::path> kept_copy;
};

/// The file's bytes; nothing when there is no file (for the overlay, also when there is no
/// `.kiv`). A link refused, a FIFO or other non-regular file, a file larger than
/// `MAX_CONFIG_FILE_BYTES` or a read failure is an error.
ConfigWriteResult<std::optional<std::string>> read_config_file(const ConfigFile& file);

/// The bytes of the file's backup; nothing when there is none or it is not a regular file (a
/// link there counts as no backup). Other read failures are errors.
ConfigWriteResult<std::optional<std::string>> read_config_backup(const ConfigFile& file);

/// Replaces the file's content with `text` by the rules above: the expected content checked
/// first, then the backup and the kept copy, then the atomic replacement keeping the mode. A
/// failure leaves the file as it was (a copy already written stays).
ConfigWriteResult<ConfigWritten> write_config_file(const ConfigFile& file, std::string_view text,
                                                   const ConfigWriteOptions& options = {});

}  // namespace kiv
