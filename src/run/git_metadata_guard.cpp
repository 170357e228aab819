/*
 * Compares the workspace's git directories before and after a sandbox run and quarantines what
 * appeared in between. The guard's constructor writes the earlier census to a record in the
 * runtime directory and starts the watcher; `after_run` stops the watcher, takes the second census
 * and drops the record. If the process dies between the two, the record stays behind, and
 * `settle_killed_runs` makes the same comparison from it in a later run of that workspace.
 */
#include "run/git_metadata_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "crypto/sha256.h"
#include "podman/container_kill.h"
#include "podman/container_watch.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/stale_run_entries.h"
#include "util/warnings.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;

// A census holds a few entries per repository found; the bound only keeps a broken record
// out of memory.
constexpr std::size_t MAX_RECORD_BYTES = 16 * 1024 * 1024;

}  // namespace

GitCensusRoots git_census_roots(const fs::path& workspace, const GitRepositoryFacts& git) {
  GitCensusRoots roots{workspace, std::nullopt};
  if (!git.inside_work_tree) return roots;
  // The git directory stands in only when no common directory is named.
  const auto& named = git.common_dir ? git.common_dir : git.git_dir;
  if (!named) return roots;
  std::error_code error;
  fs::path common = fs::canonical(*named, error);
  // A path that cannot be resolved leaves the census with the workspace alone. For workspace /w, a
  // common directory /w/.git is left to the workspace walk, while /repo/.git becomes a root of its
  // own.
  if (!error && !path_within(common, workspace)) roots.outside_common = std::move(common);
  return roots;
}

std::vector<fs::path> found_git_directories(const GitCensus& census) {
  std::vector<fs::path> found;
  for (const GitCensusEntry& entry : census.entries) {
    // An entry "sub/.git" passes; a git directory kept inside one, such as "sub/.git/modules/x",
    // fails the file name test.
    if (entry.root == GitCensusEntry::Root::workspace && entry.kind == GitCensusEntry::Kind::git_directory &&
        entry.relative.filename() == ".git") {
      found.push_back(census.roots.workspace / entry.relative);
    }
  }
  return found;
}

std::string git_census_record_prefix(const fs::path& workspace) {
  // Sixteen digits are only 64 bits of the digest, so a matching prefix does not prove the same
  // workspace; `settle_killed_runs` also compares the path stored in the record.
  return fmt::format("kiv-git-census-{}.", sha256_hex(workspace.native()).substr(0, 16));
}

void settle_killed_runs(const fs::path& runtime_dir, const fs::path& working_dir, std::uint32_t own_process_id) {
  std::error_code error;
  const fs::path workspace = fs::canonical(working_dir, error);
  if (error) return;
  auto directory = open_directory_at(AT_FDCWD, runtime_dir.c_str());
  if (!directory) return;
  auto names = list_directory(directory->get());
  if (!names) return;
  const std::string prefix = git_census_record_prefix(workspace);
  for (const std::string& name : *names) {
    auto process_id = process_id_after_prefix(name, prefix);
    // A record whose process still runs is left alone, since that run's own `after_run` finishes
    // it.
    if (!process_id || static_cast<std::uint32_t>(*process_id) == own_process_id || !process_gone(*process_id)) {
      continue;
    }
    // The killed run's container may still be on its way out (its removal takes that
    // directory away last), and what the sandbox does until then must be looked at too.
    const std::string container_files = fmt::format("{}{}", CONTAINER_FILES_PREFIX, *process_id);
    if (faccessat(directory->get(), container_files.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) continue;
    auto text = read_regular_file_at(directory->get(), name, MAX_RECORD_BYTES);
    // A failed read is carried into `before` as its error, so unreadable and unparsable records
    // both skip the comparison and reach the unlink below.
    auto before = text ? parse_git_census(*text) : Result<GitCensus>(std::unexpected(text.error()));
    if (before && before->roots.workspace == workspace) {
      print_warnings(quarantine_created(*before, take_git_census(before->roots)));
    } else if (before) {
      // Another workspace whose digest begins alike: its own runs finish it.
      continue;
    }
    // Removed only after the quarantine, so that a kill during it leaves the record for another
    // attempt.
    unlinkat(directory->get(), name.c_str(), 0);
  }
}

GitMetadataGuard::GitMetadataGuard(const RunPlan& plan, const PodmanHost& podman, const fs::path& runtime_dir,
                                   std::uint32_t process_id, GitCensus before)
    : watch_(plan.git_metadata), before_(std::move(before)) {
  // Written from `before_`, because the parameter has already been moved from.
  auto record = write_private_run_file(runtime_dir, git_census_record_prefix(plan.workspace_host), process_id,
                                       git_census_record(before_));
  if (record) {
    record_.emplace(std::move(*record));
  } else {
    warn(fmt::format("kiv could not note the git repositories of {} for a later run, should this one be killed: {}",
                     escaped_path(plan.workspace_host), record.error().display()));
  }
  // The callback holds its own copies of the host and the container name: it runs on the watcher's
  // thread, after this constructor has returned.
  watcher_.emplace(watch_, [podman, name = plan.container_name] { return kill_container(podman, name); });
}

void GitMetadataGuard::after_run() {
  // Stopping joins the thread, so the watcher handles no more events while the steps below look at
  // the same directories.
  if (watcher_) watcher_->stop();
  if (watch_) print_warnings(watch_->after_run());
  print_warnings(quarantine_created(before_, take_git_census(before_.roots)));
  record_.reset();
}

}  // namespace kiv
