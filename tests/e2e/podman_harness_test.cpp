/*
 * Tests the podman harness itself, from the bare terminal runner up to full containers. Some tests
 * pass a command straight to run_in_terminal. Others go through run_container, which first has
 * hardened_podman_run build the podman command line and then uses the same terminal call. Either
 * way a test judges the run by its exit status and the text captured from the terminal, and the
 * bind mount test also inspects the files left on the host. The fixture gives each test that isn't
 * skipped its own home directory.
 */
#include "support/podman_harness.h"

#include <sys/stat.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::test_support::e2e {
namespace {

using ::testing::HasSubstr;

class PodmanHarnessTest : public PodmanTest {
 protected:
  /// A hardened `podman run` of the harness image in a terminal, with a fresh HOME.
  CapturedOutput run_container(const std::vector<std::string>& options, const std::vector<std::string>& command) {
    TerminalRunOptions terminal;
    // This is the environment of the podman process on the host; variables meant for the container
    // would have to go through options.
    terminal.environment = podman_environment(harness(), home_->path());
    return run_in_terminal(harness(), hardened_podman_run(harness(), options, command), terminal);
  }

  TestUserDir& home() { return *home_; }

  // The base SetUp must come first because it may skip the test. home_ then stays empty, which is
  // harmless as GoogleTest doesn't run the body of a skipped test; home() must not be called in
  // that state.
  void SetUp() override {
    PodmanTest::SetUp();
    if (!IsSkipped()) home_.emplace(harness());
  }

