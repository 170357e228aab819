// The webview relay and the host-UI service in real runs: started before the container, seen
// from inside it as the run's environment and mounts say, stopped with the run.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/user_world.h"
#include "support/wait_for.h"

namespace kiv::test_support::e2e {
namespace {

using ::testing::HasSubstr;

class HostBridgesTest : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    if (IsSkipped()) return;
    // A stand-in for the host-UI window tool: it listens where it is told and answers every
    // request with ok.
    write_text(bin_ / "fake-host-ui",
               "#!/usr/bin/env python3\n"
               "import json, socket, sys, threading\n"
               "path = sys.argv[sys.argv.index('--socket') + 1]\n"
               "server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
               "server.bind(path)\nserver.listen(8)\n"
               "def serve(conn):\n"
               "    for raw in conn.makefile('rb'):\n"
               "        request = json.loads(raw)\n"
               "        conn.sendall(json.dumps({'kind': 'response', 'id': request['id'], 'ok': True}).encode() + "
               "b'\\n')\n"
               "while True:\n"
               "    conn, _ = server.accept()\n"
               "    threading.Thread(target=serve, args=(conn,), daemon=True).start()\n",
               0755);
    write_config(sandbox_toml({.image = harness().image}) +
                 "[clipboard]\nenabled = false\n[host_ui]\nenabled = true\nbinary = \"" +
                 (bin_ / "fake-host-ui").string() + "\"\n");
  }

  CapturedOutput kiv(const std::vector<std::string>& arguments) {
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    options.working_directory = workspace_;
    std::vector<std::string> argv = {kiv_.string(), "--config", config_file().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_in_terminal(harness(), argv, options);
  }
};

TEST_F(HostBridgesTest, TheHostBrowserReachesASandboxAppThroughTheRelay) {
  // Inside: an app that says when it listens; once it does and the relay's shim has created
  // its socket, look around, ask for host URLs, and publish the URL last. Then wait until the
  // host has fetched it.
  write_text(workspace_ / "serve.py",
             "import http.server, sys\n"
             "server = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])),\n"
             "                                         http.server.SimpleHTTPRequestHandler)\n"
             "open('server-ready', 'w').close()\n"
             "server.serve_forever()\n");
  give_to_test_user(harness(), home_->path());
  std::string script =
      "echo 'hello from the sandbox' > page.txt; "
      "python3 serve.py 8765 >/dev/null 2>&1 & "
      "while [ ! -e server-ready ] || [ ! -S /run/kiv-webview-relay/upstream.sock ]; do sleep 0.05; done; "
      "{ env | grep -E '^KIV_(WEBVIEW|HOST_UI)' | sort; ls -l /run/kiv-host-ui/ /run/kiv-webview-relay/; } > seen; "
      "python3 \"$KIV_WEBVIEW_URL_HELPER\" 8765 \"$(printf '/app\\r\\nX-Injected: 1')\" > crlf.out 2> crlf.err; "
      "echo \"exit=$?\" >> crlf.err; "
      "python3 \"$KIV_WEBVIEW_URL_HELPER\" 8765 docs > docs.url 2> docs.err; "
      "python3 \"$KIV_WEBVIEW_URL_HELPER\" 8765 > url.tmp 2> url.err; mv url.tmp url; "
      "while [ ! -e fetched ]; do sleep 0.05; done";
  CapturedOutput run;
  std::thread runner([&] { run = kiv({"--agent", "shell", "--", "-c", script}); });
  const bool published = wait_for_file(workspace_ / "url");
  std::string url = published ? std::string(trim_ascii_whitespace(read_text(workspace_ / "url"))) : "";
  std::optional<CapturedOutput> fetched;
  if (!url.empty()) {
    // The app listens and the shim serves its socket: one request answers.
    auto got = run_captured({"curl", "-sS", "--max-time", "60", url + "/page.txt"});
    if (got) fetched = *got;
  }
  write_text(workspace_ / "fetched", "done\n");
  runner.join();
  ASSERT_TRUE(published) << terminal_text(run.stdout_text);
  ASSERT_FALSE(url.empty()) << read_text(workspace_ / "url.err") << terminal_text(run.stdout_text);
  EXPECT_THAT(url, ::testing::StartsWith("http://127.0.0.1:"));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_TRUE(fetched->status.success()) << fetched->stderr_text;
  EXPECT_EQ(fetched->stdout_text, "hello from the sandbox\n");
  EXPECT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);

  // A base path that would break the relay's lines is refused; one without "/" is normalised.
  EXPECT_EQ(read_text(workspace_ / "crlf.out"), "");
  EXPECT_EQ(read_text(workspace_ / "crlf.err"),
            "relay error: invalid base_path: it holds a control character\nexit=1\n");
  EXPECT_THAT(read_text(workspace_ / "docs.url"), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/docs\n"));

  std::string output = terminal_text(run.stdout_text);
  EXPECT_THAT(output, HasSubstr("[kiv] Host UI ready; diagnostics: " +
                                (home_->path() / "run/kiv/host-ui-logs/host-ui-").string()));
  std::string seen = read_text(workspace_ / "seen");
  EXPECT_THAT(seen, HasSubstr("KIV_HOST_UI_SESSION_ID=kiv-shell-"));
  EXPECT_THAT(seen, HasSubstr("KIV_HOST_UI_SOCK=/run/kiv-host-ui/host-ui.sock\n"));
  EXPECT_THAT(seen, HasSubstr("KIV_WEBVIEW_RELAY_SOCKET=/run/kiv-webview-relay/relay.sock\n"));
  EXPECT_THAT(seen, HasSubstr("KIV_WEBVIEW_RELAY_UPSTREAM_SOCKET=/run/kiv-webview-relay/upstream.sock\n"));
  EXPECT_THAT(seen, HasSubstr("KIV_WEBVIEW_URL_HELPER=/home/dev/.local/bin/kiv-webview-url\n"));
  EXPECT_THAT(seen, HasSubstr(" host-ui.sock\n"));
  EXPECT_THAT(seen, HasSubstr(" relay.sock\n"));
  EXPECT_THAT(seen, HasSubstr(" upstream.sock\n"));

  // Both services are gone with the run; only the host UI's log stays.
  for (const auto& path : run_files_left(home_->path() / "run/kiv")) {
    EXPECT_EQ(path.filename(), "host-ui-logs") << "left behind: " << path;
  }
  auto tools = run_captured({"pgrep", "-f", (bin_ / "fake-host-ui").string()});
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->stdout_text, "");
}

}  // namespace
}  // namespace kiv::test_support::e2e
