/*
 * Checks small helpers for dealing with the host: quoting shell words, finding programs, polling
 * with a deadline, probing a Unix socket and replacing a file in one step. They are tested
 * separately, except where one wait polls both a child process and a socket. Tests that change the
 * current directory, which is process-wide, restore it before they assert.
 */
#include "util/host_helpers.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(ShellQuote, QuotesOnlyWhatNeedsIt) {
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting reopened: `it's` becomes `'it'\''s'`. Bytes outside ASCII are
  // quoted too.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"a-b_c/d.e", "a-b_c/d.e"}, {"", ""},          {"a b", "'a b'"},          {"it's", "'it'\\''s'"},
      {"x=1", "'x=1'"},           {"caf\xc3\xa9", "'caf\xc3\xa9'"}, {"$HOME", "'$HOME'"}, {"ABC09", "ABC09"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(shell_quote(input), expected) << input;
}

TEST(ShellQuote, RoundTripsThroughARealShell) {
  for (std::string word : {"it's", "a b\tc", "$(rm -rf /)", "back\\slash", "new\nline", "''"}) {
    // `printf %s` adds no newline and reads no escapes in its argument, so the output equals the
    // word only if bash parsed the quoting back to the same bytes.
    auto result = run_captured({"bash", "-c", "printf %s " + shell_quote(word)});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stdout_text, word);
  }
}

TEST(FindInPath, TakesTheFirstExecutableRegularFile) {
  TempDir temp;
  write_text(temp / "a/tool", "#!/bin/sh\n", 0644);  // not executable: passed over
  write_text(temp / "b/tool", "#!/bin/sh\n", 0755);
  write_text(temp / "c/tool", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(temp / "d/tool");  // a directory named like the program
  // The search passes over the directory in `d` and the non-executable file in `a`, then stops at
  // `b`. `c` would do as well, so the result also shows that order decides.
  std::string path_value = (temp / "d").string() + ":" + (temp / "a").string() + ":" + (temp / "b").string() + ":" +
                           (temp / "c").string();
  EXPECT_EQ(find_in_path("tool", path_value), temp / "b/tool");
  EXPECT_EQ(find_in_path("missing", path_value), std::nullopt);
}

TEST(FindInPath, EmptyEntryMeansTheCurrentDirectory) {
  TempDir temp;
  write_text(temp / "tool", "#!/bin/sh\n", 0700);
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  // The two adjacent colons enclose the empty entry. The match comes back as the bare relative
  // name, without a leading `./`.
  auto found = find_in_path("tool", "/nonexistent-a::/nonexistent-b");
  std::filesystem::current_path(previous);
  EXPECT_EQ(found, std::filesystem::path("tool"));
}

TEST(WaitUntilReady, ReturnsTheFirstFinalOutcome) {
  int calls = 0;
  // An empty optional means ask again, so the probe runs three times and not once more after it
  // has given 42.
  auto outcome = wait_until_ready<int>(std::chrono::seconds(5), std::chrono::milliseconds(1),
                                       [&]() -> std::optional<int> { return ++calls == 3 ? std::optional(42) : std::nullopt; });
  EXPECT_EQ(outcome, 42);
  EXPECT_EQ(calls, 3);
}

TEST(WaitUntilReady, TimesOutAndNeverProbesWithZeroTimeout) {
  int calls = 0;
  // This probe would succeed at once, so a count of 0 shows that the deadline is checked before
  // the first call.
  auto never = wait_until_ready<int>(std::chrono::milliseconds(0), std::chrono::milliseconds(1),
                                     [&]() -> std::optional<int> { ++calls; return 1; });
  EXPECT_EQ(never, std::nullopt);
  EXPECT_EQ(calls, 0);
  // The count is still 0 here, so the final check speaks for this wait alone.
  auto late = wait_until_ready<int>(std::chrono::milliseconds(30), std::chrono::milliseconds(5),
                                    [&]() -> std::optional<int> { ++calls; return std::nullopt; });
  EXPECT_EQ(late, std::nullopt);
  EXPECT_GT(calls, 0);
}

TEST(WaitUntilReady, SeesAChildExitBeforeItsSocketAppears) {
  auto child = Child::spawn(SpawnRequest({"sh", "-c", "exit 4"}));
  ASSERT_TRUE(child.has_value());
  TempDir temp;
  std::filesystem::path socket_path = temp / "never.sock";
  // The deadline is far away; a child that exits must end the wait at once.
  auto outcome = wait_until_ready<std::string>(std::chrono::seconds(60), std::chrono::milliseconds(10),
                                               [&]() -> std::optional<std::string> {
                                                 auto status = child->try_wait();
                                                 // The outer value is empty if asking failed and the
                                                 // inner one while the child still runs. Both cases
                                                 // fall through to the socket, which never appears,
                                                 // so only the exit status can end the wait early.
                                                 if (status && *status) return (*status)->display();
                                                 if (unix_socket_accepts(socket_path)) return "ready";
                                                 return std::nullopt;
                                               });
  EXPECT_EQ(outcome, "exit status: 4");
}

TEST(UnixSocketAccepts, OnlyForAListeningSocket) {
  TempDir temp;
  std::filesystem::path socket_path = temp / "s.sock";
  EXPECT_FALSE(unix_socket_accepts(socket_path));
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Binding creates the socket file, but connections are refused until the socket listens. After
  // that the kernel completes them from the backlog, so the probe succeeds although nothing here
  // calls `accept`.
  ASSERT_EQ(listen(listener.get(), 4), 0);
  EXPECT_TRUE(unix_socket_accepts(socket_path));
}

TEST(AtomicWriteFile, ReplacesWithMode0600AndLeavesNoTemporaryFile) {
  TempDir temp;
  std::filesystem::path target = temp / "sub/dir/state";
  ASSERT_TRUE(atomic_write_file(target, "one").has_value());
  // Loosening the mode first shows that the second write sets 0600 itself instead of taking over
  // the mode of the file it replaces.
  chmod(target.c_str(), 0644);
  ASSERT_TRUE(atomic_write_file(target, "two").has_value());
  EXPECT_EQ(testing::read_text(target), "two");
  struct stat status{};
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // A temporary file left beside the target would make this count 2.
  int entries = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(temp / "sub/dir")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWriteFile, ReplacesASymlinkInsteadOfFollowingIt) {
  TempDir temp;
  write_text(temp / "victim", "keep");
  // Writing through the link would change `victim`. The link itself must be replaced by a regular
  // file.
  std::filesystem::create_symlink(temp / "victim", temp / "state");
  ASSERT_TRUE(atomic_write_file(temp / "state", "new").has_value());
  EXPECT_EQ(testing::read_text(temp / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(temp / "state"));
  EXPECT_EQ(testing::read_text(temp / "state"), "new");
}

TEST(AtomicWriteFile, BareNameWritesInTheCurrentDirectory) {
  TempDir temp;
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  // A bare name has an empty parent path, which has to be taken as the current directory.
  auto written = atomic_write_file("bare", "x");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(testing::read_text(temp / "bare"), "x");
}

TEST(AtomicWriteFile, FailureLeavesTargetUnchanged) {
  TempDir temp;
  // A file cannot be renamed over a directory, so the write fails at its last step, when a
  // temporary file may already exist. The count below checks that none stays behind.
  std::filesystem::create_directories(temp / "target-is-a-directory/child");
  auto written = atomic_write_file(temp / "target-is-a-directory", "x");
  EXPECT_FALSE(written.has_value());
  int entries = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(temp.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace kiv
