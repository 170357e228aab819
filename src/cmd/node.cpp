/*
 * Installs and lists Node versions by running mise in a short-lived container of the sandbox
 * image, with a store directory of the host mounted into it so that the results outlive the
 * container. `parse_node_args` sorts the words into a `NodeCommand`; `run_node_command` then
 * creates the store, chooses the shell command, makes sure the image exists and has mise, and
 * starts podman and waits for it. Podman and printing are reached through `NodeOperations`, so a
 * caller can supply others. The first step that fails ends the run with a `NodeRuntimeError` whose
 * kind selects the wording.
 */
#include "cmd/node.h"

#include <vector>

#include <fmt/format.h>

#include "assets/image_build_context.h"
#include "cmd/command_support.h"
#include "podman/exec.h"
#include "plan/podman_security.h"
#include "podman/image.h"
#include "process/child_process.h"
#include "sandbox_tools/tool_download_lock.h"
#include "util/display_text.h"
#include "util/output.h"
#include "util/progress.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kiv {

// Words are collected first and read afterwards, so `--config` may stand before, between or after
// them. The word `node` is optional in two places: `node install node 22`, `install node 22` and
// `install 22` all give version 22. The version is only stored here; its form is checked when the
// command runs.
Parsed<NodeCommand> parse_node_args(ArgumentStream& rest) {
  using Kind = ParseErrorKind;
  NodeCommand command;
  std::vector<std::string> words;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help_flag(*argument)) return usage_error(Kind::help_requested);
    if (auto match = match_value_option("--config", *argument, rest, true); match.matched) {
      if (!match.value) return usage_error(Kind::missing_config_value);
      command.config_path = *match.value;
      continue;
    }
    // Caught before the general flag test, so that the message speaks of the missing version and
    // not of an unknown flag.
    if (*argument == "--version") return usage_error(Kind::missing_node_version);
    if (!argument->empty() && (*argument)[0] == '-') return usage_error(Kind::unexpected_flag, *argument);
    words.push_back(*argument);
  }
  std::size_t at = 0;
  if (words.empty()) return usage_error(Kind::missing_node_command);
  if (words[0] == "node") ++at;
  if (at == words.size()) return usage_error(Kind::missing_node_command);
  const std::string& action = words[at++];
  if (action == "install") {
    // A lone `node` after `install` is taken as the tool's name, so `install node` reports a
    // missing version.
    if (at < words.size() && words[at] == "node") ++at;
    if (at == words.size()) return usage_error(Kind::missing_node_version);
    command.action = NodeCommand::Action::install;
    command.version = words[at++];
    if (at < words.size()) return usage_error(Kind::unexpected_positional, words[at]);
    return command;
  }
  if (action == "list") {
    if (at < words.size() && words[at] == "node") ++at;
    if (at < words.size()) return usage_error(Kind::unexpected_positional, words[at]);
    command.action = NodeCommand::Action::list;
    return command;
  }
  return usage_error(Kind::unexpected_positional, action);
}

namespace {

using Kind = NodeRuntimeError::Kind;

std::unexpected<NodeRuntimeError> failure(Kind kind, std::string text, std::string subject = {}) {
  return std::unexpected(NodeRuntimeError{kind, std::move(text), std::move(subject)});
}

// Empty text is refused as well, which is what rejects "22." and ".5" in the version check.
bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

/// The container's shell command and how it mounts the store.
struct NodeAction {
  // Names the action in the progress line and in the container failure message.
  std::string label;
  std::string command;
  // With nothing here, podman's default network is used.
  std::optional<std::string_view> network;
  std::string_view mode;
};

// Listing needs no network and must not change the store, so it gets neither network nor write
// access; mise's cache therefore goes to /tmp in the container. The data directory is spelled out
// here and has to be the path the store is mounted at, `node_store_container_path`.
NodeAction list_action() {
  return {"list",
          "set -eu; export MISE_DATA_DIR=/opt/kiv/mise; export MISE_CACHE_DIR=/tmp/kiv-mise-cache; mise --no-config ls "
          "--installed node",
          "none", "ro"};
}

// Downloads need the network and a writable store, and the cache lies inside the store so it
// persists too. The version becomes part of a bash command line, hence the quoting; `{0}/cache`
// stays one shell word because quoted and plain text join.
NodeAction install_action(std::string_view version) {
  const std::string directory = shell_quote(node_store_container_path);
  return {"install",
          fmt::format("set -eu; export MISE_DATA_DIR={0}; export MISE_CACHE_DIR={0}/cache; mise --no-config install "
                      "node@{1}",
                      directory, shell_quote(version)),
          std::nullopt, "rw"};
}

}  // namespace

// `subject` is the store path for `store` and the action's label for `container`; the other kinds
// leave it out.
std::string NodeRuntimeError::display() const {
  switch (kind) {
    case Kind::invalid_version: return text;
    case Kind::store: return fmt::format("failed to create Node runtime store {}: {}", subject, text);
    case Kind::image_context: return fmt::format("could not prepare sandbox image context: {}", text);
    case Kind::image_operation: return text;
    case Kind::spawn: return fmt::format("failed to start Node runtime helper: {}", text);
    case Kind::container: return fmt::format("Node runtime {} helper failed ({})", subject, text);
  }
  return text;
}

