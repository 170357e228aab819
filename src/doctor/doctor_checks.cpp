#include "doctor/doctor_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "assets/asset_file.h"
#include "assets/guard_assets.h"
#include "assets/image_build_context.h"
#include "doctor/doctor_agent_clis.h"
#include "doctor/doctor_secrets.h"
#include "doctor/image_probes.h"
#include "doctor/line_checks.h"
#include "plan/build_mounts.h"
#include "podman/image.h"
#include "util/display_text.h"
#include "util/path_search.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::string_view pi_home_container_path = "/home/dev/.pi";
constexpr std::string_view pi_mount_missing = "required mount missing for container path /home/dev/.pi";

bool is_enabled(const Config& config, AgentKind agent) {
  return std::find(config.enabled_agents.begin(), config.enabled_agents.end(), agent) != config.enabled_agents.end();
}

const MountSpec* pi_mount(const Config& config) {
  auto found = std::find_if(config.mounts.begin(), config.mounts.end(),
                            [](const MountSpec& mount) { return mount.container == pi_home_container_path; });
  return found == config.mounts.end() ? nullptr : &*found;
}

bool has_metadata(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool is_a_directory(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void check_tooling(DoctorReport& report) {
  report_heading(report, "Tooling");
  for (std::string_view program : {"podman", "git", "ssh-keygen", "ssh-add", "bash", "curl"}) {
    check_binary(report, program, true);
  }
  for (std::string_view program : {"secret-tool", "op", "python3"}) check_binary(report, program, false);
}

/// Rewrites what the program can produce itself, so that the checks after it find it. The
/// pi home and the hooks volume are writable by the sandbox: the writes below their trusted
/// roots never follow a link.
void repair_generated_files(const Config& config) {
  (void)prepare_image_build_context(config.containerfile);
  if (is_enabled(config, AgentKind::pi)) {
    if (const MountSpec* mount = pi_mount(config)) {
      (void)write_asset_file(AssetDirectory(mount->host, "agent") / "extensions", "guard.ts",
                             pi_guard_extension_text());
    }
  }
  if (is_enabled(config, AgentKind::claude)) {
    const AssetDirectory hooks(config.cache_dir, "kiv-hooks");
    (void)write_asset_file(hooks, "guard.sh", claude_guard_hook_text(), 0755);
    (void)write_claude_guard_plugin(hooks);
  }
}

void check_sandbox_git_config(DoctorReport& report, const Config& config) {
  const std::filesystem::path& file = config.gitconfig_path;
  const std::string shown = escaped_path(file);
  if (!has_metadata(file)) {
    report_warn(report, fmt::format("git signing config missing (created on first run): {}", shown));
    return;
  }
  report_ok(report, fmt::format("git signing config present: {}", shown));
  if (auto format = git_config_get(file, "gpg.format")) {
    if (*format == "ssh") {
      report_ok(report, "git signing format is SSH");
    } else {
      report_warn(report, fmt::format("git signing format is not SSH in {}", shown));
    }
  }
  if (auto sign = git_config_get(file, "commit.gpgsign")) {
    if (*sign == "true") {
      report_ok(report, "commit signing enabled in sandbox git config");
    } else {
      report_warn(report, "commit signing not forced in sandbox git config");
    }
  }
}

void check_config(DoctorReport& report, const Config& config) {
  report_heading(report, "Config");
  repair_generated_files(config);
  check_file_present(report, config.containerfile, "Containerfile");
  check_file_present(report, config.containerfile.parent_path() / "tmux.conf", "tmux config");
  if (is_enabled(config, AgentKind::pi)) {
    if (const MountSpec* mount = pi_mount(config)) {
      const std::filesystem::path agent_dir = mount->host / "agent";
      check_file_present(report, agent_dir / "settings.json", "sandbox settings");
      check_file_present(report, agent_dir / "extensions/guard.ts", "Pi guard extension");
    } else {
      report_fail(report, pi_mount_missing);
    }
  }
  if (is_enabled(config, AgentKind::claude)) {
    const std::filesystem::path hooks = config.cache_dir / "kiv-hooks";
    check_file_present(report, hooks / "guard.sh", "Claude guard hook");
    check_file_present(report, hooks / ".claude-plugin/plugin.json", "Claude guard plugin manifest");
    check_file_present(report, hooks / "skills/guard/SKILL.md", "Claude guard skill");
  }
  check_sandbox_git_config(report, config);
}

void check_tools(DoctorReport& report, const Config& config) {
  if (config.tools.empty()) {
    report_warn(report, "no tools configured in [[tool]]");
    return;
  }
  for (const ToolSpec& tool : config.tools) {
    const std::string name = escaped_text(tool.name);
    const std::string path = escaped_path(tool.path);
    if (is_executable(tool.path)) {
      report_ok(report, fmt::format("tool '{}' binary present: {}", name, path));
    } else if (tool.optional) {
      report_warn(report, fmt::format("optional tool '{}' missing: {}", name, path));
    } else {
      report_fail(report, fmt::format("required tool '{}' missing: {}", name, path));
    }
  }
}

void check_mount_sources(DoctorReport& report, const Config& config) {
  for (const MountSpec& mount : config.mounts) {
    if (mount.when == MountWhen::browser) continue;
    auto agent = agent_for_mount_path(mount);
    if (agent && !is_enabled(config, *agent)) continue;
    const std::string label = fmt::format("({}): {}", escaped_text(mount.source), escaped_path(mount.host));
    if (has_metadata(mount.host)) {
      report_ok(report, fmt::format("mount source present {}", label));
    } else if (mount.create) {
      report_warn(report, fmt::format("mount source missing but will be created on run {}", label));
    } else if (mount.optional) {
      report_warn(report, fmt::format("optional mount source missing {}", label));
    } else {
      report_fail(report, fmt::format("required mount source missing {}", label));
    }
  }
}

void check_integrations(DoctorReport& report, const Config& config) {
  report_heading(report, "Integrations");
  check_tools(report, config);
  check_mount_sources(report, config);
}

void check_image(DoctorReport& report, const Config& config, const PodmanHost& podman) {
  report_heading(report, "Container image/runtime");
  const std::string image = escaped_text(config.image);
  const bool guarded = is_enabled(config, AgentKind::pi) || is_enabled(config, AgentKind::claude);
  auto exists = podman_image_exists(podman, config.image);
  if (!exists) {
    // A store podman cannot read is not a missing image: building would not help.
    report_fail(report, fmt::format("could not check image: {}", exists.error().display()));
    return;
  }
  if (!*exists) {
    report_warn(report, fmt::format("image not built yet: {} (run 'kiv update-image' to build)", image));
    if (guarded) report_warn(report, "cannot verify bundled dcg until the sandbox image is built");
    return;
  }
  report_ok(report, fmt::format("image exists: {}", image));
  if (!guarded) return;
  auto dcg = probe_image_command(podman, config.image, "dcg", ProbeStreams{report.podman_messages_shown});
  if (!dcg) {
    report_warn(report, fmt::format("could not verify bundled dcg inside sandbox image: {}", dcg.error().display()));
  } else if (*dcg) {
    report_ok(report, "bundled dcg available inside sandbox image");
  } else {
    report_fail(report,
                "bundled dcg missing inside sandbox image; Pi/Claude Bash commands will fail closed (run 'kiv "
                "update-image')");
  }
}

bool agent_is_active(const SshAgentEnv& agent) {
  const SshAgentOps& ops = SshAgentOps::production();
  return ops.is_process_alive(agent.pid) && ops.is_socket(agent.socket);
}

void check_keys(DoctorReport& report, const Config& config) {
  report_heading(report, "Keys & ssh-agent");
  check_key_files(report, config.auth_key, "auth");
  check_key_files(report, config.sign_key, "signing");
  auto agent = read_agent_env_file(config.cache_dir / SSH_AGENT_STATE_FILE);
  if (!agent || !agent_is_active(*agent)) {
    report_warn(report, "dedicated ssh-agent not active yet (normal before first run)");
    return;
  }
  report_ok(report, "dedicated kiv ssh-agent appears active");
  auto listing = list_agent_keys(agent->socket);
  if (!listing) return;
  check_key_loaded(report, *listing, config.auth_key, "auth");
  check_key_loaded(report, *listing, config.sign_key, "signing");
}

void check_sessions(DoctorReport& report, const Config& config) {
  if (!is_enabled(config, AgentKind::pi)) return;
  report_heading(report, "Sessions / resume");
  const MountSpec* mount = pi_mount(config);
  if (mount == nullptr) {
    report_fail(report, pi_mount_missing);
    return;
  }
  const std::filesystem::path agent_dir = mount->host / "agent";
  // Write bits say nothing about this user: the question is whether a run of ours can write.
  if (is_a_directory(agent_dir) && ::access(agent_dir.c_str(), W_OK) == 0) {
    report_ok(report, fmt::format("sandbox pi dir is writable: {}", escaped_path(agent_dir)));
  } else {
    report_fail(report, fmt::format("sandbox pi dir missing or not writable: {}", escaped_path(agent_dir)));
  }
  const std::filesystem::path sessions = agent_dir / "sessions";
  if (is_a_directory(sessions)) {
    report_ok(report, fmt::format("sessions directory present: {}", escaped_path(sessions)));
  } else {
    report_warn(report, "sessions directory not created yet (will appear after first session)");
  }
  if (has_metadata(agent_dir / "auth.json")) {
    report_ok(report, "sandbox auth.json present");
  } else {
    report_warn(report, "sandbox auth.json missing (login once inside sandbox if needed)");
  }
}

void check_browser(DoctorReport& report, const Config& config) {
  report_heading(report, "Browser sidecar (optional)");
  const BrowserConfig& browser = config.browser;
  if (!browser.enabled) {
    report_warn(report, "browser integration disabled in config");
    return;
  }
  check_executable(report, browser.command, "browser command", false);
  report_ok(report, "browser debug port is allocated separately for each session");
  report_ok(report, fmt::format("browser window class: {}", escaped_text(browser.window_class)));
  if (browser.pi_skill_path.empty()) {
    report_warn(report, "browser pi skill path is empty; browser tooling skill won't auto-load");
  } else {
    report_ok(report, fmt::format("browser pi skill path configured: {}", escaped_text(browser.pi_skill_path)));
  }
}

void check_host_ui(DoctorReport& report, const Config& config) {
  report_heading(report, "Host UI bridge (optional)");
  const HostUiConfig& host_ui = config.host_ui;
  if (!host_ui.enabled) {
    report_warn(report, "host UI bridge disabled in config");
    return;
  }
  check_executable(report, host_ui.binary, "host UI binary", true);
  const std::string renderer = ascii_lowercase(host_ui.renderer);
  if (renderer != "process" && renderer != "vistrel") {
    report_ok(report, fmt::format("host UI renderer configured: {}", escaped_text(host_ui.renderer)));
    return;
  }
  if (!host_ui.renderer_bin) {
    report_fail(report, "host UI renderer=process requires [host_ui].renderer_bin");
  } else if (is_executable(*host_ui.renderer_bin)) {
    report_ok(report, fmt::format("host UI renderer binary present: {}", escaped_path(*host_ui.renderer_bin)));
  } else {
    report_fail(report, fmt::format("host UI renderer binary missing or not executable: {}",
                                    escaped_path(*host_ui.renderer_bin)));
  }
}

void check_clipboard(DoctorReport& report, const Config& config) {
  report_heading(report, "Clipboard bridge");
  const ClipboardConfig& clipboard = config.clipboard;
  const ClipboardMode mode = clipboard.enabled ? clipboard.mode : ClipboardMode::off;
  if (mode == ClipboardMode::off) {
    report_warn(report, "clipboard bridge disabled in config");
    return;
  }
  report_ok(report, fmt::format("clipboard bridge mode: {}", format_clipboard_mode(mode)));
  check_binary(report, "wl-paste", false);
  if (mode == ClipboardMode::readwrite) check_binary(report, "wl-copy", false);
  if (!clipboard.approval_required) {
    report_warn(report, "clipboard approval prompts disabled; reads are available for the whole session");
    return;
  }
  report_ok(report, fmt::format("clipboard read approval window: {}s", clipboard.approval_seconds));
  if (!config.host_ui.enabled && !find_in_path("zenity") && !find_in_path("kdialog")) {
    report_warn(report, "clipboard approval prompts need [host_ui] or zenity/kdialog on PATH");
  }
}

}  // namespace

PodmanHost doctor_podman() {
  PodmanHost podman;
  podman.cache_directory.reset();
  return podman;
}

void run_doctor_checks(DoctorReport& report, const Config& config, const PodmanHost& podman) {
  // Podman, like every other child of the checks, never gets our terminal.
  PodmanHost detached_podman = podman;
  detached_podman.new_session = true;
  check_tooling(report);
  check_config(report, config);
  check_integrations(report, config);
  check_agent_clis(report, config);
  check_image(report, config, detached_podman);
  check_keys(report, config);
  check_secrets(report, config);
  check_sessions(report, config);
  check_browser(report, config);
  check_host_ui(report, config);
  check_clipboard(report, config);
}

}  // namespace kiv
