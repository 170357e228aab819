#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "plan/build_mounts.h"
#include "plan/run_switches.h"
#include "secrets/resolved_secrets.h"
#include "util/paths.h"

namespace kiv {

/// A name and its value, in the order they are given to the container.
using EnvPair = std::pair<std::string, std::string>;

/// The environment of one sandbox container.
struct ContainerEnv {
  /// The variables in their fixed order; a name occurs at most once unless stated.
  std::vector<EnvPair> env;
  /// Names whose values podman copies from its own environment.
  std::vector<std::string> passthrough_names;
  /// Secrets, passed-through host values and the `--env` assignments, for podman's
  /// environment file only.
  std::vector<EnvPair> env_file_entries;
  /// JSON arrays of the container paths the agent guards may read and write.
  std::string guard_read_roots_json;
  std::string guard_write_roots_json;

  bool operator==(const ContainerEnv&) const = default;
};

/// What `build_container_env` reads of the plan under construction.
struct ContainerEnvInputs {
  /// The launch command's own variables, in their order.
  std::vector<EnvPair> launch_env;
  std::optional<std::string> host_ui_session_id;
  std::optional<std::string> psp_session_id;
  GuardRoots roots;
  /// `--env` assignments in command-line order.
  std::vector<EnvPair> env_assignments;
  /// Display name of the Wayland socket passed through, if any.
  std::optional<std::string> wayland_display;
  ResolvedSecrets secrets;
  /// Off whenever there is no clipboard directory.
  ClipboardMode clipboard_mode = ClipboardMode::off;
  RunSwitches switches;
};

/// The container's search path; in a lockdown run pnpm's user directory lies under /tmp.
std::string container_search_path(bool lockdown);

/// The sandbox environment in its fixed order: base, pnpm, git and host-service hints (or the
/// lockdown marker), the launch command's variables, the volume variables, the guard switch,
/// Wayland, the bridges; pass-through names, secrets and host values (environment-file
/// entries) only in an ordinary run. The `--env` assignments go to the environment-file
/// entries in any run (each replacing the first entry of its name in place, else appended)
/// and take their names out of `env`, so their values never reach podman's argument list.
/// Host variables of `[sandbox].passthrough_env` are read through `facts`. Never fails.
ContainerEnv build_container_env(const Config& config, const ContainerEnvInputs& inputs, const HostFacts& facts);

/// The paths sorted by byte order, each once, as a compact JSON array of strings ("[]" when
/// empty).
std::string encode_guard_roots_json(std::vector<std::string> paths);

/// Every secret whose name does not begin with "OP_", in the map's order.
std::vector<EnvPair> collect_forwarded_secrets(const ResolvedSecrets& secrets);

/// Sets `name` to `value`: the first pair of that name is replaced in place, otherwise the
/// pair is appended.
void assign_env(std::vector<EnvPair>& env, const std::string& name, const std::string& value);

/// Removes every pair named `name` and appends (name, value) at the end.
void override_env(std::vector<EnvPair>& env, const std::string& name, const std::string& value);

/// The plan's own additions after the environment is built: the Node launcher's workspace and
/// configuration path in an ordinary run, and, when the agents run from a runtime generation
/// (`runtime_root` is not the cache directory), auto-updates switched off over any `--env`.
void add_plan_env_pairs(std::vector<EnvPair>& env, const Config& config, const std::string& workdir,
                        const std::filesystem::path& runtime_root, bool lockdown);

}  // namespace kiv
