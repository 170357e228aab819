#include "git/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "process/child_process.h"
#include "util/path_links.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

struct GitAnswer {
  bool success = false;
  std::string out;
};

// Git's answers here are a few paths; anything larger was not meant for us.
constexpr std::size_t MAX_GIT_OUTPUT_BYTES = 1024 * 1024;

GitAnswer run_git(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "git");
  CaptureOptions options;
  options.max_output_bytes = MAX_GIT_OUTPUT_BYTES;
  auto result = run_captured(arguments, options);
  if (!result) return {};
  return {result->status.success(), to_utf8_lossy(result->stdout_text)};
}

/// Runs git with `arguments`; its trimmed standard output when it exited 0.
std::optional<std::string> git_output(std::vector<std::string> arguments) {
  GitAnswer answer = run_git(std::move(arguments));
  if (!answer.success) return std::nullopt;
  return std::string(trim_unicode_whitespace(answer.out));
}

std::string directory_argument(const std::filesystem::path& directory) { return to_utf8_lossy(directory.native()); }

std::optional<std::filesystem::path> canonical_or_nothing(const std::filesystem::path& path, CanonicalPaths& paths) {
  auto canonical = paths.resolve(path);
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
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
  CanonicalPaths paths;
  auto ask = [&](std::string_view option) -> std::optional<std::filesystem::path> {
    auto answer = git_output({"-C", dir, "rev-parse", std::string(option)});
    if (!answer || answer->empty()) return std::nullopt;
    std::filesystem::path path(*answer);
    if (path.is_absolute()) return path;
    std::filesystem::path joined = directory / path;
    return canonical_or_nothing(joined, paths).value_or(joined);
  };
  facts.top_level = ask("--show-toplevel");
  facts.git_dir = ask("--absolute-git-dir");
  facts.common_dir = ask("--git-common-dir");
  return facts;
}

// The small files git keeps in a worktree's git directory; anything larger was not git's.
constexpr std::size_t MAX_POINTER_FILE_BYTES = 4096;

/// The trimmed text of the regular file `name` in `directory` of at most `max_bytes`, never
/// through a link.
std::optional<std::string> read_small_file(const std::filesystem::path& directory, const char* name,
                                           std::size_t max_bytes) {
  UniqueFd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  UniqueFd file(openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat status {};
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > max_bytes) return std::nullopt;
  }
  return std::string(trim_ascii_whitespace(content));
}

/// `text` as a path, relative ones taken from `base`, made canonical; nothing when it does
/// not exist.
std::optional<std::filesystem::path> canonical_from(const std::filesystem::path& base, std::string_view text,
                                                    CanonicalPaths& paths) {
  if (text.empty()) return std::nullopt;
  std::filesystem::path path(text);
  return canonical_or_nothing(path.is_absolute() ? path : base / path, paths);
}

// A submodule's "config" is small too; the bound only keeps a planted giant out of memory.
constexpr std::size_t MAX_CONFIG_FILE_BYTES = 64 * 1024;

/// The git directory that the ".git" file of `top_level` names, canonical; nothing when
/// ".git" is not a regular file holding "gitdir: <path>" of an existing directory.
std::optional<std::filesystem::path> dot_git_file_target(const std::filesystem::path& top_level,
                                                         CanonicalPaths& paths) {
  auto pointer = read_small_file(top_level, ".git", MAX_POINTER_FILE_BYTES);
  constexpr std::string_view prefix = "gitdir:";
  if (!pointer || !pointer->starts_with(prefix)) return std::nullopt;
  return canonical_from(top_level, trim_ascii_whitespace(std::string_view(*pointer).substr(prefix.size())), paths);
}

/// Whether `git_dir` is the git directory of the linked worktree at `top_level`: exactly
/// `<common>/worktrees/<name>`, naming `common` as its common directory and this ".git"
/// back in its "gitdir" file.
bool is_linked_worktree_of(const std::filesystem::path& git_dir, const std::filesystem::path& common,
                           const std::filesystem::path& top_level, CanonicalPaths& paths) {
  if (git_dir.parent_path() != common / "worktrees") return false;
  auto back = read_small_file(git_dir, "gitdir", MAX_POINTER_FILE_BYTES);
  auto own_dot_git = canonical_or_nothing(top_level / ".git", paths);
  if (!back || !own_dot_git || canonical_from(git_dir, *back, paths) != own_dot_git) return false;
  auto common_text = read_small_file(git_dir, "commondir", MAX_POINTER_FILE_BYTES);
  return common_text && canonical_from(git_dir, *common_text, paths) == common;
}

