/*
 * Drives `run_podman` and `run_podman_with_payloads` with a fake podman script that logs its
 * calls, then checks the exit code or error, the log and the messages told. `install` takes the
 * commands that answer `podman run`, while `install_script` sets the answers to the other
 * subcommands as well. Script, log, remembered facts and run directory share one temporary
 * directory, so a second run within a test builds on what the first one stored. Much of the proof
 * lies in the number and order of logged calls, where a repeated question, a rebuild or a retry
 * shows up.
 */
#include "podman/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "podman/facts_cache.h"
#include "process/interruptible_waits.h"
#include "run/termination_signals.h"
#include "support/fake_podman.h"
#include "support/wait_for.h"

namespace kiv {
namespace {

using test_support::FakePodmanTest;
using test_support::read_text;
using test_support::sample_plan;
using test_support::write_text;

// The last two fields are the expected and the received count, in that order. `image_run_error`
// gives a failed image check the same wording as an `image_check` error made directly.
TEST(PodmanRunError, Displays) {
  EXPECT_EQ((PodmanRunError{PodmanRunError::Kind::payload_count_mismatch, {}, 2, 0}).display(),
            "payload descriptor count mismatch (expected 2, received 0)");
  EXPECT_EQ((PodmanRunError{PodmanRunError::Kind::image_build, "x"}).display(), "image build failed: x");
  EXPECT_EQ((PodmanRunError{PodmanRunError::Kind::image_check, "x"}).display(), "could not check image: x");
  EXPECT_EQ(image_run_error(SandboxImageError{SandboxImageError::Kind::check, "x"}).display(),
            "could not check image: x");
}

using RunPodman = FakePodmanTest;

TEST_F(RunPodman, ReturnsTheContainerExitCodeAndRemovesTheEnvFile) {
  // The loop keeps the previous argument in `prev` and copies the file that follows `--env-file`.
  // The copy is needed because the original is expected to be gone once the run returns.
  install(
      "for a in \"$@\"; do [ \"$prev\" = --env-file ] && cp \"$a\" \"$(dirname \"$log\")/env-copy\"; prev=$a; done; "
      "exit 3");
  RunPlan plan = sample_plan();
  plan.env.env_file_entries = {{"SECRET", "s3cret"}};
  auto result = run_podman(host(), plan, {"--model", "x"});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, 3);
  EXPECT_EQ(read_text(temp_ / "env-copy"), "SECRET=s3cret\n");
  EXPECT_FALSE(std::filesystem::exists(temp_ / ("run/kiv/kiv-env." + std::to_string(getpid()))));
  std::vector<std::string> logged = calls();
  ASSERT_EQ(logged.size(), 3u);  // version and image exists (side by side), run
  EXPECT_TRUE(logged[2].ends_with("exec bash _ --model x"));
  EXPECT_EQ(logged[2].find("s3cret"), std::string::npos);  // secrets never travel in argv
}

// The first run stores podman's version and the image's presence, so the second goes straight to
// `run`. The log is removed in between to count the second run's calls alone.
TEST_F(RunPodman, ASecondRunAsksPodmanNothingBeforeStarting) {
  install("exit 0");
  ASSERT_TRUE(run_podman(host(), sample_plan(), {}).has_value());
  std::filesystem::remove(temp_ / "calls");
  ASSERT_TRUE(run_podman(host(), sample_plan(), {}).has_value());
  std::vector<std::string> logged = calls();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("run --rm"));
}

