/*
 * Assembles a container's environment in two channels: plain pairs for podman's arguments, and
 * entries for an environment file that carries secrets, forwarded host values and command-line
 * assignments. The groups are appended in a fixed order, with the command-line values last,
 * because they delete equal names from the pairs and replace them among the file entries. The plan
 * adds its own pairs in a later call, and those outrank the command line. Lockdown also changes
 * the pnpm directories and the search path together.
 */
#include "plan/build_env.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "plan/agent_launch.h"
#include "plan/container_paths.h"
#include "plan/entry_script.h"
#include "util/text.h"

namespace kiv {

namespace {

// Earlier directories shadow later ones. The lockdown rewrite finds the pnpm user directory by its
// text, so an entry spelled differently from PNPM_USER_DIR would stay unchanged.
constexpr std::string_view SEARCH_PATH =
    "/home/dev/.local/bin:/home/dev/.cargo/bin:/home/dev/go/bin:/usr/local/cargo/bin:/usr/local/bin:/usr/bin:/bin:"
    "/opt/opencode-home/.opencode/bin:/usr/local/pnpm:/usr/local/pnpm/bin:/home/dev/.local/share/pnpm-user:"
    "/home/dev/.npm-global/bin";
constexpr std::string_view PNPM_USER_DIR = CONTAINER_PNPM_USER_DIR;
constexpr std::string_view LOCKDOWN_PNPM_USER_DIR = "/tmp/kiv-pnpm/global";

// Appends without looking for the name, so a second call with the same name leaves two pairs.
// Where a name may already be present, override_env or assign_env is the right helper.
void add(std::vector<EnvPair>& env, std::string_view name, std::string_view value) {
  env.emplace_back(std::string(name), std::string(value));
}

// Keeps names with this prefix out of both the forwarded secrets and the host passthrough. The
// underscore counts: OP_TOKEN matches, OPENAI_KEY does not.
bool starts_with_op(std::string_view name) { return name.starts_with("OP_"); }

void add_base(std::vector<EnvPair>& env, bool lockdown) {
  add(env, "HOME", CONTAINER_HOME);
  add(env, "PATH", container_search_path(lockdown));
  add(env, "RUSTUP_HOME", "/usr/local/rustup");
  add(env, "KIV_SANDBOX", "1");
  if (!lockdown) {
    add(env, "MISE_DATA_DIR", "/opt/kiv/mise");
    add(env, "MISE_CACHE_DIR", "/tmp/kiv-mise-cache");
  }
}

void add_pnpm(std::vector<EnvPair>& env, bool lockdown) {
  // The same directory must appear in the search path, or globally installed commands would not be
  // found; container_search_path makes the matching swap for lockdown.
  const std::string_view user_dir = lockdown ? LOCKDOWN_PNPM_USER_DIR : PNPM_USER_DIR;
  add(env, "PNPM_HOME", user_dir);
  add(env, "PNPM_CONFIG_GLOBAL_BIN_DIR", user_dir);
  // A lockdown run mounts no runtime volumes, so its store and cache lie in /tmp and do not
  // outlive the container.
  add(env, "PNPM_CONFIG_STORE_DIR", lockdown ? "/tmp/kiv-pnpm/store" : "/var/cache/kiv/pnpm/store");
  add(env, "PNPM_CONFIG_CACHE_DIR", lockdown ? "/tmp/kiv-pnpm/cache" : "/var/cache/kiv/pnpm/cache");
  add(env, "PNPM_CONFIG_PACKAGE_IMPORT_METHOD", "clone-or-copy");
  add(env, "PNPM_CONFIG_VIRTUAL_STORE_TYPE", "project");
  add(env, "PNPM_CONFIG_ENABLE_GLOBAL_VIRTUAL_STORE", "false");
  add(env, "PNPM_CONFIG_VERIFY_STORE_INTEGRITY", "true");
  add(env, "PNPM_CONFIG_SIDE_EFFECTS_CACHE", "false");
}

void add_host_access(std::vector<EnvPair>& env, bool lockdown) {
  if (lockdown) {
    add(env, "KIV_LOCKDOWN", "1");
    return;
  }
  add(env, "GIT_CONFIG_GLOBAL", CONTAINER_GITCONFIG);
  // Set even without a mounted socket, so nothing in the sandbox finds a host agent by chance.
  add(env, "SSH_AUTH_SOCK", CONTAINER_SSH_AGENT_SOCKET);
  add(env, "KIV_HOST_SERVICES_HOST", PODMAN_HOST_ALIAS);
  add(env, "KIV_HOST_SERVICES_HINT", host_services_hint());
}

void add_volume_variables(std::vector<EnvPair>& env, const Config& config) {
  for (const auto& volume : RUNTIME_VOLUMES) {
    // Uses the same test as the creation of the host directories, so no variable points at a
    // volume that was skipped there.
    if (volume.variable.empty() || !runtime_volume_applies(volume, config.enabled_agents)) continue;
    add(env, volume.variable, volume.container_dir);
  }
}

// Relies on switches already derived from the endpoints: a socket is announced only if its service
// supplied a path. The session ids are optional even then.
void add_bridges(std::vector<EnvPair>& env, const ContainerEnvInputs& inputs) {
  if (inputs.switches.auth_proxy) {
    add(env, "KIV_AUTH_PROXY_SOCK", CONTAINER_AUTH_PROXY_SOCKET);
    add(env, "BROWSER", "/home/dev/.local/bin/auth-proxy-shim");
  }
  if (inputs.switches.clipboard) {
    add(env, "KIV_CLIPBOARD_SOCK", CONTAINER_CLIPBOARD_SOCKET);
    add(env, "KIV_CLIPBOARD_PROTOCOL", "1");
    add(env, "KIV_CLIPBOARD_MODE", format_clipboard_mode(inputs.clipboard_mode));
    add(env, "XDG_SESSION_TYPE", "wayland");
    add(env, "KIV_CLIPBOARD_HINT", "[kiv] Clipboard available through mounted socket; no compositor passthrough");
  }
  if (inputs.switches.host_ui) {
    add(env, "KIV_HOST_UI_SOCK", CONTAINER_HOST_UI_SOCKET);
    add(env, "VISTREL_BINARY_PATH", "/opt/kiv/vistrel-shim");
    add(env, "KIV_HOST_UI_PROTOCOL", "1");
    add(env, "KIV_HOST_UI_TRANSPORT", "socket");
    add(env, "KIV_HOST_UI_HINT", "[kiv] Host UI available through mounted socket; host owns Vistrel windows");
    if (inputs.host_ui_session_id) add(env, "KIV_HOST_UI_SESSION_ID", *inputs.host_ui_session_id);
  }
  if (inputs.switches.webview_relay) {
    add(env, "KIV_WEBVIEW_RELAY_SOCKET", "/run/kiv-webview-relay/relay.sock");
    add(env, "KIV_WEBVIEW_RELAY_UPSTREAM_SOCKET", "/run/kiv-webview-relay/upstream.sock");
    add(env, "KIV_WEBVIEW_URL_HELPER", "/home/dev/.local/bin/kiv-webview-url");
  }
  if (inputs.switches.psp) {
    add(env, "DOCKER_HOST", "unix:///run/psp/psp.sock");
    // Testcontainers uses this as the address of the containers it starts; localhost would mean
    // the sandbox itself.
    add(env, "TESTCONTAINERS_HOST_OVERRIDE", PODMAN_HOST_ALIAS);
    if (inputs.psp_session_id) add(env, "PSP_SESSION_ID", *inputs.psp_session_id);
  }
}

// Secret values travel only through podman's environment file, never its argument list.
void add_env_file_entries(ContainerEnv& result, const Config& config, const ResolvedSecrets& secrets,
                          const HostFacts& facts) {
  result.passthrough_names = {"TERM", "COLORTERM", "EDITOR", "VISUAL"};
  // Assigns the whole list, so it has to run before the loop below appends to it.
  result.env_file_entries = collect_forwarded_secrets(secrets);
  for (const std::string& name : config.passthrough_env) {
    // A resolved secret takes precedence over a host variable of the same name, which also avoids
    // a duplicate entry.
    if (starts_with_op(name) || secrets.contains(name)) continue;
    auto value = facts.getenv(name.c_str());
    // An empty host variable is treated like an unset one, and text that is not valid UTF-8 is
    // left out without an error.
    if (!value || value->empty() || !is_valid_utf8(*value)) continue;
    result.env_file_entries.emplace_back(name, *value);
  }
}

// Values typed on the command line go to the environment file as well: podman's argument
// list is readable by every local user in /proc. Podman's "-e" words win over the file, so
// the name leaves `env`; a secret or host value of the same name is replaced in place.
void add_command_line_values(ContainerEnv& result, const std::vector<EnvPair>& assignments) {
  // Order matters, since a later assignment replaces an earlier one: A=1 followed by A=2 leaves a
  // single entry with the value 2.
  for (const auto& [name, value] : assignments) {
    std::erase_if(result.env, [&](const EnvPair& pair) { return pair.first == name; });
    assign_env(result.env_file_entries, name, value);
  }
}

}  // namespace

std::string container_search_path(bool lockdown) {
  std::string path(SEARCH_PATH);
  if (!lockdown) return path;
  // The search resumes behind the inserted text, so a replacement is never scanned again. The
  // lockdown directory has 20 characters: after a match at position 100 the search goes on at 120.
  for (std::size_t at = path.find(PNPM_USER_DIR); at != std::string::npos;
       at = path.find(PNPM_USER_DIR, at + LOCKDOWN_PNPM_USER_DIR.size())) {
    path.replace(at, PNPM_USER_DIR.size(), LOCKDOWN_PNPM_USER_DIR);
  }
  return path;
}

ContainerEnv build_container_env(const Config& config, const ContainerEnvInputs& inputs, const HostFacts& facts) {
  ContainerEnv result;
  auto& env = result.env;
  add_base(env, inputs.switches.lockdown);
  add_pnpm(env, inputs.switches.lockdown);
  add_host_access(env, inputs.switches.lockdown);
  for (const auto& [name, value] : inputs.launch_env) add(env, name, value);
  if (inputs.switches.ordinary()) add_volume_variables(env, config);
  if (!inputs.switches.guards) add(env, "KIV_GUARD_YOLO", "1");
  // Wayland clients look up a relative display name below XDG_RUNTIME_DIR, so the two variables
  // are set together.
  if (inputs.wayland_display) {
    add(env, "WAYLAND_DISPLAY", *inputs.wayland_display);
    add(env, "XDG_RUNTIME_DIR", "/tmp");
  }
  if (inputs.switches.ordinary()) add_bridges(env, inputs);
  if (inputs.switches.ordinary()) add_env_file_entries(result, config, inputs.secrets, facts);
  // Runs in lockdown too. It must follow the steps that fill the pairs, because a pair of the same
  // name added afterwards would beat the user's value.
  add_command_line_values(result, inputs.env_assignments);
  result.guard_read_roots_json = encode_guard_roots_json(inputs.roots.read);
  result.guard_write_roots_json = encode_guard_roots_json(inputs.roots.write);
  return result;
}

// Takes its own copy because it reorders the list. Sorting comes first since std::unique drops
// only neighbouring duplicates: /b, /a, /b becomes ["/a","/b"], and an empty list becomes [].
std::string encode_guard_roots_json(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  // Container paths are UTF-8 texts already; replacing keeps serialisation from throwing.
  return nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<EnvPair> collect_forwarded_secrets(const ResolvedSecrets& secrets) {
  std::vector<EnvPair> forwarded;
  for (const auto& [name, value] : secrets) {
    if (!starts_with_op(name)) forwarded.emplace_back(name, value);
  }
  return forwarded;
}

// Changes the first match in place and keeps its position, so it expects at most one entry per
// name.
void assign_env(std::vector<EnvPair>& env, const std::string& name, const std::string& value) {
  auto existing = std::find_if(env.begin(), env.end(), [&](const EnvPair& pair) { return pair.first == name; });
  if (existing != env.end()) {
    existing->second = value;
  } else {
    env.emplace_back(name, value);
  }
}

// Unlike assign_env, removes every pair of the name and appends one at the end, which also clears
// duplicates left by plain appends.
void override_env(std::vector<EnvPair>& env, const std::string& name, const std::string& value) {
  std::erase_if(env, [&](const EnvPair& pair) { return pair.first == name; });
  env.emplace_back(name, value);
}

void add_plan_env_pairs(std::vector<EnvPair>& env, const Config& config, const std::string& workdir,
                        const std::filesystem::path& runtime_root, bool lockdown) {
  if (!lockdown) {
    add(env, "KIV_NODE_WORKSPACE_ROOT", workdir);
    add(env, "KIV_NODE_CONFIG_PATH", path_text(config.config_path));
  }
  // A generation is immutable while runs use it: agents must not update themselves in place.
  if (!same_path(runtime_root, config.cache_dir)) {
    // The launch environment may already hold the name, hence the override. An --env
    // DISABLE_AUTOUPDATER=0 sits in the environment file, where podman lets this pair win.
    override_env(env, "DISABLE_AUTOUPDATER", "1");
    override_env(env, "OPENCODE_DISABLE_AUTOUPDATE", "true");
  }
}

}  // namespace kiv
