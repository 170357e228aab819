#include "run/killed_run_removal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "podman/container_watch.h"
#include "process/child_process.h"
#include "support/fake_podman.h"
#include "support/flock_holder.h"
#include "support/frozen_processes.h"
#include "support/wait_for.h"
#include "util/file_io.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

const std::string container_id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

/// Whether the process `pid` shows its command line: a process that was just started shows
/// none until its program is loaded.
bool has_command_line(pid_t pid) {
  auto text = read_regular_file(fs::path("/proc") / std::to_string(pid) / "cmdline", 64 * 1024);
  return text && !text->empty();
}

/// A runtime directory holding what a killed run left while its container ran on, its
/// after-death removal gone: the container's files, its records, and a container that planted
/// a redirect in the run's protected git directory.
class TakeOverTest : public test_support::FakePodmanTest {
 protected:
  void SetUp() override {
    // podman's removal notes what it found when it came: the planted name there or not, the
    // container's processes running or not.
    install_script(
        "if [[ $1 == rm ]]; then\n"
        "  sleep \"$(cat '" +
        (temp_ / "rm-delay").string() +
        "' 2>/dev/null || echo 0)\"\n"
        "  [[ -e '" +
        (git_ / "commondir").string() + "' ]] && echo planted >> '" + (temp_ / "at-rm").string() +
        "'\n"
        "  kill -0 \"$(cat '" +
        (temp_ / "init.pid").string() + "')\" 2>/dev/null && echo running >> '" + (temp_ / "at-rm").string() +
        "'\n"
        "fi\nexit 1\n");
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
    fs::create_directories(git_);
  }

  fs::path runtime() const { return temp_ / "run" / "kiv"; }
  fs::path files() const { return runtime() / ("kiv-container-" + std::to_string(dead_)); }
  std::string dead() const { return std::to_string(dead_); }

  /// A stand-in conmon whose arguments hold the container's ID, with the container's init as
  /// its child in a PID namespace of its own; the init's pid goes to "init.pid".
  Child start_container() {
    auto conmon =
        Child::spawn(SpawnRequest({"unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", "sh",
                                   "-c", "sleep 1000 & echo $$ > \"$1.new\" && mv \"$1.new\" \"$1\"; wait",
                                   container_id, (temp_ / "init.inside").string()}));
    if (!conmon) throw std::runtime_error(conmon.error().display());
    EXPECT_TRUE(test_support::wait_for_condition([&] { return fs::exists(temp_ / "init.inside"); }));
    // The init's pid as this namespace sees it: conmon's only child.
    std::string children;
    EXPECT_TRUE(test_support::wait_for_condition([&] {
      children = read_text(fs::path("/proc") / std::to_string(conmon->pid()) / "task" / std::to_string(conmon->pid()) /
                           "children");
      return !children.empty();
    }));
    write_text(temp_ / "init.pid", children.substr(0, children.find(' ')));
    return std::move(*conmon);
  }

  /// The files a watched container leaves, recorded with a removal that is gone.
  void leave_container_files(pid_t conmon) {
    write_text(files() / CONTAINER_ID_FILE, container_id + "\n");
    write_text(files() / CONMON_PID_FILE, std::to_string(conmon) + "\n");
    write_text(files() / WATCH_RECORD_FILE,
               format_container_watch_record({(temp_ / "podman").string(), "kiv-test", dead_}));
    fs::permissions(files(), fs::perms::owner_all);
  }

  /// The record of the run's protected git directory, lacking "commondir", and the planted one.
  void leave_planted_redirect() {
    struct stat status {};
    ASSERT_EQ(stat(git_.c_str(), &status), 0);
    std::string record = fmt::format("{} {} commondir", status.st_dev, status.st_ino);
    record.push_back('\0');
    record += git_.string();
    record.push_back('\0');
    write_text(runtime() / ("kiv-git-redirects." + dead()), record, 0600);
    write_text(git_ / "commondir", "/elsewhere\n");
  }

