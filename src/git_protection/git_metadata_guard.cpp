#include "git_protection/git_metadata_guard.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "crypto/sha256.h"
#include "git_protection/census_paths.h"
#include "git_protection/census_record.h"
#include "git_protection/census_walk.h"
#include "git_protection/index_repair.h"
#include "git_protection/index_settle.h"
#include "git_protection/linked_places.h"
#include "git_protection/set_aside.h"
#include "git_protection/set_aside_names.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/life_file.h"
#include "util/notice_journal.h"
#include "util/paths.h"
#include "util/shell_quote.h"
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
constexpr std::string_view CENSUS_RECORD_PREFIX = "kiv-git-census-";
/// How often the indexes of one look after a run are settled and the census taken again: each
/// round follows the indexes kiv wrote in the one before.
constexpr int MAX_INDEX_SETTLE_ROUNDS = 4;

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
  using Kind = GitCensusEntry::Kind;
  const fs::path& workspace = census.roots.workspace;
  std::vector<fs::path> found;
  std::set<fs::path> seen;
  auto add = [&](fs::path path) {
    if (seen.insert(path).second) found.push_back(std::move(path));
  };
  auto in_workspace = [](const GitCensusEntry& entry, Kind kind) {
    return entry.root == GitCensusEntry::Root::workspace && entry.kind == kind && entry.relative.filename() == DOT_GIT;
  };
  std::set<fs::path> dot_git_directories;
  for (const GitCensusEntry& entry : census.entries) {
    if (in_workspace(entry, Kind::git_directory)) dot_git_directories.insert(entry.relative);
  }
  for (const GitCensusDirectory& directory : census.directories) {
    const fs::path relative(directory.relative);
    if (directory.dot_git && dot_git_directories.contains(relative / DOT_GIT)) add(workspace / relative / DOT_GIT);
    if (directory.git_directory() && !is_set_aside_name(relative.filename().native())) add(workspace / relative);
  }
  // Those a gitlink led to beyond the walk.
  for (const GitCensusEntry& entry : census.entries) {
    if (in_workspace(entry, Kind::git_directory)) add(workspace / entry.relative);
  }
  UniqueFd workspace_fd(open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!workspace_fd) return found;
  for (const GitCensusEntry& entry : census.entries) {
    if (!in_workspace(entry, Kind::git_file) && !in_workspace(entry, Kind::link)) continue;
    auto place = open_below(workspace_fd.get(), entry.relative.parent_path());
    if (!place) continue;
    DotGitLead lead = follow_dot_git(place->get(), workspace / entry.relative.parent_path(), workspace,
                                     workspace_fd.get());
    if (!lead.git_directory || !lead.target || !holds_git_directory_markers(lead.git_directory.get())) continue;
    fs::path path = *lead.target;
    if (lead.outside) {
      std::error_code error;
      path = fs::canonical(path, error);
      if (error) continue;
    }
    if (!is_set_aside_name(path.filename().native())) add(std::move(path));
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

/// Whether a census record of the run `process_id` is among `names`, for any workspace.
bool census_recorded(const std::vector<std::string>& names, pid_t process_id) {
  const std::string suffix = fmt::format(".{}", process_id);
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return name.starts_with(CENSUS_RECORD_PREFIX) && name.ends_with(suffix);
  });
}

/// Removes the end notes of gone runs that left no census record in any workspace (killed
/// before they noted one, or settled already): no settle would ever read them.
void remove_unclaimed_run_ends(int directory_fd, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    auto process_id = process_id_after_prefix(name, RUN_ENDED_PREFIX);
    if (!process_id || !run_gone(directory_fd, *process_id) || census_recorded(names, *process_id)) continue;
    unlinkat(directory_fd, name.c_str(), 0);
  }
}