// A run on a remembered image finds out from its failure that the memory is stale. The `built`
// file carries the state: without it `image exists` ends with 1 and `run` with 125; `build`
// creates it, and the next `run` ends with 4.
TEST_F(RunPodman, AGoneImageIsBuiltAgainAndTheRunTriedOnce) {
  install("exit 0");
  // Only the image is seeded, not podman's version, so `version` still heads the log.
  remember_image_facts(host(), "localhost/img", ImageFacts{true, true});
  // The image is gone: podman refuses the run with 125 and says the image is not known.
  install_script(
      "case \"$1\" in\n  image) [ -e \"$(dirname \"$log\")/built\" ]; exit $? ;;\n  version) echo 5.0.0 ;;\n"
      "  build) touch \"$(dirname \"$log\")/built\" ;;\n"
      "  run) [ -e \"$(dirname \"$log\")/built\" ] || exit 125; exit 4 ;;\nesac\n");
  auto result = run_podman(host(), sample_plan(), {}, ImageState::remembered);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, 4);
  std::vector<std::string> logged = calls();
  ASSERT_EQ(logged.size(), 5u);  // version, run, image exists, build, run
  EXPECT_TRUE(logged[1].starts_with("run "));
  EXPECT_EQ(logged[2], "image exists localhost/img");
  EXPECT_TRUE(logged[3].starts_with("build "));
  EXPECT_TRUE(logged[4].starts_with("run "));
  // The rebuilt image's guard answer is no longer known.
  EXPECT_EQ(cached_image_facts(host(), "localhost/img"), (ImageFacts{true, std::nullopt}));
}

// 125 is podman's own failure code, but a container's command may return it too. As `image exists`
// succeeds, nothing is rebuilt and 125 becomes the result. The image is checked before the network
// is probed.
TEST_F(RunPodman, A125WithTheImageStillThereIsTheContainersAnswer) {
  install("exit 125");
  auto result = run_podman(host(), sample_plan(), {}, ImageState::remembered);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 125);
  std::vector<std::string> logged = calls();
  ASSERT_EQ(logged.size(), 4u);  // version, run, image exists, network probe
  EXPECT_EQ(logged[2], "image exists localhost/img");
}

// `image exists` says no with 1, while 125 means that podman could not answer. The image may well
// be there in that case, so the run ends with podman's own words instead of a build.
TEST_F(RunPodman, AGoneImageIsNotRebuiltWhenPodmanCannotSay) {
  install("exit 0");
  remember_image_facts(host(), "localhost/img", ImageFacts{true, true});
  install_script(
      "case \"$1\" in\n  image) echo 'Error: database is locked' >&2; exit 125 ;;\n  version) echo 5.0.0 ;;\n"
      "  run) exit 125 ;;\nesac\n");
  auto result = run_podman(host(), sample_plan(), {}, ImageState::remembered);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "could not check image: Error: database is locked");
  for (const std::string& call : calls()) EXPECT_FALSE(call.starts_with("build")) << call;
}

// The fake kills itself, which leaves no exit code to pass on, so 1 takes its place.
TEST_F(RunPodman, ASignalledPodmanIsExitCodeOneSaysSoAndRemovesTheContainer) {
  install("kill -KILL $$");
  std::optional<std::expected<int, PodmanRunError>> result;
  std::vector<std::pair<ProgressKind, std::string>> told;
  PodmanHost podman = host();
  podman.progress = [&](ProgressKind kind, std::string_view text) { told.emplace_back(kind, text); };
  // The container may have outlived its podman: its end is told once it is removed.
  std::string last_call_when_ended;
  // Reads the log at the moment of the callback: if the end were told before the removal, `rm`
  // would not be the last call yet.
  podman.container_ended = [&] { last_call_when_ended = calls().back(); };
  std::string printed = test_support::capture_stderr([&] { result = run_podman(podman, sample_plan(), {}); });
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, 1);
  EXPECT_EQ(told, (std::vector<std::pair<ProgressKind, std::string>>{
                      {ProgressKind::warning, "error: podman ended by signal 9\n"}}));
  EXPECT_EQ(printed, "");
  EXPECT_EQ(calls().back(), "rm --force --ignore --time 3 kiv-test");
  EXPECT_EQ(last_call_when_ended, calls().back());
}

