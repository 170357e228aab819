/*
 * Composes the container's entry script as text; nothing is run here. build_entry_script appends
 * the steps in the order the shell meets them, and the helpers return bare commands to which
 * append_script_step or append_background_step add the separator and the prefix that closes
 * payload descriptors. The last command gets no such prefix, so it still has the descriptors. With
 * tmux, the agent's command line moves into a script file that one step writes, and the last
 * command starts tmux on that file.
 */
#include "plan/entry_script.h"

#include <fmt/format.h>

#include "plan/container_paths.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::string_view TMUX_SCRIPT = "/tmp/kiv-run-in-tmux.sh";
constexpr std::string_view EXEC_WORD = "exec ";

std::string_view without_leading_exec(std::string_view command) {
  if (command.starts_with(EXEC_WORD)) command.remove_prefix(EXEC_WORD.size());
  return command;
}

bool has_line(std::string_view body, std::string_view line) {
  for (std::string_view candidate : split_lines(body)) {
    // Only a whole line ends a here-document, so "EOF" inside a longer line does not count.
    if (candidate == line) return true;
  }
  return false;
}

std::vector<std::string> extra_boot_dirs(bool ordinary) {
  if (ordinary) return {std::string(CONTAINER_PNPM_USER_DIR)};
  return {"/tmp/kiv-pnpm/global", "/tmp/kiv-pnpm/store", "/tmp/kiv-pnpm/cache"};
}

std::string mkdir_step(const EntryScriptInputs& inputs) {
  std::vector<std::string> dirs = inputs.boot_dirs;
  dirs.insert(dirs.end(), inputs.launch.dirs.begin(), inputs.launch.dirs.end());
  for (std::string& dir : extra_boot_dirs(inputs.switches.ordinary())) dirs.push_back(std::move(dir));
  std::string step = "mkdir -p";
  // With -p, a directory that exists already or is listed twice is no error.
  for (const std::string& dir : dirs) step += " " + shell_quote(dir);
  return step;
}

// Inside the container, loopback port 9222 reaches the host browser's DevTools port through
// slirp4netns' address for the host loopback.
std::string browser_forward_step(std::uint16_t debug_port) {
  // The port is reached on the container's loopback only, and fork lets the listener outlive its
  // first connection.
  return fmt::format("socat TCP-LISTEN:9222,fork,reuseaddr,bind=127.0.0.1 TCP:10.0.2.2:{} >/tmp/kiv-socat.log 2>&1",
                     debug_port);
}

void append_relay_steps(std::string& script, const std::optional<std::string>& prefix) {
  script += "if [ -n \"${KIV_WEBVIEW_RELAY_UPSTREAM_SOCKET:-}\" ]; then if command -v python3 >/dev/null 2>&1; then ";
  // The step ends in "&", which already separates it from the "else" that follows; a ";" there
  // would be a syntax error.
  append_background_step(script, "python3 /run/kiv-webview-relay/webview-relay-shim >/tmp/kiv-webview-relay.log 2>&1",
                         prefix);
  script +=
      "else echo '[kiv] warning: python3 is missing; sandbox webview relay will not work in this sandbox.' >&2; "
      "fi; fi; ";
}

std::string agent_command_line(const EntryScriptInputs& inputs) {
  const AgentLaunchCommand& launch = inputs.launch;
  // The agent's launcher must start on the image's own Node, before any .nvmrc of the
  // workspace can pick another one; lockdown runs have no launcher to bypass.
  bool node_bootstrap = inputs.switches.ordinary() && launch.node_bootstrap;
  std::string line =
      fmt::format("{} {}", node_bootstrap ? "exec env KIV_NODE_AGENT_BOOTSTRAP=1" : "exec", launch.program);
  for (const std::string& arg : launch.args) line += " " + shell_quote(arg);
  if (inputs.switches.browser && inputs.browser_enabled && launch.browser_skill_option &&
      !launch.browser_skill_path.empty()) {
    line += fmt::format(" {} {}", *launch.browser_skill_option, shell_quote(launch.browser_skill_path));
  }
  // The quotes keep each extra argument whole, and coming last they follow the configured ones.
  line += " \"$@\"";
  return line;
}

std::string tmux_script_body(const EntryScriptInputs& inputs, std::string_view command_line) {
  std::string body = "#!/usr/bin/env bash\n";
  if (inputs.switches.stop_when_done) {
    body += command_line;
  } else {
    // An exec would replace the shell and the lines below would never run, so "exec env X=1 agent"
    // becomes "env X=1 agent".
    body += without_leading_exec(command_line);
    // The status is saved at once because the echo would overwrite $?.
    body += "\nKIV_EXIT=$?";
    body += "\necho \"[kiv] Agent exited (code $KIV_EXIT). Shell is ready \u2014 type 'exit' to stop the container.\"";
    body += "\nexec bash";
  }
  return body;
}

