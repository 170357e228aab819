#include "doctor/doctor_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agents/agent_profile.h"
#include "assets/asset_file.h"
#include "assets/guard_assets.h"
#include "assets/image_build_context.h"
#include "doctor/doctor_agent_clis.h"
#include "doctor/doctor_secrets.h"
#include "doctor/image_probes.h"
#include "doctor/line_checks.h"
#include "plan/build_error.h"
#include "plan/build_mounts.h"
#include "podman/image.h"
#include "run/guard_files.h"
#include "util/display_text.h"
#include "util/path_search.h"
#include "util/text.h"
#include "util/warnings.h"

namespace kiv {

namespace {

std::string pi_mount_missing() {
  return fmt::format("required mount missing for container path {}",
                     agent_profile(AgentKind::pi).home_mounts.front().container);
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

/// A guard file the Config section checks, and what stood at its name before the repair.
struct GuardFileCheck {
  std::string_view label;
  AssetDirectory guard_dir;
  GuardAssetFile file;
  AssetFileState before_repair = AssetFileState::missing;
};

/// The guard files of the enabled agents, looked at before the repair rewrites them: one that
/// the sandbox replaced by a directory, a link or a FIFO, or rewrote with other content, is
/// reported even though the repair puts it right.
std::vector<GuardFileCheck> guard_files_before_repair(const Config& config, const GuardFilePlaces& places) {
  std::vector<GuardFileCheck> checks;
  if (config.enables(AgentKind::pi) && places.pi_agent_dir) {
    checks.push_back({"Pi guard extension", *places.pi_agent_dir, pi_guard_extension_file()});
  }
  if (config.enables(AgentKind::claude)) {
    const std::array<GuardAssetFile, 2> plugin = claude_guard_plugin_files();
    checks.push_back({"Claude guard hook", places.hooks_dir, claude_guard_hook_file()});
    checks.push_back({"Claude guard plugin manifest", places.hooks_dir, plugin[0]});
    checks.push_back({"Claude guard skill", places.hooks_dir, plugin[1]});
  }
  for (GuardFileCheck& check : checks) check.before_repair = guard_asset_file_state(check.guard_dir, check.file);
  return checks;
}

/// Rewrites what the program can produce itself, so that the checks after it find it, and
/// tells whether the Containerfile is the user's own (none when that could not be told). A
/// failed rewrite is left to the checks; what the writers have to say (a file left alone,
/// a link replaced, a file that could not be written) is a warning.
std::optional<bool> repair_generated_files(DoctorReport& report, const Config& config, const GuardFilePlaces& places) {
  Warnings warnings;
  auto context = prepare_image_build_context(config.containerfile, config.default_containerfile, warnings);
  // Without a pi mount there is nothing to write; the checks report the missing mount.
  if (config.enables(AgentKind::pi) && places.pi_agent_dir) {
    write_guard_files(agent_profile(AgentKind::pi), config, warnings);
  }
  if (config.enables(AgentKind::claude)) write_guard_files(agent_profile(AgentKind::claude), config, warnings);
  for (std::string_view line : warnings.lines) {
    if (line.starts_with(WARNING_PREFIX)) line.remove_prefix(WARNING_PREFIX.size());
    report_warn(report, line);
  }
  if (!context) return std::nullopt;
  report.kept_copies.insert(report.kept_copies.end(), context->kept_copies.begin(), context->kept_copies.end());
  return context->users_containerfile;
}

/// The Containerfile and the tmux settings beside it, or, for a Containerfile of the user's
/// own, that it is built as it is: nothing of kiv's stands beside it. A directory at its
/// name is no Containerfile: podman would fail on it.
void check_image_build_files(DoctorReport& report, const Config& config, std::optional<bool> users_containerfile) {
  if (users_containerfile.value_or(false)) {
    if (is_a_directory(config.containerfile)) {
      report_fail(report, fmt::format("[sandbox].containerfile names a directory, not a file: {}",
                                      escaped_path(config.containerfile)));
    } else if (has_metadata(config.containerfile)) {
      report_ok(report, users_containerfile_message(config.containerfile));
    } else {
      // A link to nothing: the build would find no Containerfile.
      check_file_present(report, config.containerfile, "Containerfile");
    }
    return;
  }
  check_file_present(report, config.containerfile, "Containerfile");
  check_file_present(report, config.containerfile.parent_path() / "tmux.conf", "tmux config");
}

/// OK "{label} present: {path}" for the file kiv writes; FAIL "{label} is not the file kiv
/// wrote: {path}" when something else stood at its name before the repair or stands there
/// after it, and FAIL "missing {label}: {path}" when the repair could not make it. A linked
/// directory on the way is no fault of the file's: the repair replaced it (and said so), so
/// the file it then wrote in the new directory is what counts.
void check_guard_file(DoctorReport& report, const GuardFileCheck& check) {
  const std::string path = escaped_path(check.file.path_in(check.guard_dir));
  const bool replaced_before_repair =
      check.before_repair == AssetFileState::not_a_file || check.before_repair == AssetFileState::other_file;
  const AssetFileState now =
      replaced_before_repair ? check.before_repair : guard_asset_file_state(check.guard_dir, check.file);
  switch (now) {
    case AssetFileState::written: report_ok(report, fmt::format("{} present: {}", check.label, path)); break;
    case AssetFileState::missing: report_fail(report, fmt::format("missing {}: {}", check.label, path)); break;
    case AssetFileState::other_file:
    case AssetFileState::not_a_file:
    case AssetFileState::link_on_the_way:
      report_fail(report, fmt::format("{} is not the file kiv wrote: {}", check.label, path));
      break;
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

void check_config(DoctorReport& report, const Config& config, std::span<const std::string> unknown_settings) {
  report_heading(report, "Config");
  for (const std::string& unknown : unknown_settings) report_warn(report, unknown);
  const GuardFilePlaces places = guard_file_places(config);
  const std::vector<GuardFileCheck> guard_files = guard_files_before_repair(config, places);
  const std::optional<bool> users_containerfile = repair_generated_files(report, config, places);
  check_image_build_files(report, config, users_containerfile);
  if (config.enables(AgentKind::pi)) {
    if (places.pi_agent_dir) {
      check_file_present(report, places.pi_agent_dir->path() / "settings.json", "sandbox settings");
    } else {
      report_fail(report, pi_mount_missing());
    }
  }
  for (const GuardFileCheck& check : guard_files) check_guard_file(report, check);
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
    if (agent && !config.enables(*agent)) continue;
    const std::string label = fmt::format("({}): {}", escaped_text(mount.source), escaped_path(mount.host));
    if (has_metadata(mount.host)) {
      report_ok(report, fmt::format("mount source present {}", label));
    } else if (mount.create) {
      report_warn(report, fmt::format("mount source missing but will be created on run {}", label));
    } else if (mount.optional) {
      report_warn(report, fmt::format("optional mount source missing {}", label));
    } else if (auto hint = mount_source_creation_hint(mount.host, mount.source, mount.kind)) {
      // The run says how on a line of its own; a finding is one line.
      report_fail(report, fmt::format("required mount source missing {}; {}", label, *hint));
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

/// The lines for what the image offers: the command guard where an agent needs it, then git
/// and ssh-keygen, which every agent's commits need.
void report_image_commands(DoctorReport& report, const ImageCommands& found, bool guarded) {
  if (guarded && found.dcg) {
    report_ok(report, "bundled dcg available inside sandbox image");
  } else if (guarded) {
    report_fail(report,
                "bundled dcg missing inside sandbox image; Pi/Claude Bash commands will fail closed (run 'kiv "
                "update-image')");
  }
  if (found.git) {
    report_ok(report, "git available inside sandbox image");
  } else {
    report_fail(report,
                "git missing inside sandbox image; the agent cannot commit its work (add \"git\" to "
                "[sandbox].extra_dnf_packages and run 'kiv update-image', or install it in your own image)");
  }
  if (found.ssh_keygen) {
    report_ok(report, "ssh-keygen available inside sandbox image");
  } else {
    report_fail(report,
                "ssh-keygen missing inside sandbox image; every sandbox commit fails, since it is signed with ssh "
                "(add \"openssh-clients\" to [sandbox].extra_dnf_packages and run 'kiv update-image', or install "
                "it in your own image)");
  }
}

void check_image(DoctorReport& report, const Config& config, const PodmanHost& podman) {
  report_heading(report, "Container image/runtime");
  const std::string image = escaped_text(config.image);
  const bool guarded = config.enables(AgentKind::pi) || config.enables(AgentKind::claude);
  // Both questions take podman a while: what the image holds, unless its answer is remembered,
  // is asked beside whether it exists, and counts only once it is known to exist.
  ImageContentCheck content =
      ImageContentCheck::start(podman, config.image, ProbeStreams{report.podman_messages_shown});
  auto presence = podman_image_presence(podman, config.image);
  if (!presence || !presence->exists) content.discard();
  if (!presence) {
    // A store podman cannot read is not a missing image: building would not help.
    report_fail(report, fmt::format("could not check image: {}", presence.error().display()));
    return;
  }
  if (!presence->exists) {
    report_warn(report, fmt::format("image not built yet: {} (run 'kiv update-image' to build)", image));
    if (guarded) report_warn(report, "cannot verify bundled dcg until the sandbox image is built");
    return;
  }
  report_ok(report, fmt::format("image exists: {}", image));
  auto found = content.answer(presence->id);
  if (report.sink.podman_messages) {
    report.sink.podman_messages(content.messages().output, content.messages().errors);
  }
  if (!found) {
    report_warn(report, fmt::format("could not verify {} inside sandbox image: {}",
                                    guarded ? "bundled dcg, git and ssh-keygen" : "git and ssh-keygen",
                                    found.error().display()));
    return;
  }
  report_image_commands(report, *found, guarded);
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
  if (!config.enables(AgentKind::pi)) return;
  report_heading(report, "Sessions / resume");
  const std::optional<AssetDirectory> pi_agent_dir = guard_file_places(config).pi_agent_dir;
  if (!pi_agent_dir) {
    report_fail(report, pi_mount_missing());
    return;
  }
  const std::filesystem::path agent_dir = pi_agent_dir->path();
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

PodmanHost doctor_podman() { return PodmanHost::real(); }

void run_doctor_checks(DoctorReport& report, const Config& config, const PodmanHost& podman,
                       std::span<const std::string> unknown_settings) {
  // Podman, like every other child of the checks, never gets our terminal.
  PodmanHost detached_podman = podman;
  detached_podman.new_session = true;
  check_tooling(report);
  check_config(report, config, unknown_settings);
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
