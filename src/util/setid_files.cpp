#include "util/setid_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

#include "util/directory_fd.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;

constexpr mode_t SET_ID_BITS = S_ISUID | S_ISGID;

bool changed_since(const struct stat& status, const timespec& since) {
  if (status.st_ctim.tv_sec != since.tv_sec) return status.st_ctim.tv_sec > since.tv_sec;
  return status.st_ctim.tv_nsec >= since.tv_nsec;
}

bool gained_set_id(const struct stat& status, uid_t owner, const timespec& since) {
  return S_ISREG(status.st_mode) && status.st_uid == owner && (status.st_mode & SET_ID_BITS) != 0 &&
         changed_since(status, since);
}

/// A directory waiting to be walked: its name in the open parent, which stays open for it.
struct PendingDirectory {
  std::shared_ptr<const UniqueFd> parent;
  std::string name;
  fs::path path;
  std::size_t depth = 0;
};

class Sweeper {
 public:
  Sweeper(uid_t owner, const timespec& since, const SetidSweepBounds& bounds)
      : owner_(owner), since_(since), bounds_(bounds) {}

  void sweep_root(const fs::path& root) {
    UniqueFd opened(open(root.c_str(), O_PATH | O_CLOEXEC));
    if (!opened) {
      if (errno != ENOENT) result_.unchecked.emplace_back(root, os_error_text(errno));
      return;
    }
    struct stat status {};
    if (fstat(opened.get(), &status) != 0) {
      result_.unchecked.emplace_back(root, os_error_text(errno));
      return;
    }
    if (!S_ISDIR(status.st_mode)) {
      clear_if_gained(opened.get(), root);
      return;
    }
    // The root itself is the user's own path; from here on nothing is followed.
    pending_.push_back({std::make_shared<const UniqueFd>(std::move(opened)), ".", root, 0});
    while (!pending_.empty()) {
      PendingDirectory next = std::move(pending_.back());
      pending_.pop_back();
      walk(next);
    }
  }

  SetidSweep take() { return std::move(result_); }

 private:
  void walk(const PendingDirectory& directory) {
    auto opened = open_directory_at(directory.parent->get(), directory.name.c_str());
    if (!opened) {
      result_.unchecked.emplace_back(directory.path, opened.error().display());
      return;
    }
    struct stat status {};
    if (fstat(opened->get(), &status) != 0 || !visited_.emplace(status.st_dev, status.st_ino).second) return;
    auto entries = list_directory_entries(opened->get());
    if (!entries) {
      result_.unchecked.emplace_back(directory.path, entries.error().display());
      return;
    }
    auto self = std::make_shared<const UniqueFd>(std::move(*opened));
    for (const DirectoryEntry& entry : *entries) {
      if (++looked_at_ > bounds_.max_entries) {
        result_.unchecked.emplace_back(directory.path, fmt::format("stopped after {} entries", bounds_.max_entries));
        pending_.clear();
        return;
      }
      const fs::path path = directory.path / entry.name;
      bool is_directory = entry.type == DT_DIR;
      if (entry.type == DT_UNKNOWN) {
        struct stat entry_status {};
        if (fstatat(self->get(), entry.name.c_str(), &entry_status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_directory = S_ISDIR(entry_status.st_mode);
        if (!is_directory && !S_ISREG(entry_status.st_mode)) continue;
      } else if (entry.type != DT_REG && !is_directory) {
        continue;
      }
      if (is_directory) {
        if (directory.depth + 1 > bounds_.max_depth) {
          result_.unchecked.emplace_back(path, fmt::format("deeper than {} levels", bounds_.max_depth));
          continue;
        }
        pending_.push_back({self, entry.name, path, directory.depth + 1});
        continue;
      }
      UniqueFd file(openat(self->get(), entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (file) clear_if_gained(file.get(), path);
    }
  }

  /// Clears the bits of the file behind the O_PATH descriptor `file` when it gained them.
  void clear_if_gained(int file, const fs::path& path) {
    struct stat status {};
    if (fstat(file, &status) != 0 || !gained_set_id(status, owner_, since_)) return;
    // An O_PATH descriptor cannot be given to fchmod; its /proc entry leads to the very inode.
    const std::string through = fmt::format("/proc/self/fd/{}", file);
    if (chmod(through.c_str(), status.st_mode & 07777 & ~SET_ID_BITS) != 0) {
      result_.failed.emplace_back(path, Error(os_error_text(errno), errno));
      return;
    }
    result_.cleared.push_back(path);
  }

  uid_t owner_;
  timespec since_;
  SetidSweepBounds bounds_;
  std::vector<PendingDirectory> pending_;
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::size_t looked_at_ = 0;
  SetidSweep result_;
};

}  // namespace

SetidSweep clear_setid_bits_since(const std::vector<fs::path>& roots, uid_t owner, const timespec& since,
                                  const SetidSweepBounds& bounds) {
  Sweeper sweeper(owner, since, bounds);
  for (const fs::path& root : roots) sweeper.sweep_root(root);
  return sweeper.take();
}

}  // namespace kiv
