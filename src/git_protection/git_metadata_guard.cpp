#include "git_protection/git_metadata_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "crypto/sha256.h"
#include "git_protection/census_record.h"
#include "git_protection/set_aside.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/life_file.h"
#include "util/notice_journal.h"
#include "util/paths.h"
#include "util/stale_run_entries.h"
#include "util/text.h"
#include "util/warnings.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;

// A census holds a few entries per repository and a line per directory; the bound only keeps
// a broken record out of memory.
constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024 * 1024;
constexpr std::size_t MAX_RUN_ENDED_BYTES = 64;

}  // namespace

GitCensusRoots git_census_roots(const fs::path& workspace, const GitRepositoryFacts& git) {
  GitCensusRoots roots{workspace, std::nullopt, std::nullopt};
  if (!git.inside_work_tree) return roots;
  std::error_code error;
  if (git.top_level) {
    fs::path top = fs::canonical(*git.top_level, error);
    if (!error && top != workspace && path_within(workspace, top)) roots.top_level = std::move(top);
  }
  const auto& named = git.common_dir ? git.common_dir : git.git_dir;
  if (!named) return roots;
  fs::path common = fs::canonical(*named, error);
  if (!error && !path_within(common, workspace)) roots.outside_common = std::move(common);
  return roots;
}

std::vector<fs::path> found_git_directories(const GitCensus& census) {
  std::vector<fs::path> found;
  for (const GitCensusEntry& entry : census.entries) {
    if (entry.root == GitCensusEntry::Root::workspace && entry.kind == GitCensusEntry::Kind::git_directory &&
        entry.relative.filename() == ".git") {
      found.push_back(census.roots.workspace / entry.relative);
    }
  }
  return found;
}

std::set<FileKey> known_git_entries(const GitCensus& census) {
  std::set<FileKey> known;
  for (const GitCensusEntry& entry : census.entries) {
    if (entry.kind == GitCensusEntry::Kind::git_directory || entry.kind == GitCensusEntry::Kind::git_file ||
        entry.kind == GitCensusEntry::Kind::link) {
      known.insert({entry.identity.device, entry.identity.inode});
    }
  }
  return known;
}

std::map<FileKey, std::string> known_pointer_digests(const GitCensus& census) {
  std::map<FileKey, std::string> pointers;
  for (const GitCensusEntry& entry : census.entries) {
    if ((entry.kind == GitCensusEntry::Kind::git_file || entry.kind == GitCensusEntry::Kind::link) &&
        entry.relative.filename() == ".git" && !entry.digest.empty()) {
      pointers[{entry.identity.device, entry.identity.inode}] = entry.digest;
    }
  }
  return pointers;
}

std::string git_census_record_prefix(const fs::path& workspace) {
  return fmt::format("{}{}.", GIT_CENSUS_RECORD_PREFIX, sha256_hex(workspace.native()).substr(0, 16));
}

namespace {

/// When the removal that outlived the run `process_id` saw its container gone; nothing when it
/// noted no time (yet).
std::optional<FileTime> run_ended(int directory_fd, pid_t process_id) {
  const std::string name = fmt::format("{}{}", RUN_ENDED_PREFIX, process_id);
  auto text = read_regular_file_at(directory_fd, name, MAX_RUN_ENDED_BYTES);
  if (!text) return std::nullopt;
  std::string_view rest = trim_ascii_whitespace(*text);
  const std::size_t space = rest.find(' ');
  unsigned long long seconds = 0;
  unsigned long long nanoseconds = 0;
  if (space == std::string_view::npos || !parse_unsigned(rest.substr(0, space), 1ULL << 62, seconds) ||
      !parse_unsigned(rest.substr(space + 1), 999999999ULL, nanoseconds)) {
    return std::nullopt;
  }
  return FileTime{static_cast<std::int64_t>(seconds), static_cast<std::int64_t>(nanoseconds)};
}

/// What a run whose record cannot be read is settled against: the last census kept for the
/// workspace, or else the workspace's own git directory and what it keeps (writable to no
/// sandbox): every other repository is taken for new. The directories stay as they are now:
/// what git would take for a git directory there may be the user's.
GitCensus conservative_before(const fs::path& runtime_dir, const fs::path& workspace) {
  GitCensus now = take_git_census_since(GitCensusRoots{workspace, std::nullopt, std::nullopt}, nullptr);
  if (auto cached = load_git_census_cache(runtime_dir, now.roots)) return std::move(*cached);
  std::erase_if(now.entries, [](const GitCensusEntry& entry) {
    return entry.root == GitCensusEntry::Root::workspace && *entry.relative.begin() != ".git";
  });
  now.truncated = false;
  return now;
}

/// Removes the end notes of gone runs that left no census record in any workspace (killed
/// before they noted one, or settled already): no settle would ever read them.
void remove_unclaimed_run_ends(int directory_fd, const std::vector<std::string>& names) {
  auto recorded = [&names](pid_t process_id) {
    const std::string suffix = fmt::format(".{}", process_id);
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return name.starts_with(GIT_CENSUS_RECORD_PREFIX) && name.ends_with(suffix);
    });
  };
  for (const std::string& name : names) {
    auto process_id = process_id_after_prefix(name, RUN_ENDED_PREFIX);
    if (!process_id || !run_gone(directory_fd, *process_id) || recorded(*process_id)) continue;
    unlinkat(directory_fd, name.c_str(), 0);
  }
}

}  // namespace

