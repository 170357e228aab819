#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kiv {

/// Where the sandbox reaches the host services that run for it, handed whole from the run to
/// the plan and on to the mount builder. A field is absent when its service did not start;
/// the plan builder empties them all in a lockdown run.
struct ServiceEndpoints {
  std::optional<std::filesystem::path> ssh_auth_sock;
  std::optional<std::filesystem::path> auth_proxy_dir;
  std::optional<std::filesystem::path> clipboard_dir;
  std::optional<std::filesystem::path> host_ui_dir;
  std::optional<std::string> host_ui_session_id;
  std::optional<std::filesystem::path> webview_relay_dir;
  std::optional<std::filesystem::path> psp_socket;
  std::optional<std::string> psp_session_id;
  /// The 1Password bootstrap script on the host.
  std::optional<std::filesystem::path> op_bootstrap_host_path;

  bool operator==(const ServiceEndpoints&) const = default;
};

}  // namespace kiv