// A failed removal changes only what is told. The result stays 1, and the second warning quotes
// podman's error text or, when there is none, its exit status.
TEST_F(RunPodman, AContainerThatCannotBeRemovedIsReported) {
  struct Case {
    std::string description;
    std::string rm_body;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"podman says why", "echo 'Error: no such file or directory: network namespace' >&2; exit 125",
       "warning: could not remove container kiv-test: Error: no such file or directory: network namespace\n"},
      {"podman says nothing", "exit 2",
       "warning: could not remove container kiv-test: podman rm ended with exit status: 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    install_script("case \"$1\" in\n  image) exit 0 ;;\n  version) echo 5.0.0 ;;\n  run) kill -KILL $$ ;;\n  rm) " +
                   c.rm_body + " ;;\nesac\nexit 0\n");
    std::optional<std::expected<int, PodmanRunError>> result;
    std::vector<std::pair<ProgressKind, std::string>> told;
    PodmanHost podman = host();
    podman.progress = [&](ProgressKind kind, std::string_view text) { told.emplace_back(kind, text); };
    std::string printed = test_support::capture_stderr([&] { result = run_podman(podman, sample_plan(), {}); });
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, 1);
    EXPECT_EQ(told,
              (std::vector<std::pair<ProgressKind, std::string>>{
                  {ProgressKind::warning, "error: podman ended by signal 9\n"}, {ProgressKind::warning, c.warning}}));
    EXPECT_EQ(printed, "");
    EXPECT_EQ(calls().back(), "rm --force --ignore --time 3 kiv-test");
  }
}

/// What a run hands its wait for podman: the requests to end that the `TerminationSignals` of
/// this test program notes. A fake podman sends them with `kill ... $PPID`, as a user's kill
/// reaches kiv.
TerminationSignalCheck noted_signals() { return {requested_termination_signal, termination_wake_descriptor()}; }

TEST_F(RunPodman, ATerminationSignalIsPassedOnToPodmanAndTheContainerRemoved) {
  // Podman ends on the signal; the container it may have left running is removed all the same.
  install("trap 'exit 143' TERM; kill -TERM $PPID; while :; do sleep 0.05; done");
  // Must exist before the fake sends SIGTERM, whose default action would otherwise end the test
  // program.
  TerminationSignals signals;
  auto result = run_podman(host(), sample_plan(), {}, ImageState::unchecked, noted_signals());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, 143);
  std::vector<std::string> logged = calls();
  ASSERT_EQ(logged.size(), 4u);  // version, image exists, run, rm
  EXPECT_EQ(logged[3], "rm --force --ignore --time 3 kiv-test");
}

// The passed-on signal has no effect here, so the `rm` call is what ends podman: the fake's `rm`
// kills the process that plays `run`.
TEST_F(RunPodman, AContainerThatIgnoresTheSignalIsStoppedAndNotRetried) {
  // The process ID is written before the signal is sent, because `rm` reads it and may follow soon
  // after the signal.
  install_script(
      "dir=$(dirname \"$log\")\n"
      "case \"$1\" in\n"
      "  image) exit 0 ;;\n  version) echo 5.0.0 ;;\n"
      "  run) trap '' TERM; echo $$ > \"$dir/run.pid\"; kill -TERM $PPID\n"
      "       while :; do sleep 0.05; done ;;\n"
      "  rm) kill -KILL \"$(cat \"$dir/run.pid\")\" ;;\n"
      "esac\nexit 0\n");
  TerminationSignals signals;
  auto result = run_podman(host(), sample_plan(), {}, ImageState::unchecked, noted_signals());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, 1);  // podman itself ended by a signal
  std::vector<std::string> logged = calls();
  ASSERT_EQ(logged.size(), 4u);  // version, image exists, run, rm: no probe, no retry
  EXPECT_EQ(logged[3], "rm --force --ignore --time 3 kiv-test");
}