  std::string take_over() {
    return test_support::capture_stderr(
        [&] { take_over_abandoned_removals(host(), runtime(), static_cast<std::uint32_t>(getpid())); });
  }

  pid_t dead_ = test_support::ended_process_id();
  fs::path git_ = temp_ / "work" / ".git";
};

TEST_F(TakeOverTest, TheContainerEndsFirstItsPlantedNameGoesBeforePodmanAndTheRunIsFinishedInOrder) {
  Child conmon = start_container();
  const long init = std::stol(read_text(temp_ / "init.pid"));
  leave_container_files(conmon.pid());
  leave_planted_redirect();
  // A pending sweep that podman cannot do: the user's own sweep finds a set-id file.
  const fs::path root = temp_ / "work";
  timespec since{};
  clock_gettime(CLOCK_REALTIME_COARSE, &since);
  since.tv_sec -= 1;
  std::string pending = fmt::format("{}", since.tv_sec);
  pending.push_back('\0');
  pending += std::to_string(since.tv_nsec);
  pending.push_back('\0');
  pending += root.string();
  pending.push_back('\0');
  write_text(runtime() / ("kiv-setid-pending." + dead()), pending, 0600);
  write_text(root / "g", "", 04755);
  write_text(runtime() / ("kiv-run-warnings." + dead()), std::string("warning: kept by the removal\0", 29), 0600);
  write_text(runtime() / ("kiv-env." + dead()), "SECRET=1\n", 0600);
  fs::create_directories(runtime() / ("kiv-auth-proxy-" + dead()));

  const std::string printed = take_over();

  // podman came once the container's processes had ended and its planted name was moved.
  EXPECT_EQ(read_text(temp_ / "at-rm"), "");
  EXPECT_FALSE(test_support::process_running(init));
  ASSERT_GE(calls().size(), 1u);
  EXPECT_EQ(calls()[0], "rm --force --ignore --time 3 kiv-test");
  EXPECT_TRUE(test_support::wait_for_condition([&] {
    auto ended = conmon.try_wait();
    return ended.has_value() && ended->has_value();
  }));
  EXPECT_FALSE(fs::exists(git_ / "commondir"));
  EXPECT_TRUE(fs::exists(git_ / "commondir.kiv-quarantined-1"));
  EXPECT_EQ(test_support::mode_of(root / "g"), 0755u);
  // Said in order: the container, the planted name, the sweep, and what the removal kept.
  const std::vector<std::string> said = {
      "warning: the container kiv-test of the killed kiv process " + dead() +
          " was still running with nothing left to remove it; kiv ended it and removed it\n",
      "warning: the sandbox created " + (git_ / "commondir").string(),
      "bit on " + (root / "g").string() + "; kiv cleared it\n",
      "warning: kept by the removal\n",
  };
  std::size_t at = 0;
  for (const std::string& line : said) {
    const std::size_t found = printed.find(line, at);
    EXPECT_NE(found, std::string::npos) << "not after what came before: " << line << "\nin:\n" << printed;
    if (found != std::string::npos) at = found + line.size();
  }
  // The run's files go, the directory last; what the settle of its census reads stays.
  for (const char* gone : {"kiv-container-", "kiv-setid-pending.", "kiv-run-warnings.", "kiv-env.",
                           "kiv-git-redirects.", "kiv-auth-proxy-"}) {
    EXPECT_FALSE(fs::exists(runtime() / (std::string(gone) + dead()))) << gone;
  }
  EXPECT_TRUE(fs::exists(runtime() / ("kiv-run-ended." + dead())));
  // Once is all: nothing is left to take over.
  EXPECT_EQ(take_over(), "");
}

