/*
 * Runs the clipboard bridge on a real socket in a temporary directory, with fake clipboard tools
 * and a recorded dialog in place of the desktop. A request travels from a line client through the
 * bridge's mode check, approval and payload check to a tool, and comes back as one JSON line. The
 * tests compare that line, the number of dialogs and what the tools left on disk. A test has to
 * call start() before ask(), because the bridge exists only from then on; the tests of limits and
 * start failures set up a bridge themselves.
 */
#include "bridges/clipboard/clipboard_bridge.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bridge_test_support.h"
#include "crypto/base64.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using ::testing::HasSubstr;
using test_support::LineClient;

/// Counts the dialogs the bridge shows and answers them as told.
struct DialogLog {
  // Guards `shown`, because the dialog callback runs while the bridge serves a client and not in
  // the test's own call.
  std::mutex mutex;
  std::vector<HostDialog> shown;
  HostDialogOutcome answer = DialogAnswer("allow_once");
};

class ClipboardBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::install_fake_wayland_tools(temp_ / "tools"); }

  void start(ClipboardConfig config) {
    DesktopOperations operations;
    operations.find_program = test_support::programs_in(temp_ / "tools");
    // The callback holds its own reference to the dialog log, so the log lives as long as any copy
    // of the callback.
    operations.show_dialog = [log = dialogs_](const HostDialog& dialog, const std::optional<HostUiEndpoint>& host_ui) {
      std::lock_guard lock(log->mutex);
      log->shown.push_back(dialog);
      // The endpoint given at the start must reach every dialog unchanged.
      EXPECT_EQ(host_ui, (HostUiEndpoint{"/run/host-ui.sock", 42}));
      return log->answer;
    };
    auto started =
        start_clipboard_bridge(temp_ / "kiv-clipboard-1", config, HostUiEndpoint{"/run/host-ui.sock", 42}, operations);
    ASSERT_TRUE(started) << started.error().display();
    guard_.emplace(std::move(*started));
  }

  static ClipboardConfig config(ClipboardMode mode = ClipboardMode::readwrite) {
    ClipboardConfig config;
    config.mode = mode;
    // Small enough that a test can hit the limit exactly with 16 bytes and pass it with 17.
    config.max_bytes = 16;
    config.approval_required = true;
    config.approval_seconds = 300;
    config.approve_writes = false;
    return config;
  }

  /// One request, one reply.
  std::string ask(const std::string& request) {
    auto client = LineClient::connect(guard_->socket_path());
    client.send(request + "\n");
    std::string reply = client.line();
    // The bridge closes the connection after its reply, so each request needs a new client.
    EXPECT_EQ(client.line(), "<eof>");
    return reply;
  }

  std::size_t dialog_count() {
    std::lock_guard lock(dialogs_->mutex);
    return dialogs_->shown.size();
  }

  test_support::TempDir temp_;
  std::shared_ptr<DialogLog> dialogs_ = std::make_shared<DialogLog>();
  // Declared after `temp_` and therefore destroyed before it: the bridge stops while its directory
  // still exists.
  std::optional<ClipboardBridgeGuard> guard_;
};

TEST_F(ClipboardBridgeTest, WriteListAndReadThroughTheTools) {
  start(config());
  // "aGVsbG8=" is "hello", 5 bytes and so below the limit of 16.
  EXPECT_EQ(ask(R"({"v":1,"op":"write","mime":"text/plain","data_b64":"aGVsbG8="})"), R"({"ok":true})");
  EXPECT_EQ(dialog_count(), 0u);  // writes need no approval unless asked for
  // Listing the types asks nobody, even with approval required; only the read below brings up a
  // dialog.
  EXPECT_EQ(ask(R"({"v":1,"op":"list"})"), R"({"ok":true,"types":["text/plain","TEXT"]})");
  EXPECT_EQ(dialog_count(), 0u);
  EXPECT_EQ(ask(R"({"v":1,"op":"read","mime":"text/plain"})"),
            R"({"data_b64":"aGVsbG8=","mime":"text/plain","ok":true})");
  EXPECT_EQ(dialog_count(), 1u);
  // The directory is open to its owner alone, which keeps other users away from the socket.
  EXPECT_EQ(test_support::mode_of(guard_->directory()), 0700u);
}

