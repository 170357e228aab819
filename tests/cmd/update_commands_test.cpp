// `kiv update-image` and `kiv update-agents` as a user runs them, against a stand-in podman
// first on PATH: asked to end while a podman step hangs, and with a podman that cannot start.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process/child_process.h"
#include "process/interruptible_waits.h"
#include "support/fake_podman.h"
#include "support/kiv_on_terminal.h"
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

/// The podman step a stand-in hangs in; `none` answers every step.
enum class Step { none, build, inspect, ps, install };

const char* step_name(Step step) {
  switch (step) {
    case Step::none: return "none";
    case Step::build: return "build";
    case Step::inspect: return "image inspect";
    case Step::ps: return "ps";
    case Step::install: return "install run";
  }
  return "";
}

/// A stand-in podman that logs the first two words of every call in "calls" beside it (a
/// run's words hold whole scripts) and answers as
/// `update_agents_podman_body` says, except that it hangs in `step` (writing its pid to
/// "hanging" beside it first), ignoring SIGTERM, SIGHUP and SIGINT meanwhile when
/// `ignoring_term`.
std::string stand_in_podman(Step step, bool ignoring_term) {
  const char* hangs_here = "false";
  switch (step) {
    case Step::none: break;
    case Step::build: hangs_here = "[[ $1 == build ]]"; break;
    case Step::inspect: hangs_here = "[[ $1 == image && $2 == inspect ]]"; break;
    case Step::ps: hangs_here = "[[ $1 == ps ]]"; break;
    case Step::install: hangs_here = "[[ $1 == run && \" $* \" != *\" --network=none \"* ]]"; break;
  }
  return std::string("#!/bin/bash\necho \"$1 $2\" >> \"$(dirname \"$0\")/calls\"\nif ") + hangs_here +
         "; then\n  echo $$ > \"$(dirname \"$0\")/hanging\"\n" + (ignoring_term ? "  trap '' TERM HUP INT\n" : "") +
         "  exec sleep 1000\nfi\n" + std::string(test_support::update_agents_podman_body());
}

/// Waits for `child` to end; nothing when it still runs at the limit (it is then killed).
std::optional<ExitStatus> wait_limited(Child& child, std::chrono::milliseconds limit) {
  std::optional<ExitStatus> status;
  test_support::wait_for_condition(
      [&] {
        auto ended = child.try_wait();
        if (ended && *ended) status = **ended;
        return !ended || status.has_value();
      },
      limit);
  return status;
}

/// One user's world: a HOME with a configuration whose cache lies inside it, the stand-in
/// podman first on PATH, and kiv run there.
class World {
 public:
  World() : home_(fs::canonical(temp_.path())) {
    write_text(home_ / "config.toml",
               "[sandbox]\nimage = \"localhost/img\"\ncontainerfile = \"" + (home_ / "ctx/Containerfile").string() +
                   "\"\ncache_dir = \"" + (home_ / "cache").string() + "\"\ngitconfig_path = \"" +
                   (home_ / "gitconfig").string() + "\"\nauth_key = \"" + (home_ / "auth").string() +
                   "\"\nsign_key = \"" + (home_ / "sign").string() + "\"\nenabled_agents = []\n");
    write_text(home_ / "bin/content", "v1\n");
    fs::create_directories(home_ / "tmp");
    environment_ = test_support::user_environment(home_);
    for (std::string& entry : environment_) {
      if (entry.starts_with("PATH=")) entry = "PATH=" + (home_ / "bin").string() + ":" + entry.substr(5);
    }
    environment_.push_back("TMPDIR=" + (home_ / "tmp").string());
  }

  fs::path store() const { return home_ / "cache/agent-runtimes"; }

  const fs::path& home() const { return home_; }
  fs::path bin() const { return home_ / "bin"; }

  void install_podman(Step step, bool ignoring_term) {
    const std::lock_guard<std::mutex> writing(spawning_);
    write_text(bin() / "podman", stand_in_podman(step, ignoring_term), 0755);
  }

  const std::vector<std::string>& environment() const { return environment_; }

  /// Makes `path` kiv's whole PATH.
  void set_path(const std::string& path) {
    for (std::string& entry : environment_) {
      if (entry.starts_with("PATH=")) entry = "PATH=" + path;
    }
  }

  /// The pid the stand-in wrote once it hangs; 0 until then.
  long hanging() const {
    const std::string text = read_text(bin() / "hanging");
    return !text.empty() && text.back() == '\n' ? std::stol(text) : 0;
  }

