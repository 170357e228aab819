/*
 * Checks the clean-up of what ended runs left in a runtime directory. A name is a known prefix
 * followed by a process id: process_id_after_prefix reads the id, and remove_stale_run_entries
 * removes entries of the asked kind whose process is gone and returns how many went. The tests
 * surround such entries with near misses that must survive: live processes, other prefixes, wrong
 * kinds and links. One test swaps a link in while the removal runs.
 */
#include "util/stale_run_entries.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/test_support.h"
#include "util/directory_fd.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// The rest of the name has to be a positive number in plain digits that fits a pid_t. Zero, a
// sign, no digits, a trailing letter and a number too large for 32 bits give no id.
TEST(ProcessIdAfterPrefix, TakesOnlyDigitsAfterThePrefix) {
  struct Case {
    const char* name;
    std::optional<pid_t> expected;
  };
  const Case cases[] = {
      {"kiv-env.42", 42},
      {"kiv-env.0", std::nullopt},
      {"kiv-env.+42", std::nullopt},
      {"kiv-env.", std::nullopt},
      {"kiv-env.42x", std::nullopt},
      {"other.42", std::nullopt},
      {"kiv-env.99999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(process_id_after_prefix(c.name, "kiv-env."), c.expected) << c.name;
}

TEST(RemoveStaleRunEntries, RemovesOnlyDirectoriesOfEndedRunsAndNeverFollowsALink) {
  TempDir runtime;
  TempDir elsewhere;
  write_text(elsewhere / "precious", "keep me");
  const pid_t gone = test_support::ended_process_id();
  // The parent process is certain to exist while the test runs under it, and its id differs from
  // our own.
  const pid_t alive = getppid();
  const auto own = static_cast<std::uint32_t>(getpid());

  // A killed run's directories, one holding a link out and a socket-like leftover.
  const auto dead_relay = runtime / ("kiv-webview-relay-" + std::to_string(gone));
  std::filesystem::create_directories(dead_relay / "inner");
  // The links inside the dead directory must go as links: following either would delete or empty
  // what lies elsewhere.
  std::filesystem::create_symlink(elsewhere / "precious", dead_relay / "inner" / "link");
  std::filesystem::create_symlink(elsewhere.path(), dead_relay / "dir-link");
  write_text(dead_relay / "relay.sock", "");
  std::filesystem::create_directories(runtime / ("kiv-auth-proxy-" + std::to_string(gone)));
  // Alive, own, or not ours to judge.
  std::filesystem::create_directories(runtime / ("kiv-auth-proxy-" + std::to_string(alive)));
  std::filesystem::create_directories(runtime / ("kiv-auth-proxy-" + std::to_string(own)));
  std::filesystem::create_directories(runtime / ("kiv-other-" + std::to_string(gone)));
  // Prefix and id both match here, but the entry is a link to a directory and not a directory
  // itself.
  std::filesystem::create_symlink(elsewhere.path(), runtime / ("kiv-clipboard-" + std::to_string(gone)));
  // Matches in prefix and id too, but the sweep below asks for directories, so a file is passed
  // over.
  write_text(runtime / ("kiv-host-ui-" + std::to_string(gone)), "a file, not a directory");

  auto directory = open_directory_at(AT_FDCWD, runtime.path().c_str());
  ASSERT_TRUE(directory);
  const std::vector<std::string_view> prefixes = {"kiv-auth-proxy-", "kiv-webview-relay-", "kiv-host-ui-",
                                                  "kiv-clipboard-"};
  // Two entries qualify: the relay directory, with its contents counted as part of it, and the
  // auth proxy directory of the ended process.
  EXPECT_EQ(remove_stale_run_entries(directory->get(), prefixes, RunEntryKind::directory, own), 2u);

  EXPECT_FALSE(std::filesystem::exists(dead_relay));
  EXPECT_FALSE(std::filesystem::exists(runtime / ("kiv-auth-proxy-" + std::to_string(gone))));
  EXPECT_TRUE(std::filesystem::exists(runtime / ("kiv-auth-proxy-" + std::to_string(alive))));
  EXPECT_TRUE(std::filesystem::exists(runtime / ("kiv-auth-proxy-" + std::to_string(own))));
  EXPECT_TRUE(std::filesystem::exists(runtime / ("kiv-other-" + std::to_string(gone))));
  EXPECT_TRUE(std::filesystem::is_symlink(runtime / ("kiv-clipboard-" + std::to_string(gone))));
  EXPECT_TRUE(std::filesystem::exists(runtime / ("kiv-host-ui-" + std::to_string(gone))));
  EXPECT_EQ(read_text(elsewhere / "precious"), "keep me");
}

TEST(RemoveStaleRunEntries, NeverChangesTheModeOfWhatALinkSwappedInNames) {
  TempDir runtime;
  TempDir elsewhere;
  const std::filesystem::path sentinel = elsewhere / "sentinel";
  std::filesystem::create_directory(sentinel);
  // Set explicitly, since the mode given at creation depends on the umask, and the check in the
  // loop compares with exactly 0755.
  ASSERT_EQ(chmod(sentinel.c_str(), 0755), 0);
  const auto run = runtime / ("kiv-clipboard-" + std::to_string(test_support::ended_process_id()));
  const auto closed = run / "closed";
  const auto link = run / "link";
  auto directory = open_directory_at(AT_FDCWD, runtime.path().c_str());
  ASSERT_TRUE(directory);

  // A closed directory, which the sweep opens up before it empties it, keeps trading places
  // with a link to the sentinel while the sweep runs, round after round. The swapping has begun
  // before each sweep and has ended before what the sweep left is cleared away: a clean-up
  // that raced the swapping could lose to it.
  for (int round = 0; round < 300; ++round) {
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    // Mode 0500 denies writing, so an ordinary user cannot remove entries from it until the mode
    // is changed.
    ASSERT_EQ(mkdir(closed.c_str(), 0500), 0);
    ASSERT_EQ(symlink(sentinel.c_str(), link.c_str()), 0);
    {
      // Declared before the thread, so it is destroyed after the thread has been joined.
      std::atomic<bool> swapping{false};
      // At the end of the scope the jthread asks for a stop and joins, which ends the swapping
      // before the clean-up below.
      std::jthread swapper([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
          (void)renameat2(AT_FDCWD, closed.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
          // The exchange returns false on the first pass only, so the waiting thread is woken
          // once.
          if (!swapping.exchange(true)) swapping.notify_one();
        }
      });
      // Blocks while the flag is still false, that is, until the first swap has been tried.
      swapping.wait(false);
      (void)remove_stale_run_entries(directory->get(), {"kiv-clipboard-"}, RunEntryKind::directory, 0);
    }
    // What the swapping kept the sweep from removing goes now.
    (void)remove_tree(run);
    ASSERT_FALSE(std::filesystem::exists(run)) << "round " << round;
    struct stat status {};
    ASSERT_EQ(stat(sentinel.c_str(), &status), 0);
    // A mode change that followed the swapped-in link would show up here as something other than
    // 0755.
    ASSERT_EQ(status.st_mode & 07777, 0755u) << "round " << round;
  }
  // The sentinel was never filled either, so nothing was moved or created through the link.
  EXPECT_TRUE(std::filesystem::is_empty(sentinel));
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Some names stay even when the caller lists their prefixes and their process has ended; among
// these five files only the kiv-env one may go.
TEST(RemoveStaleRunEntries, LeavesWhatAKilledRunLeftForItsSettle) {
  test_support::TempDir runtime;
  const std::string gone = std::to_string(test_support::ended_process_id());
  const std::vector<std::string> kept = {"kiv-git-census-0123456789abcdef." + gone, "kiv-run-ended." + gone,
                                         "kiv-setid-pending." + gone, "kiv-run-warnings." + gone};
  for (const std::string& name : kept) test_support::write_text(runtime.path() / name, "", 0600);
  test_support::write_text(runtime.path() / ("kiv-env." + gone), "", 0600);
  auto directory = open_directory_at(AT_FDCWD, runtime.path().c_str());
  ASSERT_TRUE(directory.has_value());
  // The kept prefixes are passed on purpose: the refusal has to come from the sweep and not from
  // the caller's list.
  const std::vector<std::string_view> prefixes = {"kiv-git-census-0123456789abcdef.", "kiv-run-ended.",
                                                  "kiv-setid-pending.", "kiv-run-warnings.", "kiv-env."};
  EXPECT_EQ(remove_stale_run_entries(directory->get(), prefixes, RunEntryKind::file, 0), 1u);
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(runtime.path() / name)) << name;
  EXPECT_FALSE(std::filesystem::exists(runtime.path() / ("kiv-env." + gone)));
}

// Both directories carry the id of an ended process and a listed prefix, yet the container one
// must stay, so the count is one.
TEST(RemoveStaleRunEntries, NeverTakesTheDirectoryOfAWatchedContainer) {
  test_support::TempDir runtime;
  const std::string gone = std::to_string(test_support::ended_process_id());
  std::filesystem::create_directories(runtime.path() / ("kiv-container-" + gone));
  std::filesystem::create_directories(runtime.path() / ("kiv-clipboard-" + gone));
  auto directory = open_directory_at(AT_FDCWD, runtime.path().c_str());
  ASSERT_TRUE(directory.has_value());
  EXPECT_EQ(
      remove_stale_run_entries(directory->get(), {"kiv-container-", "kiv-clipboard-"}, RunEntryKind::directory, 0), 1u);
  EXPECT_TRUE(std::filesystem::exists(runtime.path() / ("kiv-container-" + gone)));
  EXPECT_FALSE(std::filesystem::exists(runtime.path() / ("kiv-clipboard-" + gone)));
}

}  // namespace
}  // namespace kiv
