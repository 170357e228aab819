#include "git/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "process/child_process.h"
#include "util/output.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

/// Runs git with `arguments`; its trimmed standard output when it exited 0.
std::optional<std::string> git_output(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "git");
  CaptureOptions options;
  options.max_output_bytes = 1024 * 1024;
  auto result = run_captured(arguments, options);
  if (!result || !result->status.success()) return std::nullopt;
  return std::string(trim_unicode_whitespace(to_utf8_lossy(result->stdout_text)));
}

std::string directory_argument(const std::filesystem::path& directory) { return to_utf8_lossy(directory.native()); }

std::optional<std::filesystem::path> canonical_or_nothing(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

/// Whether `inner` equals `outer` or lies below it, compared by whole components.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto outer_it = outer.begin();
  auto inner_it = inner.begin();
  for (; outer_it != outer.end(); ++outer_it, ++inner_it) {
    if (outer_it->empty()) continue;  // a trailing separator
    if (inner_it == inner.end() || *inner_it != *outer_it) return false;
  }
  return true;
}

}  // namespace

bool git_is_inside_work_tree(const std::filesystem::path& directory) {
  auto result = run_captured({"git", "-C", directory_argument(directory), "rev-parse", "--is-inside-work-tree"});
  return result && result->status.success();
}

std::optional<std::filesystem::path> git_rev_parse_path(const std::filesystem::path& directory,
                                                        std::string_view option) {
  std::string dir = directory_argument(directory);
  if (auto answer = git_output({"-C", dir, "rev-parse", "--path-format=absolute", std::string(option)})) {
    if (!answer->empty() && (*answer)[0] == '/') return std::filesystem::path(*answer);
  }
  auto answer = git_output({"-C", dir, "rev-parse", std::string(option)});
  if (!answer || answer->empty()) return std::nullopt;
  std::filesystem::path path(*answer);
  if (path.is_absolute()) return path;
  std::filesystem::path joined = directory / path;
  return canonical_or_nothing(joined).value_or(joined);
}

std::optional<std::filesystem::path> repository_root(const std::filesystem::path& directory) {
  if (!git_is_inside_work_tree(directory)) return std::nullopt;
  auto git_dir = git_rev_parse_path(directory, "--absolute-git-dir");
  if (!git_dir) return std::nullopt;
  bool linked_worktree = false;
  for (auto it = git_dir->begin(); it != git_dir->end(); ++it) {
    auto next = std::next(it);
    if (*it == ".git" && next != git_dir->end() && *next == "worktrees") linked_worktree = true;
  }
  if (!linked_worktree) return std::nullopt;
  auto common = git_rev_parse_path(directory, "--git-common-dir");
  if (!common || !common->has_parent_path() || common->parent_path() == *common) return std::nullopt;
  return common->parent_path();
}

void add_git_dir_mount(std::vector<std::filesystem::path>& mounts, const std::filesystem::path& git_dir,
                       const std::filesystem::path& workspace) {
  auto canonical = canonical_or_nothing(git_dir);
  std::error_code error;
  if (!canonical || !std::filesystem::is_directory(*canonical, error)) return;
  std::filesystem::path canonical_workspace = canonical_or_nothing(workspace).value_or(workspace);
  if (lies_within(*canonical, canonical_workspace)) return;
  mounts.push_back(*canonical);
}

std::vector<std::filesystem::path> git_dir_mounts(const std::filesystem::path& workspace) {
  std::vector<std::filesystem::path> mounts;
  if (!git_is_inside_work_tree(workspace)) return mounts;
  if (auto git_dir = git_rev_parse_path(workspace, "--absolute-git-dir")) add_git_dir_mount(mounts, *git_dir, workspace);
  if (auto common = git_rev_parse_path(workspace, "--git-common-dir")) add_git_dir_mount(mounts, *common, workspace);
  std::sort(mounts.begin(), mounts.end());
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  return mounts;
}

std::optional<std::string> git_config_global_get(std::string_view key) {
  auto answer = git_output({"config", "--global", std::string(key)});
  if (!answer || answer->empty()) return std::nullopt;
  return answer;
}

}  // namespace kiv
