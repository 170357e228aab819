/*
 * Turns a `ToolConfiguratorError` into text, once for the user and once for diagnostics, and wraps
 * a broken-rule message as a failure. Both texts come from `std::visit` over `kind` with one
 * lambda per alternative, so a new alternative does not compile until both visits handle it.
 */
#include "tools/tool_configurator_error.h"

#include <fmt/format.h>

#include "util/display_text.h"

namespace kiv::tools {

namespace {

// Merges several lambdas into one visitor. The using-declaration is needed because call operators
// inherited from different bases would otherwise be ambiguous.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace

std::string ToolConfiguratorError::display() const {
  return std::visit(
      Overloaded{
          [](const Io& io) { return fmt::format("I/O error: {}", io.error.display()); },
          [](const Json& reading) { return fmt::format("tool catalog JSON error: {}", reading.error.display()); },
          [](const Config& config) { return fmt::format("config error: {}", config.message); },
          [](const ConfigParse& parse) { return fmt::format("config TOML parse error: {}", parse.message); },
          [](const InvalidPackage& invalid) { return fmt::format("invalid tool catalog: {}", invalid.message); },
          [](const ReleaseResolve& release) {
            return fmt::format("failed to resolve {}: {}", release.item, release.message);
          },
      },
      kind);
}

std::string ToolConfiguratorError::debug() const {
  return std::visit(
      Overloaded{
          [](const Io& io) { return fmt::format("Io({})", quoted_for_message(io.error.display())); },
          [](const Json& reading) { return fmt::format("Json({})", quoted_for_message(reading.error.display())); },
          [](const Config& config) { return fmt::format("Config({})", quoted_for_message(config.message)); },
          [](const ConfigParse& parse) { return fmt::format("ConfigParse({})", quoted_for_message(parse.message)); },
          [](const InvalidPackage& invalid) {
            return fmt::format("InvalidPackage({})", quoted_for_message(invalid.message));
          },
          [](const ReleaseResolve& release) {
            // Doubled braces are fmt's escape for literal ones: the text reads `ReleaseResolve {
            // item: …, message: … }`.
            return fmt::format("ReleaseResolve {{ item: {}, message: {} }}", quoted_for_message(release.item),
                               quoted_for_message(release.message));
          },
      },
      kind);
}

// Returns the bare `std::unexpected`, which converts to a `ToolConfiguratorResult` of any value
// type, so callers can return it directly.
std::unexpected<ToolConfiguratorError> invalid_package(std::string message) {
  return std::unexpected(ToolConfiguratorError{ToolConfiguratorError::InvalidPackage{std::move(message)}});
}

}  // namespace kiv::tools
