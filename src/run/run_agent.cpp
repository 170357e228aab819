#include "run/run_agent.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>

#include <fmt/format.h>

#include "assets/asset_file.h"
#include "assets/guard_assets.h"
#include "assets/image_build_context.h"
#include "run/browser_sidecar.h"
#include "config/load.h"
#include "git/repository.h"
#include "run/sandbox_git_identity.h"
#include "run/lockdown.h"
#include "run/psp_proxy.h"
#include "util/paths.h"
#include "util/shell_quote.h"
#include "util/output.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::string_view PI_HOME = "/home/dev/.pi";
constexpr std::string_view SIGNING_KEY_IN_CONTAINER = "/home/dev/.ssh/kiv-agent-signing.pub";

void warn(const std::string& message) { (void)write_stderr(fmt::format("warning: {}\n", message)); }
int error_exit(const std::string& message, int code) {
  (void)write_stderr(fmt::format("error: {}\n", message));
  return code;
}

bool is_enabled(const Config& config, AgentKind agent) {
  return std::find(config.enabled_agents.begin(), config.enabled_agents.end(), agent) != config.enabled_agents.end();
}

/// Refreshes the guard files an ordinary run of `agent` relies on; problems are warnings.
void write_guard_files(AgentKind agent, const Config& config) {
  if ((agent == AgentKind::pi || agent == AgentKind::shell) && is_enabled(config, AgentKind::pi)) {
    auto mount = std::find_if(config.mounts.begin(), config.mounts.end(),
                              [](const MountSpec& item) { return item.container == PI_HOME; });
    if (mount == config.mounts.end()) {
      warn("no mount found for /home/dev/.pi; cannot ensure Pi guard/settings assets");
    } else {
      std::filesystem::path agent_dir = mount->host / "agent";
      if (auto written = write_pi_guard_extension(agent_dir); !written) {
        warn("could not write guard extension: " + written.error().display());
      }
      if (auto written = write_pi_settings_template(agent_dir); !written) {
        warn("could not write settings template: " + written.error().display());
      }
    }
  }
  if (agent == AgentKind::claude) {
    std::filesystem::path hooks = config.cache_dir / "kiv-hooks";
    if (auto written = write_asset_file(hooks, "guard.sh", claude_guard_hook_text(), 0755); !written) {
      warn("could not write Claude guard hook: " + written.error().display());
    }
    if (auto written = write_claude_guard_plugin(hooks); !written) {
      warn("could not write Claude guard skill: " + written.error().display());
    }
  }
}

/// The image check that lets the pi and claude guards work inside the sandbox.
std::optional<int> check_guard_image(AgentKind agent, const RunArgs& args, const RunPlan& plan) {
  if (agent != AgentKind::pi && agent != AgentKind::claude) return std::nullopt;
  if (args.root) warn("--root grants root access inside the sandbox for this run");
  if (args.yolo) {
    warn(fmt::format("--yolo disables KIV {} guards for this run", format_agent_kind(agent)));
    return std::nullopt;
  }
  if (auto image = ensure_sandbox_image(plan.image, plan.containerfile, plan.extra_dnf_packages, plan.tool_downloads);
      !image) {
    return error_exit(PodmanRunError{PodmanRunError::Kind::image_build, image.error().display()}.display(), 1);
  }
  auto has_dcg = image_has_command(plan.image, "dcg");
  if (!has_dcg) {
    warn("could not verify destructive_command_guard (dcg) availability in the sandbox image: " +
         has_dcg.error().display());
  } else if (!*has_dcg) {
    warn(fmt::format("destructive_command_guard (dcg) is missing in the sandbox image; KIV {} Bash commands will "
                     "fail closed. Run `kiv doctor` or `kiv update-image`.",
                     format_agent_kind(agent)));
  }
  return std::nullopt;
}

Error unavailable() { return Error("not available in this build"); }

volatile std::sig_atomic_t deferred_signal = 0;

extern "C" void remember_signal(int signal_number) { deferred_signal = signal_number; }

/// While a run owns children and directories, SIGINT, SIGTERM and SIGHUP are noted instead of
/// ending the program at once, so every guard still gets to end its child and remove its
/// directory. podman gets its own signals from the terminal; children start with default
/// dispositions.
class DeferTerminationSignals {
 public:
  DeferTerminationSignals() {
    deferred_signal = 0;
    struct sigaction action {};
    action.sa_handler = remember_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &action, &previous_[i]);
  }
  ~DeferTerminationSignals() {
    for (std::size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &previous_[i], nullptr);
  }
  DeferTerminationSignals(const DeferTerminationSignals&) = delete;
  DeferTerminationSignals& operator=(const DeferTerminationSignals&) = delete;

  /// The signal received so far, 0 for none.
  int received() const { return deferred_signal; }

 private:
  std::array<int, 3> signals_ = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> previous_{};
};

}  // namespace

