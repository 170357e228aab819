/*
 * Builds the ordered list of mounts for one run, together with the container paths the guards may
 * read and write. `build_plan_mounts` drives it: the workspace, caches and git directories come
 * first, then the git protection, the user's own mounts, the bridges and the checks. The steps
 * share the growing `mounts` list, the guard roots and the path cache `paths`, and several depend
 * on what was pushed before them, so their order is part of the logic. A failing step ends the
 * build with a `PlanError`. Missing mount points are created on the host last, so a plan refused
 * by a check leaves none behind.
 */
#include "plan/build_mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent_runtime/runtime_store.h"
#include "agents/agent_profile.h"
#include "config/repo_overlay_trust.h"
#include "git_protection/git_metadata_guard.h"
#include "git_protection/git_metadata_mounts.h"
#include "plan/container_paths.h"
#include "plan/node_launcher.h"
#include "util/directory_fd.h"
#include "util/path_links.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<PlanError>;

constexpr std::string_view LOCAL_BIN = CONTAINER_LOCAL_BIN;
// This target and the next also identify the pnpm mounts in
// `check_writable_mounts_against_state_dirs`; a mount pushed under another path would lose its
// exemption there.
constexpr std::string_view PNPM_STORE_CONTAINER = "/var/cache/kiv/pnpm/store";
constexpr std::string_view PNPM_CACHE_CONTAINER = "/var/cache/kiv/pnpm/cache";
constexpr std::string_view CLIPBOARD_CONTAINER = CONTAINER_CLIPBOARD_DIR;
constexpr std::string_view ADD_DIR_SOURCE = "runtime --add-dir mount";

void push(std::vector<PlanMount>& mounts, fs::path host, std::string_view container, MountMode mode,
          std::string_view source) {
  mounts.push_back(PlanMount{std::move(host), std::string(container), mode, std::string(source)});
}

// A linear search keeps the order in which the roots were first named.
void push_unique(std::vector<std::string>& roots, const std::string& path) {
  if (std::find(roots.begin(), roots.end(), path) == roots.end()) roots.push_back(path);
}

/// A configured mount whose host path has been resolved.
struct ResolvedSource {
  // Points into `config.mounts`, which must stay unchanged while the resolved sources are in use.
  const MountSpec* spec = nullptr;
  /// Nothing when the path could not be resolved at all (a link loop, a file on the way):
  /// the source then counts as missing.
  std::optional<ResolvedPath> path;
};

/// The configured path split where it stops existing, links not followed: the longest leading
/// part that exists (as anything, a link included) and the components after it.
Result<std::pair<fs::path, fs::path>> split_at_first_missing(const fs::path& host) {
  // With only /home/u existing, /home/u/a/b splits into /home/u and a/b. When every component
  // exists the second part is empty.
  fs::path existing = host.root_path();
  fs::path missing;
  for (const auto& component : host.relative_path()) {
    if (component.empty() || component == ".") continue;
    if (!missing.empty()) {
      // What ".." means after a directory that does not exist cannot be looked up, so the path is
      // rejected rather than shortened as text.
      if (component == "..") return os_failure(EINVAL);
      missing /= component;
      continue;
    }
    fs::path candidate = existing / component;
    struct stat status {};
    // `lstat` counts a dangling link as existing. That is how `create_missing_source` comes to see
    // one: nothing is missing, yet the path did not resolve.
    if (::lstat(candidate.c_str(), &status) == 0) {
      existing = std::move(candidate);
    } else if (errno == ENOENT) {
      missing = component;
    } else {
      // Errors such as a denied search or a file used as a directory do not prove absence, so they
      // are passed on instead of starting a creation.
      return os_failure(errno);
    }
  }
  return std::pair{existing, missing};
}

