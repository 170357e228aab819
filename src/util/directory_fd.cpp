#include "util/directory_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "util/display_text.h"

namespace kiv {

Result<UniqueFd> open_directory_at(int parent_fd, const char* name, int flags) {
  UniqueFd fd(openat(parent_fd, name, flags));
  if (!fd) return os_failure(errno);
  return fd;
}

Result<std::vector<std::string>> list_directory(int dir_fd) {
  // fdopendir takes the descriptor over; a duplicate keeps ours usable for the *at calls.
  int duplicate = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return os_failure(errno);
  DIR* stream = fdopendir(duplicate);
  if (stream == nullptr) {
    const int error = errno;
    close(duplicate);
    return os_failure(error);
  }
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(stream);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(stream);
  if (error != 0) return os_failure(error);
  return names;
}

Result<struct stat> entry_status(int parent_fd, const char* name) {
  struct stat status {};
  if (fstatat(parent_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
  return status;
}

namespace {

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
  std::filesystem::path walked = root;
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

}  // namespace

Result<UniqueFd> open_directory_beneath(const std::filesystem::path& root, const std::filesystem::path& below,
                                        LinkInPath links, MissingDirectories missing) {
  return open_beneath(root, below, links, missing, nullptr);
}

Result<UniqueFd> open_directory_beneath(const std::filesystem::path& root, const std::filesystem::path& below,
                                        LinkInPath links, MissingDirectories missing, Warnings& warnings) {
  return open_beneath(root, below, links, missing, &warnings);
}

namespace {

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
      if ((status->st_mode & 0700) != 0700) (void)fchmodat(dir_fd, name.c_str(), 0700, 0);
      auto sub = open_directory_at(dir_fd, name.c_str());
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

Result<void> remove_tree(const std::filesystem::path& path) {
  UniqueFd directory(open(path.c_str(), NOFOLLOW_DIRECTORY_FLAGS));
  if (!directory) {
    if (errno == ENOENT) return {};
    // A file or a link where a directory was expected: remove the name itself.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
      return {};
    }
    return os_failure(errno);
  }
  (void)fchmod(directory.get(), 0700);
  auto removed = remove_entries(directory.get());
  directory.reset();
  if (rmdir(path.c_str()) != 0 && errno != ENOENT && removed) return os_failure(errno);
  return removed;
}

Result<void> remove_tree_at(int parent_fd, const char* name) {
  auto status = entry_status(parent_fd, name);
  if (!status) {
    if (status.error().os_code == ENOENT) return {};
    return std::unexpected(status.error());
  }
  if (!S_ISDIR(status->st_mode)) {
    if (unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) return os_failure(errno);
    return {};
  }
  auto directory = open_directory_at(parent_fd, name);
  if (!directory) return std::unexpected(directory.error());
  (void)fchmod(directory->get(), 0700);
  auto removed = remove_entries(directory->get());
  directory->reset();
  if (unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && removed) return os_failure(errno);
  return removed;
}

}  // namespace kiv