std::string format_node_runtime_error(const NodeRuntimeError& error) { return error.display(); }

std::expected<std::string, std::string> validate_node_version(std::string_view text) {
  auto invalid = [text] {
    return std::unexpected(
        fmt::format("invalid Node version {}; expected a numeric major, minor, or patch version such as 22 or 22.14.0",
                    quoted_for_message(text)));
  };
  std::string_view version = text;
  if (version.starts_with("node@")) version.remove_prefix(5);
  // One line end at most is dropped; a second one remains and is refused as whitespace.
  if (version.ends_with("\r\n")) {
    version.remove_suffix(2);
  } else if (version.ends_with('\n')) {
    version.remove_suffix(1);
  }
  if (has_unicode_whitespace(version)) return invalid();
  if (version.starts_with('v') || version.starts_with('V')) version.remove_prefix(1);
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = version.find('.', start);
    std::string_view part = version.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A part has at most nine digits, and a fourth part is refused as soon as it is counted. For
    // "22." the last part starts at the end of the text, is empty and fails here.
    if (!is_digits(part) || part.size() >= 10 || ++parts > 3) return invalid();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(version);
}

// Podman reads its options up to the image name; everything after that is the command run in the
// container, so new options must go before the image.
std::vector<std::string> build_node_helper_args(std::string_view image, const std::filesystem::path& store,
                                                std::string_view command, std::optional<std::string_view> network,
                                                std::string_view mode) {
  std::vector<std::string> args = {
      "run",
      "--rm",
      "--userns=" + std::string(IMAGE_USER_USERNS),
      "--security-opt=no-new-privileges",
      "--security-opt=label=disable",
      "--cap-drop=all"};
  if (network) args.insert(args.end(), {"--network", std::string(*network)});
  args.push_back("-v");
  args.push_back(fmt::format("{}:{}:{}", to_utf8_lossy(store.string()), node_store_container_path, mode));
  args.insert(args.end(), {std::string(image), "bash", "-lc", std::string(command)});
  return args;
}

NodeOperations NodeOperations::available() {
  NodeOperations operations;
  operations.podman = PodmanHost::real();
  // Each invocation asks podman whether the image exists rather than trusting memory.
  operations.podman.cache_directory.reset();
  operations.podman.progress = print_progress_to_stderr;
  operations.print = [](std::string_view text) { (void)write_stdout(text); };
  return operations;
}

std::expected<void, NodeRuntimeError> run_node_command(const Config& config, const NodeCommand& command,
                                                       const NodeOperations& operations) {
  const std::filesystem::path store = config.cache_dir / node_store_directory_name;
  std::error_code error;
  // Podman needs the host side of the mount to exist. A store that is already there is no error.
  std::filesystem::create_directories(store, error);
  if (error) return failure(Kind::store, os_error_text(error.value()), escaped_path(store));

  NodeAction action = list_action();
  if (command.action == NodeCommand::Action::install) {
    // Checked before any image work, so a mistyped version does not first cost an image build.
    auto version = validate_node_version(command.version);
    if (!version) return failure(Kind::invalid_version, version.error());
    action = install_action(*version);
  }
  Warnings warnings;
  auto prepared = prepare_image_build_context(config.containerfile, config.default_containerfile, warnings);
  // The build context belongs to the image work: its warnings show where podman's do.
  for (const std::string& line : warnings.lines) operations.podman.report(ProgressKind::warning, line + "\n");
  // Tested only after the warnings are passed on, so they are shown even when the preparation
  // failed.
  if (!prepared) return failure(Kind::image_context, prepared.error().message);
  const SandboxImageRecipe recipe = image_recipe(config);
  if (auto ensured = ensure_sandbox_image(operations.podman, recipe); !ensured) {
    return failure(Kind::image_operation, ensured.error().display());
  }
  auto has_mise = image_has_command(operations.podman, config.image, "mise");
  // Two different outcomes: an error means the question could not be put to podman, while a false
  // answer below means the image was asked and has no mise.
  if (!has_mise) {
    return failure(Kind::image_operation,
                   PodmanRunError{PodmanRunError::Kind::spawn, has_mise.error().message}.display());
  }
  if (!*has_mise) return failure(Kind::image_context, "sandbox image does not contain mise; run `kiv update-image`");

  operations.print(fmt::format("Running mise {} in the persistent KIV Node store...\n", action.label));
  auto child = Child::spawn(operations.podman.request(
      build_node_helper_args(config.image, store, action.command, action.network, action.mode)));
  if (!child) return failure(Kind::spawn, child.error().message);
  auto status = child->wait();
  if (!status) return failure(Kind::spawn, status.error().message);
  // The label tells which action failed, as in "Node runtime install helper failed (...)".
  if (!status->success()) return failure(Kind::container, status->display(), action.label);
  return {};
}

int run_node_command(const NodeRuntimeCommand& command) {
  return run_with_config(command.command.config_path, [&command](Config& config) {
    auto ran = run_node_command(config, command.command, NodeOperations::available());
    if (ran) return 0;
    // The text goes in as an argument, not as the format, so braces in a message are printed as
    // they are.
    return report_command_error("node", fail("{}", ran.error().display()));
  });
}

}  // namespace kiv
