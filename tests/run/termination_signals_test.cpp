#include "run/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

/// The podman step a stand-in hangs in, before any container runs.
enum class Step { image_check, version, build };

const char* step_name(Step step) {
  switch (step) {
    case Step::image_check: return "image check";
    case Step::version: return "version";
    case Step::build: return "build";
  }
  return "";
}

/// A stand-in podman that logs every call and hangs in `step` (noting "hanging" first); the
/// image is missing when the step is the build. With `ignoring_term` it ignores SIGTERM,
/// SIGHUP and SIGINT while it hangs.
std::string hanging_podman(const fs::path& directory, Step step, bool ignoring_term) {
  // exec keeps the shell's process id, so the number written by echo $$ is also that of the sleep.
  // Signals ignored by the trap stay ignored across exec, so the sleep ignores them as well.
  const std::string hang =
      std::string("echo $$ > \"$dir/hanging\"; ") + (ignoring_term ? "trap '' TERM HUP INT; " : "") + "exec sleep 1000";
  auto answer = [&](Step here, const std::string& otherwise) { return step == here ? hang : otherwise; };
  // To reach the build the image check has to exit with 1; an image reported as present would
  // leave nothing to build.
  return "#!/bin/bash\ndir=\"" + directory.string() + "\"\necho \"$*\" >> \"$dir/calls\"\ncase \"$1\" in\n" +
         "  version) " + answer(Step::version, "echo 5.0.0") + " ;;\n" + "  image) " +
         answer(Step::image_check, step == Step::build ? "exit 1" : "exit 0") + " ;;\n" + "  build) " +
         answer(Step::build, "exit 0") + " ;;\nesac\nexit 0\n";
}

/// Runs kiv for a shell agent in a fresh HOME whose PATH finds the stand-in podman first,
/// sends `signal_number` with kill once the stand-in hangs, and checks how kiv ended.
void expect_ended_before_the_container(Step step, int signal_number, bool ignoring_term) {
  SCOPED_TRACE(
      fmt::format("{}, signal {}{}", step_name(step), signal_number, ignoring_term ? ", podman ignoring SIGTERM" : ""));
  TempDir temp;
  const fs::path home = fs::canonical(temp.path());
  // Declared after temp and therefore destroyed before it, while the directory still exists.
  test_support::DedicatedSshAgentStop agent_stop(home / "cache");
  write_text(home / "bin/podman", hanging_podman(home, step, ignoring_term), 0755);
  write_text(home / "config.toml",
             "[sandbox]\nimage = \"localhost/img\"\ncontainerfile = \"" + (home / "ctx/Containerfile").string() +
                 "\"\ncache_dir = \"" + (home / "cache").string() + "\"\ngitconfig_path = \"" +
                 (home / "gitconfig").string() + "\"\nauth_key = \"" + (home / "auth").string() + "\"\nsign_key = \"" +
                 (home / "sign").string() + "\"\nenabled_agents = []\n[clipboard]\nenabled = false\n");
  fs::create_directories(home / "work");
  std::vector<std::string> environment = test_support::user_environment(home);
  for (std::string& entry : environment) {
    if (entry.starts_with("PATH=")) entry = "PATH=" + (home / "bin").string() + ":" + entry.substr(5);
  }
  // Both output streams share this descriptor and its file offset, so neither overwrites the other
  // and the error message can be checked as the last line.
  UniqueFd output(open((home / "output").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(output);
  SpawnRequest request({KIV_BINARY, "--agent", "shell", "--config", (home / "config.toml").string()});
  request.environment = environment;
  request.working_directory = (home / "work").string();
  request.stdin_mode = Stdio::null;
  request.stdout_mode = Stdio::file;
  request.stdout_file = output.get();
  request.stderr_mode = Stdio::file;
  request.stderr_file = output.get();
  auto kiv = Child::spawn(request);
  ASSERT_TRUE(kiv.has_value()) << kiv.error().display();

  long hanging = 0;
  // The number counts only once its newline is there; otherwise 12 could be read from a
  // half-written 1234 and the wrong process checked at the end.
  ASSERT_TRUE(test_support::wait_for_condition([&] {
    std::string text = read_text(home / "hanging");
    return !text.empty() && text.back() == '\n' && (hanging = std::stol(text)) > 0;
  })) << read_text(home / "output");
  ASSERT_EQ(kill(kiv->pid(), signal_number), 0);
  auto status = kiv->wait();
  ASSERT_TRUE(status.has_value());
  const std::string printed = read_text(home / "output");
  // kiv catches the signal and exits by itself with 128 plus its number, so SIGTERM (15) gives
  // 143, instead of dying from it.
  EXPECT_EQ(status->display(), fmt::format("exit status: {}", 128 + signal_number)) << printed;
  EXPECT_TRUE(
      printed.ends_with(fmt::format("error: interrupted by signal {} before the container started\n", signal_number)))
      << printed;
  const std::string calls = read_text(home / "calls");
  for (std::string_view call : split_lines(calls)) {
    // Each logged line begins with podman's subcommand, so "run " at the start would mean a
    // container was started.
    EXPECT_FALSE(call.starts_with("run ")) << call;
  }
  for (const auto& path : test_support::run_files_left(home / "run/kiv")) ADD_FAILURE() << "left behind: " << path;
  // The stand-in was stopped (and reaped by kiv), not left running.
  EXPECT_FALSE(test_support::process_running(hanging));
}

TEST(TerminationSignals, ASignalWhilePodmanHangsBeforeTheContainerEndsKivAndStartsNoContainer) {
  for (Step step : {Step::image_check, Step::version, Step::build}) {
    for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
      expect_ended_before_the_container(step, signal_number, false);
    }
    expect_ended_before_the_container(step, SIGTERM, true);
  }
}

}  // namespace
}  // namespace kiv