TEST_F(ClipboardBridgeTest, ModesDecideWhatIsServed) {
  start(config(ClipboardMode::read));
  EXPECT_EQ(ask(R"({"op":"list"})"), R"({"ok":true,"types":[]})");
  EXPECT_EQ(ask(R"({"op":"write","data_b64":""})"), R"({"error":"clipboard write disabled","ok":false})");
  EXPECT_EQ(dialog_count(), 0u);
  // Both bridges use the same directory and stopping one removes it, so the first must be gone
  // before the second starts.
  guard_.reset();
  start(config(ClipboardMode::off));
  EXPECT_EQ(ask(R"({"op":"list"})"), R"({"error":"clipboard read disabled","ok":false})");
  EXPECT_EQ(ask(R"({"op":"read"})"), R"({"error":"clipboard read disabled","ok":false})");
  EXPECT_EQ(dialog_count(), 0u);
}

TEST_F(ClipboardBridgeTest, RequestFaults) {
  start(config());
  EXPECT_EQ(ask(R"({"v":1})"), R"({"error":"missing clipboard op","ok":false})");
  EXPECT_EQ(ask(R"({"op":"paste"})"), R"({"error":"unsupported clipboard op: paste","ok":false})");
  EXPECT_EQ(ask("{nope"), R"({"error":"invalid JSON: key must be a string at line 1 column 2","ok":false})");
}

TEST_F(ClipboardBridgeTest, ThePayloadIsCheckedAfterTheUserWasAsked) {
  ClipboardConfig settings = config();
  settings.approve_writes = true;
  start(settings);
  // The dialog comes before the decoding, so even a payload that cannot be decoded costs the user
  // one question. Without a "mime" the write is shown as text/plain;charset=utf-8.
  EXPECT_THAT(ask(R"({"op":"write","data_b64":"not base64!"})"), HasSubstr("\"error\":\"invalid base64 data: "));
  EXPECT_EQ(dialog_count(), 1u);
  EXPECT_EQ(dialogs_->shown[0].details[1].value, "text/plain;charset=utf-8");
  // Exactly the size cap is written; one byte more is not.
  std::string sixteen = base64_encode(std::string(16, 'a'));
  // 16 and 17 bytes both encode to 24 characters, so the limit can only be judged on the decoded
  // data.
  std::string seventeen = base64_encode(std::string(17, 'a'));
  EXPECT_EQ(ask(R"({"op":"write","mime":"text/plain","data_b64":")" + sixteen + "\"}"), R"({"ok":true})");
  EXPECT_EQ(ask(R"({"op":"write","mime":"text/plain","data_b64":")" + seventeen + "\"}"),
            R"({"error":"clipboard payload is 17 bytes, above limit 16","ok":false})");
  // The refused write left the earlier content in place.
  EXPECT_EQ(test_support::read_text(temp_ / "tools" / "clipboard"), std::string(16, 'a'));
}

TEST_F(ClipboardBridgeTest, ADeniedReadDoesNotRunTheTool) {
  dialogs_->answer = DialogAnswer("deny");
  start(config());
  EXPECT_EQ(ask(R"({"op":"read","mime":""})"), R"({"error":"clipboard access denied by user","ok":false})");
  EXPECT_EQ(dialogs_->shown[0].details[1].value, "default selection");
  // The missing record of calls shows that the refusal came before any tool was started.
  EXPECT_FALSE(std::filesystem::exists(temp_ / "tools" / "calls"));
}

// Each request has its own connection, so the window must belong to the bridge. It is opened by a
// write and then covers a read and another write.
TEST_F(ClipboardBridgeTest, AnApprovalWindowIsRememberedAcrossConnections) {
  dialogs_->answer = DialogAnswer("allow_window");
  ClipboardConfig settings = config();
  settings.approve_writes = true;
  start(settings);
  EXPECT_EQ(ask(R"({"op":"write","mime":"text/plain","data_b64":"eA=="})"), R"({"ok":true})");
  // Any further dialog would now refuse, so the two successes below rest on the window alone.
  dialogs_->answer = DialogAnswer("deny");
  EXPECT_EQ(ask(R"({"op":"read","mime":"text/plain"})"), R"({"data_b64":"eA==","mime":"text/plain","ok":true})");
  EXPECT_EQ(ask(R"({"op":"write","mime":"text/plain","data_b64":"eQ=="})"), R"({"ok":true})");
  EXPECT_EQ(dialog_count(), 1u);
  EXPECT_EQ(dialogs_->shown[0].choices[0].label, "Allow for 5 minutes");
}