// A missing source marked `create` is made from its deepest existing directory down, each
// component with mkdirat from its opened parent and never through a link, so a link that
// appears meanwhile is refused rather than followed. A dangling link in the way is not
// created through either.
std::expected<void, PlanError> create_missing_source(const MountSpec& item) {
  auto split = split_at_first_missing(item.host);
  if (!split) return Failure(create_dir_error(item.host, split.error().os_code));
  const auto& [existing, missing] = *split;
  // The caller found the source missing, but each of its components exists as a name, so one of
  // them must be a link without a target.
  if (missing.empty()) {
    return Failure(PlanError{PlanError::CreateDir{
        item.host, "a symbolic link that leads nowhere stands on the way; refusing to create through it"}});
  }
  if (item.kind == MountKind::dir) {
    auto made = open_directory_beneath(existing, missing, LinkInPath::refuse, MissingDirectories::create);
    if (!made) return Failure(create_dir_error(item.host, made.error().os_code));
    return {};
  }
  // `missing` has at least one component here. If it has exactly one, its parent path is empty and
  // `existing` itself is opened. The file is then made relative to this descriptor, so renaming a
  // directory in between cannot move it elsewhere.
  auto parent = open_directory_beneath(existing, missing.parent_path(), LinkInPath::refuse);
  if (!parent) return Failure(create_dir_error(item.host.parent_path(), parent.error().os_code));
  // O_EXCL keeps a file that appeared meanwhile from being truncated.
  UniqueFd file(
      openat(parent->get(), missing.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  // EEXIST means the name was filled meanwhile; the caller resolves the path again before it
  // mounts anything.
  if (!file && errno != EEXIST) return Failure(create_dir_error(item.host, errno));
  return {};
}

/// Whether the mount applies to this run at all.
bool config_mount_applies(const MountSpec& item, const Config& config, bool browser) {
  // The home of an agent that is not enabled drops out here, before resolution, so its absence is
  // never reported. Mounts that belong to no agent pass this test.
  if (auto owner = agent_for_mount_path(item)) {
    const auto& enabled = config.enabled_agents;
    if (std::find(enabled.begin(), enabled.end(), *owner) == enabled.end()) return false;
  }
  return item.when != MountWhen::browser || browser;
}

/// The first link one of `sources` passes through inside one of `areas`.
std::expected<void, PlanError> refuse_links_in_writable_areas(const std::vector<ResolvedSource>& sources,
                                                              const std::vector<fs::path>& areas) {
  for (const ResolvedSource& source : sources) {
    // An unresolved source has no list of links to compare; it is dealt with as missing
    // afterwards.
    if (!source.path) continue;
    for (const fs::path& link : source.path->links) {
      for (const fs::path& area : areas) {
        // What counts is where the link lies, not where it leads. With /w writable, the link
        // /w/data to /srv/data is refused, while a link /srv/x that leads into /w is not refused
        // on account of /w.
        if (path_within(link, area)) {
          return Failure(PlanError{PlanError::MountThroughLink{source.spec->host, link, source.spec->source}});
        }
      }
    }
  }
  return {};
}

// `stat` follows links, so a link to a non-empty regular file qualifies. Any failure gives false,
// which makes the caller leave the mount out without an error.
bool is_non_empty_regular_file(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

// Must be the first mount pushed: `add_git_metadata_mounts` takes `mounts.front()` for the
// workspace.
void add_workspace_mount(std::vector<PlanMount>& mounts, const PlanMountInputs& inputs) {
  push(mounts, inputs.workspace_host, inputs.workdir, MountMode::rw, "workspace");
}

// Each directory is mounted at its own host path, so absolute paths stored in git files lead to
// the same place in the container. These must still be the last entries when
// `add_git_metadata_mounts` runs, which finds them by counting back from the end.
void add_git_dir_mounts(std::vector<PlanMount>& mounts, GuardRoots& roots, const std::vector<fs::path>& git_dirs) {
  for (const auto& git_dir : git_dirs) {
    std::string text = path_text(git_dir);
    push(mounts, git_dir, text, MountMode::rw, "git directory");
    roots.read.push_back(text);
    roots.write.push_back(text);
  }
}

std::vector<GitMount> git_mounts(const std::vector<PlanMount>& mounts) {
  std::vector<GitMount> converted;
  converted.reserve(mounts.size());
  for (const PlanMount& mount : mounts)
    converted.push_back(GitMount{mount.host, mount.container, mount.mode, mount.source});
  return converted;
}

// Takes over the strings of `added`, leaving its entries moved-from. The order is kept, so these
// mounts come after the ones they cover.
void append_git_mounts(std::vector<PlanMount>& mounts, std::vector<GitMount>&& added) {
  for (GitMount& mount : added) {
    mounts.push_back(PlanMount{std::move(mount.host), std::move(mount.container), mount.mode, std::move(mount.source)});
  }
}

Failure git_protection_failure(GitProtectionError error) {
  return Failure(PlanError{PlanError::GitProtection{std::move(error)}});
}

/// What the mounts after the git metadata's usually take of `MOUNT_SOURCE_BYTES_LIMIT` at most
/// (configured mounts, bridges, keys, the hooks the git configuration names).
constexpr std::size_t LATER_MOUNT_SOURCE_BYTES = 16384;

/// The git metadata the host runs, read-only wherever the workspace and git directory mounts
/// (the last `git_dirs` entries of `mounts`) show it: all of it, unless the git directories and
/// ".git" files found in the workspace, fully mounted, leave too little room for the run's other
/// mounts. Then as many of them as fit get mount points of their own, in the order the census
/// found them (the shallow ones first), and the rest only what the host's git runs there; where
/// not even that fits, the run stops, naming those kiv cannot protect.
std::expected<GitMetadataMounts, PlanError> add_git_metadata_mounts(std::vector<PlanMount>& mounts,
                                                                    const PlanMountInputs& inputs,
                                                                    CanonicalPaths& paths) {
  // The areas are the workspace and the git directories; cache and Wayland mounts pushed between
  // them are left out.
  std::vector<PlanMount> areas = {mounts.front()};
  areas.insert(areas.end(), mounts.end() - static_cast<std::ptrdiff_t>(inputs.git_dirs.size()), mounts.end());
  const std::vector<fs::path>& found = inputs.found_git_directories;
  const std::vector<fs::path>& files = inputs.found_git_files;
  const std::size_t taken = mount_source_bytes(mounts) + LATER_MOUNT_SOURCE_BYTES;
  // Both values are unsigned, so without the comparison an overfull list would wrap round to an
  // enormous room instead of none.
  const std::size_t room = taken < MOUNT_SOURCE_BYTES_LIMIT ? MOUNT_SOURCE_BYTES_LIMIT - taken : 0;
  std::size_t pinned = ALL_PINNED;
  // Weighed once, all of them with mount points of their own: what each found one costs with
  // and without them. Where they cannot be protected at all, the protection below says why.
  if (auto measured = protect_git_metadata(inputs.git, git_mounts(areas), paths, found, files, ALL_PINNED, true)) {
    // One index runs over both lists: below `found.size()` it means a directory, from there on a
    // file. The three vectors below and the owners in the charges use it.
    const std::size_t total = found.size() + files.size();
    std::size_t base_bytes = 0;
    std::size_t base_directories = 0;
    // Bytes a found one costs however it is protected; `extra` holds what mount points of its own
    // add to that.
    std::vector<std::size_t> always(total, 0);
    std::vector<std::size_t> extra(total, 0);
    std::vector<std::size_t> directories(total, 0);
    for (std::size_t at = 0; at < measured->mounts.size(); ++at) {
      // The extra byte matches `mount_source_bytes`, so that this estimate and the final limit
      // check count alike.
      const std::size_t bytes = measured->mounts[at].host.native().size() + 1;
      // `charges` runs parallel to `mounts`: the entry at the same position says which found one
      // the mount is for.
      const MountCharge& charge = measured->charges[at];
      // Mounts not owed to a found directory or file are needed whatever is chosen below, so they
      // form the fixed base.
      if (charge.owner == MountCharge::OWN) {
        base_bytes += bytes;
      } else {
        (charge.pinned_only ? extra : always)[charge.owner] += bytes;
      }
    }
    for (std::size_t owner : measured->directory_owners) {
      if (owner == MountCharge::OWN) {
        ++base_directories;
      } else {
        ++directories[owner];
      }
    }
    // Whether the first `protected_count` found ones fit, the first `pinned_count` of them with
    // mount points of their own.
    auto fits = [&](std::size_t protected_count, std::size_t pinned_count) {
      // Say the base is 1000, two found ones cost 100 and 200 bytes, and their own mount points
      // 400 and 900 more. Both protected with the first pinned makes 1700, both pinned 2600. With
      // a room of 2000, the first fits and the second does not, so `pinned` becomes 1.
      std::size_t bytes = base_bytes;
      std::size_t directory_count = base_directories;
      for (std::size_t at = 0; at < protected_count; ++at) {
        bytes += always[at] + (at < pinned_count ? extra[at] : 0);
        directory_count += directories[at];
      }
      // Bytes, directories and files have separate limits. Directories precede files in the shared
      // index, so with 10 directories a `protected_count` of 15 includes 5 files, and that surplus
      // is what the last comparison bounds.
      return bytes <= room && directory_count <= MAX_PROTECTED_DIRECTORIES &&
             protected_count <= found.size() + MAX_PROTECTED_GIT_FILES;
    };
    // The most of them for which `holds` holds, from none up.
    auto most = [total](auto&& holds) {
      // Costs never fall as the count grows, so the first count that fails ends the search. Zero
      // is the answer when not even one fits; it is not itself tested.
      std::size_t count = 0;
      while (count < total && holds(count + 1)) ++count;
      return count;
    };
    // When everything fits, `pinned` stays at `ALL_PINNED`, as it does when the measuring call
    // failed.
    if (!fits(total, total)) {
      if (fits(total, 0)) {
        // All found ones remain protected; just the number with mount points of their own is
        // reduced.
        pinned = most([&](std::size_t count) { return fits(total, count); });
      } else {
        // In the order they were found, directories then files: those past the most that fit.
        const std::size_t protectable = most([&](std::size_t count) { return fits(count, 0); });
        GitProtectionError::TooManyToProtect refused{{}, MOUNT_SOURCE_BYTES_LIMIT, MAX_PROTECTED_DIRECTORIES,
                                                     MAX_PROTECTED_GIT_FILES};
        // Names those past the most that could be protected, turning the shared index back into a
        // directory or a file.
        for (std::size_t at = protectable; at < total; ++at) {
          refused.paths.push_back(at < found.size() ? found[at] : files[at - found.size()]);
        }
        return git_protection_failure(GitProtectionError{std::move(refused)});
      }
    }
  }
  // The mounts that count come from this second call, made with the chosen `pinned`; those of the
  // measuring call are dropped.
  auto protection = protect_git_metadata(inputs.git, git_mounts(areas), paths, found, files, pinned, false);
  if (!protection) return git_protection_failure(std::move(protection.error()));
  append_git_mounts(mounts, std::move(protection->mounts));
  // The entries were moved from, so they are dropped before the rest of the result goes to the
  // caller, which goes on to use the watch and the repositories.
  protection->mounts.clear();
  return std::move(*protection);
}

/// The git directories in the writable mounts the user gave the run beside the workspace (from
/// `first` in `mounts`: configured mounts, agent homes, `--add-dir`), each found by what it is
/// in a census of the mount and protected as the workspace's are, after the mount that shows it;
/// their repositories join `protection`'s, watched with them. A mount inside the workspace, or
/// inside one looked at already, was looked at with it.
std::expected<void, PlanError> add_other_mount_git_protection(std::vector<PlanMount>& mounts, std::size_t first,
                                                             const PlanMountInputs& inputs,
                                                             GitMetadataMounts& protection, CanonicalPaths& paths) {
  // The workspace and its git directories had their protection added before, so they count as
  // looked at from the start.
  std::vector<fs::path> looked = {paths.resolve_or_self(inputs.workspace_host)};
  for (const fs::path& git_dir : inputs.git_dirs) looked.push_back(paths.resolve_or_self(git_dir));
  // The bound is taken before the loop because protection mounts are appended during it and must
  // not be searched themselves. Appending can also move the vector's storage, hence indexes and no
  // references held across it.
  const std::size_t end = mounts.size();
  for (std::size_t at = first; at < end; ++at) {
    // The label must match the one `add_lockdown_staging_mounts` pushes; with another spelling
    // staging directories would be searched too.
    if (mounts[at].mode != MountMode::rw || mounts[at].source == "lockdown staging") continue;
    const fs::path host = paths.resolve_or_self(mounts[at].host);
    std::error_code error;
    // Sockets, single files and absent sources hold no directories to search. The overload with an
    // error code keeps a failed lookup from throwing.
    if (!fs::is_directory(host, error)) continue;
    // Only a mount inside an earlier one is skipped. After /a/b has been looked at, /a is still
    // searched as a whole, since it shows more than /a/b.
    if (std::any_of(looked.begin(), looked.end(), [&](const fs::path& done) { return path_within(host, done); })) {
      continue;
    }
    looked.push_back(host);
    const GitCensus census = take_git_census(GitCensusRoots{host, std::nullopt, std::nullopt});
    const std::vector<fs::path> found = found_git_directories(census);
    const std::vector<fs::path> files = found_git_files(census);
    if (found.empty() && files.empty()) continue;
    const GitMount area{host, mounts[at].container, MountMode::rw, mounts[at].source};
    // The facts are empty because the workspace's repository has no part in this mount; what needs
    // protection comes from the census lists.
    auto more = protect_git_metadata(GitRepositoryFacts{}, {area}, paths, found, files);
    if (!more) return git_protection_failure(std::move(more.error()));
    append_git_mounts(mounts, std::move(more->mounts));
    // `build_plan_mounts` has already stored this watch pointer in its result, so directories
    // added through it reach the finished plan as well.
    for (GitMetadataWatch::Directory& directory : more->watch->directories) {
      protection.watch->directories.push_back(std::move(directory));
    }
    // `add_git_config_target_mounts` is given this `protection` later, so the joined repositories
    // are handed to it too.
    protection.repositories.insert(protection.repositories.end(), std::make_move_iterator(more->repositories.begin()),
                                   std::make_move_iterator(more->repositories.end()));
  }
  return {};
}

/// The hooks and configuration files the protected configuration names, read-only wherever
/// a writable mount of the run shows them.
std::expected<void, PlanError> add_git_config_target_mounts(std::vector<PlanMount>& mounts,
                                                           const GitMetadataMounts& protection,
                                                           HostGitPathSettings* host_settings, const HostFacts& facts,
                                                           CanonicalPaths& paths) {
  std::optional<fs::path> home;
  // The lookup function itself may be unset. A HOME that is empty or relative is treated as no
  // home at all.
  if (auto value = facts.getenv ? facts.getenv("HOME") : std::nullopt; value && !value->empty() && value->front() == '/') home = fs::path(*value);
  // Passes the full mount list, so it has to run after the last writable mount was pushed; a later
  // one would not be covered.
  auto targets = protect_git_config_targets(protection, git_mounts(mounts), home, paths, true, host_settings);
  if (!targets) return git_protection_failure(std::move(targets.error()));
  append_git_mounts(mounts, std::move(*targets));
  return {};
}

void add_bridge_mounts(std::vector<PlanMount>& mounts, const PlanMountInputs& inputs, const Config& config,
                       AgentLaunchCommand& launch) {
  const ServiceEndpoints& endpoints = inputs.endpoints;
  if (endpoints.ssh_auth_sock)
    push(mounts, *endpoints.ssh_auth_sock, CONTAINER_SSH_AGENT_SOCKET, MountMode::rw, "ssh-agent socket");
  if (endpoints.auth_proxy_dir) {
    push(mounts, *endpoints.auth_proxy_dir, CONTAINER_AUTH_PROXY_DIR, MountMode::rw, "auth proxy");
    // One shim file is mounted under three names, so programs in the container that call either
    // browser opener start the shim.
    for (std::string_view name : {"auth-proxy-shim", "xdg-open", "sensible-browser"}) {
      push(mounts, *endpoints.auth_proxy_dir / "auth-proxy-shim", fmt::format("{}/{}", LOCAL_BIN, name), MountMode::ro,
           "auth proxy");
    }
  }
  // Gets `launch` as well because some agents need an extra argument to load their clipboard
  // extension.
  if (endpoints.clipboard_dir) add_clipboard_mounts(*endpoints.clipboard_dir, inputs.agent, mounts, launch);
  if (endpoints.host_ui_dir) push(mounts, *endpoints.host_ui_dir, CONTAINER_HOST_UI_DIR, MountMode::rw, "host UI");
  if (endpoints.webview_relay_dir) {
    push(mounts, *endpoints.webview_relay_dir, CONTAINER_WEBVIEW_RELAY_DIR, MountMode::rw, "webview relay");
    push(mounts, *endpoints.webview_relay_dir / "kiv-webview-url", fmt::format("{}/kiv-webview-url", LOCAL_BIN),
         MountMode::ro, "webview relay");
  }
  if (endpoints.psp_socket) {
    // The socket's directory is mounted, not the socket, so a socket created anew under the same
    // name stays reachable. A bare file name has no parent path and gives no mount.
    if (fs::path parent = endpoints.psp_socket->parent_path(); !parent.empty()) {
      push(mounts, parent, "/run/psp", MountMode::rw, "podman-socket proxy");
    }
  }
  add_ssh_public_key_mount(mounts, config.auth_key, "kiv-agent-auth");
  add_ssh_public_key_mount(mounts, config.sign_key, "kiv-agent-signing");
}

}  // namespace

// The guards begin with the workspace and /tmp, readable and writable; later steps add the
// container paths of further mounts.
GuardRoots GuardRoots::starting_with(const std::string& workdir) {
  return GuardRoots{{workdir, "/tmp"}, {workdir, "/tmp"}};
}

// Columns: directory name, container path, a variable name or "", and when the volume is used. The
// name of an `agent_runtime` row must equal a runtime directory name in some agent's profile, or
// the volume is never mounted. A further row needs the array size raised.
const std::array<RuntimeVolume, 11> RUNTIME_VOLUMES = {{
    {"pnpm-home", "/usr/local/pnpm", "", VolumeUse::agent_runtime},
    {"codex-install", "/opt/codex-home", "", VolumeUse::agent_runtime},
    {"opencode-install", "/opt/opencode-home", "", VolumeUse::agent_runtime},
    {"claude-install", "/opt/claude-home", "", VolumeUse::agent_runtime},
    {"cargo-home", "/home/dev/.cargo", "CARGO_HOME", VolumeUse::every_run},
    {"go-path", "/home/dev/go", "GOPATH", VolumeUse::every_run},
    {"go-build", "/home/dev/.cache/go-build", "GOCACHE", VolumeUse::every_run},
    {"sccache", "/home/dev/.cache/sccache", "SCCACHE_DIR", VolumeUse::every_run},
    {"cachepot", "/home/dev/.cache/cachepot", "CACHEPOT_DIR", VolumeUse::every_run},
    {"kiv-hooks", CONTAINER_GUARD_HOOKS, "", VolumeUse::guard_hooks},
    {"npm-global", "/home/dev/.npm-global", "NPM_CONFIG_PREFIX", VolumeUse::every_run},
}};

bool runtime_volume_applies(const RuntimeVolume& volume, const std::vector<AgentKind>& enabled_agents) {
  // Whether this one agent calls for the volume: by naming it among its runtime directories or,
  // for the hooks, by the kind of guard it uses.
  auto serves = [&volume](AgentKind agent) {
    const AgentProfile& profile = agent_profile(agent);
    switch (volume.use) {
      case VolumeUse::every_run: return true;
      case VolumeUse::agent_runtime:
        return std::any_of(profile.runtime_dirs.begin(), profile.runtime_dirs.end(),
                           [&volume](const RuntimeDirectory& dir) { return dir.name == volume.name; });
      case VolumeUse::guard_hooks: return profile.guard == GuardKind::claude_hook;
    }
    return false;
  };
  // Answered before the agents are asked, because `any_of` over an empty list is false and would
  // drop these volumes in a run without enabled agents.
  if (volume.use == VolumeUse::every_run) return true;
  return std::any_of(enabled_agents.begin(), enabled_agents.end(), serves);
}

// True for the volumes that hold installed tools, which `add_cache_mounts` mounts read-only when
// the agents run from a runtime generation.
bool is_runtime_install_volume(const RuntimeVolume& volume) {
  return std::find(runtime_directory_names.begin(), runtime_directory_names.end(), volume.name) !=
         runtime_directory_names.end();
}

std::optional<WaylandSocket> detect_wayland_socket(const HostFacts& facts) {
  auto usable = [&](const char* name) -> std::optional<std::string> {
    auto value = facts.getenv(name);
    // Both values end up in text, the display name also in a container path, so empty or invalid
    // UTF-8 counts as unset.
    if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  auto runtime_dir = usable("XDG_RUNTIME_DIR");
  auto display = usable("WAYLAND_DISPLAY");
  if (!runtime_dir || !display) return std::nullopt;
  fs::path candidate = fs::path(*runtime_dir) / *display;
  struct stat status {};
  // `lstat` looks at the entry itself, so a symbolic link to a socket is not accepted, nor is a
  // leftover regular file.
  if (::lstat(candidate.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  return WaylandSocket{candidate, *display};
}

// Both the label and the container path must fit: an ordinary configured mount placed at an
// agent's home has no owner here, and is therefore neither dropped with a disabled agent nor
// listed as a home.
std::optional<AgentKind> agent_for_mount_path(const MountSpec& mount) {
  if (mount.source != "agent_mount") return std::nullopt;
  if (const AgentProfile* owner = agent_owning_home(mount.container)) return owner->agent;
  return std::nullopt;
}

// A directory that exists already is a success.
std::expected<void, PlanError> ensure_mount_dir(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return Failure(create_dir_error(path, error.value()));
  return {};
}

void add_cache_mounts(std::vector<PlanMount>& mounts, const Config& config, const fs::path& runtime_root,
                      const WorkspaceCacheDirs& workspace_cache) {
  push(mounts, config.gitconfig_path, CONTAINER_GITCONFIG, MountMode::ro, "gitconfig");
  push(mounts, workspace_cache.pnpm_store, PNPM_STORE_CONTAINER, MountMode::rw, "workspace cache");
  push(mounts, workspace_cache.pnpm_cache, PNPM_CACHE_CONTAINER, MountMode::rw, "workspace cache");
  // In the legacy layout the tools live in the cache directory and are updated in place.
  const bool legacy = same_path(runtime_root, config.cache_dir);
  for (const auto& volume : RUNTIME_VOLUMES) {
    if (!runtime_volume_applies(volume, config.enabled_agents)) continue;
    // Outside the legacy layout an install volume is read-only, while one such as "cargo-home"
    // stays writable. In the legacy layout all are writable, since the tools there are updated in
    // place.
    MountMode mode = (!legacy && is_runtime_install_volume(volume)) ? MountMode::ro : MountMode::rw;
    push(mounts, runtime_volume_path(config.cache_dir, runtime_root, volume.name), volume.container_dir, mode,
         fmt::format("runtime volume {}", volume.name));
  }
}

/// Every required source of `sources` that is missing, refused at once: one stop names all
/// there is to do. A single one that is no agent's home keeps the plain message.
std::expected<void, PlanError> refuse_missing_sources(const std::vector<ResolvedSource>& sources, AgentKind run_agent) {
  std::vector<MissingMountSource> missing;
  for (const ResolvedSource& source : sources) {
    const MountSpec& item = *source.spec;
    // A source exists when it resolved with no missing part. Those marked `create` are made later
    // and optional ones are skipped later, so neither is reported here.
    if ((source.path && source.path->missing.empty()) || item.create || item.optional) continue;
    missing.push_back(MissingMountSource{item.host, item.source, item.kind, agent_for_mount_path(item)});
  }
  if (missing.empty()) return {};
  // An agent's home goes to the list form even when alone, since that message can name the agent
  // and the other way on.
  if (missing.size() == 1 && !missing.front().agent) {
    MissingMountSource& only = missing.front();
    return Failure(PlanError{PlanError::MountSourceMissing{std::move(only.host), std::move(only.source), only.kind}});
  }
  return Failure(PlanError{PlanError::MountSourcesMissing{std::move(missing), run_agent}});
}

std::expected<void, PlanError> add_config_mounts(std::vector<PlanMount>& mounts, GuardRoots& roots,
                                                 const Config& config, bool browser, AgentKind run_agent,
                                                 CanonicalPaths& paths,
                                                 const std::vector<fs::path>& other_writable_areas) {
  // All applicable sources are resolved before the first check, so that the refusals below can
  // judge the whole configuration and nothing has been created by then.
  std::vector<ResolvedSource> sources;
  for (const MountSpec& item : config.mounts) {
    if (!config_mount_applies(item, config, browser)) continue;
    ResolvedSource source{&item, std::nullopt};
    if (auto resolved = resolve_path_links(item.host)) source.path = std::move(*resolved);
    sources.push_back(std::move(source));
  }

  // Everything the sandbox will be able to write, as the host sees it.
  std::vector<fs::path> writable_areas = other_writable_areas;
  // Covers what is mounted so far. The `--add-dir` directories are not pushed yet, which is why
  // they come in through `other_writable_areas`.
  for (const PlanMount& mount : mounts) {
    if (mount.mode == MountMode::rw) writable_areas.push_back(paths.resolve_or_self(mount.host));
  }
  for (const ResolvedSource& source : sources) {
    // Configured writable mounts count as areas for one another whatever their order, so a link in
    // a mount listed last is caught for the first.
    if (source.spec->mode == MountMode::rw && source.path) writable_areas.push_back(source.path->resolved());
  }
  // Links are judged before absence, so a source that is both missing and behind such a link gets
  // the link message and no advice to create it.
  if (auto refused = refuse_links_in_writable_areas(sources, writable_areas); !refused) return refused;
  if (auto refused = refuse_missing_sources(sources, run_agent); !refused) return refused;

  for (const ResolvedSource& source : sources) {
    const MountSpec& item = *source.spec;
    const bool exists = source.path && source.path->missing.empty();
    fs::path resolved = exists ? source.path->resolved() : fs::path();
    if (!exists) {
      // Missing and not to be made: optional, since the required ones were refused above.
      if (!item.create) continue;
      if (auto created = create_missing_source(item); !created) return created;
      // The path is resolved afresh because the earlier result describes the state before
      // creation. If it still does not lead to an existing entry, ENOENT or the resolver's error
      // is reported.
      auto made = resolve_path_links(item.host);
      if (!made || !made->missing.empty())
        return Failure(create_dir_error(item.host, made ? ENOENT : made.error().os_code));
      resolved = made->resolved();
    }
    // Mounts the resolved path, not the configured spelling, so a link on the way is not followed
    // again when the container starts.
    push(mounts, resolved, item.container, item.mode, item.source);
    // The guards work inside the container, hence the container path. Repeats do no harm:
    // `encode_guard_roots_json` lists a path once.
    roots.read.push_back(item.container);
    if (item.mode == MountMode::rw) roots.write.push_back(item.container);
  }
  return {};
}

void add_lockdown_staging_mounts(const std::vector<StagingMount>& staging, std::vector<PlanMount>& mounts,
                                 GuardRoots& roots) {
  for (const StagingMount& mount : staging) {
    push(mounts, mount.host, mount.container, mount.read_write ? MountMode::rw : MountMode::ro, "lockdown staging");
    // A staging mount may sit at the workspace path or /tmp, which are roots from the start, so
    // repeats are left out here.
    push_unique(roots.read, mount.container);
    if (mount.read_write) push_unique(roots.write, mount.container);
  }
}

std::expected<void, PlanError> add_extra_dir_mounts(const std::vector<fs::path>& directories,
                                                    std::vector<PlanMount>& mounts, GuardRoots& roots,
                                                    CanonicalPaths& paths) {
  for (const fs::path& directory : directories) {
    // An unresolvable directory is reported as the user typed it; from here on the canonical path
    // is used, for the source as well as the container path.
    auto resolved = paths.resolve(directory);
    if (!resolved) return Failure(PlanError{PlanError::MountSourceMissing{directory, std::string(ADD_DIR_SOURCE)}});
    const fs::path& canonical = *resolved;
    std::error_code error;
    if (!fs::is_directory(canonical, error)) {
      return Failure(PlanError{PlanError::MountSourceNotDirectory{canonical, std::string(ADD_DIR_SOURCE)}});
    }
    std::string text = path_text(canonical);
    // Host and container path must both match. Naming a directory twice gives one mount, but a
    // workspace shown at another container path does not count and the directory is mounted a
    // second time under its own path.
    bool already_mounted = std::any_of(mounts.begin(), mounts.end(), [&](const PlanMount& mount) {
      return same_path(mount.host, canonical) && mount.container == text;
    });
    if (already_mounted) continue;
    push(mounts, canonical, text, MountMode::rw, ADD_DIR_SOURCE);
    push_unique(roots.read, text);
    push_unique(roots.write, text);
  }
  return {};
}

void add_clipboard_mounts(const fs::path& clipboard_dir, AgentKind agent, std::vector<PlanMount>& mounts,
                          AgentLaunchCommand& launch) {
  push(mounts, clipboard_dir, CLIPBOARD_CONTAINER, MountMode::rw, "clipboard");
  // The same shim stands in for both clipboard commands.
  for (std::string_view name : {"wl-paste", "wl-copy"}) {
    push(mounts, clipboard_dir / "clipboard-shim", fmt::format("{}/{}", LOCAL_BIN, name), MountMode::ro, "clipboard");
  }
  if (agent_profile(agent).clipboard_extension) {
    const std::string extension = fmt::format("{}/pi-extension", CLIPBOARD_CONTAINER);
    // Lies inside the writable clipboard mount just pushed and covers that subdirectory read-only,
    // so the extension the agent loads cannot be rewritten through this path.
    push(mounts, clipboard_dir / "pi-extension", extension, MountMode::ro, "clipboard");
    // Two separate arguments at the end of the command; the file is named by its container path,
    // as the agent starts there.
    launch.args.push_back("-e");
    launch.args.push_back(extension + "/index.ts");
  }
}

void add_node_launcher_mounts(std::vector<PlanMount>& mounts, const fs::path& launcher) {
  push(mounts, launcher, fmt::format("{}/{}", LOCAL_BIN, NODE_LAUNCHER_NAME), MountMode::ro, "node launcher");
  // The launcher is mounted under its own name and once more under each command it answers for,
  // all from one host file.
  for (std::string_view command : NODE_LAUNCHER_COMMANDS) {
    push(mounts, launcher, fmt::format("{}/{}", LOCAL_BIN, command), MountMode::ro, "node launcher");
  }
}

void add_ssh_public_key_mount(std::vector<PlanMount>& mounts, const fs::path& private_key, std::string_view name) {
  fs::path public_key = private_key;
  // `+=` extends the file name without a separator: id.work becomes id.work.pub, where replacing
  // the extension would give id.pub.
  public_key += ".pub";
  if (!is_non_empty_regular_file(public_key)) return;
  push(mounts, public_key, fmt::format("/home/dev/.ssh/{}.pub", name), MountMode::ro, "ssh public key");
}

std::vector<fs::path> protected_config_paths(const Config& config, const HostFacts& facts, CanonicalPaths& paths) {
  std::vector<fs::path> places;
  // Without a user configuration directory this place is left out, and the others are still
  // protected.
  if (auto user_config = config_dir(facts)) places.push_back(*user_config / "kiv");
  places.push_back(trust_store_path(facts).parent_path());
  places.push_back(config.config_path);
  places.push_back(config.gitconfig_path);
  // Both halves of each key are protected, whether or not the public one is mounted.
  for (const fs::path& key : {config.auth_key, config.sign_key}) {
    places.push_back(key);
    fs::path public_key = key;
    public_key += ".pub";
    places.push_back(public_key);
  }
  std::vector<fs::path> usable;
  for (const fs::path& path : places) {
    // An unexpanded "~/.config" (no home directory) names nothing on this host.
    if (path.empty() || !path.is_absolute()) continue;
    // A path that cannot be resolved stays in the list as spelled, so a place that does not exist
    // yet is protected as well.
    usable.push_back(paths.resolve_or_self(path));
  }
  return usable;
}

std::expected<void, PlanError> check_writable_mounts_against_state_dirs(
    const std::vector<PlanMount>& mounts, const fs::path& cache_dir,
    const std::optional<WorkspaceCacheDirs>& workspace_cache, CanonicalPaths& paths,
    const std::vector<fs::path>& other_protected) {
  auto canonical_cache = paths.resolve(cache_dir);
  // The comparisons below need the real location of the cache directory, so failing to resolve it
  // stops the run instead of skipping the check.
  if (!canonical_cache) return Failure(create_dir_error(cache_dir, canonical_cache.error().os_code));
  std::vector<fs::path> protected_dirs;
  for (std::string_view name : PROTECTED_STATE_DIRS) {
    protected_dirs.push_back(state_subdir(*canonical_cache, name, paths));
  }
  protected_dirs.insert(protected_dirs.end(), other_protected.begin(), other_protected.end());

  for (const PlanMount& mount : mounts) {
    // A read-only mount cannot change the state, so the check concerns writable ones alone.
    if (mount.mode != MountMode::rw) continue;
    fs::path host = paths.resolve_or_self(mount.host);
    if (workspace_cache) {
      // Exempt only as the exact pair of container path and host directory: the same store
      // configured at another container path is checked like other mounts.
      if (mount.container == PNPM_STORE_CONTAINER && host == paths.resolve_or_self(workspace_cache->pnpm_store)) {
        continue;
      }
      if (mount.container == PNPM_CACHE_CONTAINER && host == paths.resolve_or_self(workspace_cache->pnpm_cache)) {
        continue;
      }
    }
    for (const fs::path& protected_dir : protected_dirs) {
      // Tested both ways. With /c/state protected, a mount of /c/state/x lies inside it and a
      // mount of /c contains it, so both are refused; /c/other passes.
      if (path_within(host, protected_dir) || path_within(protected_dir, host)) {
        return Failure(PlanError{PlanError::ProtectedStorage{host, protected_dir}});
      }
    }
  }
  return {};
}

std::expected<void, PlanError> check_mount_paths_expressible(const std::vector<PlanMount>& mounts) {
  for (const PlanMount& mount : mounts) {
    // Podman splits a volume argument at ':', so a colon in either path would shift the parts that
    // follow.
    if (mount.host.native().find(':') != std::string::npos || mount.container.find(':') != std::string::npos) {
      return Failure(PlanError{PlanError::MountPathHasColon{mount.host, mount.container, mount.source}});
    }
  }
  return {};
}

std::expected<void, PlanError> create_nested_mount_points(const std::vector<PlanMount>& mounts) {
  for (const PlanMount& mount : mounts) {
    const PlanMount* holder = nullptr;
    for (const PlanMount& other : mounts) {
      // Looks for the mount that directly holds this one. Among /w, /w/a and /w/a/b, the holder of
      // /w/a/b is /w/a, because a deeper match replaces a shallower one.
      if (other.container == mount.container || !path_within(mount.container, other.container)) continue;
      if (!holder || path_within(other.container, holder->container)) holder = &other;
    }
    // Without a holder the mount point lies in the container's own file system, and in a read-only
    // holder nothing is created on the host.
    if (!holder || holder->mode != MountMode::rw) continue;
    // For /w/a/b held by /w, itself mounted from /home/u/p, `below` is a/b and the point on the
    // host is /home/u/p/a/b.
    const fs::path below = fs::path(mount.container).lexically_relative(holder->container);
    const fs::path point = holder->host / below;
    auto unavailable = [&](int error) {
      return Failure(PlanError{PlanError::MountPointUnavailable{
          mount.container, point, error == ELOOP ? "a symbolic link stands on the way" : os_error_text(error)}});
    };
    struct stat status {};
    // Without its source or the mount it lands in, podman fails on its own, creating nothing.
    std::error_code error;
    if (::stat(mount.host.c_str(), &status) != 0 || !fs::is_directory(holder->host, error)) continue;
    // Taken now because `status` is overwritten by the `fstatat` below. A directory source needs a
    // directory as its mount point, another source a file.
    const bool directory = S_ISDIR(status.st_mode);
    // The holder is writable from the sandbox, so its subdirectories are opened without following
    // links, and the last component is then handled relative to that descriptor.
    auto parent = open_directory_beneath(holder->host, below.parent_path(), LinkInPath::refuse);
    if (!parent) return unavailable(parent.error().os_code);
    const std::string name = below.filename().native();
    // Whatever already has this name is left as it is.
    if (fstatat(parent->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return unavailable(errno);
    if (directory) {
      // Another process may have made the directory since the lookup; that is as good as having
      // made it here.
      if (mkdirat(parent->get(), name.c_str(), 0777) != 0 && errno != EEXIST) return unavailable(errno);
    } else {
      UniqueFd file(openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!file && errno != EEXIST) return unavailable(errno);
    }
  }
  return {};
}

std::size_t mount_source_bytes(const std::vector<PlanMount>& mounts) {
  std::size_t bytes = 0;
  // The extra byte stands for the end of each string: /a and /bc take 3 + 4 = 7. Container paths
  // are not counted.
  for (const PlanMount& mount : mounts) bytes += mount.host.native().size() + 1;
  return bytes;
}

std::expected<PlanMounts, PlanError> build_plan_mounts(const PlanMountInputs& inputs, const Config& config,
                                                       AgentLaunchCommand& launch, const HostFacts& facts,
                                                       CanonicalPaths& paths) {
  PlanMounts result{{}, GuardRoots::starting_with(inputs.workdir), std::nullopt, nullptr, {}};
  // These references let the steps fill the result in place, so `result` is complete when it is
  // returned.
  auto& mounts = result.mounts;
  auto& roots = result.roots;
  const bool ordinary = inputs.switches.ordinary();

  add_workspace_mount(mounts, inputs);
  if (ordinary && inputs.workspace_cache)
    add_cache_mounts(mounts, config, inputs.runtime_root, *inputs.workspace_cache);
  if (ordinary && inputs.switches.wayland) {
    result.wayland = detect_wayland_socket(facts);
    if (result.wayland) {
      push(mounts, result.wayland->host, "/tmp/" + result.wayland->display, MountMode::ro, "wayland socket");
    }
  }
  // Nothing may be pushed between this call and the next, which takes the last entries of `mounts`
  // for the git directories.
  add_git_dir_mounts(mounts, roots, inputs.git_dirs);
  auto git_metadata = add_git_metadata_mounts(mounts, inputs, paths);
  if (!git_metadata) return Failure(git_metadata.error());
  // Copies the pointer, not the watch: directories found later in other mounts are added to the
  // same object.
  result.git_metadata = git_metadata->watch;
  result.partly_protected_git = std::move(git_metadata->partly_protected);
  // Marks where the user's other mounts begin, so that the later git search skips what is already
  // protected.
  const std::size_t first_other = mounts.size();
  if (ordinary) {
    std::vector<fs::path> extra_dirs;
    for (const fs::path& directory : inputs.add_dirs) extra_dirs.push_back(paths.resolve_or_self(directory));
    if (auto added = add_config_mounts(mounts, roots, config, inputs.switches.browser, inputs.agent, paths, extra_dirs);
        !added)
      return Failure(added.error());
  }
  add_lockdown_staging_mounts(inputs.lockdown_mounts, mounts, roots);
  if (auto added = add_extra_dir_mounts(inputs.add_dirs, mounts, roots, paths); !added) return Failure(added.error());
  // Runs after the configured, staging and `--add-dir` mounts and before the bridges, so sockets
  // and service directories are not searched for repositories.
  if (auto added = add_other_mount_git_protection(mounts, first_other, inputs, *git_metadata, paths); !added) {
    return Failure(added.error());
  }
  if (ordinary) add_bridge_mounts(mounts, inputs, config, launch);
  if (ordinary && inputs.node_launcher) add_node_launcher_mounts(mounts, *inputs.node_launcher);
  if (auto added = add_git_config_target_mounts(mounts, *git_metadata, inputs.host_git_settings, facts, paths);
      !added) {
    return Failure(added.error());
  }
  // Comes after the last writable mount; the ones pushed below are read-only and would be passed
  // over. A lockdown run hands in no workspace cache, so no pnpm exemption applies there.
  if (auto checked = check_writable_mounts_against_state_dirs(
          mounts, config.cache_dir, ordinary ? inputs.workspace_cache : std::optional<WorkspaceCacheDirs>{}, paths,
          protected_config_paths(config, facts, paths));
      !checked) {
    return Failure(checked.error());
  }
  if (ordinary) {
    push(mounts, config.cache_dir / "mise", "/opt/kiv/mise", MountMode::ro, "node versions");
    roots.read.push_back("/opt/kiv/mise");
  }
  // Needs both payloads and a bootstrap path on the host; with one of them absent no mount is
  // made.
  if (inputs.op_payload_count > 0 && inputs.endpoints.op_bootstrap_host_path) {
    push(mounts, *inputs.endpoints.op_bootstrap_host_path, OP_BOOTSTRAP_CONTAINER_PATH, MountMode::ro,
         "1Password bootstrap");
  }
  if (auto checked = check_mount_paths_expressible(mounts); !checked) return Failure(checked.error());
  // Measures the real total. The git step merely set 16384 bytes aside for later mounts, and these
  // can take more than that.
  if (std::size_t bytes = mount_source_bytes(mounts); bytes > MOUNT_SOURCE_BYTES_LIMIT) {
    return Failure(PlanError{PlanError::TooManyMountSources{mounts.size(), bytes, MOUNT_SOURCE_BYTES_LIMIT}});
  }
  // The only step that creates mount points on the host, hence after all checks have passed.
  if (auto created = create_nested_mount_points(mounts); !created) return Failure(created.error());
  return result;
}

}  // namespace kiv