/// Whether `git_dir` lies where git keeps a submodule's repository: below ".git/modules".
bool is_submodule_layout(const std::filesystem::path& git_dir) {
  std::vector<std::filesystem::path> parts(git_dir.begin(), git_dir.end());
  for (std::size_t at = 0; at + 2 < parts.size(); ++at) {
    if (parts[at] == ".git" && parts[at + 1] == "modules") return true;
  }
  return false;
}

/// Whether `git_dir` is the repository of the submodule checked out at `top_level`: it lies
/// below ".git/modules" and its "core.worktree" names `top_level`.
bool is_submodule_of(const std::filesystem::path& git_dir, const std::filesystem::path& top_level,
                     CanonicalPaths& paths) {
  if (!is_submodule_layout(git_dir)) return false;
  // Read without following links, and handed to git on its standard input, so git reads
  // nothing but this file.
  auto config = read_small_file(git_dir, "config", MAX_CONFIG_FILE_BYTES);
  if (!config) return false;
  CaptureOptions options;
  options.stdin_text = *config;
  options.max_output_bytes = MAX_POINTER_FILE_BYTES;
  auto answer = run_captured({"git", "config", "--file", "-", "--get", "core.worktree"}, options);
  if (!answer || !answer->status.success()) return false;
  auto worktree = canonical_from(git_dir, trim_ascii_whitespace(to_utf8_lossy(answer->stdout_text)), paths);
  return worktree && worktree == canonical_or_nothing(top_level, paths);
}

/// The outside git directories that the checkout at `top_level` may bring along, given the
/// canonical git directory and common directory git reported; nothing when they do not
/// belong to it.
std::optional<std::vector<std::filesystem::path>> own_git_directories(const std::filesystem::path& top_level,
                                                                      const std::filesystem::path& git_dir,
                                                                      const std::filesystem::path& common,
                                                                      CanonicalPaths& paths) {
  const std::filesystem::path dot_git = top_level / ".git";
  struct stat status {};
  if (lstat(dot_git.c_str(), &status) != 0) return std::nullopt;
  if (S_ISDIR(status.st_mode)) {
    // The checkout's own ".git" directory, seen from a run in a subdirectory.
    if (canonical_or_nothing(dot_git, paths) == git_dir && common == git_dir) return std::vector{git_dir};
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode) || dot_git_file_target(top_level, paths) != git_dir) return std::nullopt;
  if (is_linked_worktree_of(git_dir, common, top_level, paths)) return std::vector{git_dir, common};
  if (common == git_dir && is_submodule_of(git_dir, top_level, paths)) return std::vector{git_dir};
  return std::nullopt;
}

}  // namespace

