#include "git_protection/nested_git_directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "util/directory_fd.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;

class Walk {
 public:
  explicit Walk(const NestedGitBounds& bounds) : bounds_(bounds) {}

  /// The "modules" and "worktrees" of the git directory `directory_fd` at `relative`.
  void git_directory(int directory_fd, const fs::path& relative, std::size_t depth) {
    if (auto worktrees = open_child(directory_fd, "worktrees", relative / "worktrees", relative, depth + 1)) {
      for (const DirectoryEntry& entry : list(worktrees.get(), depth + 1)) {
        const fs::path below = relative / "worktrees" / entry.name;
        if (auto opened = open_child(worktrees.get(), entry.name, below, relative, depth + 2)) {
          add(opened.get(), below, NestedGitEntry::Kind::worktree, relative);
        }
      }
    }
    if (auto modules = open_child(directory_fd, "modules", relative / "modules", relative, depth + 1)) {
      namespace_directory(modules.get(), relative / "modules", relative, depth + 1);
    }
  }

  NestedGitDirectories result;

 private:
  /// A directory below "modules" that is not a repository itself: the leading part of
  /// submodule names that hold "/".
  void namespace_directory(int directory_fd, const fs::path& relative, const fs::path& owner, std::size_t depth) {
    for (const DirectoryEntry& entry : list(directory_fd, depth)) {
      const fs::path below = relative / entry.name;
      UniqueFd opened = open_child(directory_fd, entry.name, below, owner, depth + 1);
      if (!opened) continue;
      struct stat head {};
      if (fstatat(opened.get(), "HEAD", &head, AT_SYMLINK_NOFOLLOW) == 0) {
        add(opened.get(), below, NestedGitEntry::Kind::submodule, owner);
        git_directory(opened.get(), below, depth + 1);
      } else {
        namespace_directory(opened.get(), below, owner, depth + 1);
      }
    }
  }

  /// The entries of a directory at `depth`, within what is left of the bound.
  std::vector<DirectoryEntry> list(int directory_fd, std::size_t depth) {
    if (depth > bounds_.max_depth || listed_ >= bounds_.max_entries) {
      result.truncated = true;
      return {};
    }
    auto entries = list_directory_entries(directory_fd, bounds_.max_entries - listed_);
    if (!entries) return {};
    listed_ += entries->size();
    if (listed_ >= bounds_.max_entries) result.truncated = true;
    std::erase_if(*entries, [](const DirectoryEntry& entry) { return is_set_aside_name(entry.name); });
    return std::move(*entries);
  }

  /// The directory `name` in `parent_fd`, not through a link: a link is recorded as one and
  /// anything else that is not a directory is passed by.
  UniqueFd open_child(int parent_fd, const std::string& name, const fs::path& relative, const fs::path& owner,
                      std::size_t depth) {
    if (depth > bounds_.max_depth) {
      result.truncated = true;
      return {};
    }
    auto opened = open_directory_at(parent_fd, name.c_str());
    if (opened) return std::move(*opened);
    auto identity = entry_identity(parent_fd, name.c_str());
    if (identity && S_ISLNK(identity->mode)) {
      result.entries.push_back({relative, NestedGitEntry::Kind::link, owner, *identity});
    }
    return {};
  }

  void add(int directory_fd, const fs::path& relative, NestedGitEntry::Kind kind, const fs::path& owner) {
    auto identity = entry_identity(directory_fd, "");
    if (!identity) return;
    result.entries.push_back({relative, kind, owner, *identity});
  }

  const NestedGitBounds& bounds_;
  std::size_t listed_ = 0;
};

}  // namespace

NestedGitDirectories find_nested_git_directories(int top_fd, const NestedGitBounds& bounds) {
  Walk walk(bounds);
  walk.git_directory(top_fd, fs::path(), 0);
  return std::move(walk.result);
}

}  // namespace kiv
