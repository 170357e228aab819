// The warden is kiv itself under its hidden entry: these tests start the real program, tell it
// what to watch as a run does, and plant what would redirect the host's git, with kiv alive
// and after its death.

#include "run/warden/warden.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git_protection/git_metadata_guard.h"
#include "git_protection/git_metadata_mounts.h"
#include "podman/container_watch.h"
#include "process/child_process.h"
#include "support/fake_podman.h"
#include "support/frozen_processes.h"
#include "support/git_repo.h"
#include "support/wait_for.h"
#include "util/notice_journal.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::wait_for_condition;
using test_support::write_text;
using ::testing::HasSubstr;

/// A run's world: a repository as the workspace, its protected git directories as a plan
/// holds them, the census before the run, and a fake podman whose "rm" waits for the file "go".
class WardenTest : public test_support::FakePodmanTest {
 protected:
  void SetUp() override {
    // Resolved first because the expected warnings are built from this path as text; a symlink in
    // the temporary directory's path would otherwise make them differ.
    work_ = fs::canonical(temp_.path()) / "work";
    test_support::make_repository(work_);
    // The marker files lie beside the script: rm-called tells the test that the removal has begun,
    // and the loop holds it there until the test writes go. Other podman commands succeed at once.
    install_script(
        "[[ $1 == rm ]] && { touch \"$(dirname \"$0\")/rm-called\"; while [[ ! -e \"$(dirname \"$0\")/go\" ]]; "
        "do sleep 0.01; done; }\nexit 0\n");
    CanonicalPaths paths;
    auto protection = protect_git_metadata(query_git_repository(work_),
                                           {GitMount{work_, work_.string(), MountMode::rw, "workspace"}}, paths);
    ASSERT_TRUE(protection.has_value());
    // Kept for the whole test because it owns the directory descriptors that brief() hands out as
    // bare numbers.
    watch_ = protection->watch;
    // Taken before a test plants anything, so a repository made later counts as having appeared
    // during the run.
    census_ = take_workspace_census(work_, runtime(), {});
  }

  fs::path runtime() const { return temp_ / "run" / "kiv"; }

  /// kiv's runtime directory, private as kiv makes it.
  void make_runtime() const {
    // An existing directory is accepted, which lets brief_warden() run several times within one
    // test.
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
  }
  fs::path podman_program() const { return fs::path(host().program); }
  // The path depends on the owner's pid, so a forked child must pass its own getpid() to get its
  // own directory.
  fs::path files(pid_t owner) const { return container_files_directory(runtime(), static_cast<std::uint32_t>(owner)); }

  /// The brief a run `owner` gives for this world, and its descriptors.
  WardenBrief brief(pid_t owner, std::vector<int>& descriptors) const {
    WardenBrief told;
    told.podman = podman_program().string();
    told.container = "kiv-test";
    told.runtime_directory = runtime();
    told.process_id = static_cast<std::uint32_t>(owner);
    told.workspace = work_;
    told.common = watch_->common;
    // The brief says only whether a directory has a descriptor, not which one it is. The two lists
    // are therefore filled in the same pass, in the same order; reordering one alone would pair
    // directories with the wrong descriptors.
    for (const GitMetadataWatch::Directory& directory : watch_->directories) {
      told.directories.push_back({directory.path, directory.absent, static_cast<bool>(directory.fd)});
      if (directory.fd) descriptors.push_back(directory.fd.get());
    }
    return told;
  }

  /// The warning about `name` planted in the workspace's git directory and moved aside.
  std::string moved(const std::string& name) const {
    // The suffix -1 is that of the first name moved aside, so this text fits a name that is
    // planted once in a test.
    return "warning: the sandbox created " + (work_ / ".git" / name).string() +
           ", which would make git take its hooks or configuration from elsewhere; kiv moved it to " +
           (work_ / ".git" / name).string() + ".kiv-quarantined-1";
  }