bool may_lie_in_git_repository(const std::filesystem::path& directory) {
  if (std::getenv("GIT_DIR") != nullptr) return true;
  UniqueFd current(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return true;
  struct stat here {};
  if (fstat(current.get(), &here) != 0) return true;
  for (;;) {
    struct stat entry {};
    if (fstatat(current.get(), ".git", &entry, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return true;
    UniqueFd parent(openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!parent || fstat(parent.get(), &above) != 0) return true;
    // The root is its own parent.
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return false;
    current = std::move(parent);
    here = above;
  }
}

GitRepositoryQuery::GitRepositoryQuery(GitRepositoryFacts facts) : facts_(std::move(facts)) {}

GitRepositoryQuery GitRepositoryQuery::start(const std::filesystem::path& directory) {
  if (!may_lie_in_git_repository(directory)) return GitRepositoryQuery(GitRepositoryFacts{});
  GitRepositoryQuery query;
  query.directory_ = directory;
  // Files rather than pipes: git never waits for us to read, however long we take to ask.
  auto output = MemoryFile::create("kiv-git-output");
  auto errors = MemoryFile::create("kiv-git-errors");
  if (!output || !errors) return GitRepositoryQuery(GitRepositoryFacts{});
  SpawnRequest request({"git", "-C", directory_argument(directory), "rev-parse", "--is-inside-work-tree",
                        "--path-format=absolute", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"});
  request.stdin_mode = Stdio::null;
  request.stdout_mode = Stdio::file;
  request.stdout_file = output->fd();
  request.stderr_mode = Stdio::file;
  request.stderr_file = errors->fd();
  auto git = Child::spawn(request);
  if (!git) return GitRepositoryQuery(GitRepositoryFacts{});
  query.git_.emplace(std::move(*git));
  query.output_.emplace(std::move(*output));
  query.errors_.emplace(std::move(*errors));
  return query;
}

namespace {

/// What git wrote to `file`.
std::string written_to(const MemoryFile& file) {
  return to_utf8_lossy(file.content(MAX_GIT_OUTPUT_BYTES).value_or(std::string()));
}

/// The facts in the answer of `git rev-parse --is-inside-work-tree --path-format=absolute
/// --show-toplevel --absolute-git-dir --git-common-dir`.
GitRepositoryFacts facts_of_answer(std::string_view answer) {
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(answer)) lines.emplace_back(line);
  GitRepositoryFacts facts;
  if (lines.size() != 4 || lines[0] != "true") return facts;
  facts.inside_work_tree = true;
  facts.top_level = absolute_answer(lines[1]);
  facts.git_dir = absolute_answer(lines[2]);
  facts.common_dir = absolute_answer(lines[3]);
  return facts;
}

}  // namespace

const GitRepositoryFacts& GitRepositoryQuery::facts() {
  if (facts_) return *facts_;
  auto status = git_->wait();
  if (!status) {
    facts_.emplace();
  } else if (status->success()) {
    facts_ = facts_of_answer(written_to(*output_));
  } else if (written_to(*errors_).find("path-format") != std::string::npos) {
    facts_ = query_one_at_a_time(directory_);
  } else {
    facts_.emplace();
  }
  git_.reset();
  output_.reset();
  errors_.reset();
  return *facts_;
}

GitRepositoryFacts query_git_repository(const std::filesystem::path& directory) {
  return GitRepositoryQuery::start(directory).facts();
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
                       const std::filesystem::path& workspace, CanonicalPaths& paths) {
  auto canonical = canonical_or_nothing(git_dir, paths);
  std::error_code error;
  if (!canonical || !std::filesystem::is_directory(*canonical, error)) return;
  std::filesystem::path canonical_workspace = paths.resolve_or_self(workspace);
  if (lies_within(*canonical, canonical_workspace)) return;
  mounts.push_back(*canonical);
}

std::expected<std::vector<std::filesystem::path>, ForeignGitDirectory> git_dir_mounts(
    const GitRepositoryFacts& facts, const std::filesystem::path& workspace, CanonicalPaths& paths) {
  if (!facts.inside_work_tree) return std::vector<std::filesystem::path>{};
  std::vector<std::filesystem::path> git_dir_outside;
  std::vector<std::filesystem::path> common_outside;
  if (facts.git_dir) add_git_dir_mount(git_dir_outside, *facts.git_dir, workspace, paths);
  if (facts.common_dir) add_git_dir_mount(common_outside, *facts.common_dir, workspace, paths);
  if (git_dir_outside.empty() && common_outside.empty()) return std::vector<std::filesystem::path>{};

  const std::filesystem::path canonical_workspace = paths.resolve_or_self(workspace);
  std::filesystem::path top_level = canonical_workspace;
  if (facts.top_level) top_level = paths.resolve_or_self(*facts.top_level);
  const auto git_dir = facts.git_dir ? canonical_or_nothing(*facts.git_dir, paths) : std::nullopt;
  const auto common = facts.common_dir ? canonical_or_nothing(*facts.common_dir, paths) : std::nullopt;
  if (!lies_within(canonical_workspace, top_level)) {
    // A git directory's "core.worktree" moved the work tree away from the workspace: its
    // files vouch for that other checkout, not for this one.
    const std::filesystem::path& named = git_dir_outside.empty() ? common_outside.front() : git_dir_outside.front();
    return std::unexpected(ForeignGitDirectory{canonical_workspace, named, std::nullopt});
  }
  if (git_dir_outside.empty()) {
    // Only what lies outside the workspace is beyond the sandbox's pen: a git directory it
    // wrote itself never vouches for anything there.
    if (git_dir) return std::unexpected(ForeignGitDirectory{top_level, *git_dir, common_outside.front()});
    return std::unexpected(ForeignGitDirectory{top_level, common_outside.front(), std::nullopt});
  }
  auto own = common ? own_git_directories(top_level, *git_dir, *common, paths) : std::nullopt;
  if (!own) return std::unexpected(ForeignGitDirectory{top_level, *git_dir, std::nullopt});
  std::vector<std::filesystem::path> mounts;
  for (const std::filesystem::path& directory : *own) add_git_dir_mount(mounts, directory, workspace, paths);
  std::sort(mounts.begin(), mounts.end());
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  return mounts;
}

bool git_config_text_enables(std::string_view config_text, std::string_view key) {
  CaptureOptions options;
  options.stdin_text = std::string(config_text);
  options.max_output_bytes = MAX_POINTER_FILE_BYTES;
  auto answer = run_captured({"git", "config", "--file", "-", "--bool", "--get", std::string(key)}, options);
  return answer && answer->status.success() && trim_ascii_whitespace(answer->stdout_text) == "true";
}

std::optional<std::string> git_config_global_get(std::string_view key) {
  auto answer = git_output({"config", "--global", std::string(key)});
  if (!answer || answer->empty()) return std::nullopt;
  return answer;
}

}  // namespace kiv
