#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridges/host_ui/host_ui_client.h"
#include "config/config.h"
#include "podman/exec.h"
#include "podman/host.h"
#include "run/browser_sidecar.h"
#include "run/lockdown.h"
#include "run/psp_proxy.h"
#include "run/run_args.h"
#include "run/run_error.h"
#include "secrets/resolved_secrets.h"
#include "secrets/ssh_agent.h"
#include "util/error.h"
#include "util/host_facts.h"
#include "util/warnings.h"

namespace kiv {

/// A host-side service of one run, as the run holds it: dropping it stops the service (its
/// threads, sockets and children) and removes its per-run directory.
class HostService {
 public:
  virtual ~HostService() = default;
  /// The service's per-run directory in the runtime directory; the plan mounts it.
  virtual const std::filesystem::path& directory() const = 0;
};

/// The host-UI window service of a run.
class HostUiService : public HostService {
 public:
  /// "kiv-<agent>-<pid>".
  virtual const std::string& session_id() const = 0;
  /// The service's diagnostics log.
  virtual const std::filesystem::path& diagnostics_log() const = 0;
  /// "host-ui.sock" in the session directory and the process that must answer there (clients
  /// check it: the sandbox can put a socket of its own at that name).
  virtual HostUiEndpoint endpoint() const = 0;
};

/// The ssh-agent a run hands to the sandbox, and the key problems met on the way.
struct SshAgentSetup {
  std::filesystem::path socket;
  std::vector<std::string> warnings;
  /// The agent when its state could not be recorded: the run holds it, and stops it, until
  /// the run ends.
  std::optional<UnrecordedSshAgent> unrecorded;
};

/// The providers of the services a run starts: one entry per operation, so a run can be
/// driven with fakes. An error is printed as the run's warning for that
/// service (an error for the 1Password ones). `available()` holds what this build offers.
struct ServiceProviders {
  /// Where a per-run service is started.
  struct Location {
    std::filesystem::path runtime_dir;
    std::uint32_t process_id = 0;
  };

  std::function<ResolvedSecrets(const Config&)> resolve_secrets;
  std::function<Result<SshAgentSetup>(const Config&)> ensure_ssh_agent;
  /// Session directory "kiv-host-ui-<pid>"; `session_id` "kiv-<agent>-<pid>".
  std::function<Result<std::unique_ptr<HostUiService>>(const Location&, const std::string& session_id,
                                                       const HostUiConfig&)>
      start_host_ui;
  /// Directory "kiv-clipboard-<pid>"; the host-UI service when it runs.
  std::function<Result<std::unique_ptr<HostService>>(const Location&, const ClipboardConfig&,
                                                     const std::optional<HostUiEndpoint>& host_ui)>
      start_clipboard_bridge;
  std::function<Result<void>(const std::filesystem::path& directory)> write_clipboard_assets;
  /// Directory "kiv-webview-relay-<pid>" holding the registration socket "relay.sock".
  std::function<Result<std::unique_ptr<HostService>>(const Location&)> start_webview_relay;
  std::function<Result<void>(const std::filesystem::path& directory)> write_webview_relay_assets;
  /// Directory "kiv-auth-proxy-<pid>"; the relay's socket and the host-UI service when they run.
  std::function<Result<std::unique_ptr<HostService>>(
      const Location&, const std::vector<std::string>& auto_allow_domains,
      const std::optional<std::filesystem::path>& relay_socket, const std::optional<HostUiEndpoint>& host_ui)>
      start_auth_proxy;
  std::function<Result<void>(const std::filesystem::path& directory)> write_auth_proxy_shim;
  /// The bootstrap directory, holding "onepassword-bootstrap".
  std::function<Result<std::unique_ptr<HostService>>(const std::filesystem::path& runtime_dir)>
      write_onepassword_bootstrap;
  OnePasswordFetcher fetch_onepassword_item;

