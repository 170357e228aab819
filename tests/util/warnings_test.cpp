/*
 * Checks how warnings are collected, printed and adapted to the terminal that receives them.
 * Collected lines stay in memory until printed, while a single warning can be printed at once. The
 * terminal tests write to one side of a pseudo-terminal and read from the other what would be
 * shown, with a mark written last to tell where the output ends. A pipe stands for outputs that
 * are not terminals, where bytes must pass unchanged.
 */
#include "util/warnings.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/output.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

TEST(Warnings, KeepsLinesInOrderAndPrintsThemOnlyWhenAsked) {
  Warnings warnings;
  std::string printed = test_support::capture_stderr([&] {
    warnings.note("Created default config: /c/config.toml");
    warnings.warning("skipping untrusted repo-local KIV config: /r/.kiv/config.toml");
    Warnings later;
    later.warning("could not load repo trust state: denied");
    warnings.append(std::move(later));
  });
  // Collecting and appending must write nothing to standard error.
  EXPECT_EQ(printed, "");
  // Lines are stored without a line feed, which printing adds. The "warning: " prefix is already
  // part of the stored text, and a note has none.
  EXPECT_EQ(warnings.lines, (std::vector<std::string>{
                                "Created default config: /c/config.toml",
                                "warning: skipping untrusted repo-local KIV config: /r/.kiv/config.toml",
                                "warning: could not load repo trust state: denied",
                            }));

  EXPECT_EQ(test_support::capture_stderr([&] { print_warnings(warnings); }),
            "Created default config: /c/config.toml\n"
            "warning: skipping untrusted repo-local KIV config: /r/.kiv/config.toml\n"
            "warning: could not load repo trust state: denied\n");
  EXPECT_EQ(test_support::capture_stderr([] { print_warnings(Warnings{}); }), "");
}

TEST(Warnings, WarnPrintsOneWarningLineNow) {
  EXPECT_EQ(test_support::capture_stderr([] { warn("--root grants root access inside the sandbox for this run"); }),
            "warning: --root grants root access inside the sandbox for this run\n");
}

/// A pseudo-terminal whose terminal side has the output settings a case gives it.
struct Pty {
  // Tests write to `terminal` and read the processed output from `controller`.
  UniqueFd controller;
  UniqueFd terminal;

