/*
 * Turns git configuration text into the hooks directories and included files it names that lie
 * where the sandbox writes. Settings are extracted by running git itself, a relative value is
 * joined to the base its kind calls for, and symbolic links are then resolved. Repositories go
 * first because they gather the work trees that host settings are applied against, and included
 * files are drained last from a queue that both earlier stages fill. A path that cannot be
 * settled, or a bound that is exceeded, ends the collection with an error instead of a partial
 * list. A background thread can have the host's answer ready beforehand.
 */
#include "git_protection/git_config_targets.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <system_error>

#include <fmt/format.h>

#include "git_protection/host_git_config_files.h"
#include "process/child_process.h"
#include "util/file_io.h"
#include "util/path_links.h"
#include "util/paths.h"

extern char** environ;

namespace kiv {

namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<GitProtectionError>;

constexpr std::size_t MAX_CONFIG_BYTES = 1024 * 1024;
// Git matches this against names whose section and variable are already lower case, so the
// comparisons with setting.key below are lower case too. Conditions of includeIf are not
// evaluated: its path is followed whether or not the condition holds.
constexpr std::string_view PATH_KEYS = "^(core\\.hookspath|core\\.worktree|include\\.path|includeif\\..*\\.path)$";

Failure unprotected(const fs::path& path, std::string problem) {
  return Failure(GitProtectionError{GitProtectionError::Unprotected{path, std::move(problem)}});
}

/// The environment git is asked in: the caller's, without what would make git look at a
/// repository or at configuration other than the user's global and the system's (it runs in
/// "/", where it finds no repository).
std::vector<std::string> git_environment() {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // The "=" belongs to each prefix, so only these exact names survive: GIT_DIR=/x and
    // GIT_CONFIG_COUNT=1 are dropped, while GIT_CONFIG_GLOBAL=/x and HOME=/h are kept.
    if (variable.starts_with("GIT_") && !variable.starts_with("GIT_CONFIG_GLOBAL=") &&
        !variable.starts_with("GIT_CONFIG_SYSTEM=") && !variable.starts_with("GIT_CONFIG_NOSYSTEM=")) {
      continue;
    }
    environment.emplace_back(variable);
  }
  return environment;
}

/// `value` with a leading "~" or "~/" taken from `home`; nothing for "~user", which names
/// another account's home.
std::optional<fs::path> expand_home(const std::string& value, const std::optional<fs::path>& home) {
  if (!value.starts_with('~')) return fs::path(value);
  if (value.size() > 1 && value[1] != '/') return std::nullopt;
  if (!home) return std::nullopt;
  // "~" and "~/" give the home itself, "~/hooks" gives home / "hooks".
  return value.size() <= 2 ? *home : *home / value.substr(2);
}

/// Where `path` leads, and whether that lies where the sandbox writes.
struct Resolved {
  fs::path path;
  bool writable = false;
};

// With no areas this is false, so nothing then counts as writable.
bool within_any(const fs::path& path, const std::vector<fs::path>& areas) {
  return std::any_of(areas.begin(), areas.end(), [&](const fs::path& area) { return path_within(path, area); });
}

// Has three outcomes: an error when the sandbox could change where the path leads, an empty
// optional when the path cannot be followed and lies outside the writable areas, and otherwise the
// link-free path with its writable flag.
std::expected<std::optional<Resolved>, GitProtectionError> resolve(const fs::path& path,
                                                                   const std::vector<fs::path>& writable) {
  auto resolved = resolve_path_links(path);
  if (!resolved) {
    // Git finds nothing there either, unless the sandbox can change that.
    if (within_any(path.lexically_normal(), writable)) {
      return unprotected(path, fmt::format("kiv cannot follow the path ({})", resolved.error().display()));
    }
    return std::optional<Resolved>();
  }
  // Every link passed on the way is checked, not just the final target: a target outside the
  // writable areas is still refused if a link inside them leads there.
  for (const fs::path& link : resolved->links) {
    if (within_any(link, writable)) {
      return unprotected(link,
                         "it is a symbolic link on the way to what the git configuration names, and the "
                         "sandbox could point it elsewhere");
    }
  }
  fs::path target = resolved->resolved();
  const bool inside = within_any(target, writable);
  return std::optional<Resolved>(Resolved{std::move(target), inside});
}

/// One configuration file to read, and what its settings are relative to.
struct Pending {
  fs::path path;
  std::size_t depth = 0;
  const std::vector<fs::path>* hook_bases = nullptr;
};

// Holds references to the inputs and bounds, which must outlive it. Each stage returns at the
// first error, and `targets` is meaningful only once all stages have succeeded.
class Collector {
 public:
  Collector(const GitConfigTargetInputs& inputs, const GitConfigTargetBounds& bounds)
      : inputs_(inputs), bounds_(bounds) {}

