/*
 * Builds, as plain strings and argument vectors, what podman needs for the install and
 * verification containers of an agent update; nothing here runs a process or touches a file. Both
 * argument builders start from the same prefix and the same mount list, so the verification looks
 * at the directories the install wrote, at the same container paths. The scripts are built
 * separately and passed in as text, which becomes the single argument after `bash -c`.
 */
#include "cmd/update_agents/update_agents_script.h"

#include "cmd/update_agents/update_directory.h"
#include "plan/podman_security.h"
#include "util/shell_quote.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Used both as the mount target of the candidate's `.installing` file and as the path the install
// script opens, so the lock taken in the container is on the host's file.
constexpr std::string_view marker_container_path = "/run/kiv-update-candidate/.installing";

// `container` is only a view, so it must refer to text that outlives the mount, such as the
// literals below.
struct Mount {
  fs::path host;
  std::string_view container;
};

/// The install run's mounts in order; the last two are the download caches.
std::vector<Mount> install_mounts(const UpdateMounts& mounts) {
  return {
      {mounts.candidate / "pnpm-home", "/usr/local/pnpm"},
      {mounts.candidate / "codex-install", "/opt/codex-home"},
      {mounts.candidate / "opencode-install", "/opt/opencode-home"},
      {mounts.candidate / "claude-install", "/opt/claude-home"},
      {mounts.candidate / "npm-global", "/home/dev/.npm-global"},
      {mounts.candidate / ".installing", marker_container_path},
      {mounts.pnpm_store, "/var/cache/kiv/agent-pnpm-store"},
      {mounts.pnpm_cache, "/var/cache/kiv/agent-pnpm-cache"},
  };
}

// podman splits this value at its colons, so the host path must not contain one.
std::string volume(const Mount& mount, std::string_view mode) {
  return mount.host.string() + ":" + std::string(mount.container) + ":" + std::string(mode);
}

std::vector<std::string> run_prefix(ContainerTerminal terminal, std::string_view container_name) {
  std::vector<std::string> prefix = {"run", "--rm"};
  if (terminal == ContainerTerminal::attached) prefix.push_back("-it");
  prefix.insert(prefix.end(), {"--name", std::string(container_name), "--userns=" + std::string(IMAGE_USER_USERNS),
                               "--security-opt=label=disable"});
  // With the terminal attached this is `run --rm -it --name …`, otherwise `-it` is absent; callers
  // append further options before the image.
  return prefix;
}

std::string update_directory_volume(const UpdateMounts& mounts) {
  return mounts.update_directory.string() + ":" + std::string(update_directory_container_path) + ":rw";
}

}  // namespace

// Each path lies under a container path from `install_mounts`; one outside them would start
// something from the image instead of the candidate.
std::optional<std::string_view> agent_verification_launcher(AgentKind agent) {
  switch (agent) {
    case AgentKind::pi: return "/usr/local/pnpm/bin/pi";
    case AgentKind::claude: return "/opt/claude-home/.local/bin/claude";
    case AgentKind::codex: return "/usr/local/pnpm/codex";
    case AgentKind::gemini: return "/usr/local/pnpm/bin/gemini";
    case AgentKind::opencode: return "/opt/opencode-home/.opencode/bin/opencode";
    case AgentKind::shell: return std::nullopt;
  }
  return std::nullopt;
}

std::string build_verification_script(const std::vector<AgentKind>& enabled_agents) {
  std::string script = "set -e\nexport DISABLE_AUTOUPDATER=1 OPENCODE_DISABLE_AUTOUPDATE=true\n";
  for (AgentKind agent : enabled_agents) {
    if (auto launcher = agent_verification_launcher(agent)) {
      // A launcher that hangs is ended after 60 seconds, and `timeout` then returns non-zero,
      // which stops the script through `set -e`.
      script += "timeout 60 " + shell_quote(*launcher) + " --version\n";
    }
  }
  return script;
}

std::string wrap_install_script(std::string_view install_script) {
  // `exec` keeps descriptor 9 open for the rest of the shell, and with it the lock. Failing to get
  // the lock ends the run, while failing to write the section name is ignored.
  return "exec 9<" + std::string(marker_container_path) + "\nflock --shared 9 || exit 1\n" +
         "printf '%s\\n' 'preparing the runtime' >" + std::string(update_directory_container_path) + "/" +
         std::string(install_section_file_name) + " 2>/dev/null || true\n" + std::string(install_script);
}

std::vector<std::string> build_install_args(const UpdateMounts& mounts, std::string_view image_id,
                                            std::string_view script, ContainerTerminal terminal,
                                            std::string_view container_name) {
  std::vector<std::string> args = run_prefix(terminal, container_name);
  for (const Mount& mount : install_mounts(mounts)) {
    args.push_back("-v");
    args.push_back(volume(mount, "rw"));
  }
  args.insert(args.end(),
              {"-v", update_directory_volume(mounts), std::string(image_id), "bash", "-c", std::string(script)});
  return args;
}

std::vector<std::string> build_verification_args(const UpdateMounts& mounts, std::string_view image_id,
                                                 std::string_view script, ContainerTerminal terminal,
                                                 std::string_view container_name) {
  std::vector<std::string> args = run_prefix(terminal, container_name);
  std::vector<Mount> verified = install_mounts(mounts);
  // Drops the two caches by position, leaving six of eight mounts, so a new runtime mount must go
  // before them in `install_mounts`.
  verified.resize(verified.size() - 2);
  for (const Mount& mount : verified) {
    args.push_back("-v");
    args.push_back(volume(mount, "ro"));
  }
  args.insert(args.end(), {"--network=none", "-v", update_directory_volume(mounts), std::string(image_id), "bash",
                           "-c", std::string(script)});
  return args;
}

std::string format_enabled_agent_list(const std::vector<AgentKind>& agents) {
  std::string list;
  for (AgentKind agent : agents) {
    if (!list.empty()) list += ", ";
    list += format_agent_kind(agent);
  }
  return list;
}

std::string format_verify_command(AgentKind agent, const fs::path& config_path) {
  return "kiv --agent " + std::string(format_agent_kind(agent)) + " --config " + shell_quote(config_path.string()) +
         " -- --version";
}

}  // namespace kiv
