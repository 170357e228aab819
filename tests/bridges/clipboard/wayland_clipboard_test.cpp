/*
 * Drives WaylandClipboard against shell scripts that play wl-copy and wl-paste in a temporary
 * directory. The scripts keep their state in files there: clipboard holds the content, calls the
 * command lines, and the presence of fail makes them fail with its text. A test either acts
 * through the object and reads the files, or prepares files and checks what the object returns.
 */
#include "bridges/clipboard/wayland_clipboard.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "support/bridge_test_support.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::write_text;

class WaylandClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::install_fake_wayland_tools(temp_.path()); }
  test_support::TempDir temp_;
  // Uses temp_, which must therefore be declared before it. SetUp installs the tools only
  // afterwards, so the lookup has to happen when a tool is needed.
  WaylandClipboard clipboard_{test_support::programs_in(temp_.path())};
};

TEST_F(WaylandClipboardTest, WriteThenListAndRead) {
  ASSERT_TRUE(clipboard_.write("image/png", std::string("\x89PNG\0data", 9)));
  // wl-copy's leftover process keeps its standard error open; its exit is what counts.
  const long leftover = std::stol(read_text(temp_ / "leftover"));
  EXPECT_TRUE(test_support::process_running(leftover));
  // Ends the leftover process, which would otherwise outlive the test.
  kill(static_cast<pid_t>(leftover), SIGKILL);
  EXPECT_EQ(read_text(temp_ / "clipboard"), std::string("\x89PNG\0data", 9));
  EXPECT_EQ(clipboard_.list_types(), (std::vector<std::string>{"image/png", "TEXT"}));
  // The content is exactly 9 bytes, so the limit is inclusive.
  auto content = clipboard_.read("image/png", 9);
  ASSERT_TRUE(content) << content.error().display();
  EXPECT_EQ(*content, (ClipboardContent{std::string("\x89PNG\0data", 9), "image/png"}));
  EXPECT_EQ(read_text(temp_ / "calls"), "wl-copy --type image/png\nwl-paste --list-types\nwl-paste --type image/png\n");
}

TEST_F(WaylandClipboardTest, ReadWithoutATypeIsPlainText) {
  write_text(temp_ / "clipboard", "hello");
  EXPECT_EQ(clipboard_.read(std::nullopt, 100), (ClipboardContent{"hello", "text/plain;charset=utf-8"}));
  // No --type is passed; the blank after the name is all that the log shows of an empty argument
  // list.
  EXPECT_EQ(read_text(temp_ / "calls"), "wl-paste \n");
}

TEST_F(WaylandClipboardTest, ContentBeyondTheLimitIsRefusedWithItsSize) {
  write_text(temp_ / "clipboard", std::string(1000, 'x'));
  EXPECT_EQ(clipboard_.read(std::nullopt, 1000)->bytes.size(), 1000u);
  // The error gives the full size, not the point at which the limit was passed.
  EXPECT_EQ(clipboard_.read(std::nullopt, 999).error().display(), "clipboard payload is 1000 bytes, above limit 999");
}

TEST_F(WaylandClipboardTest, ToolFailures) {
  write_text(temp_ / "fail", "  compositor gone \n");
  EXPECT_EQ(clipboard_.list_types().error().display(), "wl-paste --list-types failed: compositor gone");
  EXPECT_EQ(clipboard_.read(std::nullopt, 10).error().display(), "wl-paste failed: compositor gone");
  EXPECT_EQ(clipboard_.write("text/plain", "x").error().display(), "wl-copy failed: compositor gone");
  // An empty file still makes the tools fail, but with nothing on standard error, so the message
  // ends without a colon.
  write_text(temp_ / "fail", "");
  EXPECT_EQ(clipboard_.write("text/plain", "x").error().display(), "wl-copy failed");

  // A tool that cannot be started is worded "failed to run", unlike one that ran and failed.
  WaylandClipboard missing(test_support::programs_in(temp_ / "nowhere"));
  EXPECT_EQ(missing.list_types().error().display(),
            "failed to run wl-paste --list-types: No such file or directory (os error 2)");
  EXPECT_EQ(missing.read(std::nullopt, 1).error().display(),
            "failed to run wl-paste: No such file or directory (os error 2)");
  EXPECT_EQ(missing.write("text/plain", "x").error().display(),
            "failed to run wl-copy: No such file or directory (os error 2)");
}

TEST_F(WaylandClipboardTest, ACopyToolThatStopsReadingFailsWithoutKillingUs) {
  // The script closes its standard input and exits. Four MiB do not fit in a pipe's buffer, so the
  // write is bound to meet the closed end. With the default SIGPIPE action that would end the test
  // process; it must come back as an error.
  write_text(temp_ / "wl-copy", "#!/bin/sh\nexec 0<&-\nexit 0\n", 0755);
  auto written = clipboard_.write("text/plain", std::string(4 * 1024 * 1024, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "failed to write wl-copy stdin: Broken pipe (os error 32)");
}

TEST_F(WaylandClipboardTest, ACopyToolThatFailsBeforeReadingIsReportedByItsOwnMessage) {
  // The pipe breaks here too, but the tool also exits with 1 and a message. That message wins over
  // the write error, so the outcome of the tool has to be known before the write error is
  // reported.
  write_text(temp_ / "wl-copy", "#!/bin/sh\nexec 0<&-\necho 'compositor gone' >&2\nexit 1\n", 0755);
  auto written = clipboard_.write("text/plain", std::string(4 * 1024 * 1024, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "wl-copy failed: compositor gone");
}

}  // namespace
}  // namespace kiv
