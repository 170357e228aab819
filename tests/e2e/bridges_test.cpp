// The auth proxy and the clipboard bridge in real runs: the in-container shims reach the host
// through the mounted sockets, and the host side answers with its own (fake) desktop tools.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bridge_test_support.h"
#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/user_world.h"
#include "support/wait_for.h"

namespace kiv::test_support::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// A HOME owned by the test user with a configuration for the harness image, a workspace, and
/// on kiv's PATH: podman, a fake xdg-open that plays the browser, and file-backed wl-paste and
/// wl-copy.
class BridgeRunTest : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself.
    if (IsSkipped()) return;
    install_podman_wrapper();
    const std::string home = home_->path().string();
    write_text(*home_ / "browser.py",
               "import http.client, os, sys, urllib.parse\n"
               "redirect = urllib.parse.parse_qs(urllib.parse.urlsplit(sys.argv[1]).query)['redirect_uri'][0]\n"
               "target = urllib.parse.urlsplit(redirect)\n"
               "connection = http.client.HTTPConnection('127.0.0.1', target.port, timeout=60)\n"
               "connection.request('GET', target.path + '?code=e2e-code&state=st', headers={'Host': target.netloc})\n"
               "response = connection.getresponse()\n"
               "out = sys.argv[2]\n"
               "open(out + '.tmp', 'w').write(f'{response.status} {response.read().decode()}')\n"
               "os.rename(out + '.tmp', out)\n");
    // Records the URL, then starts the browser in the background so that xdg-open returns at once
    // while the browser waits for its answer. The browser's output is discarded, so it does not
    // hold on to the caller's streams.
    write_text(bin_ / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + home + "/opened'\n/usr/bin/python3 '" + home +
                   "/browser.py' \"$1\" '" + home + "/browser-saw' >/dev/null 2>&1 &\n",
               0755);
    // Asked for --list-types it prints the type that the fake wl-copy saved; with other arguments
    // it prints the clipboard file.
    write_text(bin_ / "wl-paste",
               "#!/bin/sh\nif [ \"$1\" = --list-types ]; then cat '" + home + "/clip-type'; echo; exit 0; fi\ncat '" +
                   home + "/clipboard'\n",
               0755);
    // Standard input becomes the clipboard content and the second argument the saved type, so the
    // caller has to pass the type in that position.
    write_text(bin_ / "wl-copy",
               "#!/bin/sh\ncat > '" + home + "/clipboard'\nprintf '%s' \"$2\" > '" + home + "/clip-type'\n", 0755);
    // Must follow the last write, so that the files created above are handed over too. Tests that
    // add files of their own call it again.
    give_to_test_user(harness(), home_->path());
  }

  // `clipboard` is pasted in as the body of the [clipboard] table, so callers pass complete TOML
  // lines. The allowed domain is the host of the URL that the login test opens.
  void configure(const std::string& clipboard) {
    write_config(sandbox_toml({.image = harness().image}) +
                 "[auth_proxy]\nauto_allow_domains = [\"login.example\"]\n[clipboard]\n" + clipboard);
  }

  // The script runs in the sandbox through the shell agent. The run starts in the workspace, so
  // files the script writes by relative name can be read back from `workspace_` afterwards.
  CapturedOutput kiv(const std::string& script) {
    TerminalRunOptions options;
    options.environment = environment_with_bin();
    options.working_directory = workspace_;
    return run_in_terminal(harness(),
                           {kiv_.string(), "--config", config_file().string(), "--agent", "shell", "--", "-c", script},
                           options);
  }

  // Reports each leftover path as its own failure, so one run names them all.
  void expect_no_bridge_left() {
    for (const auto& path : run_files_left(home_->path() / "run/kiv")) {
      ADD_FAILURE() << "left behind: " << path;
    }
  }
};

// "localhost" may stand for either loopback address, so the redirect alone does not say where the
// tool listens. The cases keep the redirect host fixed and vary the address.
struct LoginCase {
  std::string description;
  std::string redirect_host;  ///< as the redirect URI names it
  std::string tool_address;   ///< where the tool in the sandbox listens
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when it prints the
// parameter.
void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.description; }