 private:
  std::optional<TestUserDir> home_;
};

TEST_F(PodmanHarnessTest, RelayRunsTheCommandAsTheTestUserInATerminalWithExactlyTheGivenEnvironment) {
  TerminalRunOptions options;
  options.environment = {"HOME=" + home().path().string(), "PATH=/usr/bin:/bin", "MARK=1"};
  auto run = run_in_terminal(harness(), {"bash", "-c", "id -u; tty; env | sort"}, options);

  ASSERT_TRUE(run.status.success()) << run.stdout_text << run.stderr_text;
  auto text = terminal_text(run.stdout_text);
  auto lines = split_lines(text);
  // Has to be fatal, since the indexing and begin() + 2 below need two lines.
  ASSERT_GE(lines.size(), 2u) << run.stdout_text;
  EXPECT_EQ(lines[0], std::to_string(harness().uid));
  EXPECT_THAT(std::string(lines[1]), ::testing::StartsWith("/dev/pts/"));
  std::vector<std::string> environment(lines.begin() + 2, lines.end());
  // bash adds PWD, SHLVL and _; the relay adds TERM because none was given.
  std::vector<std::string> given = {"HOME=" + home().path().string(), "MARK=1", "PATH=/usr/bin:/bin", "TERM=xterm"};
  // The two checks complement each other: the superset shows that no given variable was lost or
  // changed, and the name check that nothing else leaked in. "MARK=1" is cut to "MARK" for the
  // latter.
  EXPECT_THAT(environment, ::testing::IsSupersetOf(given));
  EXPECT_THAT(environment, ::testing::Each(::testing::ResultOf(
                               [](const std::string& entry) { return entry.substr(0, entry.find('=')); },
                               ::testing::AnyOf("HOME", "MARK", "PATH", "TERM", "PWD", "SHLVL", "_"))));
}

TEST_F(PodmanHarnessTest, RelayTypesInputAndReportsHowTheCommandEnded) {
  struct Case {
    std::vector<std::string> argv;
    std::string typed;
    bool exited;
    int code_or_signal;
    std::string output;
  };
  // A command killed by a signal is expected as a normal exit in the shell's manner, so SIGTERM
  // (15) gives 143, and an unknown command gives 127. stty prints rows before columns: 100 is set
  // in the loop, 24 is the default.
  const std::vector<Case> cases = {
      {{"bash", "-c", "read -r line; echo \"got:$line\"; exit 5"}, "hello\n", true, 5, "got:hello"},
      {{"stty", "size"}, "", true, 0, "24 100"},
      {{"bash", "-c", "kill -TERM $$"}, "", true, 128 + SIGTERM, ""},
      {{"no-such-command-here"}, "", true, 127, "command not found"},
      // The last words come after a quiet spell, while a process the command started (deaf to
      // the hangup at the command's end) still holds the terminal.
      {{"bash", "-c", "(trap '' HUP; exec sleep 5) & sleep 1; printf 'last words'; exit 6"}, "", true, 6, "last words"},
  };
  for (const auto& c : cases) {
    TerminalRunOptions options;
    options.typed_input = c.typed;
    options.columns = 100;
    auto run = run_in_terminal(harness(), c.argv, options);
    EXPECT_EQ(run.status.exited, c.exited) << c.argv.back();
    EXPECT_EQ(run.status.code, c.code_or_signal) << c.argv.back() << "\n" << run.stdout_text << run.stderr_text;
    EXPECT_THAT(run.stdout_text, HasSubstr(c.output)) << c.argv.back();
  }
}

TEST_F(PodmanHarnessTest, ContainerExitCodeComesBackThroughTheTerminal) {
  // A code other than 0 and 1 shows that the value itself is passed on, not just success or
  // failure.
  for (int code : {0, 3}) {
    auto run = run_container({}, {"bash", "-c", "exit " + std::to_string(code)});
    EXPECT_FALSE(run.timed_out);
    EXPECT_TRUE(run.status.exited);
    EXPECT_EQ(run.status.code, code) << run.stdout_text << run.stderr_text;
  }
}

TEST_F(PodmanHarnessTest, FilesCreatedInABindMountBelongToTheTestUser) {
  auto work = home().make_directory("work");
  // The && chain makes a failure of any step, including an unwritable HOME, show up in the exit
  // status.
  auto run = run_container({"-v", work.string() + ":/work"},
                           {"bash", "-c", "echo made > /work/file && mkdir /work/directory && test -w \"$HOME\""});

  ASSERT_TRUE(run.status.success()) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(read_text(work / "file"), "made\n");
  for (const auto* name : {"file", "directory"}) {
    struct stat status {};
    // Ownership is read on the host, outside the container's user mapping. A failed lstat must
    // stop the test, or the zeroed struct would pass for root's ids.
    ASSERT_EQ(lstat((work / name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_uid, harness().uid) << name;
    EXPECT_EQ(status.st_gid, harness().gid) << name;
  }
}

TEST_F(PodmanHarnessTest, ContainerHasNoCapabilitiesAndNoNewPrivileges) {
  // /proc/self is the grep process, so the values are those of a command inside the container.
  auto run = run_container({}, {"grep", "-E", "^(CapEff|CapPrm|CapBnd|NoNewPrivs):", "/proc/self/status"});

  ASSERT_TRUE(run.status.success()) << run.stdout_text << run.stderr_text;
  auto text = terminal_text(run.stdout_text);
  EXPECT_THAT(text, HasSubstr("CapPrm:\t0000000000000000\n"));
  EXPECT_THAT(text, HasSubstr("CapEff:\t0000000000000000\n"));
  // An empty bounding set also keeps a later exec from gaining capabilities through file
  // capabilities.
  EXPECT_THAT(text, HasSubstr("CapBnd:\t0000000000000000\n"));
  EXPECT_THAT(text, HasSubstr("NoNewPrivs:\t1\n"));
}

TEST_F(PodmanHarnessTest, StagedKivRunsAsTheTestUserWithATemporaryHome) {
  auto kiv = stage_kiv_binary(harness(), home().make_directory("bin"));
  TerminalRunOptions options;
  options.environment = podman_environment(harness(), home().path());
  options.working_directory = home().path();
  auto run = run_in_terminal(harness(), {kiv.string(), "--help"}, options);

  ASSERT_TRUE(run.status.success()) << run.stdout_text;
  // Matching at the start means that even a warning printed ahead of the usage text fails the
  // test.
  EXPECT_THAT(terminal_text(run.stdout_text), ::testing::StartsWith("Usage: kiv "));
}

}  // namespace
}  // namespace kiv::test_support::e2e