// The same text and code lead to a probe and a second start in
// `RejectedSlirp4netnsIsRetriedOnceWithPasta`. After a request to end, a new container would go
// against that request.
TEST_F(RunPodman, NoRetryAfterATerminationSignal) {
  // Podman's answer to the passed-on signal is a rejection of the network that would be
  // retried otherwise.
  install(
      "trap 'echo \"Error: slirp4netns is not supported\" >&2; exit 125' TERM; kill -TERM $PPID; "
      "while :; do sleep 0.05; done");
  TerminationSignals signals;
  auto result = run_podman(host(), sample_plan(), {}, ImageState::unchecked, noted_signals());
  EXPECT_EQ(result.value(), 125);
  EXPECT_EQ(calls().size(), 4u);  // version, image exists, run, rm: no probe, no retry
}

/// A check of `noted` that counts how often it is asked while the fake podman idles: after it
/// wrote "idling" beside its log and before it wrote "idled".
struct CountedCheck {
  CountedCheck(const std::filesystem::path& directory, TerminationSignalCheck counted)
      : idling(directory / "idling"), idled(directory / "idled"), noted(std::move(counted)) {}

  // The returned check holds `this`, so the object must stay in place until the run is over. The
  // answer and the wake descriptor of `noted` are passed on unchanged.
  TerminationSignalCheck check() {
    return {[this] {
              if (std::filesystem::exists(idling) && !std::filesystem::exists(idled)) ++looks_while_idle;
              return noted.requested();
            },
            noted.wake_descriptor};
  }

  std::filesystem::path idling;
  std::filesystem::path idled;
  TerminationSignalCheck noted;
  int looks_while_idle = 0;
};

// A wait that polled every 0.05 seconds would look about ten times in the idle half second, far
// above the one look allowed. `idled` is written before the signal is sent, so looks that the
// signal causes do not count.
TEST_F(RunPodman, ASignalWhilePodmanIdlesIsActedOnAtOnceAndNothingIsLookedAtMeanwhile) {
  // The wait for podman sleeps until the signal wakes it: while podman idles it asks for
  // nothing (at most once, should podman be quicker to idle than the wait to begin).
  install(
      "dir=$(dirname \"$log\"); trap 'exit 143' TERM; touch \"$dir/idling\"; sleep 0.5; touch \"$dir/idled\"; "
      "kill -TERM $PPID; while :; do sleep 0.05; done");
  TerminationSignals signals;
  CountedCheck counted(temp_.path(), noted_signals());
  std::vector<std::string> told;
  PodmanHost podman = host();
  podman.progress = [&](ProgressKind, std::string_view text) { told.emplace_back(text); };
  auto result = run_podman(podman, sample_plan(), {}, ImageState::confirmed, counted.check());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, 143);
  // Passed on, not killed once the limit passed.
  EXPECT_EQ(told, std::vector<std::string>{"[kiv] stopped podman after SIGTERM\n"});
  EXPECT_LE(counted.looks_while_idle, 1);
}

TEST_F(RunPodman, AWakeThatIsNoRequestToEndLetsTheWaitSleepAgain) {
  // The terminal's own interrupt wakes the wait as a request does, and is left to the
  // container: the wait empties what woke it and sleeps on, instead of waking again and again.
  install(
      "dir=$(dirname \"$log\"); touch \"$dir/idling\"; while [ ! -e \"$dir/woken\" ]; do sleep 0.01; done; "
      "sleep 0.3; touch \"$dir/idled\"; exit 7");
  // `O_NONBLOCK` lets the pipe be read until it is empty without blocking, although its write end
  // stays open.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd wake(ends[0]);
  UniqueFd noted(ends[1]);
  CountedCheck counted(temp_.path(), TerminationSignalCheck{[] { return 0; }, wake.get()});
  // Waiting for `idling` puts the wake inside the counted window. The byte goes out before `woken`
  // appears, which lets the fake go on to its last sleep. Declared after both descriptors, the
  // thread is joined before they close.
  std::jthread interrupt([&] {
    if (!test_support::wait_for_file(temp_ / "idling")) return;
    EXPECT_EQ(write(noted.get(), "x", 1), 1);
    write_text(temp_ / "woken", "");
  });
  auto result = run_podman(host(), sample_plan(), {}, ImageState::confirmed, counted.check());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, 7);
  // One look may come before the wait sleeps and one follows the wake. A byte left in the pipe
  // would keep waking the wait during the remaining 0.3 seconds and push the count up.
  EXPECT_LE(counted.looks_while_idle, 2);
}

