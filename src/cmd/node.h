#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli_args/argument_stream.h"
#include "config/config.h"
#include "podman/host.h"

namespace kiv {

/// `node install <version>` or `node list`.
struct NodeCommand {
  enum class Action { install, list };
  Action action = Action::list;
  std::string version;  ///< only for install
  std::optional<std::string> config_path;
  bool operator==(const NodeCommand&) const = default;
};

/// The `node` subcommand (also spelled `runtime` and `runtimes`).
struct NodeRuntimeCommand {
  NodeCommand command;
  bool operator==(const NodeRuntimeCommand&) const = default;
};

/// Parses the words after `node`: an optional "node", the action, its version.
Parsed<NodeCommand> parse_node_args(ArgumentStream& rest);

/// Loads the configuration and runs the action; the exit code.
int run_node_command(const NodeRuntimeCommand& command);

/// The Node store's directory inside the cache directory, and where the helper container
/// sees it.
inline constexpr std::string_view node_store_directory_name = "mise";
inline constexpr std::string_view node_store_container_path = "/opt/kiv/mise";

/// The failures of `node`.
struct NodeRuntimeError {
  enum class Kind {
    invalid_version,  ///< the message of `validate_node_version`
    store,            ///< "failed to create Node runtime store {path}: {error}"
    image_context,    ///< "could not prepare sandbox image context: {error}"
    image_operation,  ///< the image check's or build's own text
    spawn,            ///< "failed to start Node runtime helper: {error}"
    container,        ///< "Node runtime {label} helper failed ({status})"
  };
  Kind kind = Kind::image_operation;
  /// The text the display builds on: the message, the error text, or the status text.
  std::string text;
  /// The store path (store) or the action's label (container).
  std::string subject;

  std::string display() const;
};

/// The display of a `node` failure.
std::string format_node_runtime_error(const NodeRuntimeError& error);

/// The version as mise is asked for it: `text` without one leading "node@", one trailing
/// line break and one leading "v" or "V"; 1 to 3 dot-separated parts of 1 to 9 ASCII digits.
/// Fails with "invalid Node version {quoted text}; expected a numeric major, minor, or patch
/// version such as 22 or 22.14.0".
std::expected<std::string, std::string> validate_node_version(std::string_view text);

/// podman's arguments for the Node runtime container: hardened, removed when it ends, with
/// "--network none" when `network` is given, the store mounted at "/opt/kiv/mise" with `mode`
/// ("ro" or "rw"), running `command` with "bash -lc".
std::vector<std::string> build_node_helper_args(std::string_view image, const std::filesystem::path& store,
                                                std::string_view command, std::optional<std::string_view> network,
                                                std::string_view mode);

/// What `node` reaches the world through.
struct NodeOperations {
  PodmanHost podman;
  /// Writes the command's report text to standard output.
  std::function<void(std::string_view)> print;

  /// The real podman, asked afresh for the image each time, and standard output.
  static NodeOperations available();
};

/// Creates the store, checks the version, rewrites the image build context, makes sure the
/// image exists and offers mise, then runs mise in a throw-away container in the foreground:
/// "list" without network over a read-only store, "install" over a writable one.
std::expected<void, NodeRuntimeError> run_node_command(const Config& config, const NodeCommand& command,
                                                       const NodeOperations& operations);

}  // namespace kiv