class LoginCallbacks : public BridgeRunTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginCallbacks, ALoginInTheSandboxGetsItsCallbackFromTheHostBrowser) {
  const LoginCase& c = GetParam();
  configure("enabled = false\n");
  // A free port on the host; the container has a loopback of its own.
  const std::string port = std::to_string(test_support::free_loopback_port());
  // The server picks IPv6 when its address contains a colon. Its constructor has already bound the
  // port when "tool-ready" is created, so whoever waits for that file can connect. It answers a
  // single request and exits, which lets the script's `wait` finish.
  write_text(workspace_ / "tool.py",
             "import http.server, socket, sys\n"
             "class Tool(http.server.BaseHTTPRequestHandler):\n"
             "    def do_GET(self):\n"
             "        open('tool-saw', 'w').write(self.path)\n"
             "        body = b'signed in'\n"
             "        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()\n"
             "        self.wfile.write(body)\n"
             "    def log_message(self, *args): pass\n"
             "class Server(http.server.HTTPServer):\n"
             "    address_family = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET\n"
             "server = Server((sys.argv[1], int(sys.argv[2])), Tool)\n"
             "open('tool-ready', 'w').close()\n"
             "server.handle_request()\n");
  give_to_test_user(harness(), home_->path());
  // The redirect URI is percent-encoded because it is itself a query value; decoded, it is plain
  // HTTP to the redirect host and port with the path /callback.
  const std::string url = "https://login.example/authorize?client_id=cli&redirect_uri=http%3A%2F%2F" + c.redirect_host +
                          "%3A" + port + "%2Fcallback";
  // The tool runs in the background and the loop holds the browser back until it listens. Single
  // quotes keep the shell from splitting the URL at its ampersand. The closing `wait` keeps the
  // sandbox alive until the tool has answered.
  auto run = kiv("python3 tool.py " + c.tool_address + " " + port +
                 " & while [ ! -e tool-ready ]; do sleep 0.05; done; "
                 "\"$BROWSER\" '" +
                 url + "'; echo \"shim=$?\" > shim-status; wait");
  ASSERT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);
  // The shim's status goes through a file because the script's own exit status comes from `wait`.
  EXPECT_EQ(read_text(workspace_ / "shim-status"), "shim=0\n") << terminal_text(run.stdout_text);
  EXPECT_EQ(read_text(workspace_ / "tool-saw"), "/callback?code=e2e-code&state=st");
  EXPECT_EQ(read_text(*home_ / "opened"), url + "\n");
  // The browser writes what it got once the answer is complete, which may be after kiv ended.
  ASSERT_TRUE(wait_for_file(*home_ / "browser-saw"));
  // This is the tool's own status and body, so the answer made the whole way back from the sandbox
  // to the browser on the host.
  EXPECT_EQ(read_text(*home_ / "browser-saw"), "200 signed in");
  expect_no_bridge_left();
}

INSTANTIATE_TEST_SUITE_P(Redirects, LoginCallbacks,
                         ::testing::Values(LoginCase{"LocalhostToAToolOnIpv4", "localhost", "127.0.0.1"},
                                           // Tools that bind "localhost" often get ::1 alone.
                                           LoginCase{"LocalhostToAToolOnTheIpv6LoopbackOnly", "localhost", "::1"}),
                         [](const auto& test) { return test.param.description; });

TEST_F(BridgeRunTest, TheSandboxUsesTheHostClipboardThroughItsShims) {
  // Copying and pasting both need the readwrite mode, and with approval switched off no dialog has
  // to be answered.
  configure("enabled = true\nmode = \"readwrite\"\napproval_required = false\n");
  auto run =
      kiv("printf 'from the sandbox' | /home/dev/.local/bin/wl-copy; echo \"copy=$?\" > clip-log; "
          "/home/dev/.local/bin/wl-paste --list-types >> clip-log; /home/dev/.local/bin/wl-paste >> clip-log; "
          "echo \"$KIV_CLIPBOARD_MODE\" >> clip-log");
  ASSERT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);
  EXPECT_EQ(read_text(*home_ / "clipboard"), "from the sandbox");
  // The type was stored by the copy and read back by --list-types. wl-paste adds no newline to the
  // content, so the mode that is echoed next lands on the same line.
  EXPECT_EQ(read_text(workspace_ / "clip-log"), "copy=0\ntext/plain;charset=utf-8\nfrom the sandboxreadwrite\n");
  expect_no_bridge_left();
}

TEST_F(BridgeRunTest, ReadsNeedAnApprovalThisBuildCannotAskFor) {
  // Only `enabled` is set; the refusal below therefore also shows that reads need approval by
  // default.
  configure("enabled = true\n");
  // With content on the host clipboard, an empty "pasted" file means that the read was refused and
  // not that there was nothing to paste.
  write_text(*home_ / "clipboard", "host secret");
  give_to_test_user(harness(), home_->path());
  // The final echo appends the shim's status to its error text and makes the script itself
  // succeed, so the run ends with 0 although the paste ends with 1.
  auto run = kiv("/home/dev/.local/bin/wl-paste > pasted 2> paste-error; echo \"paste=$?\" >> paste-error");
  ASSERT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);
  EXPECT_EQ(read_text(workspace_ / "pasted"), "");
  EXPECT_EQ(read_text(workspace_ / "paste-error"),
            "wl-paste: clipboard access denied: no dialog tool available (enable [host_ui] or install zenity/kdialog, "
            "or set [clipboard].approval_required = false)\npaste=1\n");
  // The refusal is reported to the program that asked, through the shim's standard error, and
  // brings no clipboard warning on kiv's terminal.
  EXPECT_THAT(terminal_text(run.stdout_text), Not(HasSubstr("warning: clipboard")));
}

}  // namespace
}  // namespace kiv::test_support::e2e
