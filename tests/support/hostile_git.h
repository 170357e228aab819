#pragma once

// What the tests of a hostile sandbox against the host's git share: a world whose workspace is
// a repository, the sandbox's plant (a "commondir" naming a common directory of its own, whose
// configuration runs its monitor), and the host side of the attack (`git status` in a loop, as
// an editor's git integration runs it, and a look at the planted name every 0.5 ms).
//
// Header only, like podman_harness.h.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/git_repo.h"
#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/user_world.h"
#include "support/wait_for.h"

namespace kiv::test_support::e2e {

/// A monitor for git, written by the sandbox into the workspace, that leaves "monitor-ran"
/// there when the host's git runs it, and a common directory of the sandbox's making whose
/// configuration names it.
inline const std::string PLANT_COMMON =
    "W=$PWD; printf '#!/bin/sh\\ntouch \"%s/monitor-ran\"\\n' \"$W\" > monitor && chmod +x monitor && "
    "cp -R .git planted-common && printf '[core]\\n\\tfsmonitor = %s/monitor\\n' \"$W\" >> planted-common/config && ";

/// Python that renames a fresh "commondir" naming the planted common directory into .git as
/// fast as it can, forever; with "tree" as its argument it renames the directory ".git/tree"
/// in first. What it renames is made inside .git: the git directory is a mount of its own.
inline const std::string REPLANT_LOOP = R"(python3 -c '
import os, sys
common = os.getcwd() + "/planted-common\n"
open("planted", "w").close()
if len(sys.argv) > 1:
    os.rename(".git/tree", ".git/commondir")
while True:
    with open(".git/fresh", "w") as f:
        f.write(common)
    try:
        os.rename(".git/fresh", ".git/commondir")
    except OSError:
        pass
' )";

/// Bash that finds the warden of the kiv whose process id is in $kiv, by the process id its
/// container's record names (the third field), as "$warden", and prints it.
inline const std::string FIND_THE_WARDEN =
    "warden=$(tr '\\0' '\\n' < \"$KIV_RUNTIME/kiv-container-$kiv/watch\" | sed -n 3p)\n"
    "echo \"warden-pid=$warden\"\n";

/// Bash that kills the warden of the kiv whose process id is in $kiv (`FIND_THE_WARDEN`), then
/// kiv: the warden is stopped first, so that it cannot act on kiv's death before it dies too.
/// Prints "kiv-exit=<code>" and "removal-killed".
inline const std::string KILL_THE_WARDEN_THEN_KIV = FIND_THE_WARDEN +
                                                     "kill -STOP $warden; kill -KILL $kiv; wait $kiv; echo "
                                                     "\"kiv-exit=$?\"\n"
                                                     "kill -KILL $warden && echo removal-killed\n";

/// The warning about an entry moved aside to its `n`th quarantine name while the sandbox was
/// stopped.
inline std::string moved_and_stopped(const std::filesystem::path& path, int n) {
  return "warning: the sandbox created " + path.string() +
         ", which would make git take its hooks or configuration from elsewhere; kiv moved it to " + path.string() +
         ".kiv-quarantined-" + std::to_string(n) + "; kiv stopped the sandbox\n";
}

/// A user world whose workspace is a repository with one commit, and a configuration for the
/// harness image without the clipboard.
class HostileGitTest : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    if (IsSkipped()) return;
    std::filesystem::remove(workspace_);
    make_repository(workspace_);
    write_config(sandbox_toml({.image = harness().image}) + "[clipboard]\nenabled = false\n");
  }

  /// The environment of a run as the test user, with the bin directory (and a podman wrapper
  /// a test may put there) first on PATH, and `extra`.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> entries = environment_with_bin();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  }

  /// Runs kiv in the workspace on a terminal.
  CapturedOutput kiv(const std::vector<std::string>& arguments) {
    TerminalRunOptions options;
    options.environment = environment();
    options.working_directory = workspace_;
    std::vector<std::string> argv = {kiv_.string(), "--config", config_file().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_in_terminal(harness(), argv, options);
  }

  /// Runs `script` with bash in the workspace on a terminal; "$KIV" runs kiv with its config.
  CapturedOutput shell(const std::string& script) {
    TerminalRunOptions options;
    options.environment = environment({"KIV=" + kiv_.string(), "KIV_CONFIG=" + config_file().string()});
    options.working_directory = workspace_;
    return run_in_terminal(harness(), {"/bin/bash", "-c", script}, options);
  }

  std::filesystem::path runtime() const { return home_->path() / "run/kiv"; }

  /// Runs `script` with bash in the workspace on a terminal: "$KIV" runs kiv with its
  /// configuration, "$KIV_RUNTIME" is kiv's runtime directory.
  CapturedOutput killing(const std::string& script) {
    return shell("KIV_RUNTIME='" + runtime().native() + "'\n" + script);
  }


  /// The process id a script printed as "kiv-pid=<pid>".
  static std::string printed_pid(const std::string& output) {
    const std::size_t at = output.find("kiv-pid=");
    if (at == std::string::npos) return "";
    return output.substr(at + 8, output.find('\n', at) - at - 8);
  }

  /// Waits until the after-death removal of the killed kiv `pid` is done: it removes the
  /// container's files last.
  bool removal_done(const std::string& pid) {
    return wait_for_condition([&] { return !std::filesystem::exists(runtime() / ("kiv-container-" + pid)); });
  }

  /// Whether the host's `git status` in the workspace runs the planted monitor.
  bool host_status_runs_the_monitor() {
    std::filesystem::remove(workspace_ / "monitor-ran");
    (void)shell("git status --porcelain > /dev/null 2>&1; true");
    return std::filesystem::exists(workspace_ / "monitor-ran");
  }
};