  fs::path work_;
  std::shared_ptr<const GitMetadataWatch> watch_;
  RecordedGitCensus census_;
};

TEST_F(WardenTest, WhileKivLivesItsWarningsArePrintedAndItLooksAfterTheRunWhenTold) {
  make_runtime();
  // An ASSERT that fails inside the lambda leaves the lambda alone; the checks on the printed text
  // below still run.
  std::string printed = test_support::capture_stderr([&] {
    auto warden = Warden::start(KIV_BINARY, files(getpid()));
    ASSERT_TRUE(warden.has_value()) << warden.error().display();
    std::vector<int> descriptors;
    bool lost = false;
    ASSERT_TRUE((*warden)->brief(brief(getpid(), descriptors), descriptors, census_.record.pieces(),
                                 [&lost](const WardenLoss&, int) {
                                   lost = true;
                                   return std::optional<std::string>();
                                 }));
    // Planted in a directory that the brief names, so the running warden should move it aside
    // without being asked.
    write_text(work_ / ".git/commondir", "../elsewhere\n");
    ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(work_ / ".git/commondir"); }));
    // This repository is new and lies outside the watched directories; it is the look after the
    // run that has to find it.
    test_support::make_repository(work_ / "made");
    (*warden)->container_ended();
    const Warnings look = (*warden)->after_run();
    // Exactly one line: the warning about commondir was already passed on while the run lasted and
    // is not repeated here.
    ASSERT_EQ(look.lines.size(), 1u);
    EXPECT_THAT(look.lines.front(), HasSubstr((work_ / "made/.git").string() + " appeared in the workspace"));
    EXPECT_FALSE((*warden)->lost());
    EXPECT_FALSE(lost);
  });
  // Passed on while the sandbox ran, before the look's own.
  EXPECT_THAT(printed, HasSubstr(moved("commondir")));
  // The whole git directory was renamed, not emptied, so its config is still found under the new
  // name.
  EXPECT_TRUE(fs::exists(work_ / "made/.git.kiv-quarantined-1/config"));
}

