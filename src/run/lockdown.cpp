/*
 * Builds the private directory tree that a lockdown run mounts in place of the user's own runtime
 * and home directories. The public entry creates the directory, copies the runtime while a lease
 * is held, then copies each home mount through an allow list. The steps share one LockdownStaging:
 * each records its mount only after its copy or write succeeded, so the mount list names finished
 * copies only. Failures travel back as LockdownError values, and dropping the staging on the way
 * out removes whatever was already copied.
 */
#include "run/lockdown.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent_runtime/runtime_store.h"
#include "agents/agent_profile.h"
#include "assets/asset_file.h"
#include "assets/guard_assets.h"
#include "plan/build_error.h"
#include "plan/container_paths.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/output.h"
#include "util/text.h"
#include "util/tree_copy.h"
#include "util/unique_fd.h"
#include "util/warnings.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// What each agent needs

constexpr std::array<std::string_view, 9> ALLOWED_DIRECTORIES = {
    "agent", "skills", "themes", "plugins", "prompts", "commands", "packages", "templates", "extensions"};
// Consulted in addition to the shared list, and only when the profile sets claude_home_entries.
// Names are matched exactly and only directly inside the home directory; nothing below a listed
// directory is checked against these lists, so adding a name here admits that directory's content
// as well.
constexpr std::array<std::string_view, 5> CLAUDE_ALLOWED_DIRECTORIES = {"agents", "shared", "mcp", "teams", "tools"};
// Kept apart from the directory names because the entry's type decides which list applies: a
// regular file called "skills" or a directory called "config.json" is not copied.
constexpr std::array<std::string_view, 7> ALLOWED_FILES = {"auth.json",          "config.json",   "config.toml",
                                                           "models.json",        "settings.json", "credentials.json",
                                                           "settings.local.json"};