std::string tmux_step(std::string_view body) {
  // The marker is quoted in the here-document, so "$@" and $KIV_EXIT reach the file unexpanded.
  // The chmod comes after it because text appended to the step must not land on the marker's line.
  std::string marker = here_document_marker(body);
  return fmt::format(
      "if ! command -v tmux >/dev/null 2>&1; then echo '[kiv] tmux is not available in the sandbox image. Run "
      "`kiv update-image` to rebuild the image with tmux support.' >&2; exit 127; fi; cat > {} <<'{}'\n{}\n{}\n"
      "chmod +x {}",
      TMUX_SCRIPT, marker, body, marker, TMUX_SCRIPT);
}

}  // namespace

std::optional<std::string> payload_descriptor_prefix(std::size_t payload_count) {
  if (payload_count == 0) return std::nullopt;
  // Two payloads give "seq 3 4". The eval is needed because the shell takes a descriptor number
  // before ">" only as literal digits, not from a variable.
  return fmt::format("for fd in $(seq 3 {}); do eval \"exec $fd>&-\"; done; ", payload_count + 2);
}

void append_script_step(std::string& script, std::string_view step, const std::optional<std::string>& prefix) {
  if (prefix) {
    // The parentheses confine the closing to this step; the main shell keeps its descriptors for
    // the last command.
    script += fmt::format("({}{}) || exit $?; ", *prefix, step);
  } else {
    script += step;
    script += "; ";
  }
}

void append_background_step(std::string& script, std::string_view step, const std::optional<std::string>& prefix) {
  if (prefix) {
    // The exec covers one simple command, so a step passed here must not be a list of commands.
    script += fmt::format("({}exec {}) & ", *prefix, step);
  } else {
    script += step;
    script += " & ";
  }
}

void wrap_with_payload_bootstrap(std::string& result, const std::optional<std::string>& bootstrap_path,
                                 std::size_t payload_count, std::string_view command) {
  if (!bootstrap_path) {
    result += command;
    return;
  }
  // For two payloads, "exec agent" becomes "exec <bootstrap> --fd-count 2 -- agent"; an exec left
  // after "--" would be passed on as a plain word.
  result += fmt::format("exec {} --fd-count {} -- {}", shell_quote(*bootstrap_path), payload_count,
                        without_leading_exec(command));
}

std::string host_services_hint() {
  return fmt::format("[kiv] Host services: use {} (localhost is container-local)", PODMAN_HOST_ALIAS);
}

std::string here_document_marker(std::string_view body) {
  if (!has_line(body, "EOF")) return "EOF";
  for (unsigned attempt = 1;; ++attempt) {
    std::string marker = fmt::format("KIV_EOF_{}", attempt);
    // Searching for the marker anywhere is stricter than comparing lines. The loop ends because a
    // finite body can hold only so many markers.
    if (body.find(marker) == std::string_view::npos) return marker;
  }
}

std::string build_entry_script(const EntryScriptInputs& inputs) {
  std::optional<std::string> prefix = payload_descriptor_prefix(inputs.payload_count);
  std::string script;
  append_script_step(script, mkdir_step(inputs), prefix);
  if (!inputs.launch.prestep.empty()) append_script_step(script, inputs.launch.prestep, prefix);
  if (inputs.switches.browser && inputs.browser_enabled) {
    append_background_step(script, browser_forward_step(inputs.browser_debug_port), prefix);
  }
  if (inputs.switches.webview_relay && inputs.switches.ordinary()) append_relay_steps(script, prefix);
  if (inputs.switches.ordinary())
    script += fmt::format("if [ -t 1 ]; then echo {} >&2; fi; ", shell_quote(host_services_hint()));

  std::string final_command = agent_command_line(inputs);
  if (inputs.switches.tmux) {
    // The body must be built from the agent's command line before the next statement replaces it
    // with the tmux one, whose "$@" hands the extra arguments on to the script.
    append_script_step(script, tmux_step(tmux_script_body(inputs, final_command)), prefix);
    final_command = fmt::format("exec tmux new-session -A -s kiv {} \"$@\"", TMUX_SCRIPT);
  }
  wrap_with_payload_bootstrap(script, inputs.bootstrap_path, inputs.payload_count, final_command);
  return script;
}

}  // namespace kiv
