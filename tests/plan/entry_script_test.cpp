/*
 * Compares the bash entry script made by build_entry_script with complete expected texts, and runs
 * the node launcher script in a scratch tree. Expected scripts are pieced together from the shared
 * constants below, and each golden text is also parsed by bash to catch quoting errors that a text
 * comparison would accept. The tmux variant writes a second script through a here-document, so
 * separate tests check that configured text cannot end it early. The launcher tests replace mise
 * and node with small shell scripts, which makes the chosen version visible in the output.
 */
#include "plan/entry_script.h"

#include <gtest/gtest.h>

#include "plan/node_launcher.h"
#include "process/child_process.h"
#include "support/test_support.h"
#include "util/text.h"

namespace kiv {
namespace {

using test_support::TempDir;
using test_support::write_text;

// The single quotes belong to the expected text, because the prompt must reach the agent as one
// shell word.
const std::string SANDBOX_QUOTED = "'Sandbox: use host.containers.internal (localhost is container-local).'";
// The hint appears only when standard output is a terminal, and goes to standard error, so piped
// output stays unchanged.
const std::string HINT_STEP =
    "if [ -t 1 ]; then echo '[kiv] Host services: use host.containers.internal (localhost is container-local)' "
    ">&2; fi; ";
// The backquotes stand inside single quotes, so bash prints the suggested command instead of
// running it.
const std::string TMUX_CHECK =
    "if ! command -v tmux >/dev/null 2>&1; then echo '[kiv] tmux is not available in the sandbox image. Run "
    "`kiv update-image` to rebuild the image with tmux support.' >&2; exit 127; fi; ";
// Double quotes are needed here for $KIV_EXIT to expand.
const std::string EXIT_MESSAGE =
    "echo \"[kiv] Agent exited (code $KIV_EXIT). Shell is ready \xe2\x80\x94 type 'exit' to stop the container.\"";
// Opens two nested conditions, for the socket variable and for python3. A test places the relay
// command between this and RELAY_CLOSE, which supplies the "else" and both "fi" words.
const std::string RELAY_OPEN =
    "if [ -n \"${KIV_WEBVIEW_RELAY_UPSTREAM_SOCKET:-}\" ]; then if command -v python3 >/dev/null 2>&1; then ";
const std::string RELAY_CLOSE =
    "else echo '[kiv] warning: python3 is missing; sandbox webview relay will not work in this sandbox.' >&2; fi; "
    "fi; ";
const std::string ARGS = " \"$@\"";

// Consumes the view from the left: text before a match is copied, the replacement added, and the
// search goes on behind the match, so inserted text is not searched again. "from" must not be
// empty, since an empty match would never shorten the view. A new string is returned, so a caller
// may assign the result to its own input.
std::string replace_all(std::string_view text, std::string_view from, const std::string& to) {
  std::string result;
  for (std::size_t at; (at = text.find(from)) != std::string_view::npos; text.remove_prefix(at + from.size())) {
    result += text.substr(0, at);
    result += to;
  }
  result += text;
  return result;
}

/// Fails the test unless bash accepts `script` without running it.
void expect_bash_syntax_ok(const std::string& script, const std::string& label) {
  // The -n option makes bash read the script without executing it, so scripts that would start
  // containers' programs can be checked on the host. The assertion leaves this helper but not the
  // calling test.
  auto result = run_captured({"bash", "-n", "-c", script});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->status.success()) << label << ": " << result->stderr_text;
}

// A skill path is supplied although the browser is off by default, so a script without "--skill"
// shows that the path alone is not enough.
EntryScriptInputs ordinary_inputs(AgentKind agent, bool guards) {
  EntryScriptInputs inputs;
  inputs.launch = build_agent_launch_command(agent, "/skills/browser", guards, false, false);
  return inputs;
}

TEST(EntryScript, GoldenTexts) {
  struct Case {
    std::string label;
    EntryScriptInputs inputs;
    std::string expected;
  };
  std::vector<Case> cases;

  {
    EntryScriptInputs inputs = ordinary_inputs(AgentKind::claude, false);
    // Only the directory with a space gets quotes: plain paths stay bare, which the exact text
    // below depends on.
    inputs.boot_dirs = {"/data", "/srv/my dir"};
    cases.push_back({"ordinary claude", inputs,
                     "mkdir -p /data '/srv/my dir' /home/dev/.local/share/pnpm-user; "
                     "ln -sf /opt/claude-home/.local/bin/claude /home/dev/.local/bin/claude; " +
                         HINT_STEP + "exec claude --dangerously-skip-permissions --append-system-prompt " +
                         SANDBOX_QUOTED + ARGS});
  }
  {
    EntryScriptInputs inputs = ordinary_inputs(AgentKind::pi, false);
    inputs.payload_count = 2;
    inputs.bootstrap_path = "/run/kiv/onepassword-bootstrap";
    inputs.switches.browser = true;
    inputs.browser_enabled = true;
    inputs.browser_debug_port = 9333;
    inputs.switches.webview_relay = true;
    // Payload descriptors start at 3, so two payloads occupy 3 and 4. Helper steps run in
    // subshells that close them first, which leaves the descriptors open for the final bootstrap
    // command alone. "|| exit $?" is needed because a failure inside a subshell would not end the
    // outer script.
    const std::string prefix = "for fd in $(seq 3 4); do eval \"exec $fd>&-\"; done; ";
    cases.push_back(
        {"pi with payloads, browser and relay", inputs,
         "(" + prefix + "mkdir -p /home/dev/.local/share/pnpm-user) || exit $?; " + "(" + prefix +
             "exec socat TCP-LISTEN:9222,fork,reuseaddr,bind=127.0.0.1 TCP:10.0.2.2:9333 >/tmp/kiv-socat.log 2>&1) & " +
             RELAY_OPEN + "(" + prefix +
             "exec python3 /run/kiv-webview-relay/webview-relay-shim >/tmp/kiv-webview-relay.log 2>&1) & " +
             RELAY_CLOSE + HINT_STEP +
             "exec /run/kiv/onepassword-bootstrap --fd-count 2 -- env KIV_NODE_AGENT_BOOTSTRAP=1 "
             "/usr/local/pnpm/bin/pi --append-system-prompt " +
             SANDBOX_QUOTED + " --skill /skills/browser" + ARGS});
  }
  {
    // Lockdown moves the pnpm directories below /tmp and drops the host services hint. With guards
    // on, the guard extension is passed before the prompt.
    EntryScriptInputs inputs;
    inputs.launch = build_agent_launch_command(AgentKind::pi, "/skills/browser", true, false, true);
    inputs.switches.lockdown = true;
    cases.push_back({"lockdown pi", inputs,
                     "mkdir -p /tmp/kiv-pnpm/global /tmp/kiv-pnpm/store /tmp/kiv-pnpm/cache; "
                     "exec /usr/local/pnpm/bin/pi -e /home/dev/.pi/agent/extensions/guard.ts "
                     "--append-system-prompt " +
                         SANDBOX_QUOTED + ARGS});
  }
  {
    EntryScriptInputs inputs = ordinary_inputs(AgentKind::shell, true);
    inputs.switches.tmux = true;
    // With stop_when_done the inner script replaces itself with the agent, so the tmux window
    // closes when the agent ends. The next case runs the agent as a child and then starts a shell.
    inputs.switches.stop_when_done = true;
    cases.push_back({"tmux, stop when done", inputs,
                     "mkdir -p /home/dev/.local/share/opencode /home/dev/.cache/opencode "
                     "/home/dev/.local/share/pnpm-user; " +
                         HINT_STEP + TMUX_CHECK +
                         "cat > /tmp/kiv-run-in-tmux.sh <<'EOF'\n#!/usr/bin/env bash\nexec bash \"$@\"\nEOF\n"
                         "chmod +x /tmp/kiv-run-in-tmux.sh; "
                         "exec tmux new-session -A -s kiv /tmp/kiv-run-in-tmux.sh \"$@\""});
  }
  {
    // KIV_EXIT=$? has to follow the agent's line directly, because any command in between would
    // overwrite the exit status.
    EntryScriptInputs inputs = ordinary_inputs(AgentKind::shell, true);
    inputs.switches.tmux = true;
    cases.push_back({"tmux, shell stays", inputs,
                     "mkdir -p /home/dev/.local/share/opencode /home/dev/.cache/opencode "
                     "/home/dev/.local/share/pnpm-user; " +
                         HINT_STEP + TMUX_CHECK +
                         "cat > /tmp/kiv-run-in-tmux.sh <<'EOF'\n#!/usr/bin/env bash\nbash \"$@\"\nKIV_EXIT=$?\n" +
                         EXIT_MESSAGE +
                         "\nexec bash\nEOF\nchmod +x /tmp/kiv-run-in-tmux.sh; "
                         "exec tmux new-session -A -s kiv /tmp/kiv-run-in-tmux.sh \"$@\""});
  }
  {
    EntryScriptInputs inputs;
    inputs.launch = build_agent_launch_command(AgentKind::shell, "", true, false, true);
    inputs.switches.lockdown = true;
    inputs.switches.tmux = true;
    inputs.switches.stop_when_done = true;
    inputs.payload_count = 1;
    inputs.bootstrap_path = "/run/kiv/onepassword-bootstrap";
    // One payload gives the range 3 to 3. The tmux check and the writing of the script also happen
    // without the descriptor, and the bootstrap then wraps tmux itself rather than the command
    // inside it.
    const std::string prefix = "for fd in $(seq 3 3); do eval \"exec $fd>&-\"; done; ";
    cases.push_back({"tmux with payloads", inputs,
                     "(" + prefix +
                         "mkdir -p /home/dev/.local/share/opencode /home/dev/.cache/opencode /tmp/kiv-pnpm/global "
                         "/tmp/kiv-pnpm/store /tmp/kiv-pnpm/cache) || exit $?; (" +
                         prefix + TMUX_CHECK +
                         "cat > /tmp/kiv-run-in-tmux.sh <<'EOF'\n#!/usr/bin/env bash\nexec bash \"$@\"\nEOF\n"
                         "chmod +x /tmp/kiv-run-in-tmux.sh) || exit $?; "
                         "exec /run/kiv/onepassword-bootstrap --fd-count 1 -- "
                         "tmux new-session -A -s kiv /tmp/kiv-run-in-tmux.sh \"$@\""});
  }

  for (const Case& c : cases) {
    std::string script = build_entry_script(c.inputs);
    EXPECT_EQ(script, c.expected) << c.label;
    expect_bash_syntax_ok(script, c.label);
  }
}

TEST(EntryScript, SkillOnlyInBrowserModeWithTheBrowserEnabled) {
  // Bit 0 is the run's switch and bit 1 the configuration's setting, so the loop covers the four
  // combinations, and 3 is the one with both on. The port forwarder follows the same rule as the
  // skill.
  for (int bits = 0; bits < 4; ++bits) {
    EntryScriptInputs inputs = ordinary_inputs(AgentKind::pi, true);
    inputs.switches.browser = (bits & 1) != 0;
    inputs.browser_enabled = (bits & 2) != 0;
    std::string script = build_entry_script(inputs);
    EXPECT_EQ(script.find("--skill /skills/browser \"$@\"") != std::string::npos, bits == 3) << bits;
    EXPECT_EQ(script.find("socat ") != std::string::npos, bits == 3) << bits;
  }
  EntryScriptInputs no_path = ordinary_inputs(AgentKind::pi, true);
  // With both settings on, an empty skill path must still leave the option out, or "--skill" would
  // take the next word as its value.
  no_path.launch.browser_skill_path.clear();
  no_path.switches.browser = no_path.browser_enabled = true;
  EXPECT_EQ(build_entry_script(no_path).find("--skill"), std::string::npos);
}

TEST(EntryScript, BootstrapWrapperMovesExecToTheFront) {
  std::string with;
  // The wrapper appends to the script and moves a leading "exec " in front of the bootstrap path,
  // since "exec" is a shell builtin that the bootstrap program could not run. "execute-me" shows
  // that the space is part of the match. Without a path the command is appended unchanged.
  wrap_with_payload_bootstrap(with, "/run/kiv/one password", 3, "exec tool \"$@\"");
  EXPECT_EQ(with, "exec '/run/kiv/one password' --fd-count 3 -- tool \"$@\"");
  std::string plain;
  wrap_with_payload_bootstrap(plain, "/b", 1, "execute-me");
  EXPECT_EQ(plain, "exec /b --fd-count 1 -- execute-me");
  std::string without = "x; ";
  wrap_with_payload_bootstrap(without, std::nullopt, 0, "exec tool");
  EXPECT_EQ(without, "x; exec tool");
}

TEST(HereDocumentMarker, NoBodyLineCanEndTheDocument) {
  // Bash ends a here-document at a line equal to the marker, so "EOF" within a longer line is
  // harmless and the default is kept. Numbered markers are chosen more cautiously: KIV_EOF_1 and
  // KIV_EOF_2 are skipped in the last case even though they appear in the middle of a line.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"exec tool 'EOF inside a word'", "EOF"},
      {"a\nEOF\nb", "KIV_EOF_1"},
      {"EOF", "KIV_EOF_1"},
      {"EOF\nKIV_EOF_1", "KIV_EOF_2"},
      {"echo KIV_EOF_1 KIV_EOF_2\nEOF\n", "KIV_EOF_3"},
  };
  for (const auto& [body, marker] : cases) {
    EXPECT_EQ(here_document_marker(body), marker) << body;
    // Running the document through bash confirms the choice: an early end would cut the output
    // short.
    auto result = run_captured({"bash", "-c", "cat <<'" + marker + "'\n" + body + "\n" + marker + "\n"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stdout_text, body + "\n") << body;
  }
}

// A configured value holding a line "EOF" must reach the tmux script intact and run nothing.
TEST(EntryScript, ConfiguredTextCannotEndTheTmuxScriptEarly) {
  TempDir temp;
  std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::path pwned = base / "pwned";
  write_text(base / "bin/tmux", "#!/bin/sh\nshift 4\nexec bash \"$@\"\n", 0755);

  EntryScriptInputs inputs;
  inputs.switches.lockdown = true;
  inputs.switches.tmux = true;
  inputs.switches.stop_when_done = true;
  // If the document ended at the inner "EOF" line, the outer shell would run the touch command,
  // and the file "pwned" would give it away.
  std::string hostile = "a\nEOF\ntouch " + pwned.string() + "\nb";
  inputs.launch.program = "printf";
  // printf repeats its format for each remaining argument, so the "|" marks show where one
  // argument ends and the next begins.
  inputs.launch.args = {"%s|", hostile};
  std::string script = build_entry_script(inputs);
  EXPECT_NE(script.find("<<'KIV_EOF_1'\n"), std::string::npos);
  expect_bash_syntax_ok(script, "hostile argument");

  // Keep the run's files inside the test directory.
  std::string local = replace_all(script, "/tmp/kiv-run-in-tmux.sh", (base / "run-in-tmux.sh").string());
  local = replace_all(local, "/tmp/kiv-pnpm/", (base / "pnpm/").string());
  CaptureOptions options;
  options.environment = std::vector<std::string>{"PATH=" + (base / "bin").string() + ":/usr/bin:/bin"};
  // After -c, bash takes "_" as $0 and "extra" as the first positional argument, which must pass
  // through tmux and the inner script to the program.
  auto result = run_captured({"bash", "-c", local, "_", "extra"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->status.success()) << result->stderr_text;
  EXPECT_EQ(result->stdout_text, hostile + "|extra|");
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST(NodeLauncher, TheScriptIsBash) { expect_bash_syntax_ok(std::string(node_launcher_script()), "launcher"); }

/// The launcher installed under several names in a scratch tree, with a fake mise that knows
/// Node 22.14.0 and 22.
class NodeLauncherRun : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(bin / "kiv-node-runtime", std::string(node_launcher_script()), 0755);
    // The links share one script, so the name it is called by is what tells it which command to
    // provide.
    for (const char* name : {"node", "npx", "yarn"}) std::filesystem::create_symlink("kiv-node-runtime", bin / name);
    // The separate exit codes 3, 4 and 5 tell a wrong command line from a wrong cache or data
    // directory. For a known version it prints the installation path, where SetUp places a
    // matching fake node.
    write_text(tools / "mise",
               "#!/bin/sh\n"
               "[ \"$1 $2\" = '--no-config where' ] || exit 3\n"
               "[ \"$MISE_CACHE_DIR\" = /tmp/kiv-mise-cache ] || exit 4\n"
               "[ \"$MISE_DATA_DIR\" = /opt/kiv/mise ] || exit 5\n"
               "case \"$3\" in node@22.14.0|node@22) echo \"" +
                   (base / "installs").string() +
                   "/$3\" ;; *) echo \"mise: $3 is not installed\" >&2; exit 1 ;; esac\n",
               0755);
    // The fake node prints its version and arguments, so the output "node@22 --version" proves
    // both the choice and the forwarding. No npx is placed beside it, which a later test uses.
    for (const char* version : {"node@22.14.0", "node@22"}) {
      write_text(base / "installs" / version / "bin/node", "#!/bin/sh\necho \"" + std::string(version) + " $*\"\n",
                 0755);
    }
    std::filesystem::create_directories(workspace / "sub/deeper");
  }

  CapturedOutput run(const std::string& name, const std::filesystem::path& directory,
                     std::vector<std::string> extra_environment = {}) {
    CaptureOptions options;
    // The given list is the child's environment, so variables of the test process do not influence
    // the launcher. PWD is set to match the working directory.
    std::vector<std::string> environment = {"PATH=" + tools.string() + ":/usr/bin:/bin",
                                            "KIV_NODE_WORKSPACE_ROOT=" + workspace.string(),
                                            "PWD=" + directory.string()};
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    options.environment = environment;
    options.working_directory = directory.string();
    auto result = run_captured({(bin / name).string(), "--version"}, options);
    EXPECT_TRUE(result.has_value());
    return result.value_or(CapturedOutput{});
  }

  TempDir temp;
  // The later paths are initialised from base, and base from temp, so this declaration order must
  // be kept.
  std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::path bin = base / "bin";
  std::filesystem::path tools = base / "tools";
  std::filesystem::path workspace = base / "ws";
};

TEST_F(NodeLauncherRun, VersionFileChecks) {
  const std::string file = (workspace / ".nvmrc").string();
  const std::string bad_value = "[kiv] invalid .nvmrc at " + file +
                                "; expected a numeric Node version such as 22 or 22.14.0. The file was not executed.\n";
  struct Case {
    std::string content;
    int exit_code;
    std::string stdout_text;
    std::string stderr_text;
  };
  // One leading "v" or "V", a Windows line ending and a missing final newline are accepted. Words,
  // wildcards, empty parts and a fourth number are refused with exit code 2, and a second line has
  // its own message.
  std::vector<Case> cases = {
      {"v22.14.0\n", 0, "node@22.14.0 --version\n", ""},
      {"22\r\n", 0, "node@22 --version\n", ""},
      {"V22", 0, "node@22 --version\n", ""},
      {"lts/*\n", 2, "", bad_value},
      {"22.x\n", 2, "", bad_value},
      {"", 2, "", bad_value},
      {".22\n", 2, "", bad_value},
      {"22.\n", 2, "", bad_value},
      {"22..1\n", 2, "", bad_value},
      {"1.2.3.4\n", 2, "", bad_value},
      {"vv22\n", 2, "", bad_value},
      {"v\n", 2, "", bad_value},
      {"$(touch x)\n", 2, "", bad_value},
      {"22\n23\n", 2, "",
       "[kiv] invalid .nvmrc at " + file + "; expected one numeric Node version line. The file was not executed.\n"},
  };
  for (const Case& c : cases) {
    write_text(workspace / ".nvmrc", c.content);
    // Starting two levels below the file also exercises the upward search.
    CapturedOutput result = run("node", workspace / "sub/deeper");
    EXPECT_EQ(result.status.code, c.exit_code) << c.content;
    EXPECT_EQ(result.stdout_text, c.stdout_text) << c.content;
    EXPECT_EQ(result.stderr_text, c.stderr_text) << c.content;
  }
  // Had the content "$(touch x)" been evaluated, the file x would have appeared in the directory
  // the launcher ran in.
  EXPECT_FALSE(std::filesystem::exists(workspace / "sub/deeper/x"));
}

TEST_F(NodeLauncherRun, MissingInstallationNamesTheInstallCommand) {
  write_text(workspace / ".nvmrc", "23\n");
  const std::string file = (workspace / ".nvmrc").string();
  // The fake mise knows no version 23, so its own error comes first and the launcher's explanation
  // after it.
  const std::string first = "mise: node@23 is not installed\n[kiv] Could not resolve installed Node 23 requested by " +
                            file + "; see mise's error above.\n";
  CapturedOutput plain = run("node", workspace);
  EXPECT_EQ(plain.status.code, 127);
  EXPECT_EQ(plain.stderr_text, first + "[kiv] Run `kiv node install 23`, then retry.\n");
  CapturedOutput with_config = run("node", workspace, {"KIV_NODE_CONFIG_PATH=/home/u/my kiv/config.toml"});
  EXPECT_EQ(with_config.status.code, 127);
  // The space in the configuration path is escaped, so the suggested command can be pasted into a
  // shell as it stands.
  EXPECT_EQ(with_config.stderr_text,
            first + "[kiv] Run `kiv node install 23 --config /home/u/my\\ kiv/config.toml`, then retry.\n");
}

TEST_F(NodeLauncherRun, SymbolicLinkIsRefusedEvenToAValidFile) {
  write_text(base / "elsewhere", "22\n");
  // The target holds a valid version, so the refusal can only be due to the link itself.
  std::filesystem::create_symlink(base / "elsewhere", workspace / "sub/.nvmrc");
  CapturedOutput result = run("node", workspace / "sub/deeper");
  EXPECT_EQ(result.status.code, 2);
  EXPECT_EQ(result.stderr_text, "[kiv] .nvmrc is a symlink and is not allowed: " + (workspace / "sub/.nvmrc").string() +
                                    ". The file was not executed.\n");
}

TEST_F(NodeLauncherRun, SearchStopsAtTheWorkspace) {
  write_text(base / ".nvmrc", "22\n");  // above the workspace: never read
  CapturedOutput outside = run("yarn", workspace / "sub");
  EXPECT_EQ(outside.status.code, 127);
  EXPECT_EQ(outside.stderr_text, "[kiv] unsupported Node runtime command: yarn\n");

  write_text(workspace / ".nvmrc", "22\n");
  CapturedOutput inside = run("npx", workspace / "sub");
  EXPECT_EQ(inside.status.code, 127);
  // The version resolves, but its bin directory has no npx, and the message says so instead of
  // reporting a missing Node.
  EXPECT_EQ(inside.stderr_text, "[kiv] Node 22 is installed but does not provide npx.\n");
  CapturedOutput beside = run("node", base);  // the current directory is not in the workspace
  // Both base and the workspace hold a version file here, yet neither may apply. What happens
  // instead depends on the host's own node, so the test just rules out the one wrong output.
  EXPECT_NE(beside.stdout_text, "node@22 --version\n");
}

TEST_F(NodeLauncherRun, AgentBootstrapUsesTheImageNodeOnce) {
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "no /usr/bin/node on this host";
  write_text(workspace / ".nvmrc", "22\n");
  CaptureOptions options;
  // The fake mise is not on this PATH, and the version file asks for 22, so success shows that the
  // bootstrap variable bypasses the file.
  options.environment =
      std::vector<std::string>{"PATH=/usr/bin:/bin", "KIV_NODE_AGENT_BOOTSTRAP=1",
                               "KIV_NODE_WORKSPACE_ROOT=" + workspace.string(), "PWD=" + workspace.string()};
  options.working_directory = workspace.string();
  auto result = run_captured(
      {(bin / "node").string(), "-e", "console.log(process.env.KIV_NODE_AGENT_BOOTSTRAP ?? 'unset')"}, options);
  ASSERT_TRUE(result.has_value());
  // The variable must be gone in the started process, so that node commands launched by the agent
  // follow the workspace's version again.
  EXPECT_EQ(result->stdout_text, "unset\n") << result->stderr_text;
}

}  // namespace
}  // namespace kiv