  std::expected<void, GitProtectionError> repository(const RepositoryConfig& repository) {
    auto settings = git_path_settings(repository.text);
    // The reference stays valid as later repositories are appended, since a deque does not move
    // its elements when growing at the end. The list must be complete before apply() joins
    // relative hook paths to it.
    auto& bases = bases_.emplace_back(repository.work_trees);
    // A submodule's git directory names its work tree; git runs its hooks there.
    for (const GitPathSetting& setting : settings) {
      if (setting.key != "core.worktree") continue;
      if (auto named = expand_home(setting.value, inputs_.home)) {
        // For the directory /w/.git/modules/m, a worktree of "../../../m" gives a base that
        // resolves to /w/m.
        bases.push_back(named->is_absolute() ? *named : repository.directory / *named);
      }
    }
    // Without any work tree, relative hook paths are taken from the git directory itself.
    if (bases.empty()) bases.push_back(repository.directory);
    all_bases_.insert(all_bases_.end(), bases.begin(), bases.end());
    // The file name matters only through its parent: relative includes are joined to the
    // repository's directory.
    return apply(settings, repository.directory / "config", 0, bases);
  }

  std::expected<void, GitProtectionError> host() {
    for (GitPathSetting& setting :
         inputs_.host_settings != nullptr ? inputs_.host_settings->settings() : git_path_settings("", true)) {
      // A relative include needs the directory of the file that named it, so settings whose origin
      // is not an absolute file path are passed over.
      if (setting.origin.empty() || !setting.origin.is_absolute()) continue;
      // Settings go in one by one because each may come from a different file. A relative hooks
      // path here applies to the work trees of every repository, hence all_bases_.
      if (auto applied = apply({setting}, setting.origin, 0, all_bases_); !applied) return applied;
    }
    return {};
  }

  /// Reads the included files, breadth first.
  std::expected<void, GitProtectionError> includes() {
    while (!pending_.empty()) {
      // Taken out before apply() runs, which may append to the same queue.
      Pending next = std::move(pending_.front());
      pending_.pop_front();
      // Counted when dequeued, whether or not the file can be read: with max_files at 2, the third
      // one is refused.
      if (++files_ > bounds_.max_files) {
        return unprotected(next.path, fmt::format("the git configuration includes more than {} files, more than kiv "
                                                  "follows",
                                                  bounds_.max_files));
      }
      auto text = read_regular_file_no_follow(next.path, MAX_CONFIG_BYTES);
      if (!text) continue;
      if (auto applied = apply(git_path_settings(*text), next.path, next.depth, *next.hook_bases); !applied) {
        return applied;
      }
    }
    return {};
  }

  std::vector<GitConfigTarget> targets;

 private:
  std::expected<void, GitProtectionError> apply(const std::vector<GitPathSetting>& settings, const fs::path& origin,
                                                std::size_t depth, const std::vector<fs::path>& hook_bases) {
    for (const GitPathSetting& setting : settings) {
      auto named = expand_home(setting.value, inputs_.home);
      if (!named || named->empty()) continue;
      if (setting.key == "core.hookspath") {
        if (named->is_absolute()) {
          if (auto added = add(GitConfigTarget::Kind::hooks, *named, depth, hook_bases); !added) return added;
          continue;
        }
        // A relative hooks path means a different directory in each work tree, so one setting can
        // add several targets.
        for (const fs::path& base : hook_bases) {
          if (auto added = add(GitConfigTarget::Kind::hooks, base / *named, depth, hook_bases); !added) return added;
        }
      } else if (setting.key != "core.worktree") {
        // Includes are relative to the file naming them: "../shared.cfg" in /w/.git/config leads
        // to /w/shared.cfg.
        const fs::path path = named->is_absolute() ? *named : origin.parent_path() / *named;
        if (auto added = add(GitConfigTarget::Kind::include, path, depth, hook_bases); !added) return added;
      }
    }
    return {};
  }

  std::expected<void, GitProtectionError> add(GitConfigTarget::Kind kind, const fs::path& path, std::size_t depth,
                                              const std::vector<fs::path>& hook_bases) {
    auto resolved = resolve(path, inputs_.writable);
    if (!resolved) return std::unexpected(resolved.error());
    if (!*resolved) return {};
    if (kind == GitConfigTarget::Kind::include) {
      // A repository's own configuration has depth 0 and what it includes depth 1, so with
      // max_depth at 1 an include inside an included file is refused.
      if (depth + 1 > bounds_.max_depth) {
        return unprotected(
            path, fmt::format("the git configuration includes files more than {} levels deep", bounds_.max_depth));
      }
      // The file is read by the path it resolved to: no link of the sandbox's is on the way.
      if (std::find(read_.begin(), read_.end(), (*resolved)->path) == read_.end()) {
        read_.push_back((*resolved)->path);
        pending_.push_back({(*resolved)->path, depth + 1, &hook_bases});
      }
    }
    // Checked only after queuing, because an include outside the writable areas is no target
    // itself but may name one.
    if (!(*resolved)->writable) return {};
    GitConfigTarget target{kind, (*resolved)->path};
    // Repeats are dropped before the limit is tested, so they do not use it up.
    if (std::find(targets.begin(), targets.end(), target) != targets.end()) return {};
    if (targets.size() >= bounds_.max_targets) {
      return unprotected(path, fmt::format("the git configuration names more than {} hooks directories and files "
                                           "where the sandbox can write",
                                           bounds_.max_targets));
    }
    targets.push_back(std::move(target));
    return {};
  }

