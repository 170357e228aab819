/*
 * Checks the log that limits how often a bridge repeats itself on the terminal: the first line of
 * a kind is printed, repeats within the interval are only counted, and the count comes out with
 * the next printed line, a flush or the log's destruction. The fixture supplies the clock and the
 * output, so time passes only when a test adds to it, and take() empties the output so that each
 * comparison sees just what is new. The last two tests do without the fixture: one searches the
 * bridges' sources, the other captures the real standard error.
 */
#include "bridges/bridge_log.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

/// A log whose clock the test moves and whose lines it keeps.
class BridgeLogTest : public ::testing::Test {
 protected:
  // Both callbacks keep `this`, and the log may print once more while it is destroyed, so it must
  // not outlive the fixture. As a local of the test body it goes first.
  std::unique_ptr<BridgeLog> make_log(std::chrono::milliseconds interval = 5s) {
    return std::make_unique<BridgeLog>([this] { return now_; }, interval,
                                       [this](std::string_view text) { printed_ += text; });
  }
  /// What was printed since the last call.
  std::string take() { return std::exchange(printed_, std::string()); }

  // Starts at the clock's epoch, so a log that took a zero time for "last printed" would wrongly
  // hold back the very first line.
  std::chrono::steady_clock::time_point now_{};
  std::string printed_;
};

TEST_F(BridgeLogTest, OneLinePerKindPerIntervalThenTheCountOfTheRest) {
  auto log = make_log();
  log->write(BridgeSource::webview_relay, "register client error", "Broken pipe (os error 32)");
  EXPECT_EQ(take(), "[kiv webview-relay] register client error: Broken pipe (os error 32)\n");
  // 351 steps of 10 ms end at 3.51 s, inside the interval of 5 s, so all of these lines are held
  // back.
  for (int round = 0; round < 351; ++round) {
    now_ += 10ms;
    log->write(BridgeSource::webview_relay, "register client error", "Broken pipe (os error 32)");
  }
  EXPECT_EQ(take(), "");  // 3.51 s after the first
  now_ += 1490ms;         // 5 s after the first
  // The detail differs from the lines before, yet they are counted as "like this": bridge and kind
  // alone decide, and the held details are lost. At exactly 5 s the interval is already over.
  log->write(BridgeSource::webview_relay, "register client error", "Connection reset by peer (os error 104)");
  EXPECT_EQ(take(),
            "[kiv webview-relay] register client error: Connection reset by peer (os error 104) (351 more like this "
            "were not shown)\n");
  now_ += 4999ms;
  log->write(BridgeSource::webview_relay, "register client error", "Broken pipe (os error 32)");
  EXPECT_EQ(take(), "");
  // A flush prints the count without a detail and clears it, so a second flush has nothing to say.
  // It does not restart the interval: 1 ms later, 5 s after the last full line, the next line is
  // printed in full and without a count.
  log->flush();
  EXPECT_EQ(take(), "[kiv webview-relay] register client error: 1 more like this were not shown\n");
  log->flush();
  EXPECT_EQ(take(), "");
  now_ += 1ms;
  log->write(BridgeSource::webview_relay, "register client error", "Broken pipe (os error 32)");
  EXPECT_EQ(take(), "[kiv webview-relay] register client error: Broken pipe (os error 32)\n");
}

// The clock stands still here. The first four writes differ in bridge or kind and are printed; the
// fifth repeats the clipboard's "client error" and is held back.
TEST_F(BridgeLogTest, EachBridgeAndKindHasItsOwnInterval) {
  auto log = make_log();
  log->write(BridgeSource::webview_relay, "client error", "request ended early");
  log->write(BridgeSource::webview_relay, "register client error", "line is not valid UTF-8");
  log->write(BridgeSource::clipboard, "client error", "no request within 30 seconds");
  log->write(BridgeSource::auth_proxy, "accept error", "too many open connections (64)");
  log->write(BridgeSource::clipboard, "client error", "no request within 30 seconds");
  EXPECT_EQ(take(),
            "[kiv webview-relay] client error: request ended early\n"
            "[kiv webview-relay] register client error: line is not valid UTF-8\n"
            "[kiv clipboard] client error: no request within 30 seconds\n"
            "[kiv auth-proxy] accept error: too many open connections (64)\n");
}