// The fake lists the run directory from inside the run, since the watch directory is removed
// before `run_podman` returns. The exact match also rules out further entries beside it and the
// env file.
TEST_F(RunPodman, TheContainerIsWatchedThroughItsIdAndConmonFilesWhileItRuns) {
  install("dir=$(dirname \"$log\"); ls \"$dir/run/kiv\" > \"$dir/during\"; exit 0");
  auto result = run_podman(host(), sample_plan(), {});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const std::string name = "kiv-container-" + std::to_string(getpid());
  const std::string watched = (temp_ / "run/kiv" / name).string();
  EXPECT_NE(
      calls()[2].find(" --name kiv-test --cidfile " + watched + "/cid --conmon-pidfile " + watched + "/conmon.pid -e "),
      std::string::npos)
      << calls()[2];
  EXPECT_EQ(read_text(temp_ / "during"), name + "\nkiv-env." + std::to_string(getpid()) + "\n");
  EXPECT_FALSE(std::filesystem::exists(watched));
}

// `container_ended` is told at most once for a run, even when two containers were started, and
// before the watch directory is removed.
TEST_F(RunPodman, TheEndOfTheLastContainerIsToldWhileItsWatchIsStillThere) {
  struct Case {
    const char* script;
    ImageState image;
    int told;
  };
  const Case cases[] = {
      {"exit 3", ImageState::unchecked, 1},
      // Started again with pasta: only the end of the second container is told.
      {"if [[ \"$*\" == *slirp4netns* ]]; then echo 'Error: slirp4netns is no longer supported' >&2; exit 125; fi",
       ImageState::unchecked, 1},
      // Podman's own failure with an image only remembered may be followed by another start.
      {"exit 125", ImageState::remembered, 0},
  };
  const std::filesystem::path watched = temp_ / "run/kiv" / ("kiv-container-" + std::to_string(getpid()));
  for (const Case& one : cases) {
    install(one.script);
    PodmanHost told_host = host();
    int told = 0;
    // Stays false when the callback is not called, which the comparison with `one.told != 0` below
    // relies on.
    bool watched_then = false;
    told_host.container_ended = [&] {
      ++told;
      watched_then = std::filesystem::exists(watched);
    };
    ASSERT_TRUE(run_podman(told_host, sample_plan(), {}, one.image).has_value()) << one.script;
    EXPECT_EQ(told, one.told) << one.script;
    EXPECT_EQ(watched_then, one.told != 0) << one.script;
    EXPECT_FALSE(std::filesystem::exists(watched));
  }
}

// A podman that dies of the passed-on signal gives 1, while one that handles it keeps its own
// code: 130 is 128 + 2 for SIGINT. The message names the signal in both situations; a failure
// without a signal is told as an error.
TEST_F(RunPodman, WhatEndedPodmanIsSaid) {
  struct Case {
    std::string description;
    std::string run_body;
    int exit_code;
    std::string told;
  };
  const std::string running = "while :; do sleep 0.05; done";
  const std::vector<Case> cases = {
      {"podman ends on a passed-on SIGHUP", "kill -HUP $PPID; " + running, 1, "[kiv] stopped podman after SIGHUP\n"},
      {"podman exits 130 on a passed-on SIGINT", "trap 'exit 130' INT; kill -INT $PPID; " + running, 130,
       "[kiv] stopped podman after SIGINT\n"},
      {"podman exits 143 on a passed-on SIGTERM", "trap 'exit 143' TERM; kill -TERM $PPID; " + running, 143,
       "[kiv] stopped podman after SIGTERM\n"},
      {"podman fails by itself", "exit 125", 125, "error: podman run exited with status 125\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    install(c.run_body);
    std::vector<std::pair<ProgressKind, std::string>> told;
    PodmanHost podman = host();
    podman.progress = [&](ProgressKind, std::string_view text) {
      // Messages that start with "[kiv] Podman" are left out, so that one remains to compare. The
      // kind is not checked here and is stored as `step` throughout.
      if (!text.starts_with("[kiv] Podman")) told.emplace_back(ProgressKind::step, text);
    };
    TerminationSignals signals;
    auto result = run_podman(podman, sample_plan(), {}, ImageState::confirmed, noted_signals());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, c.exit_code);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].second, c.told);
  }
}