/// The one warning of each index noted in `journal`, each finished first (`finish_index_repair`).
Warnings finish_noted_repairs(IndexRepairJournal& journal) {
  Warnings warnings;
  for (const IndexRepairRecord& record : journal.records()) {
    if (auto said = finish_index_repair(record, journal)) warnings.warning(*said);
  }
  return warnings;
}

/// The census `take` gives after `before`, its index problems settled first and it taken again
/// while kiv wrote an index (each problem said once); those problems cleared from it.
GitCensus census_with_indexes_settled(const GitCensus& before, const std::function<GitCensus()>& take,
                                      IndexRepairJournal& journal, const std::vector<fs::path>& set_aside,
                                      Warnings& warnings) {
  GitCensus now = take();
  std::vector<GitIndexProblem> said;
  for (int round = 0; round < MAX_INDEX_SETTLE_ROUNDS; ++round) {
    std::erase_if(now.index_problems, [&](const GitIndexProblem& problem) {
      return std::find(said.begin(), said.end(), problem) != said.end();
    });
    if (now.index_problems.empty()) break;
    SettledIndexes settled = settle_index_problems(now, &before, journal, set_aside);
    warnings.append(std::move(settled.warnings));
    said.insert(said.end(), now.index_problems.begin(), now.index_problems.end());
    if (!settled.written) break;
    // kiv's own write gets the look the sandbox's get: the census follows it.
    now = take();
  }
  now.index_problems.clear();
  return now;
}

/// Finishes the refused indexes noted by gone runs that left no census record (killed before
/// a run, or as their look ended): no settle of a census would.
void finish_unclaimed_repairs(int directory_fd, const fs::path& runtime_dir, const std::vector<std::string>& names,
                              std::uint32_t own_process_id, SettleTime when, Warnings& warnings) {
  for (const std::string& name : names) {
    auto process_id = process_id_after_prefix(name, INDEX_REPAIRS_PREFIX);
    if (!process_id || static_cast<std::uint32_t>(*process_id) == own_process_id ||
        !run_gone(directory_fd, *process_id) || census_recorded(names, *process_id)) {
      continue;
    }
    const std::string container_files = fmt::format("{}{}", CONTAINER_FILES_PREFIX, *process_id);
    if (when == SettleTime::before_run &&
        faccessat(directory_fd, container_files.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
      continue;
    }
    IndexRepairJournal repairs(runtime_dir, static_cast<std::uint32_t>(*process_id));
    warnings.append(finish_noted_repairs(repairs));
    repairs.remove();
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
    // then, and is not named again in other words. One it was setting aside when it was cut
    // short is named by the look below, as any repository that appeared is.
    const std::optional<RunNotices> notices =
        read_notice_journal(directory->get(), static_cast<std::uint32_t>(*process_id));
    std::vector<fs::path> said_set_aside;
    if (notices) {
      warnings.append(notices->unheard());
      for (const fs::path& path : notices->set_aside) {
        if (notices->mentions(escaped_path(path))) said_set_aside.push_back(path);
      }
    }
    IndexRepairJournal repairs(runtime_dir, static_cast<std::uint32_t>(*process_id));
    warnings.append(finish_noted_repairs(repairs));
    const GitCensus now = census_with_indexes_settled(
        *before, [&] { return take_git_census_since(before->roots, &*before); }, repairs, said_set_aside, warnings);
    warnings.append(quarantine_created(*before, now, {}, ended, said_set_aside));
    repairs.remove();
    unlinkat(directory->get(), name.c_str(), 0);
    unlinkat(directory->get(), fmt::format("{}{}", RUN_ENDED_PREFIX, *process_id).c_str(), 0);
    remove_notice_journal(directory->get(), static_cast<std::uint32_t>(*process_id));
  }
  remove_unclaimed_run_ends(directory->get(), *names);
  finish_unclaimed_repairs(directory->get(), runtime_dir, *names, own_process_id, when, warnings);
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
    if (!process_id) process_id = process_id_after_prefix(name, INDEX_REPAIRS_PREFIX);
    return process_id && static_cast<std::uint32_t>(*process_id) != own_process_id &&
           run_gone(directory->get(), *process_id);
  });
}

