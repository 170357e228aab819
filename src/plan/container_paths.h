#pragma once

// Paths inside the sandbox container that more than one builder of the plan names. The image
// makes "/home/dev" the home of its user; the services' directories are mounted under /run.

#include <string_view>

namespace kiv {

/// The home directory of the sandbox user.
inline constexpr std::string_view CONTAINER_HOME = "/home/dev";
/// Where shims and agent launchers are mounted; first on the container's search path.
inline constexpr std::string_view CONTAINER_LOCAL_BIN = "/home/dev/.local/bin";
/// The git configuration kiv writes for the sandbox.
inline constexpr std::string_view CONTAINER_GITCONFIG = "/home/dev/.config/kiv/gitconfig";
/// The guard hooks of an ordinary run (the "kiv-hooks" runtime volume).
inline constexpr std::string_view CONTAINER_GUARD_HOOKS = "/home/dev/.config/kiv/hooks";
/// The staged guard hooks of a lockdown run, which mounts no runtime volumes.
inline constexpr std::string_view CONTAINER_LOCKDOWN_CLAUDE_HOOKS = "/run/kiv-claude-hooks";
/// pnpm's global directory in an ordinary run.
inline constexpr std::string_view CONTAINER_PNPM_USER_DIR = "/home/dev/.local/share/pnpm-user";
/// The host's ssh-agent socket.
inline constexpr std::string_view CONTAINER_SSH_AGENT_SOCKET = "/ssh-agent";
/// The auth proxy's directory and socket.
inline constexpr std::string_view CONTAINER_AUTH_PROXY_DIR = "/run/kiv-auth-proxy";
inline constexpr std::string_view CONTAINER_AUTH_PROXY_SOCKET = "/run/kiv-auth-proxy/auth-proxy.sock";
/// The clipboard bridge's directory and socket.
inline constexpr std::string_view CONTAINER_CLIPBOARD_DIR = "/run/kiv-clipboard";
inline constexpr std::string_view CONTAINER_CLIPBOARD_SOCKET = "/run/kiv-clipboard/clipboard.sock";
/// The host-UI service's session directory and socket.
inline constexpr std::string_view CONTAINER_HOST_UI_DIR = "/run/kiv-host-ui";
inline constexpr std::string_view CONTAINER_HOST_UI_SOCKET = "/run/kiv-host-ui/host-ui.sock";
/// The webview relay's directory.
inline constexpr std::string_view CONTAINER_WEBVIEW_RELAY_DIR = "/run/kiv-webview-relay";
/// The mounted 1Password bootstrap script.
inline constexpr std::string_view OP_BOOTSTRAP_CONTAINER_PATH = "/run/kiv/onepassword-bootstrap";

}  // namespace kiv