// The byte is in the pipe before the run begins, so the request to end is already pending.
// Questions such as `version` may still be asked; only a `run` call would be wrong.
TEST_F(RunPodman, NoContainerStartsOnceTheProgramIsAskedToEnd) {
  install("exit 0");
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd wake(ends[0]);
  UniqueFd noted(ends[1]);
  ASSERT_EQ(write(noted.get(), "x", 1), 1);
  std::optional<std::expected<int, PodmanRunError>> result;
  {
    // The `+` turns the lambda into a plain function pointer. The inner block ends this object's
    // life before the results are checked.
    InterruptibleWaits waits(TerminationRequests{+[] { return SIGHUP; }, wake.get()});
    result = run_podman(host(), sample_plan(), {});
  }
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().display(), "interrupted by signal 1 before the container started");
  for (const std::string& call : calls()) EXPECT_FALSE(call.starts_with("run ")) << call;
}

// After the first 125 a probe starts the image with nothing but `true`. The slirp4netns error then
// leads to one more start, this time with pasta, which the script accepts because its arguments no
// longer name slirp4netns.
TEST_F(RunPodman, RejectedSlirp4netnsIsRetriedOnceWithPasta) {
  install(
      "if [[ \"$*\" == *slirp4netns* ]]; then echo 'Error: slirp4netns is no longer supported' >&2; exit 125; fi; exit "
      "0");
  auto result = run_podman(host(), sample_plan(), {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 0);
  std::vector<std::string> logged = calls();
  ASSERT_EQ(logged.size(), 5u);  // version, image exists, run, probe, retry
  EXPECT_NE(logged[3].find("--entrypoint bash localhost/img -lc true"), std::string::npos);
  EXPECT_NE(logged[4].find("--network pasta:--map-host-loopback,10.0.2.2"), std::string::npos);
}

// 125 alone does not lead to a retry: the probe is made, but no output names slirp4netns, so the
// first code is returned.
TEST_F(RunPodman, ARejectionWithoutSlirpDiagnosticsIsNotRetried) {
  install("exit 125");
  EXPECT_EQ(run_podman(host(), sample_plan(), {}).value(), 125);
  EXPECT_EQ(calls().size(), 4u);  // version, image exists, run, probe
}

// The third argument is the version that the fake reports. The second run picks pasta without
// asking, which shows that it used the remembered 6.0.1.
TEST_F(RunPodman, PodmanSixGetsPastaFromTheStartAndTheVersionIsRemembered) {
  install("exit 0", 0, "6.0.1");
  ASSERT_TRUE(run_podman(host(), sample_plan(), {}).has_value());
  std::vector<std::string> logged = calls();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_NE(logged[2].find("--network pasta:--map-host-loopback,10.0.2.2"), std::string::npos);
  std::filesystem::remove(temp_ / "calls");
  ASSERT_TRUE(run_podman(host(), sample_plan(), {}).has_value());
  logged = calls();
  ASSERT_EQ(logged.size(), 1u);  // neither the version nor the image asked again
  EXPECT_NE(logged[0].find("--network pasta:--map-host-loopback,10.0.2.2"), std::string::npos);
}

// The copy has the same content but another path, so it counts as another executable. If storing
// its version overwrote the first one's, `version` would come back into the log when the two take
// turns.
TEST_F(RunPodman, AnotherPodmanLeavesTheFirstOnesVersionRemembered) {
  install("exit 0");
  ASSERT_TRUE(run_podman(host(), sample_plan(), {}).has_value());
  // A second podman elsewhere, sharing the cache: asked its own version once.
  std::filesystem::create_directory(temp_ / "other");
  std::filesystem::copy_file(temp_ / "podman", temp_ / "other" / "podman");
  PodmanHost other = host();
  other.program = (temp_ / "other" / "podman").string();
  std::filesystem::remove(temp_ / "calls");
  ASSERT_TRUE(run_podman(other, sample_plan(), {}).has_value());
  EXPECT_EQ(calls().front(), "version --format {{.Version}}");

  std::filesystem::remove(temp_ / "calls");
  ASSERT_TRUE(run_podman(host(), sample_plan(), {}).has_value());
  ASSERT_TRUE(run_podman(other, sample_plan(), {}).has_value());
  std::vector<std::string> logged = calls();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("run --rm"));
  EXPECT_TRUE(logged[1].starts_with("run --rm"));
}