  /// The services this build provides: secret resolution over the host environment, the
  /// keyring and helper commands; the dedicated ssh-agent in `[sandbox].cache_dir`; the
  /// host-UI service, the clipboard bridge, the webview relay and the auth proxy with the
  /// writers of their in-sandbox files and the desktop operations of
  /// `DesktopOperations::available`; the 1Password bootstrap; and the client "op" on our PATH.
  /// Wired in run/service_providers.cpp.
  static ServiceProviders available();
};

/// Removes the per-run directories that the sandbox can write ("kiv-auth-proxy-<pid>",
/// "kiv-webview-relay-<pid>", "kiv-host-ui-<pid>", "kiv-clipboard-<pid>", "kiv-psp-<pid>") in
/// the runtime directory that runs left that are gone (`run_gone`; killed runs cannot clean up),
/// with everything in them and never following a link there; a live run's directories and
/// this run's are left alone. What a removal leaves is handed to
/// `remove_sandbox_owned_leftovers`, whose warning is printed.
void remove_stale_bridge_directories(const ServiceProviders::Location& location, const PodmanHost& podman);

/// Removes the per-run directories `names` in `runtime_dir` whose removal failed: files there
/// may belong to an id of the sandbox's user namespace (podman made them as the container's
/// root, or a `--root` sandbox gave them away), which only `podman unshare rm -rf` removes.
/// What still stays is renamed "kiv-left-<name>", out of the way of every later sweep, and
/// named in the one warning handed back; nothing when all went.
Warnings remove_sandbox_owned_leftovers(const std::filesystem::path& runtime_dir, const std::vector<std::string>& names,
                                        const PodmanHost& podman);

/// The last step of a run's teardown, once every service has removed its directory: this
/// run's per-run directories that are still there go through `remove_sandbox_owned_leftovers`,
/// whose warning is printed.
class RunDirectoriesLeftovers {
 public:
  RunDirectoriesLeftovers(ServiceProviders::Location location, PodmanHost podman);
  RunDirectoriesLeftovers(const RunDirectoriesLeftovers&) = delete;
  RunDirectoriesLeftovers& operator=(const RunDirectoriesLeftovers&) = delete;
  ~RunDirectoriesLeftovers();

 private:
  ServiceProviders::Location location_;
  PodmanHost podman_;
};

/// The host services a run holds, declared in the order of creation so that dropping
/// the value releases them newest first. Only what was started is held.
struct HostServices {
  /// Released last: what the others' removals leave.
  std::optional<RunDirectoriesLeftovers> leftovers;
  std::optional<LockdownStaging> staging;
  std::optional<UnrecordedSshAgent> unrecorded_ssh_agent;
  std::optional<BrowserSidecar> browser;
  std::unique_ptr<HostUiService> host_ui;
  std::unique_ptr<HostService> clipboard;
  std::unique_ptr<HostService> webview_relay;
  std::unique_ptr<HostService> auth_proxy;
  std::optional<PspGuard> psp;
  std::unique_ptr<HostService> onepassword_bootstrap;
};

/// The warning printed before the browser starts: the browser mode opens the host's loopback
/// address (and the browser's DevTools port) to the sandbox.
std::string browser_warning();

/// Starts the browser (with `--browser`, after `browser_warning`; its failure ends the run),
/// then, outside lockdown,
/// the host-UI service (when enabled), the clipboard bridge (when enabled and not off), the
/// webview relay and the auth proxy (each failure a warning), and the podman-socket proxy
/// (with `--psp`; its failure ends the run), into `services`.
RunResult<void> start_host_services(const RunArgs& args, const Config& config,
                                    const ServiceProviders::Location& location, const ServiceProviders& available,
                                    const HostFacts& facts, HostServices& services);

/// With at least one `--op-secret-set` value, writes the 1Password bootstrap into `services`;
/// its failure ends the run.
RunResult<void> prepare_onepassword_bootstrap(std::size_t payload_count, const std::filesystem::path& runtime_dir,
                                              const ServiceProviders& available, HostServices& services);

}  // namespace kiv
