#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli_node/run_args.h"
#include "config/config.h"
#include "util/error.h"
#include "plan/build.h"
#include "podman/exec.h"

namespace kiv {

/// The first `--lockdown` conflict among the run flags, as the message names it.
std::optional<std::string_view> lockdown_conflict(const RunArgs& args);

/// Splits one `--op-secret-set` value at its first "/" into vault and item.
Result<OnePasswordSource> parse_onepassword_source(std::string_view value);

/// The flag checks that come before anything is loaded: 1Password values, lockdown
/// conflicts, --psp-keep without --psp. Returns the message to print after "error: ".
std::optional<std::string> check_run_flags(const RunArgs& args);

/// The message for an agent that `[sandbox].enabled_agents` does not list; nothing when the
/// agent may run (shell always may).
std::optional<std::string> disabled_agent_message(AgentKind agent, const Config& config);

/// The host-side services of a run that other parts of the program provide. Each starts one
/// service and returns what the plan needs of it; an error is printed as the run's warning or
/// error for that service. The defaults report the service as not available.
struct RunServices {
  std::function<ResolvedSecrets(const Config&)> resolve_secrets;
  std::function<Result<std::filesystem::path>(const Config&)> ensure_ssh_agent;
  std::function<Result<std::filesystem::path>(const std::filesystem::path& runtime_dir, std::uint32_t pid)>
      start_clipboard_bridge;
  std::function<Result<std::filesystem::path>(const std::filesystem::path& runtime_dir, std::uint32_t pid)>
      start_webview_relay;
  std::function<Result<std::filesystem::path>(const std::filesystem::path& runtime_dir, std::uint32_t pid)>
      start_auth_proxy;
  std::function<Result<std::filesystem::path>(const std::filesystem::path& runtime_dir, std::uint32_t pid)>
      start_host_ui;
  std::function<Result<std::filesystem::path>(const std::filesystem::path& runtime_dir)> write_onepassword_bootstrap;
  OnePasswordFetcher fetch_onepassword_item;

  /// The services this build provides.
  static RunServices available();
};

/// One agent run from the parsed request to the container's exit code. Prints every problem
/// itself; 2 for usage-like problems found before anything started, 1 for later failures.
int run_agent(const RunArgs& args, const RunServices& services = RunServices::available());

}  // namespace kiv