/// `add_outside_roots` of a census with its record, which is then made anew.
void add_outside_roots_recorded(RecordedGitCensus& taken, const GitCensusRoots& roots) {
  if (!roots.outside_common && !roots.top_level) return;
  add_outside_roots(taken.census, roots);
  taken.matches_cache = false;
  taken.record = GitCensusRecord(git_census_record(taken.census));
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
  add_outside_roots_recorded(taken, roots);
  return taken;
}

namespace {

/// The identities of the git directories `watch` holds: the user's, protected before the run.
std::set<FileKey> held_git_directories(const GitMetadataWatch* watch) {
  std::set<FileKey> held;
  if (watch == nullptr) return held;
  for (const GitMetadataWatch::Directory& directory : watch->directories) {
    struct stat status {};
    if (directory.fd && fstat(directory.fd.get(), &status) == 0) held.insert({status.st_dev, status.st_ino});
  }
  return held;
}

/// Where the directory held open as `fd` lies now, as the kernel names it; nothing when it is
/// gone or cannot be told.
std::optional<fs::path> where_now(int fd) {
  std::string link(PATH_MAX, '\0');
  const ssize_t length = readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), link.data(), link.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) return std::nullopt;
  link.resize(static_cast<std::size_t>(length));
  if (link.front() != '/' || link.ends_with(" (deleted)")) return std::nullopt;
  return fs::path(std::move(link));
}