TEST_F(ClipboardBridgeTest, OversizedAndSilentClientsAreCutOff) {
  ClipboardService service;
  // 3 bytes are 4 characters in base64, and 4 + 65536 gives the 65540 of the message below.
  service.max_bytes = 3;  // a request line of at most 4 + 64 KiB
  service.request_timeout = std::chrono::milliseconds(200);
  // Every line is printed, so each client's fault shows its own.
  service.log = std::make_shared<BridgeLog>(std::chrono::steady_clock::now, std::chrono::milliseconds(0));
  auto guard = bind_clipboard_bridge(temp_ / "small", service);
  ASSERT_TRUE(guard);
  std::string printed = test_support::capture_stderr([&] {
    auto flooding = LineClient::connect(guard->socket_path());
    // 71680 bytes without a newline: the bridge has to give up at the limit and cannot wait for
    // the line to end.
    flooding.send(std::string(70 * 1024, 'x'));
    // Cut off with its flood unread, the client sees the end or a reset.
    std::string answer = flooding.line();
    EXPECT_TRUE(answer == "<eof>" || answer.starts_with("<error: Connection reset by peer")) << answer;
    auto silent = LineClient::connect(guard->socket_path());
    // Nothing was sent, so this returns only once the timeout of 200 ms has closed the connection.
    EXPECT_EQ(silent.line(), "<eof>");
  });
  EXPECT_EQ(printed,
            "[kiv clipboard] client error: line longer than 65540 bytes\n"
            "[kiv clipboard] client error: no request within 200 milliseconds\n");
}

TEST_F(ClipboardBridgeTest, AClientThatClosesAtOnceIsNotReported) {
  start(config());
  std::string printed = test_support::capture_stderr([&] {
    auto client = LineClient::connect(guard_->socket_path());
    // Closes only the sending side, so the client can still read. The bridge takes the empty input
    // as a request and answers with a JSON error, but logs nothing.
    shutdown(client.fd(), SHUT_WR);
    EXPECT_EQ(client.line(), R"({"error":"invalid JSON: EOF while parsing a value at line 1 column 1","ok":false})");
  });
  EXPECT_EQ(printed, "");
}

TEST_F(ClipboardBridgeTest, StoppingRemovesTheDirectoryEvenWhenTheSocketWasReplaced) {
  start(config());
  auto directory = guard_->directory();
  // With a plain file in the socket's place, nobody can reach the bridge through this path any
  // more, so stopping must not depend on connecting to it.
  std::filesystem::remove(guard_->socket_path());
  test_support::write_text(directory / "clipboard.sock", "not a socket");
  guard_.reset();
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST_F(ClipboardBridgeTest, StartFailuresAreNamed) {
  test_support::write_text(temp_ / "file", "x");
  DesktopOperations operations = DesktopOperations::available(test_support::fake_host({}));
  // The parent is a regular file, so creating "sub" below it fails with ENOTDIR (20).
  auto not_a_directory = start_clipboard_bridge(temp_ / "file" / "sub", config(), std::nullopt, operations);
  ASSERT_FALSE(not_a_directory);
  EXPECT_EQ(not_a_directory.error().display(),
            "clipboard bridge: failed to create runtime dir: Not a directory (os error 20)");
  // 120 characters are a valid directory name, so creating the directory works; but a Unix socket
  // address on Linux holds at most 108 bytes of path, and the fault shows up only at the bind.
  auto too_long = start_clipboard_bridge(temp_ / std::string(120, 'c'), config(), std::nullopt, operations);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "clipboard bridge: failed to bind socket: File name too long (os error 36)");
}

}  // namespace
}  // namespace kiv