  const GitConfigTargetInputs& inputs_;
  const GitConfigTargetBounds& bounds_;
  // Stable addresses: pending files refer to the bases of what included them.
  std::deque<std::vector<fs::path>> bases_;
  std::vector<fs::path> all_bases_;
  std::deque<Pending> pending_;
  std::vector<fs::path> read_;
  std::size_t files_ = 0;
};

}  // namespace

// With `host` set, `text` is ignored and git reads its own global and system files; otherwise the
// text goes to git on standard input.
std::vector<GitPathSetting> git_path_settings(std::string_view text, bool host) {
  std::vector<GitPathSetting> settings;
  std::vector<std::string> argv = {"git", "config"};
  CaptureOptions options;
  if (!host) {
    // Most configurations name none of these; git need not start for them.
    if (!may_name_git_paths(text)) return settings;
    argv.insert(argv.end(), {"--file", "-"});
    options.stdin_text = std::string(text);
  }
  // Includes are left to the Collector, which has to see each included path and apply its bounds.
  // The null separators keep values containing newlines intact.
  argv.insert(argv.end(), {"--no-includes", "--show-origin", "--null", "--get-regexp", std::string(PATH_KEYS)});
  options.environment = git_environment();
  options.working_directory.emplace(1, '/');
  options.max_output_bytes = 4 * MAX_CONFIG_BYTES;
  auto answer = run_captured(argv, options);
  // Git exits with a failure status when no key matches, so that ordinary case ends here with an
  // empty list.
  if (!answer || !answer->status.success()) return settings;
  // Each setting is "<origin>\0<key>\n<value>\0"; a key without a value has no "\n".
  std::string_view output = answer->stdout_text;
  while (!output.empty()) {
    const std::size_t origin_end = output.find('\0');
    if (origin_end == std::string_view::npos) break;
    const std::string_view origin = output.substr(0, origin_end);
    output.remove_prefix(origin_end + 1);
    const std::size_t end = output.find('\0');
    if (end == std::string_view::npos) break;
    const std::string_view entry = output.substr(0, end);
    output.remove_prefix(end + 1);
    // Only the first newline separates: "core.hookspath\nhooks" gives the value "hooks", and later
    // newlines stay in the value. Without one, substr takes the whole entry as the key.
    const std::size_t newline = entry.find('\n');
    GitPathSetting setting;
    setting.key = std::string(entry.substr(0, newline));
    if (newline != std::string_view::npos) setting.value = std::string(entry.substr(newline + 1));
    // Drops the five characters of "file:"; other kinds of origin leave the field empty.
    if (host && origin.starts_with("file:")) setting.origin = fs::path(std::string(origin.substr(5)));
    settings.push_back(std::move(setting));
  }
  return settings;
}

HostGitPathSettings::HostGitPathSettings(std::optional<fs::path> cache_file) {
  try {
    // The thread writes answer_ through `this`, so the object must stay in place while it runs,
    // and answer_ may be read only after joining.
    thread_ = std::jthread([this, cache_file = std::move(cache_file)] {
      // Most users' and systems' configurations name none of these paths: then git, which
      // would take the processors a run needs as it starts, is not asked.
      const char* path_value = std::getenv("PATH");
      auto files = host_git_config_files({git_environment(), path_value != nullptr ? path_value : "/bin:/usr/bin",
                                          cache_file});
      // Git is skipped only when the files were determined and none may name such a path; if they
      // could not be determined, git is asked.
      answer_ = files && !host_git_config_may_name_paths(*files) ? std::vector<GitPathSetting>()
                                                                  : git_path_settings("", true);
    });
  } catch (const std::system_error&) {
    // Asked when needed.
  }
}

std::vector<GitPathSetting> HostGitPathSettings::settings() {
  // Not joinable when the thread never started or an earlier call joined it.
  if (thread_.joinable()) thread_.join();
  if (!answer_) return git_path_settings("", true);
  // The prepared answer is handed out once; the reset makes a later call ask git afresh instead of
  // returning a moved-from list.
  std::vector<GitPathSetting> settings = std::move(*answer_);
  answer_.reset();
  return settings;
}

std::expected<std::vector<GitConfigTarget>, GitProtectionError> git_config_targets(
    const GitConfigTargetInputs& inputs, const GitConfigTargetBounds& bounds) {
  Collector collector(inputs, bounds);
  for (const RepositoryConfig& repository : inputs.repositories) {
    if (auto done = collector.repository(repository); !done) return std::unexpected(done.error());
  }
  // Must follow the loop above: before it, all_bases_ is empty and a relative host hooks path
  // would yield no target.
  if (inputs.host_configuration) {
    if (auto done = collector.host(); !done) return std::unexpected(done.error());
  }
  if (auto done = collector.includes(); !done) return std::unexpected(done.error());
  return std::move(collector.targets);
}

}  // namespace kiv
