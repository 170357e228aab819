#include "git_protection/linked_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "git/index_gitlinks.h"
#include "git/index_via_git.h"
#include "git/object_format.h"
#include "git_protection/census_paths.h"
#include "git_protection/census_walk.h"
#include "git_protection/index_repair.h"
#include "process/child_process.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/paths.h"
#include "util/text.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using Root = GitCensusEntry::Root;

constexpr std::size_t MAX_GITMODULES_BYTES = 1024 * 1024;

/// A path a gitlink or ".gitmodules" names, as a place below the workspace: relative, with
/// neither "." nor ".." nor an empty component, and not inside a ".git".
std::optional<fs::path> linked_place(std::string_view text) {
  if (text.empty() || text.size() > MAX_POINTER_BYTES || text.front() == '/' ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path place;
  for (std::string_view component : split_on(text, '/')) {
    if (component.empty() || component == "." || component == ".." || component == DOT_GIT) return std::nullopt;
    place /= std::string(component);
  }
  return place;
}

/// The paths the workspace's ".gitmodules" gives its submodules, read as git reads it (by
/// git itself, from the text: the file is the sandbox's to write), bounded.
std::vector<std::string> gitmodules_paths(int workspace_fd) {
  auto text = read_regular_file_at(workspace_fd, ".gitmodules", MAX_GITMODULES_BYTES);
  if (!text) return {};
  CaptureOptions options;
  options.stdin_text = std::move(*text);
  // A string, not the literal: GCC 12 takes the literal's assignment, inlined here, for an
  // overlapping copy (-Wrestrict).
  options.working_directory = std::string("/");
  options.environment = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1",
                                                 "GIT_CONFIG_GLOBAL=/dev/null", "HOME=/nonexistent"};
  options.max_output_bytes = MAX_GITMODULES_BYTES;
  options.timeout = std::chrono::seconds(10);
  auto listed =
      run_captured({"git", "config", "--file", "-", "--null", "--get-regexp", "^submodule\\..*\\.path$"}, options);
  std::vector<std::string> paths;
  if (!listed || !listed->status.success() || listed->stdout_truncated) return paths;
  for (std::string_view item : split_on(listed->stdout_text, '\0')) {
    const std::size_t value = item.find('\n');
    if (value != std::string_view::npos) paths.emplace_back(item.substr(value + 1));
  }
  return paths;
}

/// The text a ".git" file or link names, made a path: relative ones are taken from `place`.
std::optional<fs::path> pointed_to(std::string_view text, bool file, const fs::path& place) {
  text = trim_ascii_whitespace(text);
  if (file) {
    if (!text.starts_with("gitdir:")) return std::nullopt;
    text = trim_ascii_whitespace(text.substr(7));
  }
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path named{std::string(text)};
  return (named.is_absolute() ? named : place / named).lexically_normal();
}

/// `path` below `base`, both absolute and lexically normal; nothing when it lies elsewhere.
std::optional<fs::path> below(const fs::path& path, const fs::path& base) {
  if (!path_within(path, base)) return std::nullopt;
  const fs::path relative = path.lexically_relative(base);
  return relative == "." ? fs::path() : relative;
}

/// What one repository's index leads git to: its git directory, open, and where its work
/// tree lies below the top (the work tree the census's index names places from).
struct Indexed {
  UniqueFd git_directory;
  fs::path git_directory_path;
  fs::path work_tree;  ///< below the top
};

