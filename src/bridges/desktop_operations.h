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
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/host_facts.h"
#include "util/unique_fd.h"

namespace kiv {

/// How a dialog button is shown; the first non-cancel choice is the default one.
enum class BridgeChoiceRole { primary, secondary, cancel, destructive };

/// One labelled fact shown in a dialog.
struct BridgeDialogDetail {
  std::string label;
  std::string value;
  bool operator==(const BridgeDialogDetail&) const = default;
};

/// One answer the user can give; `id` comes back when it is chosen.
struct BridgeDialogChoice {
  std::string id;
  std::string label;
  BridgeChoiceRole role = BridgeChoiceRole::primary;
  bool operator==(const BridgeDialogChoice&) const = default;
};

/// A question for the user on the host desktop. The texts are shown as they stand; escaping
/// them for a page or a dialog tool is the dialog's business.
struct BridgeDialog {
  std::string title;
  std::string heading;
  std::string message;
  std::vector<BridgeDialogDetail> details;
  std::vector<BridgeDialogChoice> choices;
  std::optional<std::string> note;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const BridgeDialog&) const = default;
};

/// The user picked the choice with this id.
struct DialogChosen {
  std::string id;
  bool operator==(const DialogChosen&) const = default;
};
/// The user closed the dialog without choosing.
struct DialogDismissed {
  bool operator==(const DialogDismissed&) const = default;
};
/// Nothing could ask the user.
struct NoDialogTool {
  bool operator==(const NoDialogTool&) const = default;
};
using BridgeDialogAnswer = std::variant<DialogChosen, DialogDismissed, NoDialogTool>;

/// What opening a URL in a host-UI window needs: the service's socket, the URL, and the ids
/// of its "hello" and "open" requests.
struct HostUiWindowRequest {
  std::filesystem::path socket;
  std::string url;
  std::string hello_id;
  std::string open_id;
};

/// The desktop operations of the bridges. Every entry is called from bridge threads, several
/// at once, and must be safe for that.
struct DesktopOperations {
  /// Asks the user; blocks the calling thread until an answer. `host_ui_socket` is the run's
  /// host-UI service socket, when it runs.
  std::function<BridgeDialogAnswer(const BridgeDialog&, const std::optional<std::filesystem::path>& host_ui_socket)>
      show_dialog;
  /// The program to run for a desktop tool's name ("xdg-open", "wl-paste", "wl-copy").
  std::function<std::optional<std::filesystem::path>(std::string_view name)> find_program;
  /// Shows `url` in a new host-UI window; gives the connection that keeps the window, which
  /// the caller holds until it is released. A failure is the text the caller passes on.
  std::function<Result<UniqueFd>(const HostUiWindowRequest&)> open_host_ui_window;
  /// Registers a sandbox port with the webview relay at `relay_socket`; gives the relay URL.
  std::function<Result<std::string>(const std::filesystem::path& relay_socket, std::uint16_t port,
                                    std::string_view base_path)>
      register_relay_port;

  /// What this build provides: programs found on the `PATH` of `facts` at each call; no
  /// dialog tool, host-UI window or relay registration yet (each answers that it is not
  /// available in this build).
  static DesktopOperations available(const HostFacts& facts);
};

/// The program `name` found on the `PATH` that `facts` gives at the moment of the call.
std::optional<std::filesystem::path> find_program_on_path(const HostFacts& facts, std::string_view name);

}  // namespace kiv
