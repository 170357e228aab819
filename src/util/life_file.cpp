#include "util/life_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/paths.h"
#include "util/stale_run_entries.h"

namespace kiv {

namespace {

/// How often a life file that another process holds is tried again. Whoever looks at it or
/// removes it holds it for moments; a holder that stays is a process of the same id that kiv
/// cannot tell from this one (of another PID namespace sharing the directory).
constexpr std::chrono::milliseconds HOLD_RETRY_INTERVAL{2};
/// How often a look at a life file starts again when the file it locked was removed or
/// replaced meanwhile.
constexpr int MAX_LOOKS = 3;
/// What a user's run renamed to keep it, and never removes.
constexpr std::string_view KEPT_LEFTOVER_PREFIX = "kiv-left-";

std::string life_file_name(std::uint32_t process_id) { return fmt::format("{}{}", LIFE_FILE_PREFIX, process_id); }

/// Whether the open `file` is a regular file of this user's, as every life file is: anything
/// else at the name is none of kiv's making.
bool is_own_regular_file(int file) {
  struct stat status {};
  return fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid();
}

/// Whether the open `file` is still the file at `name` in `directory`: neither removed nor
/// replaced since it was opened.
bool still_at_name(int directory, const std::string& name, int file) {
  struct stat opened {};
  if (fstat(file, &opened) != 0 || opened.st_nlink == 0) return false;
  auto named = entry_status(directory, name.c_str());
  return named && named->st_dev == opened.st_dev && named->st_ino == opened.st_ino;
}

bool any_record_of(const std::vector<std::string>& names, std::uint32_t process_id) {
  return std::any_of(names.begin(), names.end(),
                     [process_id](const std::string& name) { return is_record_of(name, process_id); });
}

/// Whether a record of `process_id` is in `directory`; yes when it cannot be listed.
bool records_remain(int directory, std::uint32_t process_id) {
  auto names = list_directory(directory);
  return !names || any_record_of(*names, process_id);
}

}  // namespace

LifeFile::LifeFile(UniqueFd directory, std::string name, std::filesystem::path path, std::uint32_t process_id,
                   FileLock lock)
    : directory_(std::move(directory)),
      name_(std::move(name)),
      path_(std::move(path)),
      process_id_(process_id),
      lock_(std::move(lock)) {}

Result<LifeFile> LifeFile::hold(const std::filesystem::path& runtime_directory, std::uint32_t process_id,
                                std::chrono::milliseconds patience) {
  std::string name = life_file_name(process_id);
  std::filesystem::path path = runtime_directory / name;
  if (auto ready = ensure_private_directory(runtime_directory, geteuid()); !ready)
    return std::unexpected(ready.error());
  UniqueFd directory = open_private_directory(runtime_directory);
  if (!directory) return fail("{} is not a directory private to the user", escaped_path(runtime_directory));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    UniqueFd file(openat(directory.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return os_failure(fmt::format("could not open {}", escaped_path(path)), errno);
    if (!is_own_regular_file(file.get())) return fail("{} is not a file of the user's", escaped_path(path));
    auto locked = FileLock::try_lock_exclusive(std::move(file));
    if (locked) {
      // Whoever settled a gone process of this id may have removed the file between the open
      // and the lock: a lock on a file no longer at the name would keep nothing alive.
      if (still_at_name(directory.get(), name, locked->fd())) {
        return LifeFile(std::move(directory), std::move(name), std::move(path), process_id, std::move(*locked));
      }
    } else if (!FileLock::is_would_block(locked.error())) {
      return os_failure(fmt::format("could not lock {}", escaped_path(path)), locked.error().os_code);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("could not lock {}: another process holds it", escaped_path(path));
    }
    std::this_thread::sleep_for(HOLD_RETRY_INTERVAL);
  }
}

LifeFile::~LifeFile() {
  if (!directory_) return;
  // With records left, the file stays for whoever settles them: they judge this process by it.
  if (records_remain(directory_.get(), process_id_) || !still_at_name(directory_.get(), name_, lock_.fd())) return;
  unlinkat(directory_.get(), name_.c_str(), 0);
}

bool run_gone(int runtime_directory, pid_t process_id) {
  if (process_id <= 0) return false;
  const std::string name = life_file_name(static_cast<std::uint32_t>(process_id));
  for (int look = 0; look < MAX_LOOKS; ++look) {
    UniqueFd file(openat(runtime_directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
      // A link at the name is none of kiv's making: no life file either.
      if (errno != ENOENT && errno != ELOOP) return false;
      return process_gone(process_id);
    }
    if (!is_own_regular_file(file.get())) return process_gone(process_id);
    auto locked = FileLock::try_lock_exclusive(std::move(file));
    if (!locked) return false;
    if (still_at_name(runtime_directory, name, locked->fd())) return true;
  }
  return false;
}

bool is_record_of(std::string_view name, std::uint32_t process_id) {
  const std::string digits = std::to_string(process_id);
  if (name.starts_with(KEPT_LEFTOVER_PREFIX) || name == life_file_name(process_id)) return false;
  if (name.size() <= digits.size() || !name.ends_with(digits)) return false;
  const char before = name[name.size() - digits.size() - 1];
  return before == '.' || before == '-';
}

std::size_t remove_settled_life_files(int runtime_directory) {
  auto names = list_directory(runtime_directory);
  if (!names) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    const std::optional<pid_t> pid = process_id_after_prefix(name, LIFE_FILE_PREFIX);
    if (!pid) continue;
    const auto process_id = static_cast<std::uint32_t>(*pid);
    if (any_record_of(*names, process_id)) continue;
    UniqueFd file(openat(runtime_directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file || !is_own_regular_file(file.get())) continue;
    auto locked = FileLock::try_lock_exclusive(std::move(file));
    // Records are looked for again under the lock: a process of this id may have held the
    // file and written some since the listing.
    if (!locked || !still_at_name(runtime_directory, name, locked->fd()) ||
        records_remain(runtime_directory, process_id)) {
      continue;
    }
    if (unlinkat(runtime_directory, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace kiv