// `run_podman` brings no payloads of its own, so a plan that expects two is refused. The check
// comes before the first podman call, so the log file is not even created.
TEST_F(RunPodman, PayloadRunsNeedMatchingCounts) {
  install("exit 0");
  RunPlan plan = sample_plan();
  plan.op_payload_count = 2;
  auto ordinary = run_podman(host(), plan, {});
  ASSERT_FALSE(ordinary.has_value());
  EXPECT_EQ(ordinary.error().display(), "payload descriptor count mismatch (expected 2, received 0)");
  EXPECT_FALSE(std::filesystem::exists(temp_ / "calls"));  // nothing was started
}

// Payloads sit right after standard error, in the order of their sources: descriptor 3 yields
// "v/first;" and 4 yields "v/second;". The answer "false" to `system` marks podman as local, which
// a payload run requires.
TEST_F(RunPodman, PayloadDescriptorsArriveInOrderFromThree) {
  install_script(
      "case \"$1\" in\n  system) echo false; exit 0 ;;\n  image|version|build) exit 0 ;;\nesac\n"
      "cat /proc/self/fd/3 /proc/self/fd/4 > \"" +
      (temp_ / "payloads").string() + "\"\nexit 7\n");
  RunPlan plan = sample_plan();
  plan.op_payload_count = 2;
  plan.op_bootstrap_container_path = "/run/kiv/onepassword-bootstrap";
  // Each call hands over ownership of an open descriptor. It is close-on-exec, so it reaches
  // podman only because the run sets it up again for the child.
  OnePasswordFetcher fetch = [this](const OnePasswordSource& source) -> Result<UniqueFd> {
    std::filesystem::path file = temp_ / source.item;
    write_text(file, source.vault + "/" + source.item + ";");
    return UniqueFd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  };
  auto result = run_podman_with_payloads(host(), plan, {}, {{"v", "first"}, {"v", "second"}}, fetch);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(read_text(temp_ / "payloads"), "v/first;v/second;");
}

// An open descriptor cannot be handed to a podman on another machine. The second output line
// decides here: "TRUE" counts in spite of its capitals and the "false" before it.
TEST_F(RunPodman, PayloadRunsRefuseARemotePodman) {
  install_script("echo false\necho TRUE\n");
  RunPlan plan = sample_plan();
  plan.op_payload_count = 1;
  plan.op_bootstrap_container_path = "/run/kiv/onepassword-bootstrap";
  auto result = run_podman_with_payloads(
      host(), plan, {}, {{"v", "i"}}, [](const OnePasswordSource&) -> Result<UniqueFd> { return fail("not reached"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, PodmanRunError::Kind::remote_podman);
}

}  // namespace
}  // namespace kiv
