/*
 * Gathers the arguments, configuration, sandbox inputs and started host services into the one
 * options object that the plan is built from. A service that was not started tests false and
 * leaves its fields at their defaults, which is how its absence reaches the plan. The caller sets
 * further fields on the result afterwards, such as the launcher path and the git findings.
 */
#include "run/plan_options.h"

namespace kiv {

RunPlanOptions make_plan_options(const RunArgs& args, const Config& config, SandboxInputs inputs,
                                 const HostServices& services, std::size_t payload_count, const GitRepositoryFacts& git,
                                 std::uint32_t process_id) {
  RunPlanOptions options;
  options.endpoints.ssh_auth_sock = std::move(inputs.ssh_auth_sock);
  options.secrets = std::move(inputs.secrets);
  if (services.host_ui) {
    options.endpoints.host_ui_dir = services.host_ui->directory();
    options.endpoints.host_ui_session_id = services.host_ui->session_id();
  }
  if (services.clipboard) options.endpoints.clipboard_dir = services.clipboard->directory();
  if (services.webview_relay) options.endpoints.webview_relay_dir = services.webview_relay->directory();
  if (services.auth_proxy) options.endpoints.auth_proxy_dir = services.auth_proxy->directory();
  if (services.psp) {
    options.endpoints.psp_socket = services.psp->socket_path();
    options.endpoints.psp_session_id = format_session_id(args.agent, process_id);
  }
  // Both ends of the bootstrap file are set together, so the plan never sees a host path without
  // its container path.
  if (services.onepassword_bootstrap) {
    options.endpoints.op_bootstrap_host_path = services.onepassword_bootstrap->directory() / "onepassword-bootstrap";
    options.op_bootstrap_container_path = std::string(OP_BOOTSTRAP_CONTAINER_PATH);
  }
  if (services.staging) options.lockdown_mounts = services.staging->mounts();
  if (services.browser) options.browser_debug_port = services.browser->port();
  for (const std::string& dir : args.add_dirs) options.add_dirs.emplace_back(dir);
  options.env_assignments = args.env;
  options.op_payload_count = payload_count;
  // A disabled clipboard wins over whatever mode is configured.
  options.clipboard_mode = config.clipboard.enabled ? config.clipboard.mode : ClipboardMode::off;
  options.switches.browser = args.browser;
  options.switches.tmux = args.tmux;
  options.switches.lockdown = args.lockdown;
  options.switches.stop_when_done = args.stop_when_done;
  options.switches.root = args.root;
  // The sense is inverted here: `yolo` true gives `guards` false.
  options.switches.guards = !args.yolo;
  // Either source can turn this on; the argument cannot turn off what the configuration enables.
  options.switches.wayland = args.wayland_passthrough || config.wayland;
  options.git = git;
  return options;
}

}  // namespace kiv
