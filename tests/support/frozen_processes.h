#pragma once

// Processes frozen by the cgroup freezer, as a frozen cgroup leaves a program: they neither run
// nor end, not even on SIGKILL, and send their parent no signal, until thawed.
//
// Header only, like podman_harness.h.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/wait_for.h"

namespace kiv::test_support {

/// The cgroup v1 freezer's hierarchy.
inline const std::filesystem::path FREEZER_ROOT = "/sys/fs/cgroup/freezer";

/// `pids` and their descendants, frozen in a freezer cgroup of their own until thawed or
/// dropped (then thawed, moved back and the cgroup removed).
class FrozenProcesses {
 public:
  /// Why processes cannot be frozen here (no v1 freezer, or not root); nothing when they can.
  static std::optional<std::string> unavailable() {
    if (geteuid() != 0) return "freezing takes root";
    if (!std::filesystem::exists(FREEZER_ROOT / "freezer.state") &&
        !std::filesystem::exists(FREEZER_ROOT / "cgroup.procs")) {
      return "no cgroup v1 freezer at " + FREEZER_ROOT.string();
    }
    return std::nullopt;
  }

  explicit FrozenProcesses(const std::vector<pid_t>& pids)
      : group_(FREEZER_ROOT / ("kiv-test-" + std::to_string(getpid()) + "-" + std::to_string(++count()))) {
    std::filesystem::create_directory(group_);
    for (pid_t pid : pids) move_tree(pid, group_);
    write(group_ / "freezer.state", "FROZEN");
    EXPECT_TRUE(wait_for_condition([&] { return state().starts_with("FROZEN"); }));
  }
  FrozenProcesses(const FrozenProcesses&) = delete;
  FrozenProcesses& operator=(const FrozenProcesses&) = delete;

  void thaw() {
    write(group_ / "freezer.state", "THAWED");
    EXPECT_TRUE(wait_for_condition([&] { return state().starts_with("THAWED"); }));
  }

  ~FrozenProcesses() {
    thaw();
    for (const std::string& task : tasks()) write(FREEZER_ROOT / "cgroup.procs", task);
    std::error_code ignored;
    std::filesystem::remove(group_, ignored);
  }

 private:
  static int& count() {
    static int made = 0;
    return made;
  }

  static void write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text << std::flush;
  }

  /// Moves `pid` and, through the kernel's lists of children, every process below it.
  static void move_tree(pid_t pid, const std::filesystem::path& group) {
    write(group / "cgroup.procs", std::to_string(pid));
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (long child = 0; children >> child;) move_tree(static_cast<pid_t>(child), group);
  }

  std::string state() const {
    std::ifstream in(group_ / "freezer.state");
    std::string text;
    std::getline(in, text);
    return text;
  }

  std::vector<std::string> tasks() const {
    std::ifstream in(group_ / "cgroup.procs");
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) found.push_back(line);
    }
    return found;
  }

  std::filesystem::path group_;
};

}  // namespace kiv::test_support
