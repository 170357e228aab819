#include "util/directory_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/display_text.h"

namespace kiv {

Result<UniqueFd> open_directory_at(int parent_fd, const char* name, int flags) {
  UniqueFd fd(openat(parent_fd, name, flags));
  if (!fd) return os_failure(errno);
  return fd;
}

UniqueFd open_private_directory(const std::filesystem::path& path) {
  UniqueFd directory(openat(AT_FDCWD, path.c_str(), NOFOLLOW_DIRECTORY_FLAGS));
  struct stat status {};
  if (!directory || fstat(directory.get(), &status) != 0 || status.st_uid != geteuid() ||
      (status.st_mode & 0077) != 0) {
    return UniqueFd();
  }
  return directory;
}

Result<std::vector<std::string>> list_directory(int dir_fd) {
  auto entries = list_directory_entries(dir_fd);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirectoryEntry& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

Result<std::vector<DirectoryEntry>> list_directory_entries(int dir_fd, std::size_t max_entries) {
  // Read straight from the descriptor, from its start whatever an earlier listing through it
  // left: a directory stream would cost a duplicate, a status and a close on every listing.
  if (lseek(dir_fd, 0, SEEK_SET) < 0) return os_failure(errno);
  alignas(dirent64) char buffer[32 * 1024];
  std::vector<DirectoryEntry> entries;
  while (entries.size() < max_entries) {
    const ssize_t got = getdents64(dir_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure(errno);
    if (got == 0) break;
    for (ssize_t at = 0; at < got && entries.size() < max_entries;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
    }
  }
  return entries;
}

Result<struct stat> entry_status(int parent_fd, const char* name) {
  struct stat status {};
  if (fstatat(parent_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
  return status;
}

namespace {

// The walk below an open root; `walked` starts as the root's path, for the warnings.
Result<UniqueFd> walk_beneath(UniqueFd current, std::filesystem::path walked, const std::filesystem::path& below,
                              LinkInPath links, MissingDirectories missing, Warnings* warnings) {
  if (below.is_absolute()) return os_failure(EINVAL);
  for (const std::filesystem::path& component : below) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return os_failure(EINVAL);
    walked /= component;
    // A few rounds at most: another writer may keep swapping the entry while we look.
    for (int attempt = 0;; ++attempt) {
      UniqueFd next(openat(current.get(), name.c_str(), NOFOLLOW_DIRECTORY_FLAGS));
      if (next) {
        current = std::move(next);
        break;
      }
      const int error = errno;
      if (attempt >= 8) return os_failure(error);
      if (error == ENOENT) {
        if (missing == MissingDirectories::fail) return os_failure(error);
        if (mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return os_failure(errno);
        continue;
      }
      if (error != ELOOP && error != ENOTDIR) return os_failure(error);
      auto status = entry_status(current.get(), name.c_str());
      if (!status) {
        if (status.error().os_code == ENOENT) continue;
        return std::unexpected(status.error());
      }
      if (S_ISDIR(status->st_mode)) continue;  // swapped back meanwhile
      if (!S_ISLNK(status->st_mode)) return os_failure(ENOTDIR);
      if (links == LinkInPath::refuse) return os_failure(ELOOP);
      if (unlinkat(current.get(), name.c_str(), 0) != 0) {
        if (errno == ENOENT) continue;
        return os_failure(errno);
      }
      if (warnings != nullptr) {
        warnings->warning(fmt::format("replaced the symbolic link {} with a directory; its target was not touched",
                                      escaped_path(walked)));
      }
    }
  }
  return current;
}

Result<UniqueFd> open_beneath(const std::filesystem::path& root, const std::filesystem::path& below, LinkInPath links,
                              MissingDirectories missing, Warnings* warnings) {
  if (below.is_absolute()) return os_failure(EINVAL);
  if (missing == MissingDirectories::create && !root.empty()) {
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) return os_failure(error.value());
  }
  UniqueFd current(open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return os_failure(errno);
  return walk_beneath(std::move(current), root, below, links, missing, warnings);
}

}  // namespace

Result<UniqueFd> open_directory_beneath(const std::filesystem::path& root, const std::filesystem::path& below,
                                        LinkInPath links, MissingDirectories missing) {
  return open_beneath(root, below, links, missing, nullptr);
}

Result<UniqueFd> open_directory_beneath(int root_fd, const std::filesystem::path& below, LinkInPath links,
                                        MissingDirectories missing) {
  UniqueFd root(fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!root) return os_failure(errno);
  return walk_beneath(std::move(root), {}, below, links, missing, nullptr);
}

Result<UniqueFd> open_directory_beneath(const std::filesystem::path& root, const std::filesystem::path& below,
                                        LinkInPath links, MissingDirectories missing, Warnings& warnings) {
  return open_beneath(root, below, links, missing, &warnings);
}

namespace {

/// Opens the directory `name` in `parent_fd` to remove what it holds. A directory of ours that
/// the sandbox left closed (no read, write or search for us) is opened up first. The mode is
/// changed through a descriptor of the entry itself, opened without following a link, and the
/// directory then listed is opened from that same descriptor: a link or another directory
/// swapped in under the name meanwhile never has its mode changed. ELOOP for a link, ENOTDIR
/// for anything else that is not a directory.
Result<UniqueFd> open_directory_to_empty(int parent_fd, const char* name) {
  UniqueFd entry(openat(parent_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) return os_failure(errno);
  struct stat status {};
  if (fstat(entry.get(), &status) != 0) return os_failure(errno);
  if (!S_ISDIR(status.st_mode)) return os_failure(S_ISLNK(status.st_mode) ? ELOOP : ENOTDIR);
  if (status.st_uid == geteuid() && (status.st_mode & 0700) != 0700) {
    // fchmod refuses a path-only descriptor and fchmodat has no empty-path form; the
    // descriptor's entry in /proc names the very inode it holds.
    const std::string held = "/proc/self/fd/" + std::to_string(entry.get());
    (void)chmod(held.c_str(), 0700);
  }
  return open_directory_at(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

Result<void> remove_entries(int dir_fd) {
  auto names = list_directory(dir_fd);
  if (!names) return std::unexpected(names.error());
  Result<void> outcome;
  auto note = [&outcome](Result<void> step) {
    if (!step && outcome) outcome = std::move(step);
  };
  for (const std::string& name : *names) {
    auto status = entry_status(dir_fd, name.c_str());
    if (!status) {
      if (status.error().os_code != ENOENT) note(std::unexpected(status.error()));
      continue;
    }
    if (S_ISDIR(status->st_mode)) {
      auto sub = open_directory_to_empty(dir_fd, name.c_str());
      if (!sub) {
        note(std::unexpected(sub.error()));
        continue;
      }
      note(remove_entries(sub->get()));
      if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) note(os_failure(errno));
    } else if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      note(os_failure(errno));
    }
  }
  return outcome;
}

}  // namespace

Result<void> remove_tree(const std::filesystem::path& path) { return remove_tree_at(AT_FDCWD, path.c_str()); }

Result<void> remove_tree_at(int parent_fd, const char* name) {
  auto directory = open_directory_to_empty(parent_fd, name);
  if (!directory) {
    const int error = directory.error().os_code;
    if (error == ENOENT) return {};
    // A file or a link where a directory was expected: remove the name itself.
    if (error == ENOTDIR || error == ELOOP) {
      if (unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) return os_failure(errno);
      return {};
    }
    return std::unexpected(directory.error());
  }
  auto removed = remove_entries(directory->get());
  directory->reset();
  if (unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && removed) return os_failure(errno);
  return removed;
}

}  // namespace kiv