TEST_F(BridgeLogTest, DroppingTheLogPrintsWhatWasHeldBack) {
  auto log = make_log();
  for (int round = 0; round < 3; ++round) log->write(BridgeSource::dialog, "host UI prompt failed", "gone");
  log->write(BridgeSource::auth_proxy, "session error", "EOF while parsing a value at line 1 column 1");
  log->write(BridgeSource::auth_proxy, "session error", "EOF while parsing a value at line 1 column 1");
  // The log must be gone before take(), since its destruction prints the counts. They do not
  // follow the order of writing: auth-proxy comes before dialog, which was written first.
  log.reset();
  EXPECT_EQ(take(),
            "[kiv dialog] host UI prompt failed: gone\n"
            "[kiv auth-proxy] session error: EOF while parsing a value at line 1 column 1\n"
            "[kiv auth-proxy] session error: 1 more like this were not shown\n"
            "[kiv dialog] host UI prompt failed: 2 more like this were not shown\n");
}

TEST_F(BridgeLogTest, LinesOfOneEventArePrintedOrHeldBackTogether) {
  auto log = make_log();
  // The two lines go in as one call and share one decision. A held event counts once, not once per
  // line, and the count is added to the last line only, so the third call ends with "1 more". An
  // empty detail leaves out the colon.
  auto deny = [&](std::string_view url) {
    log->write(BridgeSource::auth_proxy, {{"no dialog tool available (enable [host_ui] or install zenity/kdialog)", {}},
                                          {"denying URL open", url}});
  };
  deny("https://a.example/");
  deny("https://b.example/");
  now_ += 5s;
  deny("https://c.example/");
  EXPECT_EQ(take(),
            "[kiv auth-proxy] no dialog tool available (enable [host_ui] or install zenity/kdialog)\n"
            "[kiv auth-proxy] denying URL open: https://a.example/\n"
            "[kiv auth-proxy] no dialog tool available (enable [host_ui] or install zenity/kdialog)\n"
            "[kiv auth-proxy] denying URL open: https://c.example/ (1 more like this were not shown)\n");
}

TEST_F(BridgeLogTest, DetailsAreEscapedForTheTerminal) {
  auto log = make_log(0ms);
  // Printed raw, the newline would begin a log line of its own, ESC [2J would clear the screen,
  // and U+202E would reverse the direction of the text after it.
  log->write(BridgeSource::webview_relay, "client error", "line\nbreak \x1b[2J and \xe2\x80\xae");
  EXPECT_EQ(take(), "[kiv webview-relay] client error: line\\nbreak \\u{1b}[2J and \\u{202e}\n");
}

// The clock does not move between the two writes, so an interval of zero has to count as over
// after no time at all.
TEST_F(BridgeLogTest, WithoutAnIntervalEveryLineIsPrinted) {
  auto log = make_log(0ms);
  log->write(BridgeSource::clipboard, "client error", "a");
  log->write(BridgeSource::clipboard, "client error", "b");
  EXPECT_EQ(take(), "[kiv clipboard] client error: a\n[kiv clipboard] client error: b\n");
}

TEST(BridgeLog, IsTheOnlyWayTheBridgesWriteToTheTerminal) {
  const std::filesystem::path bridges = std::filesystem::path(KIV_SOURCE_DIR) / "src" / "bridges";
  std::vector<std::string> writers;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(bridges)) {
    // The stem leaves out the extension, so both the header and the source of the log itself are
    // skipped.
    if (!entry.is_regular_file() || entry.path().stem() == "bridge_log") continue;
    const std::string text = test_support::read_text(entry.path());
    // This is a plain substring search: "printf(" also finds fprintf( and snprintf(, "puts(" also
    // finds fputs(, and a mention in a comment counts as well.
    for (std::string_view writer : {"write_stderr(", "write_stdout(", "std::cerr", "std::cout", "fmt::print(",
                                    "printf(", "puts(", "STDERR_FILENO", "STDOUT_FILENO"}) {
      if (text.find(writer) != std::string::npos) {
        writers.push_back(std::filesystem::relative(entry.path(), bridges).string() + ": " + std::string(writer));
      }
    }
  }
  EXPECT_EQ(writers, std::vector<std::string>{});
}

TEST(BridgeLog, TheRealLogWritesToStandardError) {
  // The log is created and destroyed inside the captured call, so anything its destruction prints
  // would be caught too.
  std::string printed = test_support::capture_stderr([] {
    auto log = make_bridge_log();
    log->write(BridgeSource::clipboard, "client error", "x");
  });
  EXPECT_EQ(printed, "[kiv clipboard] client error: x\n");
}

}  // namespace
}  // namespace kiv