  // `settle` edits the current settings in place, and they are applied before any test output is
  // written. If no pseudo-terminal can be opened, both descriptors stay empty, so a test must
  // check `terminal` before using it.
  explicit Pty(const std::function<void(termios&)>& settle) {
    int controller_fd = -1;
    int terminal_fd = -1;
    if (openpty(&controller_fd, &terminal_fd, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    controller = UniqueFd(controller_fd);
    terminal = UniqueFd(terminal_fd);
    termios settings{};
    EXPECT_EQ(tcgetattr(terminal.get(), &settings), 0);
    settle(settings);
    EXPECT_EQ(tcsetattr(terminal.get(), TCSANOW, &settings), 0);
  }

  /// What the terminal side showed, up to the mark written after it.
  std::string shown_until(std::string_view mark) {
    std::string shown;
    const bool marked = test_support::wait_for_condition([&] {
      // Polling with a zero timeout keeps the read from blocking, so the surrounding wait can
      // still give up when the mark does not come.
      pollfd readable{controller.get(), POLLIN, 0};
      if (poll(&readable, 1, 0) > 0) {
        char buffer[4096];
        const ssize_t got = read(controller.get(), buffer, sizeof buffer);
        if (got > 0) shown.append(buffer, static_cast<std::size_t>(got));
      }
      // Searches all the text gathered so far, since the mark may arrive split over two reads.
      return shown.find(mark) != std::string::npos;
    });
    EXPECT_TRUE(marked) << shown;
    return shown.substr(0, shown.find(mark));
  }
};

// While podman holds the terminal raw, "\n" does not return the carriage and the cursor may
// sit mid-line of the agent's screen: a warning starts and ends on a line of its own there.
TEST(Warnings, OnARawTerminalEachLineStartsAndEndsOnALineOfItsOwn) {
  constexpr std::string_view lines = "warning: the first\nwarning: the second\n";
  struct Case {
    const char* description;
    std::function<void(termios&)> settle;
    bool raw;
    std::string shown;
  };
  // In the first case the terminal itself turns "\n" into "\r\n", so the text goes out as given
  // and begins right after the prompt. In the other two it does not, so the writer must supply
  // each carriage return and a leading line break. Clearing ONLCR alone is enough to count as raw.
  const std::vector<Case> cases = {
      {"as a shell leaves it", [](termios&) {}, false, "warning: the first\r\nwarning: the second\r\n"},
      {"raw, as podman makes it", [](termios& settings) { cfmakeraw(&settings); }, true,
       "\r\nwarning: the first\r\nwarning: the second\r\n"},
      {"line feeds not turned into new lines", [](termios& settings) { settings.c_oflag &= ~tcflag_t{ONLCR}; }, true,
       "\r\nwarning: the first\r\nwarning: the second\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Pty pty(c.settle);
    ASSERT_TRUE(pty.terminal.valid());
    EXPECT_EQ(is_raw_terminal_output(pty.terminal.get()), c.raw);
    // The agent's screen left the cursor mid-line.
    ASSERT_TRUE(write_all(pty.terminal.get(), "agent> ").has_value());
    ASSERT_TRUE(write_lines(pty.terminal.get(), lines).has_value());
    ASSERT_TRUE(write_all(pty.terminal.get(), "<end>").has_value());
    EXPECT_EQ(pty.shown_until("<end>"), "agent> " + c.shown);
  }
}

TEST(Warnings, WarningsOnARawStandardErrorStartAndEndOnALineOfTheirOwn) {
  Pty pty([](termios& settings) { cfmakeraw(&settings); });
  ASSERT_TRUE(pty.terminal.valid());
  // Keeps the real standard error so that it can be put back. No assertion that returns early may
  // stand between the redirection and the restore, or later tests would write to this
  // pseudo-terminal.
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  dup2(pty.terminal.get(), STDERR_FILENO);
  warn("the sandbox created a file");
  Warnings warnings;
  warnings.warning("one");
  warnings.note("a note");
  print_warnings(warnings);
  dup2(saved, STDERR_FILENO);
  close(saved);
  ASSERT_TRUE(write_all(pty.terminal.get(), "<end>").has_value());
  // Each print call opens with its own line break, not each line: the two calls leave an empty
  // line between their blocks, while "one" and "a note" follow directly.
  EXPECT_EQ(pty.shown_until("<end>"), "\r\nwarning: the sandbox created a file\r\n\r\nwarning: one\r\na note\r\n");
}

TEST(Warnings, AnywhereButARawTerminalTheBytesGoAsGiven) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  EXPECT_FALSE(is_raw_terminal_output(writer.get()));
  ASSERT_TRUE(write_lines(writer.get(), "warning: one\nwarning: two\n").has_value());
  // Empty input must add nothing; the exact comparison below would show a stray line break.
  ASSERT_TRUE(write_lines(writer.get(), "").has_value());
  // With the last write end closed, the read returns end of file instead of blocking if nothing
  // was written. The 26 bytes expected fit the 64-byte buffer.
  writer.reset();
  std::string written(64, '\0');
  const ssize_t got = read(reader.get(), written.data(), written.size());
  ASSERT_GE(got, 0);
  written.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(written, "warning: one\nwarning: two\n");

  EXPECT_EQ(lines_for_raw_terminal(""), "");
  // One break goes in front, then each "\n" becomes "\r\n", the empty line's included. Empty text,
  // as above, gets no leading break.
  EXPECT_EQ(lines_for_raw_terminal("a\n\nb\n"), "\r\na\r\n\r\nb\r\n");
}

}  // namespace
}  // namespace kiv
