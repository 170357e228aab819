#include "util/life_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/flock_holder.h"
#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/directory_fd.h"
#include "util/stale_run_entries.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::FlockHolder;
using test_support::TempDir;
using test_support::write_text;

/// A runtime directory as kiv makes it: this user's alone.
class LifeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(runtime_.path(), fs::perms::owner_all, fs::perm_options::replace);
    auto opened = open_directory_at(AT_FDCWD, runtime_.path().c_str());
    ASSERT_TRUE(opened);
    directory_ = std::move(*opened);
  }

  fs::path life_file(pid_t pid) const { return runtime_ / ("kiv-life." + std::to_string(pid)); }
  bool gone(pid_t pid) const { return run_gone(directory_.get(), pid); }
  /// Whether a process other than this one could take the lock of `path` now.
  static bool lock_free(const fs::path& path) { return test_support::flock_nonblocking_exit_code(path, "-x") == 0; }
  /// Whether another open of `path` could take its lock now: one that this process holds
  /// through another open conflicts as another process's does.
  static bool lock_free_here(const fs::path& path) {
    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return file && flock(file.get(), LOCK_EX | LOCK_NB) == 0;
  }

  TempDir runtime_;
  UniqueFd directory_;
};

TEST_F(LifeFileTest, ARunIsAliveWhileAnotherProcessHoldsItsLifeFileAndGoneOnceItLetsGo) {
  const pid_t pid = test_support::ended_process_id();
  write_text(life_file(pid), "", 0600);
  std::optional<FlockHolder> holder(std::in_place, life_file(pid), "-x");
  EXPECT_FALSE(gone(pid));
  holder.reset();
  EXPECT_TRUE(gone(pid));
}

TEST_F(LifeFileTest, AnIdGivenToAnotherProcessOrHeldByAZombieKeepsNoRunWithALifeFileAlive) {
  // The zombie: a child that has ended and is not reaped yet keeps its id.
  auto child = Child::spawn(SpawnRequest({"true"}));
  ASSERT_TRUE(child);
  const pid_t zombie = child->pid();
  ASSERT_TRUE(test_support::wait_for_condition([&] {
    const std::string stat = test_support::read_text("/proc/" + std::to_string(zombie) + "/stat");
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && stat.compare(end, 3, ") Z") == 0;
  }));
  struct Case {
    const char* description;
    pid_t pid;
  };
  for (const Case& c : {Case{"an unrelated process has the id", getppid()}, Case{"a zombie has the id", zombie}}) {
    SCOPED_TRACE(c.description);
    // Without a life file only the id is known: a process that has it keeps the run alive.
    EXPECT_FALSE(gone(c.pid));
    write_text(life_file(c.pid), "", 0600);
    EXPECT_TRUE(gone(c.pid));
  }
  (void)child->wait();
  // With neither, a run is gone once no process has its id.
  EXPECT_TRUE(gone(test_support::ended_process_id()));
}

