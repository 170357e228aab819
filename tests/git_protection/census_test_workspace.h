#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "git_protection/git_directory_census.h"
#include "process/child_process.h"
#include "support/git_repo.h"
#include "support/test_support.h"

namespace kiv::census_test {

namespace fs = std::filesystem;
using test_support::git;
using test_support::make_repository;
using test_support::write_text;

inline const std::string APPEARED =
    " appeared in the workspace during the run (the sandbox's or another program's); kiv moved it to ";

/// A workspace with one commit, and a program git would run as its file system monitor that
/// leaves a mark when it runs.
class CensusWorkspaceTest : public ::testing::Test {
 protected:
  CensusWorkspaceTest()
      : root_(fs::canonical(temp_.path())),
        work_(root_ / "work"),
        marker_(root_ / "monitor-ran"),
        monitor_(root_ / "monitor") {
    make_repository(work_);
    write_text(monitor_, "#!/bin/sh\ntouch '" + marker_.string() + "'\n", 0755);
  }

  GitCensusRoots roots() const { return GitCensusRoots{work_, std::nullopt, std::nullopt}; }

  /// A repository at `path` whose configuration runs the monitor, with a hook of its own
  /// beside git's samples.
  void plant_repository(const fs::path& path) const {
    make_repository(path);
    git(path, {"config", "core.fsmonitor", monitor_.string()});
    write_text(path / ".git/hooks/post-checkout", "#!/bin/sh\ntouch ran-hook\n", 0755);
  }

  /// Whether `git status` in the workspace runs the monitor of some repository.
  bool status_runs_the_monitor() const {
    fs::remove(marker_);
    (void)run_captured({"git", "-C", work_.string(), "status", "--porcelain"});
    return fs::exists(marker_);
  }

  test_support::TempDir temp_;
  fs::path root_;
  fs::path work_;
  fs::path marker_;
  fs::path monitor_;
};

}  // namespace kiv::census_test