std::optional<std::string_view> lockdown_conflict(const RunArgs& args) {
  if (!args.lockdown) return std::nullopt;
  if (!args.op_secret_sets.empty()) return "--op-secret-set / -1";
  if (args.browser) return "--browser";
  if (args.psp) return "--psp";
  if (args.psp_keep) return "--psp-keep";
  if (args.root) return "--root";
  if (args.wayland_passthrough) return "--wayland-compositor-passthrough";
  return std::nullopt;
}

Result<OnePasswordSource> parse_onepassword_source(std::string_view value) {
  std::size_t slash = value.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == value.size()) {
    return fail("invalid 1Password source (expected VAULT/ITEM)");
  }
  return OnePasswordSource{std::string(value.substr(0, slash)), std::string(value.substr(slash + 1))};
}

std::optional<std::string> check_run_flags(const RunArgs& args) {
  for (const std::string& value : args.op_secret_sets) {
    if (auto source = parse_onepassword_source(value); !source) return source.error().display();
  }
  if (auto conflict = lockdown_conflict(args)) return fmt::format("--lockdown cannot be combined with {}", *conflict);
  if (args.psp_keep && !args.psp) return "--psp-keep requires --psp";
  return std::nullopt;
}

std::optional<std::string> disabled_agent_message(AgentKind agent, const Config& config) {
  if (agent == AgentKind::shell || is_enabled(config, agent)) return std::nullopt;
  std::string path = to_utf8_lossy(config.config_path.native());
  return fmt::format(
      "agent '{}' is disabled by [sandbox].enabled_agents in {} or the active trusted repository config; enable it "
      "there, then run `kiv update-agents --config {}`",
      format_agent_kind(agent), path, shell_quote(path));
}

RunServices RunServices::available() {
  RunServices services;
  services.resolve_secrets = [](const Config& config) {
    for (const SecretSpec& secret : config.secrets) {
      warn(fmt::format("secret {} was not resolved: secret sources are not available in this build", secret.env));
    }
    return ResolvedSecrets{};
  };
  services.ensure_ssh_agent = [](const Config&) -> Result<std::filesystem::path> {
    return std::unexpected(unavailable());
  };
  auto not_started = [](const std::filesystem::path&, std::uint32_t) -> Result<std::filesystem::path> {
    return std::unexpected(unavailable());
  };
  services.start_clipboard_bridge = not_started;
  services.start_webview_relay = not_started;
  services.start_auth_proxy = not_started;
  services.start_host_ui = not_started;
  services.write_onepassword_bootstrap = [](const std::filesystem::path&) -> Result<std::filesystem::path> {
    return std::unexpected(unavailable());
  };
  services.fetch_onepassword_item = [](const OnePasswordSource& source) -> Result<UniqueFd> {
    return fail("1Password items are not available in this build (item {}/{})", source.vault, source.item);
  };
  return services;
}

