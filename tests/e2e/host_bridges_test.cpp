// The webview relay and the host-UI service in real runs: started before the container, seen
// from inside it as the run's environment and mounts say, stopped with the run.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/podman_harness.h"

namespace kiv::testing::e2e {
namespace {

using ::testing::HasSubstr;

class HostBridgesTest : public PodmanTest {
 protected:
  void SetUp() override {
    PodmanTest::SetUp();
    if (IsSkipped()) return;
    home_.emplace(harness());
    workspace_ = home_->make_directory("workspace");
    bin_ = home_->make_directory("bin");
    kiv_ = stage_kiv_binary(harness(), bin_);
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
    write_text(*home_ / "config.toml",
               std::string("[sandbox]\nimage = \"") + harness().image +
                   "\"\ncontainerfile = \"~/.config/kiv/Containerfile\"\n"
                   "cache_dir = \"~/.cache/kiv\"\ngitconfig_path = \"~/.config/kiv/gitconfig\"\n"
                   "auth_key = \"~/.ssh/auth\"\nsign_key = \"~/.ssh/sign\"\n[clipboard]\nenabled = false\n"
                   "[host_ui]\nenabled = true\nbinary = \"" +
                   (bin_ / "fake-host-ui").string() + "\"\n");
    give_to_test_user(harness(), home_->path());
  }

  CapturedOutput kiv(const std::vector<std::string>& arguments) {
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    options.working_directory = workspace_;
    std::vector<std::string> argv = {kiv_.string(), "--config", (*home_ / "config.toml").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_in_terminal(harness(), argv, options);
  }

  std::optional<TestUserDir> home_;
  std::filesystem::path workspace_;
  std::filesystem::path bin_;
  std::filesystem::path kiv_;
};

TEST_F(HostBridgesTest, TheHostBrowserReachesASandboxAppThroughTheRelay) {
  // Inside: serve the workspace, ask for a host URL, wait until the host has fetched it.
  std::string script =
      "echo 'hello from the sandbox' > page.txt; "
      "python3 -m http.server 8765 --bind 127.0.0.1 >/dev/null 2>&1 & "
      "python3 \"$KIV_WEBVIEW_URL_HELPER\" 8765 > url.tmp 2> url.err && mv url.tmp url; "
      "for i in $(seq 100); do [ -S /run/kiv-webview-relay/upstream.sock ] && break; sleep 0.1; done; "
      "{ env | grep -E '^KIV_(WEBVIEW|HOST_UI)' | sort; ls -l /run/kiv-host-ui/ /run/kiv-webview-relay/; } > seen; "
      "for i in $(seq 600); do [ -e fetched ] && break; sleep 0.1; done";
  CapturedOutput run;
  std::thread runner([&] { run = kiv({"--agent", "shell", "--", "-c", script}); });
  std::string url;
  for (int i = 0; i < 600 && url.empty(); ++i) {
    url = std::string(trim_ascii_whitespace(read_text(workspace_ / "url")));
    if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string fetched;
  if (!url.empty()) {
    // The shim starts beside the agent's shell; give it a moment to listen.
    for (int i = 0; i < 50; ++i) {
      auto got = run_captured({"curl", "-sS", "--max-time", "10", url + "/page.txt"});
      if (got && got->status.success() && got->stdout_text == "hello from the sandbox\n") {
        fetched = got->stdout_text;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  write_text(workspace_ / "fetched", "done\n");
  runner.join();
  ASSERT_FALSE(url.empty()) << read_text(workspace_ / "url.err") << terminal_text(run.stdout_text);
  EXPECT_THAT(url, ::testing::StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(fetched, "hello from the sandbox\n");
  EXPECT_EQ(run.status.code, 0) << terminal_text(run.stdout_text);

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
  for (const auto& entry : std::filesystem::directory_iterator(home_->path() / "run/kiv")) {
    EXPECT_EQ(entry.path().filename(), "host-ui-logs") << "left behind: " << entry.path();
  }
  auto tools = run_captured({"pgrep", "-f", (bin_ / "fake-host-ui").string()});
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->stdout_text, "");
}

}  // namespace
}  // namespace kiv::testing::e2e
