#include "bridges/desktop_operations.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "bridges/auth_proxy/auth_proxy_host.h"
#include "bridges/clipboard/clipboard_approval.h"
#include "support/fake_host_ui.h"
#include "bridges/webview_relay/webview_relay.h"
#include "support/test_support.h"
#include "util/socket_io.h"

namespace kiv {
namespace {

using nlohmann::json;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// The directory iterator holds a descriptor of its own, which is counted as well. The number is
// therefore useful only for comparison with another result of this function.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

/// The real desktop operations, with a directory of fake tools as the only `PATH` and, when a
/// test starts it, the host-UI service played by the stand-in tool.
class DesktopOperationsTest : public ::testing::Test {
 protected:
  DesktopOperations operations() const {
    return DesktopOperations::available(test_support::fake_host({{"PATH", (dir_ / "bin").string()}}));
  }

  HostUiEndpoint start_host_ui(const json& answers = json::object()) {
    service_.emplace(test_support::start_fake_host_ui_service(dir_.path(), answers));
    return service_->endpoint();
  }

  /// The requests the stand-in received, compact, in order (its command line left out).
  std::vector<std::string> requests_seen() const {
    std::vector<std::string> seen;
    for (const json& entry : test_support::read_fake_host_ui_log(dir_ / "tool.log")) {
      // dump writes object keys in sorted order, which lets the tests compare whole requests as
      // strings.
      if (!entry.contains("argv")) seen.push_back(entry.dump());
    }
    return seen;
  }

  TempDir dir_;
  // Declared after dir_ so that the service is stopped before its directory is removed.
  std::optional<HostUiServiceGuard> service_;
};

TEST_F(DesktopOperationsTest, TheDialogAsksTheZenityOnThePathOfTheGivenFacts) {
  // The script writes down its arguments, prints nothing and exits with 0, which is how zenity
  // reports its OK button.
  write_text(dir_ / "bin" / "zenity",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "zenity-args").string() + "'\nexit 0\n", 0755);
  HostDialogOutcome answer =
      operations().show_dialog(clipboard_approval_dialog(false, std::nullopt, 300), std::nullopt);
  ASSERT_TRUE(answer);
  // The OK button is the first offer. With 300 seconds it reads "Allow for 5 minutes" and stands
  // for allow_window; "Allow once" is the extra button.
  EXPECT_EQ(*answer, DialogAnswer("allow_window"));
  EXPECT_EQ(read_text(dir_ / "zenity-args"),
            "--question\n--title\nKIV Clipboard\n--width\n540\n--no-wrap\n--no-markup\n--ok-label\nAllow for 5 "
            "minutes\n--cancel-label\nDeny\n--text\nAllow sandbox clipboard access?\n\nA sandbox process wants to "
            "read host clipboard contents.\n\nOperation: Read host clipboard\n\nMIME type: default selection\n\nThis "
            "grants clipboard access through the narrow KIV bridge; it does not expose the raw Wayland compositor "
            "socket.\n--extra-button\nAllow once\n");

  // Nothing on that PATH can ask: the process's own PATH is never searched.
  auto elsewhere = DesktopOperations::available(test_support::fake_host({{"PATH", (dir_ / "empty").string()}}));
  HostDialogOutcome nobody = elsewhere.show_dialog(clipboard_approval_dialog(false, std::nullopt, 300), std::nullopt);
  // Having no tool is an error value of its own, so a caller can tell it from a user who refused.
  EXPECT_EQ(nobody, HostDialogOutcome(std::unexpected(NoDialogTool{})));
  EXPECT_EQ(elsewhere.find_program("sh"), std::nullopt);
  EXPECT_TRUE(DesktopOperations::available(test_support::fake_host({{"PATH", "/usr/bin:/bin"}})).find_program("sh"));
}

TEST_F(DesktopOperationsTest, TheDialogIsAPageOfTheHostUiServiceWhenItRuns) {
  // The reply carries the id of the chosen button, which must come back unchanged as the answer.
  HostUiEndpoint endpoint = start_host_ui({{"prompt", {{"ok", true}, {"result", {{"value", {{"choice", "deny"}}}}}}}});
  HostDialogOutcome answer = operations().show_dialog(clipboard_approval_dialog(true, "image/png", 0), endpoint);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, DialogAnswer("deny"));
  std::vector<std::string> seen = requests_seen();
  // A hello comes first on the connection, then the prompt.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(json::parse(seen[1])["method"], "prompt");
}