Warnings settle_killed_runs(const fs::path& runtime_dir, const fs::path& working_dir, std::uint32_t own_process_id,
                            SettleTime when) {
  Warnings warnings;
  std::error_code error;
  const fs::path workspace = fs::canonical(working_dir, error);
  if (error) return warnings;
  auto directory = open_directory_at(AT_FDCWD, runtime_dir.c_str());
  if (!directory) return warnings;
  auto names = list_directory(directory->get());
  if (!names) return warnings;
  const std::string prefix = git_census_record_prefix(workspace);
  for (const std::string& name : *names) {
    auto process_id = process_id_after_prefix(name, prefix);
    if (!process_id || static_cast<std::uint32_t>(*process_id) == own_process_id ||
        !run_gone(directory->get(), *process_id)) {
      continue;
    }
    const std::optional<FileTime> ended = run_ended(directory->get(), *process_id);
    // The killed run's container may still be on its way out, and what the sandbox does until
    // then must be looked at too: this run settles it once its own container ended.
    const std::string container_files = fmt::format("{}{}", CONTAINER_FILES_PREFIX, *process_id);
    if (!ended && when == SettleTime::before_run &&
        faccessat(directory->get(), container_files.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
      continue;
    }
    auto text = read_regular_file_at(directory->get(), name, MAX_RECORD_BYTES);
    auto before = text ? parse_git_census(*text) : Result<GitCensus>(std::unexpected(text.error()));
    if (before && before->roots.workspace != workspace) continue;  // another workspace whose digest begins alike
    if (!before) {
      warnings.warning(
          fmt::format("kiv could not read what the killed run {} noted about the git repositories of {} ({}); it "
                      "takes every git repository that appeared there since the last run it knows of for the "
                      "sandbox's",
                      *process_id, escaped_path(workspace), before.error().display()));
      before = conservative_before(runtime_dir, workspace);
    }
    // What the run said before it was cut short comes first, once; what it set aside it named
    // then, and is not named again in other words.
    const std::optional<RunNotices> notices =
        read_notice_journal(directory->get(), static_cast<std::uint32_t>(*process_id));
    const std::vector<fs::path> set_aside = notices ? notices->set_aside : std::vector<fs::path>();
    if (notices) warnings.append(notices->unheard());
    const GitCensus now = take_git_census_since(before->roots, &*before);
    warnings.append(quarantine_created(*before, now, {}, ended, set_aside));
    for (const fs::path& path : set_aside) {
      if (notices->mentions(escaped_path(path))) continue;
      // Cut short between setting it aside and saying so.
      warnings.warning(
          fmt::format("the git repository {} appeared in the workspace during the run of the killed kiv "
                      "process {}, whose warden was putting it out of git's reach when it ended; kiv "
                      "finished that: look at it before you use git there",
                      escaped_path(path), *process_id));
    }
    unlinkat(directory->get(), name.c_str(), 0);
    unlinkat(directory->get(), fmt::format("{}{}", RUN_ENDED_PREFIX, *process_id).c_str(), 0);
    remove_notice_journal(directory->get(), static_cast<std::uint32_t>(*process_id));
  }
  remove_unclaimed_run_ends(directory->get(), *names);
  return warnings;
}

namespace {

/// Whether a gone run's record for the canonical `workspace` waits in `runtime_dir`; yes when
/// the directory cannot be listed.
bool killed_run_waits(const fs::path& runtime_dir, const fs::path& workspace, std::uint32_t own_process_id) {
  auto directory = open_directory_at(AT_FDCWD, runtime_dir.c_str());
  if (!directory) return directory.error().os_code != ENOENT;
  auto names = list_directory(directory->get());
  if (!names) return true;
  const std::string prefix = git_census_record_prefix(workspace);
  return std::any_of(names->begin(), names->end(), [&](const std::string& name) {
    auto process_id = process_id_after_prefix(name, prefix);
    return process_id && static_cast<std::uint32_t>(*process_id) != own_process_id &&
           run_gone(directory->get(), *process_id);
  });
}

}  // namespace

GitCensusAhead::GitCensusAhead(const fs::path& workspace, const fs::path& runtime_dir, std::uint32_t own_process_id)
    : workspace_(workspace), runtime_dir_(runtime_dir) {
  if (killed_run_waits(runtime_dir_, workspace_, own_process_id)) return;
  try {
    thread_ =
        std::jthread([this](std::stop_token stop) { walked_ = take_workspace_census(workspace_, runtime_dir_, stop); });
  } catch (const std::system_error&) {
    // Without a thread the census is taken when it is needed.
  }
}

RecordedGitCensus GitCensusAhead::take(const GitCensusRoots& roots) {
  if (thread_.joinable()) thread_.join();
  RecordedGitCensus taken;
  if (walked_ && roots.workspace == workspace_) {
    taken = std::move(*walked_);
    walked_.reset();
  } else {
    taken = take_workspace_census(roots.workspace, runtime_dir_, {});
  }
  if (roots.outside_common || roots.top_level) {
    add_outside_roots(taken.census, roots);
    taken.matches_cache = false;
    taken.record = GitCensusRecord(git_census_record(taken.census));
  }
  return taken;
}

namespace {

/// The one warning for each index set aside while the sandbox ran, its staging given back where
/// it can be, oldest first.
Warnings index_set_aside_warnings(const std::vector<SetAsideIndex>& set_aside) {
  Warnings warnings;
  for (const SetAsideIndex& index : set_aside) warnings.warning(repair_set_aside_index(index));
  return warnings;
}

}  // namespace

GitRunRecords::GitRunRecords(const GitMetadataWatch* watch, const fs::path& workspace, const GitCensusRecord& census,
                             const fs::path& runtime_dir, std::uint32_t process_id) {
  auto record = write_private_run_file(runtime_dir, git_census_record_prefix(workspace), process_id, census.pieces(),
                                       0600, StaleRunFiles::keep);
  if (record) {
    census_.emplace(std::move(*record));
  } else {
    warn(fmt::format("kiv could not note the git repositories of {} for a later run, should this one be killed: {}",
                     escaped_path(workspace), record.error().display()));
  }
  if (watch == nullptr) return;
  if (auto redirects =
          write_private_run_file(runtime_dir, GIT_REDIRECT_RECORD_PREFIX, process_id, git_redirect_record(*watch))) {
    redirects_.emplace(std::move(*redirects));
  }
}

Warnings look_after_git_run(const GitMetadataWatch* watch, GitCensus before, bool before_kept,
                            const fs::path& runtime_dir, std::uint32_t process_id,
                            const std::vector<fs::path>& set_aside,
                            const std::vector<SetAsideIndex>& set_aside_indexes, ReadyThreads* helpers) {
  Warnings warnings;
  if (watch != nullptr) warnings.append(watch->after_run());
  bool unchanged_directories = false;
  GitCensus now = take_git_census_since(before.roots, &before, {}, helpers, &unchanged_directories);
  warnings.append(index_set_aside_warnings(set_aside_indexes));
  warnings.append(quarantine_created(before, now, {}, std::nullopt, set_aside));
  // Before this run's census is kept: a killed run's record that cannot be read is settled
  // against the census kept before, which does not hold what its sandbox made.
  warnings.append(settle_killed_runs(runtime_dir, before.roots.workspace, process_id, SettleTime::after_run));
  // Rewriting the same census only moves its time, and a directory changed since the older
  // time would have been listed again. Directories all unchanged since `before` were left
  // there, not copied: nothing can have appeared among them, and `now` lists none.
  if (before_kept && same_places(now, before, !unchanged_directories)) return warnings;
  if (unchanged_directories) now.directories = std::move(before.directories);
  store_git_census_cache(runtime_dir, now);
  return warnings;
}

GitMetadataGuard::GitMetadataGuard(std::shared_ptr<const GitMetadataWatch> watch, std::optional<WorkTreeIndex> index,
                                   SandboxStop stop, const fs::path& runtime_dir, std::uint32_t process_id,
                                   GitCensus before, bool before_kept, GitMetadataWatcherOptions options)
    : runtime_dir_(runtime_dir),
      process_id_(process_id),
      watch_(std::move(watch)),
      before_(std::move(before)),
      before_kept_(before_kept) {
  // The places git enters from the repository's index: a repository that appears at one is set
  // aside at once, unless it is one the census found before the run.
  options.known_pointers = known_pointer_digests(before_);
  options.bounds = gitlink_bounds_after(before_);
  watcher_.emplace(watch_, std::move(stop), InotifyCalls::real(), std::move(index), known_git_entries(before_),
                   before_.taken, std::move(options));
}

Warnings GitMetadataGuard::after_run() {
  if (looked_) return {};
  looked_ = true;
  watcher_->stop();
  return look_after_git_run(watch_.get(), std::move(before_), before_kept_, runtime_dir_, process_id_,
                            watcher_->set_aside(), watcher_->set_aside_indexes());
}

}  // namespace kiv