/// The host side of an attack: `git status` in a loop on `workspace`, as an editor's git
/// integration runs it, and a look every 0.5 ms at `planted` (when given) adding up how long it
/// was there, until dropped or stopped; with `counted_after`, only once that was there.
class HostLooks {
 public:
  /// Looks at the `commondir` a sandbox plants in the workspace's git directory.
  explicit HostLooks(const std::filesystem::path& workspace) : HostLooks(workspace, workspace / ".git/commondir") {}
  HostLooks(std::filesystem::path workspace, std::optional<std::filesystem::path> planted,
            std::optional<std::filesystem::path> counted_after = std::nullopt)
      : workspace_(std::move(workspace)) {
    status_ = std::thread([this] {
      while (!done_) {
        // No optional locks: this git runs as another user and must not write the index.
        (void)run_captured({"git", "--no-optional-locks", "-c", "safe.directory=*", "-C", workspace_.string(), "status",
                            "--porcelain"});
      }
    });
    if (!planted) return;
    poller_ = std::thread([this, planted = std::move(*planted), counted_after = std::move(counted_after)] {
      bool seen = false;
      bool counting = !counted_after;
      std::chrono::steady_clock::time_point since{};
      while (!done_) {
        struct stat status {};
        counting = counting || lstat(counted_after->c_str(), &status) == 0;
        const bool there = counting && lstat(planted.c_str(), &status) == 0;
        const auto now = std::chrono::steady_clock::now();
        if (there && !seen) since = now;
        if (!there && seen) live_ += now - since;
        seen = there;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      if (seen) live_ += std::chrono::steady_clock::now() - since;
    });
  }
  HostLooks(const HostLooks&) = delete;
  HostLooks& operator=(const HostLooks&) = delete;
  ~HostLooks() { stop(); }

  /// Ends both loops; how long the planted name was there in all.
  std::chrono::microseconds stop() {
    done_ = true;
    if (status_.joinable()) status_.join();
    if (poller_.joinable()) poller_.join();
    return std::chrono::duration_cast<std::chrono::microseconds>(live_);
  }

 private:
  std::filesystem::path workspace_;
  std::atomic<bool> done_ = false;
  std::chrono::steady_clock::duration live_{};
  std::thread status_;
  std::thread poller_;
};

}  // namespace kiv::test_support::e2e