constexpr std::array<std::string_view, 4> CLAUDE_ALLOWED_FILES = {".credentials.json", ".mcp.json", "CLAUDE.md",
                                                                  "keybindings.json"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool directory_allowed(const AgentProfile& profile, std::string_view name) {
  return listed(ALLOWED_DIRECTORIES, name) || (profile.claude_home_entries && listed(CLAUDE_ALLOWED_DIRECTORIES, name));
}

bool file_allowed(const AgentProfile& profile, std::string_view name) {
  return listed(ALLOWED_FILES, name) || (profile.claude_home_entries && listed(CLAUDE_ALLOWED_FILES, name));
}

/// Where the copy for `container` lies: "/usr/local/pnpm" becomes "usr/local/pnpm" inside it.
fs::path staged_path(const fs::path& staging_dir, std::string_view container) {
  // The leading slashes must go because joining an absolute path with operator/ discards the left
  // side: "/staging" / "/usr/local" is "/usr/local", which would put the copy outside the staging
  // directory. For an empty or all-slash path find_first_not_of returns npos, and the min caps
  // that at the size, since remove_prefix may not go past the end.
  container.remove_prefix(std::min(container.find_first_not_of('/'), container.size()));
  return staging_dir / fs::path(std::string(container));
}

// ---------------------------------------------------------------------------------------------
// The staging steps

using Staged = std::expected<void, LockdownError>;

// Turns a failed step into the error the user sees. Callers that pass no options still get the
// default StagingOptions, so they ask deferred_termination_signal as well.
std::unexpected<LockdownError> staging_failed(const fs::path& path, const Error& error,
                                              const StagingOptions& options = {}) {
  // The condition groups as (EINTR and a callback is set) ? callback() : 0. With EINTR and a
  // callback returning 15, the result is Interrupted{15}; with EINTR and a callback returning 0,
  // or with another error code, it falls through to StagingFailed.
  if (int signal_number = error.os_code == EINTR && options.interrupted ? options.interrupted() : 0) {
    return std::unexpected(LockdownError{LockdownError::Interrupted{signal_number}});
  }
  return std::unexpected(LockdownError{LockdownError::StagingFailed{path, error.message}});
}

/// Step 1: a fresh directory only the user can enter. It lies in the runtime directory, which
/// is itself private, because it will hold copies of the agent's credentials.
std::expected<LockdownStaging, LockdownError> create_staging_directory(AgentKind agent, const HostFacts& facts) {
  auto runtime = runtime_dir(facts);
  // On failure there is no directory value to name, so the path is worked out separately for the
  // message.
  if (!runtime) return staging_failed(runtime_dir_path(facts), runtime.error());
  const std::string pattern = (*runtime / fmt::format("kiv-lockdown-{}-XXXXXX", format_agent_kind(agent))).string();
  // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-ended buffer; after
  // success the same buffer holds the real name.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp creates the directory with mode 0700 whatever the umask.
  if (mkdtemp(name.data()) == nullptr) {
    // Saved at once, because building the error text may itself change errno.
    const int error = errno;
    return staging_failed(*runtime, Error(os_error_text(error), error));
  }
  return LockdownStaging(fs::path(name.data()));
}

Staged stage_runtime_path(const fs::path& source, std::string_view container, LockdownStaging& staging,
                          const StagingOptions& options) {
  // Resolving links first makes the copy start from the real directory. The error below still
  // names the unresolved source, which is the path the profile led to.
  auto resolved = canonicalize_if_exists(source);
  if (!resolved) {
    return std::unexpected(LockdownError{LockdownError::MissingStagingSource{source, std::string(container)}});
  }
  const fs::path destination = staged_path(staging.directory(), container);
  if (auto copied = copy_path_preserving_mode(*resolved, destination, options); !copied) {
    return staging_failed(destination, copied.error(), options);
  }
  // The last field marks the mount as not writable: the agent can run its runtime but not change
  // it.
  staging.add_mount(StagingMount{destination, std::string(container), false});
  return {};
}

// Both the hook and the plugin must be written before the mount is recorded; if either fails, the
// whole staging fails.
Staged stage_claude_hooks(LockdownStaging& staging) {
  const AssetDirectory hooks_dir(staging.directory(), "run/kiv-claude-hooks");
  const fs::path hooks = hooks_dir.path();
  // A fresh directory of ours: there is no link on the way to tell the user of.
  Warnings unused;
  if (auto hook = write_claude_guard_hook(hooks_dir, unused); !hook) return staging_failed(hooks, hook.error());
  if (auto plugin = write_claude_guard_plugin(hooks_dir, unused); !plugin) {
    return staging_failed(hooks, plugin.error());
  }
  staging.add_mount(StagingMount{hooks, std::string(CONTAINER_LOCKDOWN_CLAUDE_HOOKS), false});
  return {};
}

/// Steps 2 to 5: the runtime copies (and Claude's hooks) under a lease that ends on return.
Staged stage_runtime(const AgentProfile& profile, const Config& config, bool guards, LockdownStaging& staging,
                     const StagingOptions& options) {
  // The lease's root selects the generation to copy from, and the lease must outlive the loop
  // below. Once the copies are complete, nothing staged depends on that generation any more.
  auto lease = acquire_runtime_lease(config.cache_dir);
  if (!lease) return staging_failed(config.cache_dir, lease.error());
  for (const RuntimeDirectory& source : profile.runtime_dirs) {
    const fs::path path = runtime_volume_path(config.cache_dir, (*lease)->root(), source.name);
    if (auto staged = stage_runtime_path(path, source.container, staging, options); !staged) return staged;
  }
  // Only Claude's guard depends on the guards switch here; Pi's is written later, together with
  // its home copy.
  if (profile.guard == GuardKind::claude_hook && guards) return stage_claude_hooks(staging);
  return {};
}

/// Step 6.5: the allow-listed entries directly inside the home directory `source`.
Result<void> copy_home_directory(const AgentProfile& profile, const fs::path& source, const fs::path& destination,
                                 const StagingOptions& options) {
  // Created before anything is read, so a home directory with no listed entry still leaves an
  // empty directory to mount.
  if (auto created = make_directories(destination); !created) return created;
  // The source is canonical: the user's own configured path, whose links are already resolved.
  auto directory = open_directory_at(AT_FDCWD, source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!directory) return std::unexpected(directory.error());
  auto names = list_directory(directory->get());
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    // Skipped before its status is read, so such a name cannot fail the copy.
    if (!is_valid_utf8(name)) continue;
    // This comes before the allow-list check, so an error here ends the copy even for a name on
    // neither list.
    auto status = entry_status(directory->get(), name.c_str());
    if (!status) return std::unexpected(status.error());
    // Starts out as success. An entry that matches neither branch below leaves it so and is
    // silently left out of the copy.
    Result<void> copied;
    if (S_ISDIR(status->st_mode) && directory_allowed(profile, name)) {
      // Opened relative to the directory already held open, so renaming the home directory's path
      // meanwhile does not lead the copy elsewhere.
      auto sub = open_directory_at(directory->get(), name.c_str());
      if (!sub) return std::unexpected(sub.error());
      copied = copy_directory_contents(sub->get(), destination / name, options);
    } else if (S_ISREG(status->st_mode) && file_allowed(profile, name)) {
      copied = copy_file_at(directory->get(), name.c_str(), destination / name, options);
    }
    if (!copied) return copied;
  }
  return {};
}

