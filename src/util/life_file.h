#pragma once

// A kiv process that keeps records under its process id in the runtime directory (a run's
// container, environment file, census, pending sweep...) is known there by a lock it holds for
// its life, never by its id alone: an id is given to another process within minutes on a busy
// machine, and a zombie keeps its id too, but a lock goes when the process ends, whoever gets
// the id next. Whoever judges such records asks `run_gone`.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/file_lock.h"
#include "util/unique_fd.h"

namespace kiv {

/// The name before the process id of a kiv process's life file in the runtime directory.
inline constexpr std::string_view LIFE_FILE_PREFIX = "kiv-life.";

/// The life file of this process, locked: an exclusive `flock` on "kiv-life.<pid>" in the
/// runtime directory, held until the guard is dropped. The lock's descriptor is close-on-exec,
/// so no program this process starts keeps it alive. Dropping the guard removes the file, still
/// locked, when no other record of the process is left in the directory; otherwise the file
/// stays, unlocked, for whoever settles those records (`remove_settled_life_files`).
class LifeFile {
 public:
  /// Takes the life file of `process_id` in `runtime_directory` (made private to the user
  /// first, `ensure_private_directory`): created when missing, locked, and counted
  /// only once it is still the file at its name (another process may have removed the file of
  /// a gone process of the same id meanwhile; a new one is taken then). A file a gone process
  /// of the same id left is taken over. While another process holds the lock (a look at it
  /// lasts moments), it is tried again for `patience`; then, or when the file cannot be made
  /// or locked, fails saying so. A process holds its life file once: a second hold in the
  /// same process waits for the first as any other holder's does.
  static Result<LifeFile> hold(const std::filesystem::path& runtime_directory, std::uint32_t process_id,
                               std::chrono::milliseconds patience = std::chrono::seconds(5));

  LifeFile(LifeFile&&) noexcept = default;
  LifeFile& operator=(LifeFile&&) = delete;
  LifeFile(const LifeFile&) = delete;
  LifeFile& operator=(const LifeFile&) = delete;
  ~LifeFile();

  /// The life file's path.
  const std::filesystem::path& path() const { return path_; }

 private:
  LifeFile(UniqueFd directory, std::string name, std::filesystem::path path, std::uint32_t process_id, FileLock lock);

  UniqueFd directory_;
  std::string name_;
  std::filesystem::path path_;
  std::uint32_t process_id_ = 0;
  // Declared last, released first: the file is removed while it is still locked.
  FileLock lock_;
};

/// Whether the kiv process `process_id` whose records are in the open runtime directory
/// `runtime_directory` is gone: its life file (`LifeFile`) is there and nobody holds its lock,
/// or it has none (a kiv from before life files, or one that removed it with its records) and
/// no process has the id (`process_gone`). A life file whose lock cannot be tried, and one
/// replaced again and again while it is looked at, count as alive. The lock is tried, not kept:
/// a process that takes the file meanwhile waits a moment.
bool run_gone(int runtime_directory, pid_t process_id);

/// Whether `name`, in the runtime directory, is a record kept under `process_id`: it ends with
/// the id after a '.' or a '-'. Neither the process's life file nor a leftover renamed to be
/// kept ("kiv-left-…", never removed) counts.
bool is_record_of(std::string_view name, std::uint32_t process_id);

/// Removes from the open runtime directory `runtime_directory` the life files of gone
/// processes that no record names any more (`is_record_of`): each is locked, checked to be the
/// file at its name, and looked for records again before it is removed, still locked. A life
/// file whose records remain stays: those records are judged by it. Returns how many went.
std::size_t remove_settled_life_files(int runtime_directory);

}  // namespace kiv
