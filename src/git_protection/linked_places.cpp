#include "git_protection/linked_places.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "git/index_gitlinks.h"
#include "git_protection/census_paths.h"
#include "git_protection/census_walk.h"
#include "process/child_process.h"
#include "util/directory_fd.h"
#include "util/file_io.h"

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

/// The gitlinks of the workspace's index.
std::vector<std::string> index_gitlink_paths(int workspace_fd) {
  auto git_dir = open_directory_at(workspace_fd, DOT_GIT.data());
  if (!git_dir) return {};
  auto links = read_index_gitlinks(git_dir->get());
  if (!links) return {};
  return std::move(links->paths);
}

}  // namespace

void add_linked_places(GitCensus& census, int workspace_fd) {
  std::vector<std::string> named = index_gitlink_paths(workspace_fd);
  std::vector<std::string> from_gitmodules = gitmodules_paths(workspace_fd);
  named.insert(named.end(), std::make_move_iterator(from_gitmodules.begin()),
               std::make_move_iterator(from_gitmodules.end()));
  std::unordered_set<std::string> seen;
  for (const GitCensusEntry& entry : census.entries) {
    if (entry.root == Root::workspace) seen.insert(entry.relative.native());
  }
  for (const std::string& text : named) {
    auto place = linked_place(text);
    if (!place) continue;
    if (std::find(census.linked.begin(), census.linked.end(), *place) == census.linked.end()) {
      census.linked.push_back(*place);
    }
    if (!seen.insert((*place / DOT_GIT).native()).second) continue;
    auto directory = open_below(workspace_fd, *place);
    if (directory) add_dot_git(census, directory->get(), *place / DOT_GIT);
  }
}

}  // namespace kiv
