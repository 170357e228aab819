#pragma once

// What the auth proxy and the clipboard bridge ask of the user's desktop, as one table of
// operations: the approval dialog, the lookup of the desktop programs they run, a host-UI
// window and the webview relay's registration. Tests drive the bridges through fakes; the
// real table is `DesktopOperations::available`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridges/host_dialog.h"
#include "bridges/host_ui/host_ui_client.h"
#include "bridges/host_ui/host_ui_window.h"
#include "util/error.h"
#include "util/host_facts.h"

namespace kiv {

/// What opening a URL in a host-UI window needs: the service, the URL, and the ids of its
/// "hello" and "open" requests.
struct HostUiWindowRequest {
  HostUiEndpoint endpoint;
  std::string url;
  HostUiWindowIds ids;
};

/// The desktop operations of the bridges. Every entry is called from bridge threads, several
/// at once, and must be safe for that.
struct DesktopOperations {
  /// Asks the user; blocks the calling thread until an answer. `host_ui` is the run's host-UI
  /// service, when it runs.
  std::function<HostDialogOutcome(const HostDialog&, const std::optional<HostUiEndpoint>& host_ui)> show_dialog;
  /// The program to run for a desktop tool's name ("xdg-open", "wl-paste", "wl-copy").
  std::function<std::optional<std::filesystem::path>(std::string_view name)> find_program;
  /// Shows a URL in a new host-UI window; gives the window, which the caller holds until it
  /// is released. A failure is the text the caller passes on.
  std::function<Result<HostUiWindow>(const HostUiWindowRequest&)> open_host_ui_window;
  /// Registers a sandbox port with the webview relay at `relay_socket`; gives the relay URL.
  std::function<Result<std::string>(const std::filesystem::path& relay_socket, std::uint16_t port,
                                    std::string_view base_path)>
      register_relay_port;

  /// The real desktop: `show_host_dialog` with the dialog tools (its log shared by the
  /// copies of this table; a tool counts as installed by `find_installed_in_path`), and every
  /// other program, found on the `PATH` that `facts` gives at each call (never this process's
  /// own);
  /// `open_host_ui_window` of the host-UI client; the relay's `register_relay_port`.
  static DesktopOperations available(const HostFacts& facts);
};

/// The program `name` found on the `PATH` that `facts` gives at the moment of the call.
std::optional<std::filesystem::path> find_program_on_path(const HostFacts& facts, std::string_view name);

}  // namespace kiv
