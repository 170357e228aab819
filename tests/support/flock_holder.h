#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "process/child_process.h"

namespace kiv::test_support {

/// A real `flock` command holding a lock on a file in a child process until dropped: it runs
/// `cat` under the lock, and the echo of one line proves the lock is taken.
class FlockHolder {
 public:
  /// `mode_flag` is "-s" (shared) or "-x" (exclusive).
  FlockHolder(const std::filesystem::path& file, const std::string& mode_flag) {
    SpawnRequest request;
    request.argv = {"flock", mode_flag, file.string(), "cat"};
    request.stdin_mode = Stdio::pipe;
    request.stdout_mode = Stdio::pipe;
    auto child = Child::spawn(request);
    if (!child) {
      ADD_FAILURE() << "cannot start flock: " << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    input_ = child_->take_stdin();
    output_ = child_->take_stdout();
    EXPECT_EQ(write(input_.get(), "x\n", 2), 2);
    char echo[2] = {};
    EXPECT_EQ(read(output_.get(), echo, sizeof echo), 2);
  }

  /// Ends `cat`, so `flock` drops the lock and exits; waits for it.
  void release() {
    if (!child_) return;
    input_.reset();
    auto status = child_->wait();
    EXPECT_TRUE(status && status->success());
    child_.reset();
  }

  ~FlockHolder() { release(); }

 private:
  std::optional<Child> child_;
  UniqueFd input_;
  UniqueFd output_;
};

/// The exit code of `flock -n <mode_flag> <file> true`: 0 when the lock could be taken at
/// once, 1 when another holder conflicts.
inline int flock_nonblocking_exit_code(const std::filesystem::path& file, const std::string& mode_flag) {
  auto result = run_captured({"flock", "-n", mode_flag, file.string(), "true"});
  if (!result) {
    ADD_FAILURE() << "cannot run flock: " << result.error().message;
    return -1;
  }
  return result->status.exited ? result->status.code : -1;
}

}  // namespace kiv::test_support
