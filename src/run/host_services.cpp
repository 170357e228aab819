/*
 * Starts the host-side helpers of one run and clears away per-run directories that earlier runs,
 * or this one, could not remove. Each start helper moves its service into the shared `services`
 * only after its last step succeeded; an early return drops the local owner and so stops what was
 * started. The order of the starts matters: the clipboard bridge and the auth proxy are given the
 * host UI's endpoint, and the auth proxy also the relay's socket. The sweep of gone runs and the
 * destructor that ends this run both collect names and pass them to the same removal through
 * podman.
 */
#include "run/host_services.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/output.h"
#include "util/stale_run_entries.h"
#include "util/warnings.h"

namespace kiv {

namespace {

/// The per-run directories the sandbox can write, by the prefix before the run's process id.
const std::vector<std::string_view> SANDBOX_WRITABLE_RUN_DIRECTORIES = {"kiv-auth-proxy-", "kiv-webview-relay-",
                                                                        "kiv-host-ui-", "kiv-clipboard-", "kiv-psp-"};

// Begins with none of the swept prefixes, which is what keeps a renamed directory out of later
// sweeps: "kiv-psp-812" becomes "kiv-left-kiv-psp-812".
constexpr std::string_view LEFTOVER_PREFIX = "kiv-left-";
// Applies to each podman call on its own, so three directories that will not go can take three
// minutes together.
constexpr std::chrono::seconds UNSHARE_REMOVAL_LIMIT{60};

}  // namespace

void remove_stale_bridge_directories(const ServiceProviders::Location& location, const PodmanHost& podman) {
  auto directory = open_directory_at(AT_FDCWD, location.runtime_dir.c_str());
  if (!directory) return;
  std::vector<std::string> left;
  // An entry that failed for a reason other than missing permission is not handed on and keeps its
  // name.
  remove_stale_run_entries(directory->get(), SANDBOX_WRITABLE_RUN_DIRECTORIES, RunEntryKind::directory,
                           location.process_id, [&left](const std::string& name, const Error& error) {
                             // The sandbox's user namespace helps only where ownership stood in the way.
                             if (error.os_code == EACCES || error.os_code == EPERM) left.push_back(name);
                           });
  print_warnings(remove_sandbox_owned_leftovers(location.runtime_dir, left, podman));
}

// Works through the names one by one and gathers those that stay, so that several failures still
// give a single warning. An empty list or a runtime directory that cannot be opened gives no
// warning.
Warnings remove_sandbox_owned_leftovers(const std::filesystem::path& runtime_dir, const std::vector<std::string>& names,
                                        const PodmanHost& podman) {
  Warnings warnings;
  if (names.empty()) return warnings;
  auto directory = open_directory_at(AT_FDCWD, runtime_dir.c_str());
  if (!directory) return warnings;
  std::vector<std::string> stayed;
  for (const std::string& name : names) {
    CaptureOptions options;
    options.max_output_bytes = 64 * 1024;
    options.timeout = UNSHARE_REMOVAL_LIMIT;
    // rm -rf follows no link; the name is ours, in our own directory.
    (void)podman.capture({"unshare", "rm", "-rf", "--", (runtime_dir / name).string()}, options);
    // The entry itself decides, not podman's result: a timeout, a podman that could not start and
    // a half-done removal are all judged by whether the name still exists.
    if (!entry_status(directory->get(), name.c_str())) continue;
    const std::string kept = std::string(LEFTOVER_PREFIX) + name;
    const bool renamed = renameat(directory->get(), name.c_str(), directory->get(), kept.c_str()) == 0;
    // The warning has to name the path where the user will find the directory, so a failed rename
    // lists the old name.
    stayed.push_back(escaped_path(runtime_dir / (renamed ? kept : name)));
  }
  if (!stayed.empty()) {
    std::string listed;
    for (const std::string& path : stayed) listed += (listed.empty() ? "" : ", ") + path;
    warnings.warning(fmt::format(
        "could not remove {}: the sandbox left files there that belong to another user, and `podman unshare rm -rf` "
        "could not remove them either; kiv will not try again",
        listed));
  }
  return warnings;
}

RunDirectoriesLeftovers::RunDirectoriesLeftovers(ServiceProviders::Location location, PodmanHost podman)
    : location_(std::move(location)), podman_(std::move(podman)) {}

// Builds the possible names from this run's process id instead of listing the directory, so the
// directories of other live runs are not touched: for process 812 it looks for "kiv-psp-812" and
// its siblings. It must run after the services are destroyed, or it would take directories still
// in use for leftovers.
RunDirectoriesLeftovers::~RunDirectoriesLeftovers() {
  auto directory = open_directory_at(AT_FDCWD, location_.runtime_dir.c_str());
  if (!directory) return;
  std::vector<std::string> left;
  for (std::string_view prefix : SANDBOX_WRITABLE_RUN_DIRECTORIES) {
    std::string name = fmt::format("{}{}", prefix, location_.process_id);
    auto status = entry_status(directory->get(), name.c_str());
    // Only a directory owned by our effective user counts; a file of that name, or another user's
    // directory, is left alone.
    if (status && S_ISDIR(status->st_mode) && status->st_uid == geteuid()) left.push_back(std::move(name));
  }
  print_warnings(remove_sandbox_owned_leftovers(location_.runtime_dir, left, podman_));
}

namespace {

void start_host_ui(const RunArgs& args, const Config& config, const ServiceProviders::Location& location,
                   const ServiceProviders& available, HostServices& services) {
  if (!config.host_ui.enabled) return;
  std::string session_id = fmt::format("kiv-{}-{}", format_agent_kind(args.agent), location.process_id);
  auto started = available.start_host_ui(location, session_id, config.host_ui);
  if (!started) {
    warn("host UI: " + started.error().display());
    return;
  }
  // `started` holds a null pointer after this move, so the message below reads the log path
  // through `services`.
  services.host_ui = std::move(*started);
  (void)write_stderr(
      fmt::format("[kiv] Host UI ready; diagnostics: {}\n", escaped_path(services.host_ui->diagnostics_log())));
}

// Empty when the host UI is disabled or failed to start; the services that take the endpoint are
// then started without it.
std::optional<HostUiEndpoint> host_ui_endpoint(const HostServices& services) {
  if (!services.host_ui) return std::nullopt;
  return services.host_ui->endpoint();
}

void start_clipboard(const Config& config, const ServiceProviders::Location& location,
                     const ServiceProviders& available, HostServices& services) {
  // Mode `off` has the same effect as disabling the clipboard, whatever `enabled` says.
  if (!config.clipboard.enabled || config.clipboard.mode == ClipboardMode::off) return;
  auto started = available.start_clipboard_bridge(location, config.clipboard, host_ui_endpoint(services));
  if (!started) {
    warn("clipboard bridge: " + started.error().display());
    return;
  }
  // Without its shims the sandbox could not use the bridge: it is stopped again at once.
  if (auto written = available.write_clipboard_assets((*started)->directory()); !written) {
    warn("clipboard assets write failed: " + written.error().display());
    return;
  }
  services.clipboard = std::move(*started);
}

// Has no switch in the configuration: outside lockdown it is tried on every run.
void start_webview_relay(const ServiceProviders::Location& location, const ServiceProviders& available,
                         HostServices& services) {
  auto started = available.start_webview_relay(location);
  if (!started) {
    warn("webview relay: " + started.error().display());
    return;
  }
  // The plan mounts the URL tool itself: without it podman could not start the container, and
  // the sandbox could not use the relay; it is stopped again at once.
  if (auto written = available.write_webview_relay_assets((*started)->directory()); !written) {
    warn("webview relay assets write failed: " + written.error().display());
    return;
  }
  services.webview_relay = std::move(*started);
}

void start_auth_proxy(const Config& config, const ServiceProviders::Location& location,
                      const ServiceProviders& available, HostServices& services) {
  std::optional<std::filesystem::path> relay_socket;
  // Stays unset when the relay failed to start or its assets could not be written, since
  // `services` then holds no relay.
  if (services.webview_relay) relay_socket = services.webview_relay->directory() / "relay.sock";
  auto started =
      available.start_auth_proxy(location, config.auto_allow_domains, relay_socket, host_ui_endpoint(services));
  if (!started) {
    warn("auth proxy: " + started.error().display());
    return;
  }
  // The plan mounts the shim file itself: without it podman could not start the container, so
  // the proxy, useless without its shim anyway, is stopped again.
  if (auto written = available.write_auth_proxy_shim((*started)->directory()); !written) {
    warn("auth proxy shim write failed: " + written.error().display());
    return;
  }
  services.auth_proxy = std::move(*started);
}

}  // namespace

std::string browser_warning() {
  return "--browser lets the sandbox reach every service listening on the host's loopback address, and the "
         "browser's debugging port, for the length of this run";
}

// On an error, whatever had started before stays in `services`, and is released when the caller
// drops that value. A failed optional service leaves its member empty and the run goes on.
RunResult<void> start_host_services(const RunArgs& args, const Config& config,
                                    const ServiceProviders::Location& location, const ServiceProviders& available,
                                    const HostFacts& facts, HostServices& services) {
  if (args.browser) {
    warn(browser_warning());
    auto started = start_browser_sidecar(true, config.browser);
    if (!started) return std::unexpected(RunError::failure("browser: " + started.error().display()));
    services.browser = std::move(*started);
  }
  // The browser is handled above this return, so it also starts in lockdown; everything below, the
  // podman-socket proxy included, does not.
  if (args.lockdown) return {};
  start_host_ui(args, config, location, available, services);
  start_clipboard(config, location, available, services);
  start_webview_relay(location, available, services);
  start_auth_proxy(config, location, available, services);
  // Unlike the four services above, the proxy was asked for on the command line, so its failure is
  // returned instead of printed as a warning.
  if (args.psp) {
    for (const std::string& warning : psp_warnings(args.psp_keep)) warn(warning);
    PspHost host;
    host.facts = facts;
    auto started = start_psp(config.psp_binary, args.psp_keep, host);
    if (!started) return std::unexpected(RunError::failure(started.error().display()));
    services.psp.emplace(std::move(*started));
  }
  return {};
}

RunResult<void> prepare_onepassword_bootstrap(std::size_t payload_count, const std::filesystem::path& runtime_dir,
                                              const ServiceProviders& available, HostServices& services) {
  // Without payloads nothing is written, and `services.onepassword_bootstrap` stays as it was.
  if (payload_count == 0) return {};
  auto bootstrap = available.write_onepassword_bootstrap(runtime_dir);
  if (!bootstrap) {
    return std::unexpected(
        RunError::failure("failed to prepare 1Password bootstrap asset: " + bootstrap.error().display()));
  }
  services.onepassword_bootstrap = std::move(*bootstrap);
  return {};
}

}  // namespace kiv
