#include "bridges/desktop_operations.h"

#include "util/path_search.h"

namespace kiv {

std::optional<std::filesystem::path> find_program_on_path(const HostFacts& facts, std::string_view name) {
  std::optional<std::string> path_value = facts.getenv ? facts.getenv("PATH") : std::nullopt;
  if (!path_value) return std::nullopt;
  return find_in_path(name, *path_value);
}

DesktopOperations DesktopOperations::available(const HostFacts& facts) {
  DesktopOperations operations;
  operations.show_dialog = [](const BridgeDialog&, const std::optional<std::filesystem::path>&) -> BridgeDialogAnswer {
    return NoDialogTool{};
  };
  operations.find_program = [facts](std::string_view name) { return find_program_on_path(facts, name); };
  operations.open_host_ui_window = [](const HostUiWindowRequest&) -> Result<UniqueFd> {
    return fail("host UI windows are not available in this build");
  };
  operations.register_relay_port = [](const std::filesystem::path&, std::uint16_t,
                                      std::string_view) -> Result<std::string> {
    return fail("the webview relay is not available in this build");
  };
  return operations;
}

}  // namespace kiv
