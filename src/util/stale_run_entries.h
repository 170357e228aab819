#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/life_file.h"
#include "util/notice_journal.h"

namespace kiv {

/// The process id that the per-run name `name` carries right after `prefix` ("kiv-env.123"
/// after "kiv-env."): decimal digits only, neither 0 nor beyond the range of process ids.
/// Nothing for any other name.
std::optional<pid_t> process_id_after_prefix(std::string_view name, std::string_view prefix);

/// Whether no process has the id `pid` (a positive id; 0 and negative ids name groups, never
/// a gone process). A process this user may not signal still counts as alive: only "no such
/// process" is an answer.
bool process_gone(pid_t pid);

/// The directory of a watched container's files in the runtime directory, before the owner's
/// process id.
inline constexpr std::string_view CONTAINER_FILES_PREFIX = "kiv-container-";

/// The names before the process id of what a killed run leaves for the run that settles it:
/// its census record, the time its container was seen gone, its protected git directories,
/// its pending set-id sweep with the journal of what that sweep cleared, the warnings its
/// after-death removal could not print, the indexes it refused, the journal of what it said and
/// set aside, and its life file, by which the others are judged.
/// Only the settle that reads one removes it (the life file only once no other record of the
/// run is left: `remove_settled_life_files`); no sweep of stale entries does.
inline constexpr std::string_view SETTLE_RECORD_PREFIXES[] = {
    "kiv-git-census-",    "kiv-run-ended.",     "kiv-git-redirects.",  "kiv-setid-pending.",
    "kiv-setid-cleared.", "kiv-run-warnings.",  "kiv-index-repairs.",  NOTICE_JOURNAL_PREFIX,
    LIFE_FILE_PREFIX};

/// Whether `name` is one of those records (`SETTLE_RECORD_PREFIXES`).
bool is_settle_record(std::string_view name);

/// What a per-run entry is.
enum class RunEntryKind {
  file,       ///< a regular file
  directory,  ///< a directory, removed with everything in it
};

/// Told of a stale entry that could not be removed (wholly): its name and the first failure.
using StaleEntryFailure = std::function<void(const std::string& name, const Error& error)>;

/// Removes, from the open runtime directory `directory`, the entries named by one of `prefixes`
/// followed by a process id (`process_id_after_prefix`) whose run is gone (`run_gone`) and is
/// not `own_process_id`: the leftovers of runs that were killed. Records left for a settle
/// (`is_settle_record`) are never taken, nor the directory of a watched container
/// (`CONTAINER_FILES_PREFIX`), which goes only with the container it names. Only this user's
/// entries of `kind` are touched, looked at without following a link; a directory is removed
/// without following a link inside (the sandbox may have written there). Returns how many were
/// removed; `on_failure`, when given, hears of each one that stays.
std::size_t remove_stale_run_entries(int directory, const std::vector<std::string_view>& prefixes, RunEntryKind kind,
                                     std::uint32_t own_process_id, const StaleEntryFailure& on_failure = {});

/// The process id an entry's name carries, or nothing for a name that is not such an entry.
using ProcessIdOfName = std::function<std::optional<pid_t>(std::string_view name)>;

/// `remove_stale_run_entries` for names whose process id `process_id_of` reads, in any
/// directory: an entry goes once no process has its id (`process_gone`).
std::size_t remove_stale_entries(int directory, const ProcessIdOfName& process_id_of, RunEntryKind kind,
                                 std::uint32_t own_process_id, const StaleEntryFailure& on_failure = {});

}  // namespace kiv
