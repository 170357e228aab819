/*
 * Deletes what dead processes left in a directory, judging each entry by the process id in its
 * name. Both public removers share one loop and differ in two callables: how a name yields an id,
 * and what counts as proof that its process is gone. The loop checks the name first, then the
 * process, then the entry's owner and type, and a failure at one entry does not stop the rest.
 */
#include "util/stale_run_entries.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/directory_fd.h"
#include "util/life_file.h"
#include "util/text.h"

namespace kiv {

std::optional<pid_t> process_id_after_prefix(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned long long pid = 0;
  // 0x7fffffff is the largest signed 32-bit value, so an id within it survives the cast to pid_t.
  if (!parse_unsigned(digits, 0x7fffffff, pid) || pid == 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool is_settle_record(std::string_view name) {
  for (std::string_view prefix : SETTLE_RECORD_PREFIXES) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process is there, so the
// answer is false.
bool process_gone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

namespace {

/// `remove_stale_entries`, an entry going once `gone` says so of its process.
std::size_t remove_entries_of_gone(int directory, const ProcessIdOfName& process_id_of, RunEntryKind kind,
                                   std::uint32_t own_process_id, const StaleEntryFailure& on_failure,
                                   const std::function<bool(pid_t)>& gone) {
  auto names = list_directory(directory);
  // A directory that cannot be listed counts as nothing removed, and `on_failure` is not told.
  if (!names) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (is_settle_record(name) || name.starts_with(CONTAINER_FILES_PREFIX)) continue;
    const std::optional<pid_t> pid = process_id_of(name);
    if (!pid || static_cast<std::uint32_t>(*pid) == own_process_id || !gone(*pid)) continue;
    auto status = entry_status(directory, name.c_str());
    if (!status || status->st_uid != geteuid()) continue;
    // Starts as success and changes only when a removal fails; entries of the wrong type are
    // skipped without a report.
    Result<void> outcome;
    if (kind == RunEntryKind::file) {
      if (!S_ISREG(status->st_mode)) continue;
      if (unlinkat(directory, name.c_str(), 0) != 0) outcome = os_failure(errno);
    } else {
      if (!S_ISDIR(status->st_mode)) continue;
      outcome = remove_tree_at(directory, name.c_str());
    }
    if (outcome) {
      ++removed;
    } else if (on_failure) {
      on_failure(name, outcome.error());
    }
  }
  return removed;
}

}  // namespace

std::size_t remove_stale_run_entries(int directory, const std::vector<std::string_view>& prefixes, RunEntryKind kind,
                                     std::uint32_t own_process_id, const StaleEntryFailure& on_failure) {
  auto process_id_of = [&](std::string_view name) {
    std::optional<pid_t> pid;
    for (std::string_view prefix : prefixes) {
      // A name that matches a prefix but has no valid id after it still gets tried against the
      // remaining prefixes.
      if ((pid = process_id_after_prefix(name, prefix))) break;
    }
    return pid;
  };
  return remove_entries_of_gone(directory, process_id_of, kind, own_process_id, on_failure,
                                [directory](pid_t pid) { return run_gone(directory, pid); });
}

std::size_t remove_stale_entries(int directory, const ProcessIdOfName& process_id_of, RunEntryKind kind,
                                 std::uint32_t own_process_id, const StaleEntryFailure& on_failure) {
  return remove_entries_of_gone(directory, process_id_of, kind, own_process_id, on_failure, process_gone);
}

}  // namespace kiv