  /// Publishes a first generation with an update, then changes the tool, so that the next
  /// update would publish another; the store's state after the first.
  std::string publish_first() {
    install_podman(Step::none, false);
    auto first = start("update-agents");
    if (!first) return "cannot start kiv: " + first.error().display();
    auto status = wait_limited(*first, test_support::CONDITION_LIMIT);
    if (!status || !status->success()) return "the first update failed:\n" + output();
    write_text(bin() / "content", "v2\n");
    fs::remove(bin() / "calls");
    return store_state();
  }

  /// Starts `kiv COMMAND --config ...` with its output in "output".
  Result<Child> start(const std::string& command) const {
    const std::lock_guard<std::mutex> starting(spawning_);
    UniqueFd output(open((home_ / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!output) return os_failure(errno);
    SpawnRequest request({KIV_BINARY, command, "--config", (home_ / "config.toml").string()});
    request.environment = environment_;
    request.working_directory = home_.string();
    request.stdin_mode = Stdio::null;
    request.stdout_mode = Stdio::file;
    request.stdout_file = output.get();
    request.stderr_mode = Stdio::file;
    request.stderr_file = output.get();
    return Child::spawn(request);
  }

  std::string output() const { return read_text(home_ / "output"); }

  /// The entries of the store and what its selections name.
  std::string store_state() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store())) {
      std::string name = entry.path().filename().string();
      if (name == "current" || name == "previous") name += " -> " + read_text(entry.path());
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return fmt::format("{}", fmt::join(names, "\n"));
  }

 private:
  /// Held while a stand-in is written and while kiv starts, in whichever case's thread: a kiv
  /// started meanwhile would inherit the descriptor that writes the stand-in, and then no
  /// program could run it ("Text file busy").
  static inline std::mutex spawning_;

  TempDir temp_;
  fs::path home_;
  std::vector<std::string> environment_;
};

struct Case {
  std::string command;
  Step step;
  int signal_number;
  bool ignoring_term;
};

/// Runs one case; with update-agents, a first update publishes a generation and the tool
/// changes, so that the update that is signalled would publish another.
void expect_interrupted(const Case& tried) {
  SCOPED_TRACE(fmt::format("{} in {}, signal {}{}", tried.command, step_name(tried.step), tried.signal_number,
                           tried.ignoring_term ? ", podman ignoring it" : ""));
  World world;
  std::string before;
  if (tried.command == "update-agents") {
    before = world.publish_first();
    ASSERT_NE(before.find("current -> generation-"), std::string::npos) << before;
  }
  world.install_podman(tried.step, tried.ignoring_term);
  auto kiv = world.start(tried.command);
  ASSERT_TRUE(kiv.has_value()) << kiv.error().display();
  long hanging = 0;
  ASSERT_TRUE(test_support::wait_for_condition(
      [&] { return (hanging = world.hanging()) > 0 || kiv->has_exited().value_or(true); }));
  ASSERT_GT(hanging, 0) << "kiv ended before podman hung:\n" << world.output();

  ASSERT_EQ(kill(kiv->pid(), tried.signal_number), 0);
  // Within the grace, with room for a loaded machine; a podman waited for to its end would
  // hold kiv for 1000 s.
  auto status = wait_limited(*kiv, CHILD_STOP_GRACE + std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "kiv did not end:\n" << world.output();
  const std::string printed = world.output();
  EXPECT_EQ(status->display(), fmt::format("exit status: {}", 128 + tried.signal_number)) << printed;
  EXPECT_TRUE(printed.ends_with(fmt::format("error: interrupted by signal {}\n", tried.signal_number))) << printed;
  EXPECT_EQ(printed.find(" error: "), std::string::npos) << printed;
  EXPECT_FALSE(test_support::process_running(hanging));

  // Nothing started after the hanging step but the removal of the container it ran.
  const std::string calls = read_text(world.bin() / "calls");
  std::vector<std::string_view> lines = split_lines(calls);
  ASSERT_FALSE(lines.empty());
  std::size_t hung = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool hangs_here = (tried.step == Step::build && line.starts_with("build ")) ||
                            (tried.step == Step::inspect && line == "image inspect") ||
                            (tried.step == Step::ps && line.starts_with("ps ")) ||
                            (tried.step == Step::install && line.starts_with("run "));
    if (hangs_here) {
      hung = i;
      break;
    }
  }
  ASSERT_LT(hung, lines.size()) << calls;
  for (std::size_t i = hung + 1; i < lines.size(); ++i) {
    EXPECT_TRUE(tried.step == Step::install && lines[i] == "rm --force") << calls;
  }
  if (tried.command == "update-agents") {
    EXPECT_EQ(world.store_state(), before);
    EXPECT_EQ(printed.find("kept:"), std::string::npos) << printed;
  }
}