Result<void> copy_home_source(const AgentProfile& profile, const fs::path& source, const fs::path& destination,
                              const StagingOptions& options) {
  struct stat status {};
  // A home mount may be a single file; it is copied whole, without the allow list, because the
  // user configured that very file. If stat fails, the directory branch is taken and reports the
  // error when it opens the source.
  if (stat(source.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    return copy_file_at(AT_FDCWD, source.c_str(), destination, options, 0);
  }
  return copy_home_directory(profile, source, destination, options);
}

/// Pi's guard goes into every lockdown copy, with or without `--yolo`: the extension reads the
/// run's switches itself. The staging directory is the trusted root; nothing below it is
/// followed.
Result<void> write_pi_guard_files(const fs::path& staging_dir, const fs::path& destination) {
  // AssetDirectory takes the trusted root and the path below it separately. With the root "/r/s"
  // and the destination "/r/s/home/u/.pi", the relative part is "home/u/.pi/agent".
  const AssetDirectory agent_dir(staging_dir, destination.lexically_relative(staging_dir) / "agent");
  // A link replaced here is in the private copy; the user's own home is not touched.
  Warnings unused;
  if (auto extension = write_pi_guard_extension(agent_dir, unused); !extension) return extension;
  return write_pi_settings_template(agent_dir, unused);
}

Staged stage_home_path(const AgentProfile& profile, const Config& config, std::string_view container,
                       LockdownStaging& staging, const StagingOptions& options) {
  auto missing = [&] {
    return std::unexpected(LockdownError{LockdownError::MissingMount{profile.agent, std::string(container)}});
  };
  // The first mount with this container path is used; later duplicates are not looked at.
  auto mount = std::find_if(config.mounts.begin(), config.mounts.end(),
                            [&](const MountSpec& item) { return item.container == container; });
  if (mount == config.mounts.end()) return missing();
  auto source = canonicalize_if_exists(mount->host);
  if (!source) return missing();
  const fs::path destination = staged_path(staging.directory(), container);
  if (auto copied = copy_home_source(profile, *source, destination, options); !copied) {
    return staging_failed(destination, copied.error(), options);
  }
  // Must follow the home copy: "agent" is an allowed directory, so the user's own "agent" content
  // arrives first and the guard files are written after it.
  if (profile.guard == GuardKind::pi_extension) {
    if (auto written = write_pi_guard_files(staging.directory(), destination); !written) {
      return staging_failed(destination, written.error());
    }
  }
  // Writable, unlike the runtime copies. What the agent changes stays in the copy and goes when
  // the staging is dropped.
  staging.add_mount(StagingMount{destination, std::string(container), true});
  return {};
}

}  // namespace

// std::visit needs an overload for each alternative, so a new kind of error does not compile until
// it has a message here. Container names and paths are escaped before printing; the flag and the
// cause are inserted as they are.
std::string LockdownError::display() const {
  struct Visitor {
    std::string operator()(const FlagConflict& error) const {
      return fmt::format("--lockdown cannot be combined with {}", error.flag);
    }
    std::string operator()(const MissingMount& error) const {
      return fmt::format("--lockdown requires a configured {} mount for {}", format_agent_kind(error.agent),
                         escaped_text(error.container));
    }
    std::string operator()(const MissingStagingSource& error) const {
      return fmt::format("--lockdown requires runtime staging source for {}: {}", escaped_text(error.container),
                         escaped_path(error.source));
    }
    std::string operator()(const StagingFailed& error) const {
      return fmt::format("lockdown staging failed for {}: {}", escaped_path(error.path), error.cause);
    }
    std::string operator()(const Interrupted& error) const {
      return fmt::format("lockdown staging interrupted by signal {}", error.signal);
    }
  };
  return std::visit(Visitor{}, kind);
}

LockdownStaging::LockdownStaging(std::filesystem::path directory)
    : directory_(std::move(directory), [](const std::filesystem::path& path, const Error& error) {
        // The callback captures nothing, so it stays valid when the staging is moved out to the
        // caller.
        warn(fmt::format("could not remove lockdown staging directory {}: {}", escaped_path(path), error.message));
      }) {}

std::expected<LockdownStaging, LockdownError> stage_lockdown_runtime(const AgentProfile& profile, const Config& config,
                                                                     bool guards, const HostFacts& facts,
                                                                     const StagingOptions& options) {
  // Every early return below drops `staging`, which removes the directory and its content.
  auto staging = create_staging_directory(profile.agent, facts);
  if (!staging) return staging;
  // The runtime comes before the homes, so a missing runtime directory is reported ahead of a
  // missing home mount. Staged has a different value type than this function's result, so the
  // error is moved into a new unexpected.
  if (auto runtime = stage_runtime(profile, config, guards, *staging, options); !runtime) {
    return std::unexpected(std::move(runtime.error()));
  }
  for (const HomeMount& home_mount : profile.home_mounts) {
    if (auto home = stage_home_path(profile, config, home_mount.container, *staging, options); !home) {
      return std::unexpected(std::move(home.error()));
    }
  }
  return staging;
}

std::optional<std::filesystem::path> canonicalize_if_exists(const std::filesystem::path& path) {
  struct stat status {};
  // stat follows links, so a dangling link counts as absent, and so does a path below a directory
  // the user may not search.
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  // With an error_code, canonical reports failure through it instead of throwing.
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return path;
  return canonical;
}

}  // namespace kiv
