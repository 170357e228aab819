/*
 * Writes files under a random temporary name and moves them to their target name in one step once
 * they are written. A creator opens the file exclusively, `write` fills it, then `commit` renames
 * it or `link_unless_taken` links it. `path_` is set for as long as the temporary name is the
 * object's to remove, which the destructor relies on. Replacement names also carry the process id,
 * so a later creation in the same directory can first clear those of dead processes.
 */
#include "util/temporary_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "util/output.h"
#include "util/random_name.h"
#include "util/stale_run_entries.h"

namespace kiv {

namespace {

// Shared by the whole process: a `ScopedSyncCall` on one thread changes the calls of every thread,
// and atomics keep that swap free of a data race.
std::atomic<int (*)(int)> sync_call{&::fsync};
std::atomic<int (*)(int)> file_system_sync_call{&::syncfs};

/// Makes the entry `target` (relative to `directory_fd`) lasting: synchronises the directory
/// that holds it.
Result<void> sync_directory_of(int directory_fd, const std::filesystem::path& target) {
  UniqueFd opened;
  int directory = directory_fd;
  // AT_FDCWD is not a descriptor that can be synchronised, so "." is opened in its place; for the
  // target "a/b" it is "a", relative to `directory_fd`, that gets synchronised.
  if (directory_fd == AT_FDCWD || target.has_parent_path()) {
    std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    opened.reset(openat(directory_fd, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return os_failure(errno);
    directory = opened.get();
  }
  return sync_to_disk(directory);
}

}  // namespace

Result<void> sync_to_disk(int fd) {
  if (sync_call.load()(fd) != 0) return os_failure(errno);
  return {};
}

Result<void> sync_file_system(int fd) {
  if (file_system_sync_call.load()(fd) != 0) return os_failure(errno);
  return {};
}

ScopedSyncCall::ScopedSyncCall(int (*call)(int fd)) {
  sync_call.store(call);
  file_system_sync_call.store(call);
}

// Puts the system's own calls back, not the ones set before, so the end of an inner scope also
// ends an outer one.
ScopedSyncCall::~ScopedSyncCall() {
  sync_call.store(&::fsync);
  file_system_sync_call.store(&::syncfs);
}

std::optional<pid_t> replacement_process_id(std::string_view name) {
  constexpr std::size_t RANDOM_LENGTH = 6;
  // The 2 leaves room for the dash and at least one digit. After the prefix, "42-a1B2c3" gives 42,
  // while "-a1B2c3" is too short.
  if (!name.starts_with(REPLACEMENT_PREFIX) || name.size() < REPLACEMENT_PREFIX.size() + RANDOM_LENGTH + 2) {
    return std::nullopt;
  }
  const std::string_view random = name.substr(name.size() - RANDOM_LENGTH);
  if (name[name.size() - RANDOM_LENGTH - 1] != '-' ||
      !std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return process_id_after_prefix(name.substr(0, name.size() - RANDOM_LENGTH - 1), REPLACEMENT_PREFIX);
}

Result<TemporaryFile> TemporaryFile::create_exclusive(int directory_fd, const std::filesystem::path& path,
                                                      std::optional<unsigned> mode) {
  // O_EXCL refuses a name that exists, even as a dangling link, so the file is new and may be
  // removed later.
  UniqueFd file(
      openat(directory_fd, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0666)));
  if (!file) return os_failure(errno);
  // Takes charge of the name before the mode is set, so a failing fchmod removes the file again on
  // return.
  TemporaryFile created(directory_fd, path, std::move(file));
  // The umask may have narrowed the mode; it is never wider than asked for.
  if (mode && fchmod(created.fd(), *mode) != 0) return os_failure(errno);
  return created;
}

Result<TemporaryFile> TemporaryFile::create_at(const std::filesystem::path& path, unsigned mode) {
  return create_exclusive(AT_FDCWD, path, mode);
}

Result<TemporaryFile> TemporaryFile::create_in(const std::filesystem::path& directory, std::string_view prefix,
                                               unsigned mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto created = create_at(directory / (std::string(prefix) + random_alphanumeric(6)), mode);
    // Only a taken name is worth another random one; other errors would repeat and are returned at
    // once.
    if (created || created.error().os_code != EEXIST) return created;
  }
  return os_failure(EEXIST);
}

// `directory_fd` is kept for the later rename, link or unlink but not closed here, so it must stay
// open as long as the result may use it.
Result<TemporaryFile> TemporaryFile::create_in(int directory_fd, std::string_view prefix,
                                               std::optional<unsigned> mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto created = create_exclusive(directory_fd, std::string(prefix) + random_alphanumeric(6), mode);
    if (created || created.error().os_code != EEXIST) return created;
  }
  return os_failure(EEXIST);
}

Result<TemporaryFile> TemporaryFile::create_replacement(int directory_fd, std::optional<unsigned> mode) {
  const auto own_process_id = static_cast<std::uint32_t>(getpid());
  // Skips this process's own id, so replacements it is still writing survive. No failure callback
  // is given: a leftover that cannot be removed does not stop the creation.
  remove_stale_entries(directory_fd, replacement_process_id, RunEntryKind::file, own_process_id);
  return create_in(directory_fd, fmt::format("{}{}-", REPLACEMENT_PREFIX, own_process_id), mode);
}

Result<OwnedDirectory> create_replacement_directory(const std::filesystem::path& directory) {
  UniqueFd parent(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return os_failure(errno);
  const auto own_process_id = static_cast<std::uint32_t>(getpid());
  remove_stale_entries(parent.get(), replacement_process_id, RunEntryKind::directory, own_process_id);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = fmt::format("{}{}-{}", REPLACEMENT_PREFIX, own_process_id, random_alphanumeric(6));
    // mkdirat succeeds only for a name that was free, so ownership is taken only of a directory
    // made here.
    if (mkdirat(parent.get(), name.c_str(), 0700) == 0) return OwnedDirectory(directory / name);
    if (errno != EEXIST) return os_failure(errno);
  }
  return os_failure(EEXIST);
}

// Empties the source's `path_`, or its destructor would unlink the file that now belongs here.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : directory_fd_(other.directory_fd_), path_(std::exchange(other.path_, {})), file_(std::move(other.file_)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    // Must come before `directory_fd_` is overwritten, since the old name is unlinked relative to
    // the old directory.
    discard();
    directory_fd_ = other.directory_fd_;
    path_ = std::exchange(other.path_, {});
    file_ = std::move(other.file_);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { discard(); }

// May be called repeatedly: an empty `path_` means there is no name left to unlink. Errors of the
// unlink are ignored.
void TemporaryFile::discard() {
  file_.reset();
  if (!path_.empty()) unlinkat(directory_fd_, path_.c_str(), 0);
  path_.clear();
}

Result<void> TemporaryFile::write(std::string_view text) { return write_all(file_.get(), text); }

Result<void> TemporaryFile::sync() { return sync_to_disk(file_.get()); }

Result<void> TemporaryFile::commit(const std::filesystem::path& target, Durability durability) {
  if (durability == Durability::synced) {
    // The content has to reach the disk before the rename, or a crash could leave the target name
    // on an incomplete file.
    if (auto synced = sync(); !synced) {
      discard();
      return synced;
    }
  }
  file_.reset();
  if (::renameat(directory_fd_, path_.c_str(), directory_fd_, target.c_str()) != 0) {
    // Saved first because the close and unlink in `discard` may overwrite errno.
    const int error = errno;
    discard();
    return os_failure(error);
  }
  // The temporary name is gone after the rename; clearing it keeps the destructor from unlinking a
  // later file of that name.
  path_.clear();
  // An error from here is reported with the target already replaced.
  if (durability == Durability::synced) return sync_directory_of(directory_fd_, target);
  return {};
}

Result<bool> TemporaryFile::link_unless_taken(const std::filesystem::path& target, Durability durability) {
  if (durability == Durability::synced) {
    if (auto synced = sync(); !synced) return std::unexpected(synced.error());
  }
  // Unlike renameat, linkat never replaces an existing target.
  if (::linkat(directory_fd_, path_.c_str(), directory_fd_, target.c_str(), 0) != 0) {
    // The temporary file stays in place, so the caller can try another target.
    if (errno == EEXIST) return false;
    return os_failure(errno);
  }
  // Removes only the temporary name; the content lives on under `target`, its second link.
  discard();
  if (durability == Durability::synced) {
    if (auto synced = sync_directory_of(directory_fd_, target); !synced) return std::unexpected(synced.error());
  }
  return true;
}

}  // namespace kiv
