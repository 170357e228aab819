#pragma once

// The world most end-to-end tests start from: a HOME the test user owns, holding a workspace,
// a bin directory with the staged kiv binary, and (when the test asks for it) a podman wrapper
// that logs every argument list before it runs the real podman. Fixtures derive from
// `UserWorldTest` and add the stand-ins and configuration their tests need.
//
// Header only, like podman_harness.h.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/podman_harness.h"
#include "support/test_support.h"
#include "support/wait_for.h"

namespace kiv::test_support::e2e {

/// The processes, other than this one, whose environment names `home` as HOME: a kiv run in
/// that world, the watcher that removes its container once it is gone, and the podman,
/// conmon, slirp4netns and clean-up processes working for them. The pause process of the
/// world's podman (`world_pause_process`), which stays until the world goes, is not among them.
inline std::vector<pid_t> processes_of_home(const std::filesystem::path& home) {
  const std::string entry = std::string("HOME=") + home.string() + '\0';
  const std::optional<pid_t> pause = world_pause_process(home);
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    unsigned long long pid = 0;
    if (!parse_unsigned(process.path().filename().string(), 0x7fffffff, pid)) continue;
    if (pid == static_cast<unsigned long long>(getpid())) continue;
    if (pause && pid == static_cast<unsigned long long>(*pause)) continue;
    auto environment = read_regular_file(process.path() / "environ", 1024 * 1024);
    if (environment && (environment->starts_with(entry) || environment->find('\0' + entry) != std::string::npos)) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  return found;
}

/// Each of `pids` with its command line, for a failure that names processes left running.
inline std::string describe_processes(const std::vector<pid_t>& pids) {
  std::string described;
  for (pid_t pid : pids) {
    auto command = read_regular_file("/proc/" + std::to_string(pid) + "/cmdline", 4096);
    std::string line = command ? *command : std::string("(gone)");
    std::replace(line.begin(), line.end(), '\0', ' ');
    described += "\n  " + std::to_string(pid) + ": " + line;
  }
  return described;
}

/// A fixture with a fresh user world for each test, its podman its own
/// (`podman_environment`); skipped, saying why, without the harness. When a test ends, the
/// dedicated ssh-agent a run may have left running in the world's cache is stopped, and the
/// HOME goes only once every process of the world has ended: a run's container, its warden
/// and its clean-up must not outlive the store and run state they work in.
class UserWorldTest : public PodmanTest {
 protected:
  void SetUp() override {
    PodmanTest::SetUp();
    if (IsSkipped()) return;
    home_.emplace(harness());
    workspace_ = home_->make_directory(workspace_name_);
    bin_ = home_->make_directory("bin");
    kiv_ = stage_kiv_binary(harness(), bin_);
  }

  void TearDown() override {
    if (!home_) return;
    stop_dedicated_ssh_agent(*home_ / ".cache/kiv");
    EXPECT_TRUE(wait_for_condition([&] { return processes_of_home(home_->path()).empty(); }))
        << "processes of the test's HOME still run:" << describe_processes(processes_of_home(home_->path()));
  }

  /// Stops and removes the world's containers `names` (gone ones are no error), without
  /// asking podman for a list first: a list fails as a whole on one broken container.
  void remove_containers(const std::vector<std::string>& names) const {
    std::vector<std::string> argv = {"/usr/bin/podman", "rm", "--force", "--ignore", "--time", "0"};
    argv.insert(argv.end(), names.begin(), names.end());
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    (void)run_in_terminal(harness(), argv, options);
  }

  /// The configuration file tests pass with "--config".
  std::filesystem::path config_file() const { return *home_ / "config.toml"; }

  /// Writes `text` as the configuration file and gives the HOME to the test user.
  void write_config(const std::string& text) {
    write_text(config_file(), text);
    give_to_test_user(harness(), home_->path());
  }

  /// Puts a podman wrapper into the bin directory that appends each argument list, as one
  /// line, to `podman_calls_file()`, then runs the bash lines `before_podman` (which see the
  /// arguments as "$@"), then the real podman. It takes effect for runs whose PATH starts with
  /// the bin directory (`environment_with_bin`).
  void install_podman_wrapper(const std::string& before_podman = "") {
    write_text(bin_ / "podman",
               "#!/bin/bash\nprintf '%s\\n' \"$*\" >> \"" + podman_calls_file().string() + "\"\n" + before_podman +
                   "exec /usr/bin/podman \"$@\"\n",
               0755);
    give_to_test_user(harness(), bin_ / "podman");
  }

  /// Where the podman wrapper logs.
  std::filesystem::path podman_calls_file() const { return *home_ / "podman-calls"; }

  /// The argument lists the podman wrapper has logged so far, one a line.
  std::string podman_calls() const { return read_text(podman_calls_file()); }

  /// The environment of a run as the test user (`podman_environment`) with the bin directory
  /// first on PATH, so its podman wrapper and stand-ins are found before the system's.
  std::vector<std::string> environment_with_bin() const {
    std::vector<std::string> environment = podman_environment(harness(), home_->path());
    for (std::string& entry : environment) {
      if (entry.starts_with("PATH=")) entry = "PATH=" + bin_.string() + ":" + entry.substr(5);
    }
    return environment;
  }

  /// Names the workspace directory inside the HOME ("workspace" unless a fixture's
  /// constructor says otherwise).
  void set_workspace_name(std::string name) { workspace_name_ = std::move(name); }

  std::optional<TestUserDir> home_;
  std::filesystem::path workspace_;
  std::filesystem::path bin_;
  std::filesystem::path kiv_;

 private:
  std::string workspace_name_ = "workspace";
};

}  // namespace kiv::test_support::e2e