/// The auth proxy's windows, through the real operations, against the stand-in tool.
TEST_F(DesktopOperationsTest, AuthProxyWindowsSayHelloThenOpenTheParsedUrl) {
  HostUiEndpoint endpoint = start_host_ui();
  // Counted after the service has started, so that whatever the service holds open is already in
  // the baseline.
  const std::size_t descriptors = open_descriptors();
  {
    // The inner block ends the host's life before the second count; its destructor has to close
    // both windows.
    DesktopAuthProxyHost host({}, std::nullopt, endpoint, operations());
    ASSERT_TRUE(host.open_url_in_host_window("HTTP://LocalHost:5173/a b"));
    ASSERT_TRUE(host.open_url_in_host_window("http://localhost:5173/second"));
    EXPECT_GT(open_descriptors(), descriptors);  // both windows stay open while the host lives
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  std::string hello_params =
      R"({"client_name":"kiv-auth-proxy","client_version":"0.24.1","protocol_max":1,"protocol_min":1,)"
      R"("session_id":null})";
  // Each window greets the service anew, while the ids go on counting across windows: 1 and 2 for
  // the first, 3 and 4 for the second.
  EXPECT_EQ(requests_seen(),
            (std::vector<std::string>{
                R"({"id":"auth_proxy_1","kind":"request","method":"hello","params":)" + hello_params + R"(,"v":1})",
                R"({"id":"auth_proxy_2","kind":"request","method":"open","params":{"options":{"height":800,)"
                R"("title":"Sandbox App","width":1100},"source":{"kind":"url","url":"http://localhost:5173/a%20b"}},)"
                R"("v":1})",
                R"({"id":"auth_proxy_3","kind":"request","method":"hello","params":)" + hello_params + R"(,"v":1})",
                R"({"id":"auth_proxy_4","kind":"request","method":"open","params":{"options":{"height":800,)"
                R"("title":"Sandbox App","width":1100},"source":{"kind":"url","url":"http://localhost:5173/second"}},)"
                R"("v":1})",
            }));
}

TEST_F(DesktopOperationsTest, WindowFailuresAreTheServiceTexts) {
  // Only open is made to fail; its message must reach the caller without additions.
  HostUiEndpoint endpoint = start_host_ui({{"open", {{"ok", false}, {"error", {{"message", "no display"}}}}}});
  DesktopOperations desktop = operations();
  auto refused = desktop.open_host_ui_window({endpoint, "http://localhost:1/", {"w_1", "w_2"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no display");

  // Another process answering at the socket's name is not the service.
  HostUiEndpoint impostor = endpoint;
  // The endpoint now expects this test's process group, so the genuine service, which runs in
  // another group, plays the wrong peer. The connection succeeds and the check of who answered
  // refuses it.
  impostor.service_group = getpid();
  auto wrong_peer = desktop.open_host_ui_window({impostor, "http://localhost:1/", {"w_3", "w_4"}});
  ASSERT_FALSE(wrong_peer);
  // The process named as answering is the service's group number, because the service leads its
  // own group.
  EXPECT_EQ(wrong_peer.error().message,
            fmt::format("failed to connect to host UI socket {}: answered by process {} instead of the host UI "
                        "service (process group {})",
                        endpoint.socket_path.string(), endpoint.service_group, getpid()));
}

TEST_F(DesktopOperationsTest, RelayRegistrationAsksTheRunsRelay) {
  // The test starts no server on port 5173: registering the port is enough to get a host port.
  auto relay = start_webview_relay(dir_ / "kiv-webview-relay-1");
  ASSERT_TRUE(relay) << relay.error().display();
  auto url = operations().register_relay_port(relay->socket_path(), 5173, "/");
  ASSERT_TRUE(url) << url.error().message;
  ASSERT_EQ(relay->host_ports().size(), 1u);
  // The URL carries the port that the relay opened on the host, not 5173, followed by the path
  // passed in.
  EXPECT_EQ(*url, fmt::format("http://127.0.0.1:{}/", relay->host_ports()[0]));
}

}  // namespace
}  // namespace kiv