TEST_F(LifeFileTest, AHeldLifeFileKeepsItsRunAliveAndGoesWithItOnceNothingElseOfTheRunIsLeft) {
  const pid_t pid = test_support::ended_process_id();
  {
    auto held = LifeFile::hold(runtime_.path(), static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->path(), life_file(pid));
    EXPECT_FALSE(gone(pid));
    EXPECT_FALSE(lock_free(life_file(pid)));
  }
  EXPECT_FALSE(fs::exists(life_file(pid)));

  // A record left (a container that may run on, say) keeps the file, unlocked, for whoever
  // settles it: the run is gone.
  {
    auto held = LifeFile::hold(runtime_.path(), static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(held) << held.error().message;
    fs::create_directory(runtime_ / ("kiv-container-" + std::to_string(pid)));
  }
  ASSERT_TRUE(fs::exists(life_file(pid)));
  EXPECT_TRUE(gone(pid));
}

TEST_F(LifeFileTest, NoProgramTheHolderStartsKeepsItsRunAlive) {
  const pid_t pid = test_support::ended_process_id();
  write_text(runtime_ / ("kiv-env." + std::to_string(pid)), "", 0600);
  SpawnRequest request({"cat"});
  request.stdin_mode = Stdio::pipe;
  std::optional<Child> started;
  {
    auto held = LifeFile::hold(runtime_.path(), static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(held) << held.error().message;
    auto child = Child::spawn(request);
    ASSERT_TRUE(child);
    started.emplace(std::move(*child));
  }
  // The child runs on, its standard input open.
  EXPECT_TRUE(gone(pid));
  started->kill_and_wait();
}

TEST_F(LifeFileTest, ALifeFileLeftByAGoneProcessOfTheSameIdIsTakenOver) {
  const pid_t pid = test_support::ended_process_id();
  write_text(life_file(pid), "", 0600);
  write_text(runtime_ / ("kiv-run-warnings." + std::to_string(pid)), "", 0600);
  auto held = LifeFile::hold(runtime_.path(), static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_FALSE(gone(pid));
}

TEST_F(LifeFileTest, AHolderNeverCountsAFileRemovedBetweenItsOpenAndItsLock) {
  const pid_t pid = test_support::ended_process_id();
  const std::string name = life_file(pid).filename();
  // Whoever settles a gone process of this id removes its life file under its lock, again and
  // again here, while a holder takes the file: a lock on a file no longer at its name would
  // keep nothing alive.
  for (int round = 0; round < 100; ++round) {
    std::atomic<bool> removing{false};
    std::optional<LifeFile> held;
    {
      std::jthread remover([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
          UniqueFd file(openat(directory_.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
          if (file && flock(file.get(), LOCK_EX | LOCK_NB) == 0) unlinkat(directory_.get(), name.c_str(), 0);
          if (!removing.exchange(true)) removing.notify_one();
        }
      });
      removing.wait(false);
      auto taken = LifeFile::hold(runtime_.path(), static_cast<std::uint32_t>(pid));
      ASSERT_TRUE(taken) << taken.error().message;
      held.emplace(std::move(*taken));
    }
    ASSERT_TRUE(fs::exists(life_file(pid))) << "round " << round;
    ASSERT_FALSE(lock_free_here(life_file(pid))) << "round " << round;
    ASSERT_FALSE(gone(pid)) << "round " << round;
  }
}

TEST_F(LifeFileTest, AHolderLeavesAFileThatReplacedItsOwnAlone) {
  const pid_t pid = test_support::ended_process_id();
  write_text(runtime_ / ("kiv-env." + std::to_string(pid)), "", 0600);
  {
    auto held = LifeFile::hold(runtime_.path(), static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(held) << held.error().message;
    write_text(runtime_ / "replacement", "", 0600);
    fs::rename(runtime_ / "replacement", life_file(pid));
    // The file at the name is not the one held.
    EXPECT_TRUE(gone(pid));
    fs::remove(runtime_ / ("kiv-env." + std::to_string(pid)));
  }
  EXPECT_TRUE(fs::exists(life_file(pid)));
}

TEST_F(LifeFileTest, AHolderWaitsWhileAnotherLooksAndGivesUpOnceItsPatienceIsSpent) {
  const pid_t pid = test_support::ended_process_id();
  write_text(life_file(pid), "", 0600);
  {
    FlockHolder other(life_file(pid), "-x");
    auto held = LifeFile::hold(runtime_.path(), static_cast<std::uint32_t>(pid), std::chrono::milliseconds(20));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, "could not lock " + life_file(pid).string() + ": another process holds it");
  }
  std::optional<FlockHolder> looking(std::in_place, life_file(pid), "-x");
  std::optional<Result<LifeFile>> held;
  std::jthread holding([&] { held.emplace(LifeFile::hold(runtime_.path(), static_cast<std::uint32_t>(pid))); });
  looking.reset();
  holding.join();
  ASSERT_TRUE(*held) << (*held).error().message;
  EXPECT_FALSE(gone(pid));
}

TEST_F(LifeFileTest, ASettledLifeFileIsRemovedOnlyOnceNoRecordOfItsRunIsLeftAndNeverWhileHeld) {
  const std::string gone_with_records = std::to_string(test_support::ended_process_id());
  const std::string gone_without = std::to_string(test_support::ended_process_id());
  const std::string gone_with_kept_leftover = std::to_string(test_support::ended_process_id());
  const std::string held = std::to_string(test_support::ended_process_id());
  for (const std::string& pid : {gone_with_records, gone_without, gone_with_kept_leftover, held}) {
    write_text(runtime_ / ("kiv-life." + pid), "", 0600);
  }
  write_text(runtime_ / ("kiv-git-census-0123456789abcdef." + gone_with_records), "", 0600);
  fs::create_directory(runtime_ / ("kiv-left-kiv-clipboard-" + gone_with_kept_leftover));
  // Another id that ends with the same digits is another process's.
  write_text(runtime_ / ("kiv-env.1" + gone_without), "", 0600);
  FlockHolder holder(runtime_ / ("kiv-life." + held), "-x");

  EXPECT_EQ(remove_settled_life_files(directory_.get()), 2u);
  EXPECT_TRUE(fs::exists(runtime_ / ("kiv-life." + gone_with_records)));
  EXPECT_FALSE(fs::exists(runtime_ / ("kiv-life." + gone_without)));
  EXPECT_FALSE(fs::exists(runtime_ / ("kiv-life." + gone_with_kept_leftover)));
  EXPECT_TRUE(fs::exists(runtime_ / ("kiv-life." + held)));
}

TEST_F(LifeFileTest, NoSweepOfStaleEntriesTakesALifeFileAndEachJudgesByIt) {
  // The run's id now belongs to this test's parent: only the life file tells its run is gone.
  const std::string reused = std::to_string(getppid());
  write_text(runtime_ / ("kiv-life." + reused), "", 0600);
  write_text(runtime_ / ("kiv-env." + reused), "secrets", 0600);
  EXPECT_EQ(remove_stale_run_entries(directory_.get(), {"kiv-env.", "kiv-life."}, RunEntryKind::file, 0), 1u);
  EXPECT_FALSE(fs::exists(runtime_ / ("kiv-env." + reused)));
  EXPECT_TRUE(fs::exists(runtime_ / ("kiv-life." + reused)));
}

TEST(IsRecordOf, TakesTheIdAfterADotOrADashAndNothingKeptOrTheLifeFile) {
  struct Case {
    const char* name;
    bool expected;
  };
  const Case cases[] = {
      {"kiv-env.42", true},
      {"kiv-container-42", true},
      {"kiv-git-census-0123456789abcdef.42", true},
      {"overlay-edit-42", true},
      {"kiv-env.142", false},
      {"kiv-env.421", false},
      {"kiv-life.42", false},
      {"kiv-left-kiv-clipboard-42", false},
      {"42", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_record_of(c.name, 42), c.expected) << c.name;
}

}  // namespace
}  // namespace kiv
