#include "util/stale_run_entries.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/test_support.h"
#include "util/directory_fd.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

/// The id of a process that has ended and was reaped.
pid_t ended_process() {
  auto child = Child::spawn(SpawnRequest({"true"}));
  EXPECT_TRUE(child.has_value());
  (void)child->wait();
  return child->pid();
}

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
  const pid_t gone = ended_process();
  const pid_t alive = getppid();
  const auto own = static_cast<std::uint32_t>(getpid());

  // A killed run's directories, one holding a link out and a socket-like leftover.
  const auto dead_relay = runtime / ("kiv-webview-relay-" + std::to_string(gone));
  std::filesystem::create_directories(dead_relay / "inner");
  std::filesystem::create_symlink(elsewhere / "precious", dead_relay / "inner" / "link");
  std::filesystem::create_symlink(elsewhere.path(), dead_relay / "dir-link");
  write_text(dead_relay / "relay.sock", "");
  std::filesystem::create_directories(runtime / ("kiv-auth-proxy-" + std::to_string(gone)));
  // Alive, own, or not ours to judge.
  std::filesystem::create_directories(runtime / ("kiv-auth-proxy-" + std::to_string(alive)));
  std::filesystem::create_directories(runtime / ("kiv-auth-proxy-" + std::to_string(own)));
  std::filesystem::create_directories(runtime / ("kiv-other-" + std::to_string(gone)));
  std::filesystem::create_symlink(elsewhere.path(), runtime / ("kiv-clipboard-" + std::to_string(gone)));
  write_text(runtime / ("kiv-host-ui-" + std::to_string(gone)), "a file, not a directory");

  auto directory = open_directory_at(AT_FDCWD, runtime.path().c_str());
  ASSERT_TRUE(directory);
  const std::vector<std::string_view> prefixes = {"kiv-auth-proxy-", "kiv-webview-relay-", "kiv-host-ui-",
                                                  "kiv-clipboard-"};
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

}  // namespace
}  // namespace kiv