TEST_F(WardenTest, AfterKivDiesItGoesOnWatchingThenLooksRemovesTheContainerAndKeepsItsWarnings) {
  make_runtime();
  // "kiv": a process that starts the warden, tells it what to watch and waits to be killed.
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t owner = fork();
  if (owner == 0) {
    close(ready[0]);
    pid_t warden_pid = -1;
    auto warden = Warden::start(KIV_BINARY, files(getpid()));
    // On failure warden_pid stays -1 and is still written, so the parent fails at its check
    // instead of waiting for a pid that never comes.
    if (warden) {
      std::vector<int> descriptors;
      if ((*warden)->brief(brief(getpid(), descriptors), descriptors, census_.record.pieces(), {})) {
        warden_pid = (*warden)->pid();
      }
    }
    (void)!write(ready[1], &warden_pid, sizeof warden_pid);
    // Staying in this scope keeps the Warden object alive; leaving it would destroy the object and
    // end the warden in the ordinary way.
    for (;;) pause();
  }
  // With the parent's copy of the write end closed, the read below sees the end of the pipe if the
  // child dies before it writes.
  close(ready[1]);
  pid_t warden_pid = -1;
  ASSERT_EQ(read(ready[0], &warden_pid, sizeof warden_pid), static_cast<ssize_t>(sizeof warden_pid));
  close(ready[0]);
  ASSERT_GT(warden_pid, 0);
  // The warden was started by the forked child, so waitpid cannot report its end here. A pidfd
  // can, and opening it before the owner dies ties it to this process even if the pid is used
  // again.
  const UniqueFd warden_end = open_pidfd(warden_pid);
  ASSERT_TRUE(warden_end);
  // SIGKILL cannot be caught, so no destructor or other cleanup of the owner runs and all that
  // follows is the warden's own work.
  ASSERT_EQ(kill(owner, SIGKILL), 0);
  ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
  // The warden removes the container (podman waits here) before it looks after the run: a
  // name planted now meets the same watch.
  ASSERT_TRUE(wait_for_condition([&] { return fs::exists(podman_program().parent_path() / "rm-called"); }));
  write_text(work_ / ".git/commondir", "../elsewhere\n");
  ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(work_ / ".git/commondir"); }));
  // Made before go is written, while the removal is still held up: the look comes after the
  // removal and would miss a repository made too late.
  test_support::make_repository(work_ / "made");
  write_text(podman_program().parent_path() / "go", "");
  pollfd ended{warden_end.get(), POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, static_cast<int>(test_support::CONDITION_LIMIT.count())), 1);
  const UniqueFd runtime_fd(open(runtime().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The journal is found by the pid of the dead owner, not by that of the warden that wrote it.
  const std::optional<RunNotices> kept = read_notice_journal(runtime_fd.get(), static_cast<std::uint32_t>(owner));
  ASSERT_TRUE(kept.has_value());
  // The lines are joined so that each warning can be looked for without relying on their order or
  // number.
  std::string unheard;
  for (const std::string& line : kept->unheard().lines) unheard += line + "\n";
  EXPECT_THAT(unheard, HasSubstr(moved("commondir")));
  EXPECT_THAT(unheard, HasSubstr((work_ / "made/.git").string() + " appeared in the workspace"));
  EXPECT_TRUE(fs::exists(work_ / "made/.git.kiv-quarantined-1/config"));
  EXPECT_THAT(calls(), ::testing::Contains(HasSubstr("rm --force --ignore --time 3 kiv-test")));
  // What the run left is gone but the warnings kept for the next run (and the census kept
  // for the next run's look).
  for (const auto& entry : fs::directory_iterator(runtime())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("kiv-git-census-cache")) continue;
    EXPECT_EQ(name, "kiv-run-notices." + std::to_string(owner)) << entry.path();
  }
}

/// What the tests of the warden's liveness share: a briefed warden and its pidfd.
class WardenLivenessTest : public WardenTest {
 protected:
  void brief_warden(WardenLost lost = {}) {
    make_runtime();
    auto started = Warden::start(KIV_BINARY, files(getpid()));
    ASSERT_TRUE(started.has_value()) << started.error().display();
    // The member owns the warden from here on; a test that briefs another one first resets it,
    // which destroys the old warden.
    warden_ = std::move(*started);
    std::vector<int> descriptors;
    auto briefed = warden_->brief(brief(getpid(), descriptors), descriptors, census_.record.pieces(), std::move(lost));
    ASSERT_TRUE(briefed.has_value()) << briefed.error().display();
    // Opened while the warden is known to run. Its pid could be taken by another process after its
    // end, but the pidfd goes on meaning this one.
    warden_end_ = open_pidfd(warden_->pid());
    ASSERT_TRUE(warden_end_);
  }

  /// Whether the warden has ended (killed by kiv, say), waiting for it.
  bool warden_ended() const {
    // A pidfd becomes readable when its process terminates, so one poll serves both for a warden
    // already dead and for one still dying.
    pollfd ended{warden_end_.get(), POLLIN, 0};
    return poll(&ended, 1, static_cast<int>(test_support::CONDITION_LIMIT.count())) == 1;
  }

  /// A stand-in for podman: it runs until killed.
  static Result<Child> start_podman() { return Child::spawn(SpawnRequest({"sleep", "1000"})); }

  std::unique_ptr<Warden> warden_;
  // Separate from warden_, so a test can destroy the Warden object and still watch its process
  // end.
  UniqueFd warden_end_;
};