int run_agent(const RunArgs& args, const RunServices& services) {
  if (auto problem = check_run_flags(args)) return error_exit(*problem, 2);
  std::vector<OnePasswordSource> sources;
  for (const std::string& value : args.op_secret_sets) sources.push_back(*parse_onepassword_source(value));

  DeferTerminationSignals signals;
  std::optional<std::filesystem::path> config_path;
  if (args.config_path) config_path = std::filesystem::path(*args.config_path);
  auto loaded = load_config(config_path);
  if (!loaded) return loaded.error();
  Config& config = *loaded;
  if (auto disabled = disabled_agent_message(args.agent, config)) return error_exit(*disabled, 2);

  if (auto context = prepare_image_build_context(config.containerfile); !context) {
    warn("could not prepare image build context: " + context.error().display());
  }

  RunPlanOptions options;
  std::optional<LockdownStaging> staging;
  if (args.lockdown) {
    auto staged = stage_lockdown_runtime(args.agent, config, !args.yolo);
    if (!staged) return error_exit(staged.error().display(), 1);
    staging.emplace(std::move(*staged));
    options.lockdown_mounts = staging->mounts();
  } else {
    write_guard_files(args.agent, config);
    options.secrets = services.resolve_secrets(config);
    if (auto identity = bootstrap_git_identity(config.gitconfig_path, SIGNING_KEY_IN_CONTAINER); !identity) {
      warn("git config bootstrap failed: " + identity.error().display());
    }
    if (auto socket = services.ensure_ssh_agent(config)) {
      options.ssh_auth_sock = *socket;
    } else {
      warn("SSH agent setup failed: " + socket.error().display());
    }
  }

  auto runtime = runtime_dir();
  if (!runtime) return error_exit("failed to prepare KIV runtime dir: " + runtime.error().display(), 1);
  const auto pid = static_cast<std::uint32_t>(getpid());
  std::string session_id = fmt::format("kiv-{}-{}", format_agent_kind(args.agent), pid);

  // Guards are declared in the order of creation, so they are released newest first.
  std::optional<BrowserSidecar> browser;
  if (args.browser) {
    auto started = start_browser_sidecar(true, config.browser);
    if (!started) return error_exit("browser: " + started.error().display(), 1);
    browser = std::move(*started);
    if (browser) config.browser.debug_port = browser->port();
  }
  if (!args.lockdown && config.host_ui.enabled) {
    if (auto directory = services.start_host_ui(*runtime, pid)) {
      options.host_ui_dir = *directory;
      options.host_ui_session_id = session_id;
    } else {
      warn("host UI: " + directory.error().display());
    }
  }
  if (!args.lockdown) {
    if (config.clipboard.enabled && config.clipboard.mode != ClipboardMode::off) {
      if (auto directory = services.start_clipboard_bridge(*runtime, pid)) {
        options.clipboard_dir = *directory;
      } else {
        warn("clipboard bridge: " + directory.error().display());
      }
    }
    if (auto directory = services.start_webview_relay(*runtime, pid)) {
      options.webview_relay_dir = *directory;
    } else {
      warn("webview relay: " + directory.error().display());
    }
    if (auto directory = services.start_auth_proxy(*runtime, pid)) {
      options.auth_proxy_dir = *directory;
    } else {
      warn("auth proxy: " + directory.error().display());
    }
  }
  std::optional<PspGuard> psp;
  if (!args.lockdown && args.psp) {
    for (const std::string& warning : psp_warnings(args.psp_keep)) warn(warning);
    auto started = start_psp(config.psp_binary, args.psp_keep);
    if (!started) return error_exit(started.error().display(), 1);
    psp.emplace(std::move(*started));
    options.psp_socket = psp->socket_path();
    options.psp_session_id = format_session_id(args.agent, pid);
  }

  std::error_code cwd_error;
  std::filesystem::path working_dir = std::filesystem::current_path(cwd_error);
  if (cwd_error) {
    return error_exit("cannot determine working directory: " + os_error_text(cwd_error.value()), 1);
  }
  if (!sources.empty()) {
    auto bootstrap = services.write_onepassword_bootstrap(*runtime);
    if (!bootstrap) return error_exit("failed to prepare 1Password bootstrap asset: " + bootstrap.error().display(), 1);
    options.op_bootstrap_host_path = *bootstrap;
    options.op_bootstrap_container_path = std::string(OP_BOOTSTRAP_CONTAINER_PATH);
  }

  for (const std::string& dir : args.add_dirs) options.add_dirs.emplace_back(dir);
  options.env_assignments = args.env;
  options.op_payload_count = sources.size();
  options.clipboard_mode = config.clipboard.enabled ? config.clipboard.mode : ClipboardMode::off;
  options.browser = args.browser;
  options.tmux = args.tmux;
  options.lockdown = args.lockdown;
  options.stop_when_done = args.stop_when_done;
  options.root = args.root;
  options.guards = !args.yolo;
  options.wayland = args.wayland_passthrough || config.wayland;

  auto plan = build_run_plan(config, working_dir, args.agent, options);
  if (!plan) return error_exit(plan.error().display(), 1);
  if (auto failed = check_guard_image(args.agent, args, *plan)) return *failed;
  if (int signal_number = signals.received()) {
    return error_exit(fmt::format("interrupted by signal {} before the container started", signal_number), 1);
  }

  auto exit_code = sources.empty()
                       ? run_podman(*plan, args.passthrough)
                       : run_podman_with_payloads(*plan, args.passthrough, sources, services.fetch_onepassword_item);
  if (!exit_code) return error_exit(exit_code.error().display(), 1);
  return *exit_code;
}

}  // namespace kiv