TEST_F(TakeOverTest, ADirectoryIsLeftAloneWhileItsKivLivesOrItsRemovalRuns) {
  struct Case {
    const char* what;
    bool left_alone;
  };
  const Case cases[] = {
      {"its removal runs", true},
      {"its kiv runs", true},
      {"its kiv holds its life file", true},
      {"its kiv's id is another process's, its life file free", false},
      {"its removal runs no more", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(temp_ / "calls");
    pid_t owner = dead_;
    std::optional<Child> removal;
    pid_t recorded = test_support::ended_process_id();
    const std::string what = c.what;
    if (what == "its kiv runs" || what.starts_with("its kiv's id")) owner = getppid();
    const fs::path directory = runtime() / ("kiv-container-" + std::to_string(owner));
    const fs::path life_file = runtime() / ("kiv-life." + std::to_string(owner));
    std::optional<test_support::FlockHolder> life;
    if (what.find("life file") != std::string::npos) write_text(life_file, "", 0600);
    if (what == "its kiv holds its life file") life.emplace(life_file, "-x");
    if (what == "its removal runs") {
      SpawnRequest request({"bash", "-c", "sleep 1000; :", std::string(KILLED_RUN_REMOVAL_ENTRY), "podman", "kiv-test",
                            directory.string()});
      // Its sleep goes with it.
      request.new_process_group = true;
      auto started = Child::spawn(request);
      ASSERT_TRUE(started.has_value()) << started.error().display();
      recorded = started->pid();
      removal = std::move(*started);
      ASSERT_TRUE(test_support::wait_for_condition([&] { return has_command_line(recorded); }));
    }
    write_text(directory / CONTAINER_ID_FILE, container_id + "\n");
    write_text(directory / WATCH_RECORD_FILE,
               format_container_watch_record({(temp_ / "podman").string(), "kiv-test", recorded}));
    EXPECT_EQ(take_over(), "");

    EXPECT_EQ(fs::exists(directory), c.left_alone);
    EXPECT_EQ(fs::exists(temp_ / "calls"), !c.left_alone);
    fs::remove_all(directory);
    fs::remove(life_file);
  }
}

TEST_F(TakeOverTest, ALockHeldByWhatWatchesNothingIsSaidAtOnceAndItsContainerEndedAnyway) {
  Child conmon = start_container();
  const long init = std::stol(read_text(temp_ / "init.pid"));
  leave_container_files(conmon.pid());
  test_support::FlockHolder holder(files(), "-x");

  const std::string printed = take_over();

  EXPECT_NE(printed.find("warning: the files of the killed kiv process " + dead() + " (" + files().string() +
                         ") are locked by another process ("),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("), which does not watch its container kiv-test; kiv ends that container itself\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("warning: the container kiv-test of the killed kiv process " + dead() +
                         " was still running with nothing left to remove it; kiv ended it and removed it\n"),
            std::string::npos)
      << printed;
  EXPECT_FALSE(test_support::process_running(init));
  EXPECT_EQ(calls(), std::vector<std::string>{"rm --force --ignore --time 3 kiv-test"});
  // Its files are its holder's: they stay.
  EXPECT_TRUE(fs::exists(files()));
}

TEST_F(TakeOverTest, AStoppedWardenHoldingTheLockIsSaidKilledAndItsRunTakenOver) {
  Child conmon = start_container();
  const long init = std::stol(read_text(temp_ / "init.pid"));
  leave_container_files(conmon.pid());
  // A warden of the run: its own lock on the files, its entry and the files among its words.
  SpawnRequest request({"python3", "-c",
                        "import fcntl, os, sys, time\n"
                        "fd = os.open(sys.argv[2], os.O_RDONLY)\n"
                        "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                        "print('held', flush=True)\n"
                        "time.sleep(1000)\n",
                        std::string(RUN_WARDEN_ENTRY), files().string()});
  request.stdout_mode = Stdio::pipe;
  auto warden = Child::spawn(request);
  ASSERT_TRUE(warden.has_value()) << warden.error().display();
  const UniqueFd said = warden->take_stdout();
  // Its lock is taken once it says so.
  char held[5] = {};
  for (std::size_t got = 0; got < sizeof held;) {
    const ssize_t more = read(said.get(), held + got, sizeof held - got);
    ASSERT_GT(more, 0);
    got += static_cast<std::size_t>(more);
  }
  write_text(files() / WATCH_RECORD_FILE,
             format_container_watch_record({(temp_ / "podman").string(), "kiv-test", warden->pid()}));
  ASSERT_EQ(kill(warden->pid(), SIGSTOP), 0);

  const std::string printed = take_over();

  const std::string pid = std::to_string(warden->pid());
  const std::vector<std::string> said_in_order = {
      "[kiv] waiting for the warden (process " + pid + ") of the killed kiv process " + dead() +
          ", which is finishing that run (its container kiv-test); a minute at most\n",
      "warning: the warden (process " + pid + ") of the killed kiv process " + dead() +
          " was stopped; kiv ended it and finishes that run itself\n",
      "warning: the container kiv-test of the killed kiv process " + dead() +
          " was still running with nothing left to remove it; kiv ended it and removed it\n",
  };
  std::size_t at = 0;
  for (const std::string& line : said_in_order) {
    const std::size_t found = printed.find(line, at);
    EXPECT_NE(found, std::string::npos) << "not after what came before: " << line << "\nin:\n" << printed;
    if (found != std::string::npos) at = found + line.size();
  }
  auto ended = warden->wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(test_support::process_running(init));
  EXPECT_FALSE(fs::exists(files()));
}

TEST_F(TakeOverTest, AContainerThatCannotBeEndedKeepsTheRunFromStartingNamingItAndItsRemoval) {
  if (auto why = test_support::FrozenProcesses::unavailable()) GTEST_SKIP() << *why;
  Child conmon = start_container();
  leave_container_files(conmon.pid());
  // Frozen, its processes do not end even when killed, as a container whose processes are stuck.
  std::optional<test_support::FrozenProcesses> frozen;
  frozen.emplace(std::vector<pid_t>{conmon.pid()});

  Result<void> taken;
  const std::string printed = test_support::capture_stderr(
      [&] { taken = take_over_abandoned_removals(host(), runtime(), static_cast<std::uint32_t>(getpid())); });

  ASSERT_FALSE(taken.has_value()) << printed;
  EXPECT_EQ(taken.error().display(),
            "the container kiv-test of the killed kiv process " + dead() +
                " may still run, with nothing watching it, and kiv could not end it: end it with `podman rm --force "
                "kiv-test`, then start kiv again");
  EXPECT_TRUE(fs::exists(files()));
  frozen.reset();
}

TEST_F(TakeOverTest, OfTwoKivsStartingAtOnceOnlyOneTakesItOver) {
  Child conmon = start_container();
  leave_container_files(conmon.pid());
  write_text(temp_ / "rm-delay", "0.5");
  std::thread other([&] { take_over_abandoned_removals(host(), runtime(), static_cast<std::uint32_t>(getpid())); });
  take_over_abandoned_removals(host(), runtime(), static_cast<std::uint32_t>(getpid()));
  other.join();
  EXPECT_EQ(calls(), std::vector<std::string>{"rm --force --ignore --time 3 kiv-test"});
  EXPECT_FALSE(fs::exists(files()));
}

TEST_F(TakeOverTest, AJournalOfClearedFilesLeftWithoutItsPendingSweepGoesWhenItsRunIsGone) {
  const fs::path left = runtime() / ("kiv-setid-cleared." + dead());
  const fs::path living = runtime() / fmt::format("kiv-setid-cleared.{}", getppid());
  const fs::path own = runtime() / fmt::format("kiv-setid-cleared.{}", getpid());
  for (const fs::path& journal : {left, living, own}) write_text(journal, "/w/noted", 0600);
  EXPECT_EQ(test_support::capture_stderr(
                [&] { settle_killed_run_leftovers(host(), runtime(), static_cast<std::uint32_t>(getpid())); }),
            "");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(living));
  EXPECT_TRUE(fs::exists(own));
}

}  // namespace
}  // namespace kiv