TEST(UpdateCommandsInterrupted, ASignalWhilePodmanHangsEndsTheCommandAndLeavesTheStoreAsItWas) {
  std::vector<Case> cases;
  const std::pair<std::string, Step> steps[] = {{"update-image", Step::build},
                                                {"update-agents", Step::inspect},
                                                {"update-agents", Step::ps},
                                                {"update-agents", Step::install}};
  for (const auto& [command, step] : steps) {
    for (bool ignoring_term : {false, true}) {
      for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) cases.push_back({command, step, signal_number, ignoring_term});
    }
  }
  // Each case waits for real: the stand-ins that ignore SIGTERM hold kiv for the grace.
  std::vector<std::thread> running;
  for (const Case& tried : cases) running.emplace_back([&tried] { expect_interrupted(tried); });
  for (std::thread& thread : running) thread.join();
}

TEST(UpdateCommandsInterrupted, TheTerminalsInterruptEndsUpdateAgentsAsSuchAndRemovesTheCutShortGeneration) {
  struct TerminalCase {
    const char* what;
    std::string install_exit;  ///< the install run's exit code; nothing: it hangs until the key is typed
  };
  // An attached podman puts the terminal in raw mode: the key reaches only the container's
  // own terminal, whose shell then ends with 128 + SIGINT.
  const TerminalCase cases[] = {{"reaching kiv and podman", ""}, {"reaching only the attached container", "130"}};
  for (const TerminalCase& tried : cases) {
    SCOPED_TRACE(tried.what);
    World world;
    const std::string before = world.publish_first();
    ASSERT_NE(before.find("current -> generation-"), std::string::npos) << before;
    world.install_podman(tried.install_exit.empty() ? Step::install : Step::none, false);
    if (!tried.install_exit.empty()) write_text(world.bin() / "install-exit", tried.install_exit);
    test_support::KivOnTerminal kiv({"update-agents", "--config", (world.home() / "config.toml").string()},
                                    world.environment(), world.home());
    if (tried.install_exit.empty()) {
      ASSERT_TRUE(test_support::wait_for_condition([&] { return world.hanging() > 0; })) << kiv.output();
      ASSERT_TRUE(kiv.type("\x03"));
    }
    EXPECT_EQ(kiv.exit_code(), 128 + SIGINT) << kiv.output();
    const std::string printed = kiv.output();
    EXPECT_NE(printed.find("\nerror: interrupted by signal 2\r\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("failed"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("kept:"), std::string::npos) << printed;
    EXPECT_NE(printed.find("  cleaned: " + (world.store() / "generation-").string()), std::string::npos) << printed;
    EXPECT_EQ(world.store_state(), before);
    if (tried.install_exit.empty()) {
      EXPECT_FALSE(test_support::process_running(world.hanging()));
    }
  }
}

TEST(UpdateCommandsStartingPodman, APodmanThatCannotStartIsNamedWithTheCause) {
  struct StartCase {
    const char* what;
    std::function<void(const fs::path& bin)> make;
    std::string cause;  ///< after the path of bin/podman
  };
  const StartCase cases[] = {
      {"a directory named podman", [](const fs::path& bin) { fs::create_directories(bin / "podman"); },
       " is a directory"},
      {"a missing interpreter",
       [](const fs::path& bin) { write_text(bin / "podman", "#!" + (bin / "no-bash").string() + "\n", 0755); },
       ": its interpreter {bin}/no-bash does not exist"},
      {"no exec bit", [](const fs::path& bin) { write_text(bin / "podman", "#!/bin/sh\n", 0644); },
       " is not executable"},
  };
  for (const StartCase& tried : cases) {
    SCOPED_TRACE(tried.what);
    World world;
    const fs::path bin = world.bin();
    tried.make(bin);
    // No other podman further on: one that can start would be taken.
    world.set_path(bin.string());
    auto kiv = world.start("update-image");
    ASSERT_TRUE(kiv.has_value()) << kiv.error().display();
    auto status = wait_limited(*kiv, test_support::CONDITION_LIMIT);
    ASSERT_TRUE(status.has_value());
    std::string cause = tried.cause;
    if (auto at = cause.find("{bin}"); at != std::string::npos) cause.replace(at, 5, bin.string());
    EXPECT_EQ(world.output(),
              "update-image error: failed to inspect existing image: " + (bin / "podman").string() + cause + "\n");
    EXPECT_EQ(status->display(), "exit status: 1");
  }
  // Nothing of that name on PATH at all.
  World world;
  world.set_path(world.bin().string());
  auto kiv = world.start("update-image");
  ASSERT_TRUE(kiv.has_value()) << kiv.error().display();
  ASSERT_TRUE(wait_limited(*kiv, test_support::CONDITION_LIMIT).has_value());
  EXPECT_EQ(world.output(), "update-image error: failed to inspect existing image: podman was not found on PATH\n");
}

}  // namespace
}  // namespace kiv