TEST_F(WardenLivenessTest, AWardenStoppedTracedOrKilledBeforeTheContainerStartsLetsNoneStart) {
  struct Case {
    const char* what;
    std::function<void(pid_t)> act;
    std::string said;
  };
  // PTRACE_SEIZE attaches without stopping the process, so the traced warden keeps running and
  // must be told from a stopped one by being traced alone.
  const Case cases[] = {
      {"stopped", [](pid_t pid) { ASSERT_EQ(kill(pid, SIGSTOP), 0); }, "was stopped"},
      {"traced", [](pid_t pid) { ASSERT_EQ(ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0); }, "was being traced"},
      {"killed", [](pid_t pid) { ASSERT_EQ(kill(pid, SIGKILL), 0); }, "ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool told = false;
    std::string printed = test_support::capture_stderr([&] {
      brief_warden([&told](const WardenLoss&, int) {
        told = true;
        return std::optional<std::string>();
      });
      c.act(warden_->pid());
      bool spawned = false;
      // start_container() is given a function rather than a running child, so it can check the
      // warden first; spawned shows that the function was not called.
      auto started = warden_->start_container([&]() -> Result<Child> {
        spawned = true;
        return start_podman();
      });
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().display(), "kiv did not start the container: its warden (process " +
                                               std::to_string(warden_->pid()) + ") " + c.said);
      EXPECT_FALSE(spawned);
      // The warden counts as lost although the callback is not called: with no podman running, the
      // returned error is the whole report.
      EXPECT_TRUE(warden_->lost());
      // It cannot go on beside kiv later.
      EXPECT_TRUE(warden_ended());
      // Destroyed while stderr is still captured, so a line printed on the way out would also fail
      // the check for silence.
      warden_.reset();
    });
    // The refusal is the run's to say; nothing was started to stop.
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(told);
  }
}

TEST_F(WardenLivenessTest, AWardenStoppedOrTracedWhileTheContainerRunsIsLostAndKilled) {
  struct Case {
    const char* what;
    std::function<void(pid_t)> act;
    WardenLoss::Kind kind;
  };
  const Case cases[] = {
      {"stopped", [](pid_t pid) { ASSERT_EQ(kill(pid, SIGSTOP), 0); }, WardenLoss::Kind::stopped},
      {"traced", [](pid_t pid) { ASSERT_EQ(ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0); },
       WardenLoss::Kind::traced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The callback comes from another thread while this one waits, so what it leaves behind is
    // guarded by a mutex.
    std::mutex told_mutex;
    std::optional<WardenLoss> told;
    bool podman_held = false;
    brief_warden([&](const WardenLoss& loss, int podman) {
      std::lock_guard lock(told_mutex);
      told = loss;
      // The callback must receive a usable pidfd of a podman that is still running, since stopping
      // it is left to the callback.
      podman_held = podman >= 0 && !pidfd_ended(podman);
      // Giving no reason means that the callback did not end podman, which is why
      // podman_ended_by_loss() is empty below and the test has to kill podman itself.
      return std::optional<std::string>();
    });
    auto podman = warden_->start_container(start_podman);
    ASSERT_TRUE(podman.has_value()) << podman.error().display();
    c.act(warden_->pid());
    EXPECT_TRUE(warden_ended());
    ASSERT_TRUE(wait_for_condition([&] {
      std::lock_guard lock(told_mutex);
      return told.has_value();
    }));
    EXPECT_EQ(*told, (WardenLoss{c.kind, warden_->pid()}));
    // Set under the same lock as told, so once told has been seen this value is final.
    EXPECT_TRUE(podman_held);
    EXPECT_EQ(warden_->podman_ended_by_loss(), std::nullopt);
    EXPECT_TRUE(warden_->lost());
    // A lost warden can no longer look after the run, so there are no lines to hand back even
    // though the call is still allowed.
    EXPECT_EQ(warden_->after_run().lines.size(), 0u);
    podman->kill_and_wait();
    // The callback refers to locals of this pass, so the warden that holds it is let go before
    // they are.
    warden_.reset();
  }
}

TEST_F(WardenLivenessTest, APodmanTheLossEndedIsTheRunsEndWithItsReason) {
  // Unlike the callbacks above, this one ends podman itself and returns the reason, which
  // podman_ended_by_loss() then has to give back word for word.
  brief_warden([](const WardenLoss& loss, int podman) {
    (void)signal_through_pidfd(podman, SIGKILL);
    return std::optional<std::string>(loss.not_started());
  });
  auto podman = warden_->start_container(start_podman);
  ASSERT_TRUE(podman.has_value()) << podman.error().display();
  const pid_t warden_pid = warden_->pid();
  ASSERT_EQ(kill(warden_pid, SIGKILL), 0);
  (void)podman->wait();
  // Podman can be dead before the callback has returned its text, so the reason must be right even
  // when asked for immediately after the wait.
  EXPECT_EQ(warden_->podman_ended_by_loss(),
            "kiv did not start the container: its warden (process " + std::to_string(warden_pid) + ") ended");
  // Nothing more is let through.
  auto again = warden_->start_container(start_podman);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().display(), HasSubstr(") ended"));
}

