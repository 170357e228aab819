#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.h"
#include "util/owned_directory.h"
#include "util/unique_fd.h"

namespace kiv {

/// How far `TemporaryFile::commit` makes a replacement last through a crash.
enum class Durability {
  /// Nothing is synchronised to disk.
  none,
  /// The file's data reach the disk before the rename, and the directory's entry after it.
  synced,
};

/// Makes the data of the open file or directory `fd` reach the disk (`fsync`, or the stand-in
/// a `ScopedSyncCall` put in its place).
Result<void> sync_to_disk(int fd);

/// Makes everything written to the file system that holds the open `fd` reach the disk
/// (`syncfs`, or the stand-in a `ScopedSyncCall` put in its place): for a tree that another
/// program wrote file by file.
Result<void> sync_file_system(int fd);

/// Puts `call` in the place of `fsync` and `syncfs` for every `sync_to_disk` and
/// `sync_file_system` while it lives, so a test can see which files, directories and file
/// systems a writer made lasting, and in which order. One at a time; restores both.
class ScopedSyncCall {
 public:
  explicit ScopedSyncCall(int (*call)(int fd));
  ~ScopedSyncCall();
  ScopedSyncCall(const ScopedSyncCall&) = delete;
  ScopedSyncCall& operator=(const ScopedSyncCall&) = delete;
};

/// The start of a replacement's temporary name (`TemporaryFile::create_replacement`).
inline constexpr std::string_view REPLACEMENT_PREFIX = ".kiv-tmp-";

/// The process id a replacement's temporary name carries: `REPLACEMENT_PREFIX`, the decimal
/// id, "-" and six letters or digits. Nothing for any other name.
std::optional<pid_t> replacement_process_id(std::string_view name);

/// Creates a private directory (0700 at most) in `directory`, named as a replacement's
/// temporary file is (`REPLACEMENT_PREFIX`, this process's id, "-" and six random
/// characters), for files another program writes that are then renamed into place from it.
/// First removes such directories whose process is gone: only this user's, by name, never
/// following a link. The guard removes the directory with whatever is left in it.
Result<OwnedDirectory> create_replacement_directory(const std::filesystem::path& directory);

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
  /// Creates `prefix` followed by six random characters in the open directory `directory_fd`,
  /// exclusively and never through a link; `path()` is then that name, and `commit` takes a
  /// name in the same directory. The descriptor is borrowed: it must stay open while the
  /// guard owns the file. The file has `mode` from the first byte, or with no mode 0666
  /// narrowed by the umask.
  static Result<TemporaryFile> create_in(int directory_fd, std::string_view prefix,
                                         std::optional<unsigned> mode = 0600);

  /// Creates the temporary file of a replacement in the open directory `directory_fd` (as the
  /// form above, borrowing the descriptor): named `REPLACEMENT_PREFIX`, this process's id, "-"
  /// and six random characters, so that a writer killed half-way leaves a name saying whose
  /// it was. First removes such leftovers whose process is gone: only this user's regular
  /// files, by name in `directory_fd`, never through a link.
  static Result<TemporaryFile> create_replacement(int directory_fd, std::optional<unsigned> mode = 0600);

  TemporaryFile() = default;
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  /// The file's path, relative to `directory_fd()`.
  const std::filesystem::path& path() const { return path_; }
  /// The directory the path is relative to (AT_FDCWD for the path-based constructors).
  int directory_fd() const { return directory_fd_; }
  int fd() const { return file_.get(); }

  /// Writes all of `text` at the current position.
  Result<void> write(std::string_view text);
  /// Makes the data written so far reach the disk (`sync_to_disk`).
  Result<void> sync();
  /// Closes the file and renames it over `target` (relative to `directory_fd()`), made as
  /// lasting as `durability` asks; the guard then owns nothing. When the file cannot be
  /// renamed it is removed; a failure to synchronise the directory afterwards is reported
  /// with the target in place.
  Result<void> commit(const std::filesystem::path& target, Durability durability = Durability::none);
  /// Gives the file the name `target` (relative to `directory_fd()`) only when nothing stands
  /// there: a hard link, which never replaces, made as lasting as `durability` asks. True when
  /// the file took the name: its temporary name is removed and the guard owns nothing, as
  /// after `commit`. False when the name was taken: the guard still owns the file, which can
  /// then be committed over it or dropped.
  Result<bool> link_unless_taken(const std::filesystem::path& target, Durability durability = Durability::none);

 private:
  TemporaryFile(int directory_fd, std::filesystem::path path, UniqueFd file)
      : directory_fd_(directory_fd), path_(std::move(path)), file_(std::move(file)) {}
  static Result<TemporaryFile> create_exclusive(int directory_fd, const std::filesystem::path& path,
                                                std::optional<unsigned> mode);
  void discard();

  int directory_fd_ = AT_FDCWD;
  std::filesystem::path path_;
  UniqueFd file_;
};

}  // namespace kiv
