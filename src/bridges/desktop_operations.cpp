/*
 * Builds the table of desktop operations that the bridges call and binds each entry to its real
 * implementation. Ordinary programs are found with `find_in_path` and dialog tools with
 * `find_installed_in_path`, both on the PATH that `facts` gives at the time of the call. The
 * lambdas hold copies of what they need, so the table does not depend on the caller's `HostFacts`
 * object staying alive.
 */
#include "bridges/desktop_operations.h"

#include "bridges/webview_relay/webview_relay.h"
#include "util/path_search.h"

namespace kiv {

std::optional<std::filesystem::path> find_program_on_path(const HostFacts& facts, std::string_view name) {
  std::optional<std::string> path_value = facts.getenv ? facts.getenv("PATH") : std::nullopt;
  if (!path_value) return std::nullopt;
  return find_in_path(name, *path_value);
}

DesktopOperations DesktopOperations::available(const HostFacts& facts) {
  DesktopOperations operations;
  operations.find_program = [facts](std::string_view name) { return find_program_on_path(facts, name); };
  // A dialog tool that is there but cannot run denies; only one that is not there at all
  // lets the caller go without asking.
  DialogTools tools{[facts](std::string_view name) -> std::optional<std::filesystem::path> {
    std::optional<std::string> path_value = facts.getenv ? facts.getenv("PATH") : std::nullopt;
    if (!path_value) return std::nullopt;
    return find_installed_in_path(name, *path_value);
  }};
  operations.show_dialog = [tools = std::move(tools), log = make_bridge_log()](
                               const HostDialog& dialog, const std::optional<HostUiEndpoint>& host_ui) {
    return show_host_dialog(dialog, host_ui, tools, *log);
  };
  operations.open_host_ui_window = [](const HostUiWindowRequest& request) {
    // The `kiv::` prefix is needed: inside this member function the bare name would find the data
    // member `open_host_ui_window` instead.
    return kiv::open_host_ui_window(request.endpoint, request.url, request.ids);
  };
  operations.register_relay_port = [](const std::filesystem::path& relay_socket, std::uint16_t port,
                                      std::string_view base_path) {
    return kiv::register_relay_port(relay_socket, port, base_path);
  };
  return operations;
}

}  // namespace kiv