TEST_F(WardenLivenessTest, AWatchingWardenLetsTheContainerStartAndEndsWhenTold) {
  brief_warden();
  auto podman = warden_->start_container(start_podman);
  ASSERT_TRUE(podman.has_value()) << podman.error().display();
  podman->kill_and_wait();
  // Podman ended here while the warden was well, so its end is not put down to a loss.
  EXPECT_EQ(warden_->podman_ended_by_loss(), std::nullopt);
  (void)warden_->after_run();
  EXPECT_FALSE(warden_->lost());
  warden_.reset();
  EXPECT_TRUE(warden_ended());
}

TEST_F(WardenLivenessTest, AFrozenWardenThatAnswersNothingLetsNoContainerStartAndStopsARunningOne) {
  if (auto why = test_support::FrozenProcesses::unavailable()) GTEST_SKIP() << *why;
  // Frozen before the start: asked for an answer, it gives none.
  {
    brief_warden();
    std::optional<test_support::FrozenProcesses> frozen;
    // A frozen process is neither stopped by a signal nor traced, so its silence is what gives it
    // away.
    frozen.emplace(std::vector<pid_t>{warden_->pid()});
    bool spawned = false;
    auto started = warden_->start_container([&]() -> Result<Child> {
      spawned = true;
      return start_podman();
    });
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().display(), "kiv did not start the container: its warden (process " +
                                             std::to_string(warden_->pid()) + ") did not answer within 3 s");
    EXPECT_FALSE(spawned);
    // Killed, it ends once thawed.
    frozen.reset();
    EXPECT_TRUE(warden_ended());
    warden_.reset();
  }
  // Frozen while the container runs.
  std::mutex told_mutex;
  std::optional<WardenLoss> told;
  brief_warden([&](const WardenLoss& loss, int) {
    std::lock_guard lock(told_mutex);
    told = loss;
    return std::optional<std::string>();
  });
  auto podman = warden_->start_container(start_podman);
  ASSERT_TRUE(podman.has_value()) << podman.error().display();
  // Should an assertion below fail, this local is destroyed before the fixture's members, so the
  // warden is thawed before warden_ is torn down.
  std::optional<test_support::FrozenProcesses> frozen;
  frozen.emplace(std::vector<pid_t>{warden_->pid()});
  ASSERT_TRUE(wait_for_condition([&] {
    std::lock_guard lock(told_mutex);
    return told.has_value();
  }));
  EXPECT_EQ(*told, (WardenLoss{WardenLoss::Kind::silent, warden_->pid()}));
  EXPECT_TRUE(warden_->lost());
  // The kill takes effect once the process is thawed, so this must come before the wait for its
  // end.
  frozen.reset();
  EXPECT_TRUE(warden_ended());
  podman->kill_and_wait();
  // The callback refers to told_mutex and told, which are locals, whereas warden_ is a member that
  // would outlive them.
  warden_.reset();
}

}  // namespace
}  // namespace kiv
