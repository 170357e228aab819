#include "git/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "process/child_process.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

struct GitAnswer {
  bool success = false;
  std::string out;
  std::string err;
};

GitAnswer run_git(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "git");
  CaptureOptions options;
  options.max_output_bytes = 1024 * 1024;
  auto result = run_captured(arguments, options);
  if (!result) return {};
  return {result->status.success(), to_utf8_lossy(result->stdout_text), to_utf8_lossy(result->stderr_text)};
}

/// Runs git with `arguments`; its trimmed standard output when it exited 0.
std::optional<std::string> git_output(std::vector<std::string> arguments) {
  GitAnswer answer = run_git(std::move(arguments));
  if (!answer.success) return std::nullopt;
  return std::string(trim_unicode_whitespace(answer.out));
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

std::optional<std::filesystem::path> absolute_answer(const std::string& line) {
  if (line.empty() || line[0] != '/') return std::nullopt;
  return std::filesystem::path(line);
}

/// The old way, for gits before "--path-format": one question each, relative answers
/// resolved against `directory`.
GitRepositoryFacts query_one_at_a_time(const std::filesystem::path& directory) {
  GitRepositoryFacts facts;
  std::string dir = directory_argument(directory);
  if (!run_git({"-C", dir, "rev-parse", "--is-inside-work-tree"}).success) return facts;
  facts.inside_work_tree = true;
  auto ask = [&](std::string_view option) -> std::optional<std::filesystem::path> {
    auto answer = git_output({"-C", dir, "rev-parse", std::string(option)});
    if (!answer || answer->empty()) return std::nullopt;
    std::filesystem::path path(*answer);
    if (path.is_absolute()) return path;
    std::filesystem::path joined = directory / path;
    return canonical_or_nothing(joined).value_or(joined);
  };
  facts.top_level = ask("--show-toplevel");
  facts.git_dir = ask("--absolute-git-dir");
  facts.common_dir = ask("--git-common-dir");
  return facts;
}

// The small files git keeps in a worktree's git directory; anything larger was not git's.
constexpr std::size_t MAX_POINTER_FILE_BYTES = 4096;

/// The trimmed text of the small regular file `name` in `directory`, never through a link.
std::optional<std::string> read_pointer_file(const std::filesystem::path& directory, const char* name) {
  UniqueFd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  UniqueFd file(openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat status {};
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string content;
  char buffer[MAX_POINTER_FILE_BYTES + 1];
  for (;;) {
    ssize_t got = read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > MAX_POINTER_FILE_BYTES) return std::nullopt;
  }
  return std::string(trim_ascii_whitespace(content));
}

/// `text` as a path, relative ones taken from `base`, made canonical; nothing when it does
/// not exist.
std::optional<std::filesystem::path> canonical_from(const std::filesystem::path& base, std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::filesystem::path path(text);
  return canonical_or_nothing(path.is_absolute() ? path : base / path);
}

/// The git directories that the checkout at `top_level` itself points at: its own ".git"
/// directory, or a linked worktree's git directory and common directory when the ".git" file
/// and the worktree's "gitdir" and "commondir" files agree with each other.
std::vector<std::filesystem::path> own_git_directories(const std::filesystem::path& top_level) {
  const std::filesystem::path dot_git = top_level / ".git";
  struct stat status {};
  if (lstat(dot_git.c_str(), &status) != 0) return {};
  if (S_ISDIR(status.st_mode)) {
    auto own = canonical_or_nothing(dot_git);
    return own ? std::vector{*own} : std::vector<std::filesystem::path>{};
  }
  if (!S_ISREG(status.st_mode)) return {};
  auto pointer = read_pointer_file(top_level, ".git");
  constexpr std::string_view prefix = "gitdir:";
  if (!pointer || !pointer->starts_with(prefix)) return {};
  auto git_dir = canonical_from(top_level, trim_ascii_whitespace(std::string_view(*pointer).substr(prefix.size())));
  if (!git_dir) return {};
  // The worktree's git directory must name this ".git" file back...
  auto back = read_pointer_file(*git_dir, "gitdir");
  auto own_dot_git = canonical_or_nothing(dot_git);
  if (!back || !own_dot_git || canonical_from(*git_dir, *back) != own_dot_git) return {};
  // ...and its common directory is the one it names.
  auto common_text = read_pointer_file(*git_dir, "commondir");
  if (!common_text) return {};
  auto common = canonical_from(*git_dir, *common_text);
  if (!common) return {};
  return {*git_dir, *common};
}

}  // namespace

GitRepositoryFacts query_git_repository(const std::filesystem::path& directory) {
  GitAnswer answer = run_git({"-C", directory_argument(directory), "rev-parse", "--is-inside-work-tree",
                              "--path-format=absolute", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"});
  if (!answer.success) {
    if (answer.err.find("path-format") != std::string::npos) return query_one_at_a_time(directory);
    return {};
  }
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(answer.out)) lines.emplace_back(line);
  GitRepositoryFacts facts;
  if (lines.size() != 4 || lines[0] != "true") return facts;
  facts.inside_work_tree = true;
  facts.top_level = absolute_answer(lines[1]);
  facts.git_dir = absolute_answer(lines[2]);
  facts.common_dir = absolute_answer(lines[3]);
  return facts;
}

std::optional<std::filesystem::path> repository_root(const GitRepositoryFacts& facts) {
  if (!facts.inside_work_tree || !facts.git_dir) return std::nullopt;
  bool linked_worktree = false;
  for (auto it = facts.git_dir->begin(); it != facts.git_dir->end(); ++it) {
    auto next = std::next(it);
    if (*it == ".git" && next != facts.git_dir->end() && *next == "worktrees") linked_worktree = true;
  }
  if (!linked_worktree) return std::nullopt;
  const auto& common = facts.common_dir;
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

std::expected<std::vector<std::filesystem::path>, ForeignGitDirectory> git_dir_mounts(
    const GitRepositoryFacts& facts, const std::filesystem::path& workspace) {
  std::vector<std::filesystem::path> mounts;
  if (!facts.inside_work_tree) return mounts;
  if (facts.git_dir) add_git_dir_mount(mounts, *facts.git_dir, workspace);
  if (facts.common_dir) add_git_dir_mount(mounts, *facts.common_dir, workspace);
  std::sort(mounts.begin(), mounts.end());
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  if (mounts.empty()) return mounts;

  std::filesystem::path top_level = workspace;
  if (facts.top_level) top_level = canonical_or_nothing(*facts.top_level).value_or(*facts.top_level);
  const std::vector<std::filesystem::path> own = own_git_directories(top_level);
  for (const std::filesystem::path& directory : mounts) {
    if (std::find(own.begin(), own.end(), directory) == own.end()) {
      return std::unexpected(ForeignGitDirectory{top_level, directory});
    }
  }
  return mounts;
}

std::optional<std::string> git_config_global_get(std::string_view key) {
  auto answer = git_output({"config", "--global", std::string(key)});
  if (!answer || answer->empty()) return std::nullopt;
  return answer;
}

}  // namespace kiv