/// Puts each git directory of `watch` that now lies elsewhere in `workspace` (renamed away by
/// the sandbox, where kiv could not pin it) back at its place, never over anything there and
/// never through a link; says so, or, failing, that it is the user's and what puts it back.
Warnings put_back_moved_away(const GitMetadataWatch& watch, const fs::path& workspace) {
  Warnings warnings;
  UniqueFd workspace_fd(open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!workspace_fd) return warnings;
  for (const GitMetadataWatch::Directory& directory : watch.directories) {
    struct stat held {};
    struct stat there {};
    if (!directory.fd || fstat(directory.fd.get(), &held) != 0 || !path_within(directory.path, workspace)) continue;
    if (lstat(directory.path.c_str(), &there) == 0 && there.st_dev == held.st_dev && there.st_ino == held.st_ino) {
      continue;
    }
    const std::optional<fs::path> now = where_now(directory.fd.get());
    if (!now || *now == directory.path || !path_within(*now, workspace)) continue;
    const fs::path from = now->lexically_relative(workspace);
    const fs::path to = directory.path.lexically_relative(workspace);
    auto from_parent = open_below(workspace_fd.get(), from.parent_path());
    auto to_parent = open_below(workspace_fd.get(), to.parent_path());
    Result<void> put = from_parent ? Result<void>() : Result<void>(std::unexpected(from_parent.error()));
    if (put && !to_parent) put = std::unexpected(to_parent.error());
    if (put) {
      auto identity = entry_identity(from_parent->get(), from.filename().c_str());
      if (!identity || identity->device != held.st_dev || identity->inode != held.st_ino) {
        put = fail("it moved again as kiv looked");
      } else if (renameat2(from_parent->get(), from.filename().c_str(), to_parent->get(), to.filename().c_str(),
                           RENAME_NOREPLACE) != 0) {
        put = os_failure(errno);
      }
    }
    const std::string renamed =
        fmt::format("the git repository {}, which was there before the run, was renamed to {} during the run (the "
                    "sandbox's doing or another program's)",
                    escaped_path(directory.path), escaped_path(*now));
    if (put) {
      warnings.warning(fmt::format("{}; kiv put it back", renamed));
    } else {
      warnings.warning(fmt::format(
          "{}, and kiv could not put it back ({}): it is yours, and `{}` puts it back once nothing else stands there",
          renamed, put.error().display(),
          escaped_text(fmt::format("mv -T {} {}", shell_quote(now->native()), shell_quote(directory.path.native())))));
    }
  }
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
                            const std::vector<fs::path>& set_aside, IndexRepairJournal* journal,
                            ReadyThreads* helpers) {
  Warnings warnings;
  if (watch != nullptr) warnings.append(watch->after_run());
  IndexRepairJournal run_journal(runtime_dir, process_id);
  IndexRepairJournal& repairs = journal != nullptr ? *journal : run_journal;
  // What the watch began on an index is finished first: the census then sees it as kiv left it.
  warnings.append(finish_noted_repairs(repairs));
  bool unchanged_directories = false;
  GitCensus now = census_with_indexes_settled(
      before, [&] { return take_git_census_since(before.roots, &before, {}, helpers, &unchanged_directories); },
      repairs, set_aside, warnings);
  // A git directory of the user's that the sandbox renamed away is theirs wherever it lies:
  // never set aside, and put back once what the sandbox left at its place is.
  warnings.append(quarantine_created(before, now, {}, std::nullopt, set_aside, held_git_directories(watch)));
  if (watch != nullptr) warnings.append(put_back_moved_away(*watch, before.roots.workspace));
  repairs.remove();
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

Warnings settle_indexes_before_run(RecordedGitCensus& census, const fs::path& runtime_dir,
                                   std::uint32_t process_id) {
  const bool refused = std::any_of(census.census.index_problems.begin(), census.census.index_problems.end(),
                                   [](const GitIndexProblem& problem) {
                                     return problem.kind == GitIndexProblem::Kind::refused_gitlink;
                                   });
  if (!refused) return {};
  IndexRepairJournal journal(runtime_dir, process_id);
  SettledIndexes settled = settle_index_problems(census.census, nullptr, journal);
  if (settled.written) {
    // The run starts from the index kiv wrote, looked at as what the user has.
    const GitCensusRoots roots = census.census.roots;
    census = take_workspace_census(roots.workspace, runtime_dir, {});
    add_outside_roots_recorded(census, roots);
  }
  journal.remove();
  return std::move(settled.warnings);
}

GitMetadataGuard::GitMetadataGuard(std::shared_ptr<const GitMetadataWatch> watch, std::optional<WorkTreeIndex> index,
                                   SandboxStop stop, const fs::path& runtime_dir, std::uint32_t process_id,
                                   GitCensus before, bool before_kept, GitMetadataWatcherOptions options)
    : runtime_dir_(runtime_dir),
      process_id_(process_id),
      watch_(std::move(watch)),
      before_(std::move(before)),
      before_kept_(before_kept),
      journal_(std::make_unique<IndexRepairJournal>(runtime_dir, process_id)) {
  // The places git enters from the repository's index: a repository that appears at one is set
  // aside at once, unless it is one the census found before the run.
  options.known_pointers = known_pointer_digests(before_);
  options.bounds = gitlink_bounds_after(before_);
  options.journal = journal_.get();
  watcher_.emplace(watch_, std::move(stop), InotifyCalls::real(), std::move(index), known_git_entries(before_),
                   before_.taken, std::move(options));
}

void GitMetadataGuard::directories_before(std::vector<GitCensusDirectory> directories) {
  before_.directories = std::move(directories);
  if (const std::size_t threads = status_threads(before_.directories.size()); threads > 1 && !helpers_) {
    helpers_ = std::make_unique<ReadyThreads>(threads - 1);
  }
}

Warnings GitMetadataGuard::after_run() {
  if (looked_) return {};
  looked_ = true;
  watcher_->stop();
  Warnings warnings = look_after_git_run(watch_.get(), std::move(before_), before_kept_, runtime_dir_, process_id_,
                                         watcher_->set_aside(), journal_.get(), helpers_.get());
  helpers_.reset();
  return warnings;
}

}  // namespace kiv
