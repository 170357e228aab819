#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/repository.h"
#include "plan/build.h"
#include "plan/git_metadata_mounts.h"
#include "podman/host.h"
#include "run/git_directory_census.h"
#include "run/git_metadata_watcher.h"
#include "util/private_run_file.h"

namespace kiv {

/// The name before the process id of the record a run of the canonical `workspace` keeps in
/// the runtime directory while it runs: "kiv-git-census-" followed by 16 hexadecimal digits
/// of the workspace path's SHA-256 digest and ".".
std::string git_census_record_prefix(const std::filesystem::path& workspace);

/// Before a run in `working_dir` (made canonical here) builds its plan: each record a killed
/// run of that workspace left in `runtime_dir` (its process gone; never `own_process_id`'s) is
/// finished as its run would have finished it: what its sandbox created since is put out of
/// git's reach (`quarantine_created`), the warnings are printed, and the record goes. A
/// record that cannot be read goes too. A record whose run's container files directory
/// (`CONTAINER_FILES_PREFIX`) is still there waits for a later run: the container may still
/// be on its way out.
void settle_killed_runs(const std::filesystem::path& runtime_dir, const std::filesystem::path& working_dir,
                        std::uint32_t own_process_id);

/// Where the census of a run in the canonical `workspace` looks: the workspace, and the
/// common git directory `git` names when it lies outside.
GitCensusRoots git_census_roots(const std::filesystem::path& workspace, const GitRepositoryFacts& git);

/// The ".git" directories `census` found in its workspace, as absolute paths, for the plan
/// to protect.
std::vector<std::filesystem::path> found_git_directories(const GitCensus& census);

/// What one run does about the workspace's git directories while its container runs. Built
/// just before podman starts; not to be moved.
class GitMetadataGuard {
 public:
  /// Keeps `before`, the census of the workspace of `plan` taken before the plan was built
  /// (`git_census_roots`), as "kiv-git-census-…<process_id>" (0600) in `runtime_dir` for a
  /// later run should this one be killed, and starts the watcher of the plan's protected git
  /// directories, which kills the container `plan.container_name` through `podman`. A record
  /// that cannot be written is said in a warning; the run goes on.
  GitMetadataGuard(const RunPlan& plan, const PodmanHost& podman, const std::filesystem::path& runtime_dir,
                   std::uint32_t process_id, GitCensus before);
  GitMetadataGuard(const GitMetadataGuard&) = delete;
  GitMetadataGuard& operator=(const GitMetadataGuard&) = delete;

  /// Once the container has ended: stops the watcher, removes redirecting files that are
  /// still there (`GitMetadataWatch::after_run`), puts what the sandbox created out of git's
  /// reach (`quarantine_created`), prints the warnings, and removes the record.
  void after_run();

 private:
  std::shared_ptr<const GitMetadataWatch> watch_;
  GitCensus before_;
  std::optional<PrivateRunFile> record_;
  std::optional<GitMetadataWatcher> watcher_;
};

}  // namespace kiv