/// The largest size of the index of the git directory `git_directory_fd` and of the shared
/// indexes `shared` names; nothing when the index is not a regular file.
std::optional<std::uint64_t> index_size(int git_directory_fd, const std::vector<std::string>& shared) {
  struct stat status {};
  if (fstatat(git_directory_fd, "index", &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  auto largest = static_cast<std::uint64_t>(status.st_size);
  for (const std::string& name : shared) {
    if (fstatat(git_directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
      largest = std::max(largest, static_cast<std::uint64_t>(status.st_size));
    }
  }
  return largest;
}

/// The gitlink places of the indexes git reads, followed from the top's own.
class LinkedPlaces {
 public:
  LinkedPlaces(GitCensus& census, int workspace_fd, const GitCensus* after)
      : census_(census),
        workspace_fd_(workspace_fd),
        after_(after),
        ask_budget_(after != nullptr ? INDEX_LOOK_TIME_AFTER : GIT_ASK_BUDGET_BEFORE) {
    for (const GitCensusEntry& entry : census_.entries) {
      if (entry.root == Root::workspace) seen_.insert(entry.relative.native());
      if (entry.kind == GitCensusEntry::Kind::git_directory) {
        known_.insert({entry.identity.device, entry.identity.inode});
      }
    }
    for (const fs::path& place : census_.linked) linked_.insert(place.native());
    if (after_ != nullptr) {
      allowed_ = gitlinks_allowed_after(*after_);
      deadline_ = ask_budget_.ends();
    }
  }

  void run() {
    const fs::path& workspace = census_.roots.workspace;
    const fs::path top = census_.roots.top_level.value_or(workspace);
    workspace_below_top_ = below(workspace, top).value_or(fs::path());
    UniqueFd top_fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top_fd) return;
    // The top's own ".git" is the user's (kiv never lets the sandbox replace it): a pointer
    // there is followed wherever it leads.
    DotGitLead root = follow_dot_git(top_fd.get(), top, workspace, workspace_fd_);
    if (root.git_directory) {
      const fs::path path = root.target.value_or(top / DOT_GIT);
      root_format_ = root_object_format(root.git_directory.get());
      root_git_directory_ = path;
      pending_.push_back({std::move(root.git_directory), path, fs::path()});
    }
    while (!pending_.empty()) {
      Indexed next = std::move(pending_.front());
      pending_.pop_front();
      if (!look_at_index(next)) break;
    }
    for (const std::string& text : gitmodules_paths(top_fd.get())) {
      auto place = linked_place(text);
      if (!place) continue;
      if (auto inside = below((top / *place).lexically_normal(), workspace)) note_place(*inside);
    }
  }

 private:
  /// The object format of the root's repository: a linked work tree's configuration lies in
  /// its common directory, the user's own, which the census knows.
  std::optional<ObjectFormat> root_object_format(int git_directory_fd) const {
    UniqueFd common;
    if (census_.roots.outside_common) {
      common = UniqueFd(open(census_.roots.outside_common->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return work_tree_object_format(git_directory_fd, common ? common.get() : -1);
  }

  /// Looks at the gitlinks of one index; false once a bound says to stop.
  bool look_at_index(Indexed& indexed) {
    struct stat status {};
    if (fstat(indexed.git_directory.get(), &status) != 0 || !visited_.insert({status.st_dev, status.st_ino}).second) {
      return true;
    }
    const FileKey identity{status.st_dev, status.st_ino};
    census_.gitlinks.repositories = visited_.size();
    if (allowed_ && census_.gitlinks.repositories > allowed_->repositories) {
      too_far(fmt::format("more than {} repositories through gitlinks", allowed_->repositories),
              allowed_->repositories - after_->gitlinks.repositories);
      return false;
    }
    IndexReadLimits limits;
    if (after_ != nullptr) {
      limits.max_bytes = index_bytes_allowed_after(*after_, identity);
      limits.deadline = deadline_;
    }
    const std::optional<ObjectFormat> format = indexed.work_tree.empty() ? root_format_ : std::nullopt;
    auto gitlinks = index_gitlinks_as_git_sees(indexed.git_directory.get(), "index", limits, &ask_budget_, format);
    if (!gitlinks) {
      const Error& failure = gitlinks.error();
      if (failure.os_code == ENOENT) return true;
      if (failure.os_code == EFBIG) {
        problem(indexed, GitIndexProblem::Kind::too_large, failure.display());
        return true;
      }
      if (failure.os_code == ETIMEDOUT) {
        problem(indexed, GitIndexProblem::Kind::too_large,
                fmt::format("kiv gives the look at the indexes after a run {} seconds in all, and reading this one "
                            "went past them",
                            INDEX_LOOK_TIME_AFTER.count()));
        return false;
      }
      problem(indexed, GitIndexProblem::Kind::unreadable, failure.display());
      return true;
    }
    if (auto size = index_size(indexed.git_directory.get(), gitlinks->shared_indexes)) {
      census_.indexes.push_back({identity.device, identity.inode, *size});
    }
    if (auto refused = first_refused_gitlink_path(*gitlinks)) {
      problem(indexed, GitIndexProblem::Kind::refused_gitlink, *refused);
      return true;
    }
    for (const std::string& gitlink : gitlinks->paths) {
      const fs::path place = indexed.work_tree / gitlink;
      auto inside = below(place, workspace_below_top_);
      if (!inside) continue;
      ++census_.gitlinks.places;
      if (allowed_ && census_.gitlinks.places > allowed_->places) {
        too_far(fmt::format("more than {} gitlinks", allowed_->places), allowed_->places - after_->gitlinks.places);
        return false;
      }
      auto directory = note_place(*inside);
      if (!directory) continue;
      DotGitLead lead =
          follow_dot_git(directory->get(), census_.roots.workspace / *inside, census_.roots.workspace, workspace_fd_);
      if (!lead.git_directory) continue;
      // Outside the workspace only what the census holds is entered: nothing the sandbox made
      // lies there.
      if (lead.outside && !known(lead.git_directory.get())) continue;
      const fs::path path = lead.target.value_or(census_.roots.workspace / *inside / DOT_GIT);
      pending_.push_back({std::move(lead.git_directory), path, place});
    }
    return true;
  }

  /// Notes `place` (below the workspace) and the ".git" there; its directory, opened without
  /// following a link, when there is one.
  std::optional<UniqueFd> note_place(const fs::path& place) {
    if (place.empty()) return std::nullopt;
    if (linked_.insert(place.native()).second) census_.linked.push_back(place);
    auto directory = open_below(workspace_fd_, place);
    if (!directory) return std::nullopt;
    if (seen_.insert((place / DOT_GIT).native()).second) add_dot_git(census_, directory->get(), place / DOT_GIT);
    return std::move(*directory);
  }

  bool known(int fd) const {
    struct stat status {};
    return fstat(fd, &status) == 0 && known_.contains({status.st_dev, status.st_ino});
  }

  /// The gitlinks lead further than a look after the census before follows: named at the root
  /// index, where the count starts, with the count.
  void too_far(const std::string& count, std::size_t beyond_before) {
    problem(root_git_directory_, fs::path(), GitIndexProblem::Kind::too_far,
            fmt::format("{} ({} more than before the run)", count, beyond_before));
  }

  void problem(const Indexed& indexed, GitIndexProblem::Kind kind, std::string detail) {
    problem(indexed.git_directory_path, indexed.work_tree, kind, std::move(detail));
  }

  /// `work_tree` below the top.
  void problem(const fs::path& git_directory, const fs::path& work_tree, GitIndexProblem::Kind kind,
               std::string detail) {
    const fs::path top = census_.roots.top_level.value_or(census_.roots.workspace);
    GitIndexProblem found;
    found.kind = kind;
    found.git_directory = git_directory;
    found.in_workspace = below(git_directory, census_.roots.workspace);
    found.work_tree = work_tree.empty() ? top : top / work_tree;
    found.detail = std::move(detail);
    census_.index_problems.push_back(std::move(found));
  }

  GitCensus& census_;
  int workspace_fd_;
  /// The census before, for a look after it.
  const GitCensus* after_;
  std::optional<GitlinkCounts> allowed_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  GitAskBudget ask_budget_;
  fs::path root_git_directory_;
  std::optional<ObjectFormat> root_format_;
  fs::path workspace_below_top_;
  std::unordered_set<std::string> seen_;
  std::unordered_set<std::string> linked_;
  std::set<FileKey> known_;
  std::set<FileKey> visited_;
  std::deque<Indexed> pending_;
};

}  // namespace

DotGitLead follow_dot_git(int place_fd, const fs::path& place, const fs::path& workspace, int workspace_fd) {
  DotGitLead lead;
  auto dot_git = entry_identity(place_fd, DOT_GIT.data());
  if (!dot_git) return lead;
  lead.dot_git = *dot_git;
  if (S_ISDIR(dot_git->mode)) {
    lead.kind = DotGitLead::Kind::directory;
    if (auto opened = open_directory_at(place_fd, DOT_GIT.data())) lead.git_directory = std::move(*opened);
    return lead;
  }
  if (S_ISREG(dot_git->mode)) {
    lead.kind = DotGitLead::Kind::pointer;
    if (auto text = read_regular_file_at(place_fd, DOT_GIT, MAX_POINTER_BYTES)) {
      lead.target = pointed_to(*text, true, place);
    }
  } else if (S_ISLNK(dot_git->mode)) {
    lead.kind = DotGitLead::Kind::pointer;
    std::string link(MAX_POINTER_BYTES, '\0');
    const ssize_t length = readlinkat(place_fd, DOT_GIT.data(), link.data(), link.size());
    if (length > 0 && static_cast<std::size_t>(length) < link.size()) {
      link.resize(static_cast<std::size_t>(length));
      lead.target = pointed_to(link, false, place);
    }
  } else {
    return lead;
  }
  if (!lead.target) return lead;
  if (auto inside = below(*lead.target, workspace)) {
    auto opened = open_directory_beneath(workspace_fd, *inside, LinkInPath::refuse, MissingDirectories::fail);
    if (opened) lead.git_directory = std::move(*opened);
    return lead;
  }
  lead.outside = true;
  lead.git_directory = UniqueFd(open(lead.target->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return lead;
}

GitlinkCounts gitlinks_allowed_after(const GitCensus& before) {
  return {before.gitlinks.repositories + MAX_GITLINKED_REPOSITORIES, before.gitlinks.places + MAX_GITLINK_PLACES};
}

std::uint64_t index_bytes_allowed_after(const GitCensus& before, const FileKey& git_directory) {
  auto read = std::find_if(before.indexes.begin(), before.indexes.end(), [&](const GitCensusIndex& index) {
    return index.device == git_directory.device && index.inode == git_directory.inode;
  });
  if (read == before.indexes.end()) return NEW_INDEX_BYTES_AFTER;
  const std::uint64_t grown = read->size > std::numeric_limits<std::uint64_t>::max() / INDEX_GROWTH_AFTER
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : read->size * INDEX_GROWTH_AFTER;
  return std::max(grown, MIN_INDEX_BYTES_AFTER);
}

void add_linked_places(GitCensus& census, int workspace_fd, const GitCensus* after) {
  LinkedPlaces(census, workspace_fd, after).run();
}

std::optional<std::string> index_problem_refusal(const GitCensus& census) {
  if (census.index_problems.empty()) return std::nullopt;
  const GitIndexProblem& problem = census.index_problems.front();
  const std::string index = escaped_path(problem.git_directory / "index");
  const std::string work_tree = escaped_path(problem.work_tree);
  switch (problem.kind) {
    case GitIndexProblem::Kind::refused_gitlink:
      return fmt::format(
          "the git index {} names a submodule at \"{}\", a path git itself never writes and that would make git "
          "enter it without end; to write it again without that entry, keeping what is staged in {}, run: {} and then "
          "run kiv again",
          index, escaped_text(problem.detail), work_tree,
          escaped_text(index_restoring_command(problem.git_directory, "index", {})));
    case GitIndexProblem::Kind::unreadable:
      return fmt::format(
          "neither kiv nor git can read the git index {} ({}), so kiv cannot tell which repositories git would "
          "enter from it; look at it, and run kiv again once git reads it (should git not read it either, what was "
          "staged in it cannot be read back, and `git read-tree HEAD` in {} makes an index of the last commit)",
          index, problem.detail, work_tree);
    case GitIndexProblem::Kind::too_far:
      return fmt::format(
          "the git index {} leads git into {}, more than kiv follows; look at it before you run kiv there again",
          index, problem.detail);
    case GitIndexProblem::Kind::too_large:
      return fmt::format(
          "kiv stopped reading the git index {}: {}; look at what is staged in {} before you run kiv there again",
          index, escaped_text(problem.detail), work_tree);
  }
  return std::nullopt;
}

}  // namespace kiv
