#include "run/killed_run_removal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "git_protection/git_metadata_guard.h"
#include "git_protection/git_metadata_watcher.h"
#include "podman/container_kill.h"
#include "podman/container_watch.h"
#include "process/child_process.h"
#include "process/command_after_death.h"
#include "process/process_condition.h"
#include "run/setid_protection.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/file_lock.h"
#include "util/life_file.h"
#include "util/notice_journal.h"
#include "util/output.h"
#include "util/shell_quote.h"
#include "util/stale_run_entries.h"
#include "util/text.h"
#include "util/warnings.h"

namespace kiv {

namespace {

/// The kept warnings are a few dozen lines; the bound keeps a broken file out of memory.
constexpr std::size_t MAX_KEPT_WARNINGS_BYTES = 1024 * 1024;
/// A record of protected git directories names a handful of paths.
constexpr std::size_t MAX_REDIRECT_RECORD_BYTES = 4 * 1024 * 1024;
/// How often the removal looks for the container's processes while the run lives, and for
/// how many times (two minutes: podman makes a container within seconds once its image is
/// there).
constexpr std::chrono::milliseconds LOOK_AHEAD_INTERVAL{20};
constexpr int MAX_LOOKS_AHEAD = 6000;
/// How long a run waits for the warden of a killed run to be done before it ends that run's
/// container itself, how often it looks, and how long a warden it killed may take to end.
constexpr std::chrono::seconds WARDEN_WAIT{60};
constexpr std::chrono::milliseconds LOCK_LOOK_INTERVAL{10};
constexpr std::chrono::seconds WARDEN_END_WAIT{10};
/// The environment file holds the run's secrets: it goes before everything else.
constexpr std::string_view ENV_FILE_PREFIX = "kiv-env.";

/// Marks every descriptor from 3 on close-on-exec: the sockets the run handed over stay open as
/// long as this process lives, and reach none of the programs it starts.
void keep_handed_over_descriptors_to_itself() {
  constexpr unsigned int CLOSE_RANGE_CLOEXEC_FLAG = 1U << 2;
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC_FLAG) == 0) return;
  auto listed = open_directory_at(AT_FDCWD, "/proc/self/fd");
  if (!listed) return;
  auto names = list_directory(listed->get());
  if (!names) return;
  for (const std::string& name : *names) {
    const std::optional<pid_t> fd = process_id_after_prefix(name, "");
    if (fd && *fd >= 3) (void)fcntl(*fd, F_SETFD, FD_CLOEXEC);
  }
}

std::string name_for(std::string_view prefix, std::uint32_t process_id) {
  return fmt::format("{}{}", prefix, process_id);
}

/// Writes "<seconds> <nanoseconds>\n" of now on CLOCK_REALTIME into "kiv-run-ended.<pid>".
void note_run_ended(int runtime_directory, std::uint32_t process_id) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::string name = name_for(RUN_ENDED_PREFIX, process_id);
  UniqueFd file(openat(runtime_directory, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return;
  (void)write_all(file.get(), fmt::format("{} {}\n", now.tv_sec, now.tv_nsec));
}

}  // namespace

void keep_run_warnings(int runtime_directory, std::uint32_t process_id, const Warnings& warnings) {
  if (warnings.empty()) return;
  const std::string name = name_for(RUN_WARNINGS_PREFIX, process_id);
  UniqueFd file(openat(runtime_directory, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return;
  std::string text;
  for (const std::string& line : warnings.lines) {
    text += line;
    text.push_back('\0');
  }
  (void)write_all(file.get(), text);
}

namespace {

/// Prints the warnings kept in `name` (`keep_run_warnings`) and removes the file.
void print_kept_warnings(int runtime_directory, const std::string& name) {
  if (auto kept = read_regular_file_at(runtime_directory, name, MAX_KEPT_WARNINGS_BYTES)) {
    Warnings warnings;
    std::string_view rest = *kept;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\0'), rest.size());
      // Lines the removal wrote, escaped when they were made.
      warnings.lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    print_warnings(warnings);
  }
  unlinkat(runtime_directory, name.c_str(), 0);
}

/// Whether `name` is one of the dead process's own run entries: "kiv-…<pid>" after a '.' or a
/// '-', neither a record kept for a settle nor a leftover kept on purpose.
bool is_run_entry_of(std::string_view name, std::uint32_t process_id) {
  const std::string digits = std::to_string(process_id);
  if (!name.starts_with("kiv-") || name.starts_with("kiv-left-") || is_settle_record(name)) return false;
  if (name.size() <= digits.size() + 4 || !name.ends_with(digits)) return false;
  const char before = name[name.size() - digits.size() - 1];
  return before == '.' || before == '-';
}

}  // namespace

void remove_run_entries(int runtime_directory, std::uint32_t process_id) {
  unlinkat(runtime_directory, name_for(ENV_FILE_PREFIX, process_id).c_str(), 0);
  auto names = list_directory(runtime_directory);
  if (!names) return;
  const std::string container_files = name_for(CONTAINER_FILES_PREFIX, process_id);
  for (const std::string& name : *names) {
    if (name == container_files || !is_run_entry_of(name, process_id)) continue;
    auto status = entry_status(runtime_directory, name.c_str());
    if (!status || status->st_uid != geteuid()) continue;
    if (S_ISDIR(status->st_mode)) {
      (void)remove_tree_at(runtime_directory, name.c_str());
    } else {
      unlinkat(runtime_directory, name.c_str(), 0);
    }
  }
}

namespace {

/// The record of the dead run's protected git directories; nothing when there is none.
std::optional<std::string> redirect_record(int runtime_directory, std::uint32_t process_id) {
  auto record = read_regular_file_at(runtime_directory, name_for(GIT_REDIRECT_RECORD_PREFIX, process_id),
                                     MAX_REDIRECT_RECORD_BYTES);
  if (!record) return std::nullopt;
  return std::move(*record);
}

/// What the end of a killed run's container and records gave.
struct KilledRunEnd {
  Warnings warnings;
  bool was_running = false;  ///< whether the container's processes still ran
  bool gone = true;          ///< whether nothing of the container runs any more
};

/// Ends the container of the killed run `process_id` whose files are `files`
/// (`end_watched_container`, with `found` when its processes were found ahead), moving the
/// names planted in the run's protected git directories aside as soon as its processes are
/// signalled, while they end and once they have; once the container is gone it notes the
/// time, moves them aside once more and does the pending set-id sweep. The records are those
/// in the open `runtime_directory`.
KilledRunEnd end_killed_run(const PodmanHost& host, const std::filesystem::path& files,
                            const std::optional<ContainerWatchRecord>& record, int runtime_directory,
                            std::uint32_t process_id, const std::optional<ContainerProcesses>& found = std::nullopt) {
  KilledRunEnd result;
  const std::optional<std::string> redirects = redirect_record(runtime_directory, process_id);
  auto move_planted_aside = [&] {
    if (redirects) result.warnings.append(move_recorded_redirects_aside(*redirects));
  };
  // The sandbox learns of its kiv's end at once and may plant then: what it planted goes right
  // after its processes, before podman takes its seconds.
  const ContainerEnd end = end_watched_container(host, files, record, move_planted_aside, found);
  result.was_running = end.was_running;
  result.gone = end.gone;
  if (end.gone) {
    note_run_ended(runtime_directory, process_id);
    // Once the container is gone nothing plants again.
    move_planted_aside();
    if (redirects) unlinkat(runtime_directory, name_for(GIT_REDIRECT_RECORD_PREFIX, process_id).c_str(), 0);
  }
  PodmanHost podman = host;
  if (record) podman.program = record->podman;
  result.warnings.append(sweep_pending_setid_bits(podman, runtime_directory, process_id));
  return result;
}

/// The name of the container `record` names, escaped, or where its files are.
std::string container_named(const Result<ContainerWatchRecord>& record, const std::filesystem::path& files) {
  if (record) return escaped_text(record->container);
  return fmt::format("whose files are {}", escaped_path(files));
}

/// The error of a run that will not start beside the container of the killed run `process_id`,
/// which may still run with nothing watching it.
Error unended_container(const Result<ContainerWatchRecord>& record, const std::filesystem::path& files,
                        std::uint32_t process_id) {
  if (!record) {
    return Error(
        fmt::format("the container of the killed kiv process {} (its files: {}) may still run, with nothing "
                    "watching it, and kiv could not end it: end it (`podman ps` lists it), then start kiv "
                    "again",
                    process_id, escaped_path(files)));
  }
  const std::string name = escaped_text(record->container);
  return Error(
      fmt::format("the container {} of the killed kiv process {} may still run, with nothing watching it, "
                  "and kiv could not end it: end it with `podman rm --force {}`, then start kiv again",
                  name, process_id, escaped_text(shell_quote(record->container))));
}

/// Ends the container of the killed run `process_id` (its files `name` in the open runtime
/// directory, at `files`) as a take-over does and says what it found; fails when it may still
/// run. What else the take-over does is the caller's.
Result<void> end_abandoned_container(const PodmanHost& podman, int runtime, const std::string& name,
                                     const std::filesystem::path& files, std::uint32_t process_id) {
  auto opened = open_directory_at(runtime, name.c_str());
  const Result<ContainerWatchRecord> record = opened ? read_container_watch_record(opened->get())
                                                     : Result<ContainerWatchRecord>(std::unexpected(opened.error()));
  KilledRunEnd end = end_killed_run(podman, files, record ? std::optional(*record) : std::nullopt, runtime, process_id);
  Warnings warnings;
  if (end.gone && end.was_running) {
    const std::string container = record ? escaped_text(record->container) + " " : std::string();
    warnings.warning(fmt::format(
        "the container {}of the killed kiv process {} was still running with nothing left to remove it; kiv ended it "
        "and removed it",
        container, process_id));
  }
  warnings.append(std::move(end.warnings));
  print_warnings(warnings);
  if (!end.gone) return std::unexpected(unended_container(record, files, process_id));
  return {};
}

/// What holds the lock of a killed run's container files.
enum class FilesHolder {
  kiv,     ///< a kiv run taking it over (this one included)
  warden,  ///< the killed run's own warden, at work
  other,   ///< anything else: it watches nothing
};

/// Whether the life file of the kiv process `pid` (`LifeFile`) is held: a kiv run lives there.
bool life_file_held(int runtime, pid_t pid) {
  const std::string life = name_for(LIFE_FILE_PREFIX, static_cast<std::uint32_t>(pid));
  return faccessat(runtime, life.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0 && !run_gone(runtime, pid);
}

/// Takes the lock of the killed run's container files `name` (at `files`) that another holds:
/// what holds it is said at once. A kiv taking the run over, or the run's warden at work, is
/// waited for (`WARDEN_WAIT` at most); a warden found stopped or traced meanwhile is killed,
/// and its lock taken once it has ended. Fails with EWOULDBLOCK when the lock is held still:
/// then nothing watches that run's container.
Result<UniqueFd> wait_for_holder(int runtime, const std::string& name, const std::filesystem::path& files,
                                 std::uint32_t process_id, std::uint32_t own_process_id) {
  auto opened = open_directory_at(runtime, name.c_str());
  if (!opened) return std::unexpected(opened.error());
  const std::vector<pid_t> holders = flock_holders(opened->get());
  const Result<ContainerWatchRecord> record = read_container_watch_record(opened->get());
  const std::string container = container_named(record, files);
  UniqueFd warden = record ? hold_running_removal(record->removal, files) : UniqueFd();
  FilesHolder holder = FilesHolder::other;
  if (warden && (holders.empty() || std::find(holders.begin(), holders.end(), record->removal) != holders.end())) {
    holder = FilesHolder::warden;
  } else if (std::any_of(holders.begin(), holders.end(), [&](pid_t pid) {
               return static_cast<std::uint32_t>(pid) == own_process_id || life_file_held(runtime, pid);
             })) {
    holder = FilesHolder::kiv;
  }
  const auto held_still = [] { return std::unexpected(Error("the container's files are held", EWOULDBLOCK)); };
  if (holder == FilesHolder::other) {
    const std::string by =
        holders.empty() ? std::string("another process") : fmt::format("another process ({})", holders.front());
    warn(
        fmt::format("the files of the killed kiv process {} ({}) are locked by {}, which does not watch its container "
                    "{}; kiv ends that container itself",
                    process_id, escaped_path(files), by, container));
    return held_still();
  }
  if (holder == FilesHolder::warden) {
    (void)write_stderr(
        fmt::format("[kiv] waiting for the warden (process {}) of the killed kiv process {}, which is "
                    "finishing that run (its container {}); a minute at most\n",
                    record->removal, process_id, container));
  }
  std::optional<ProcessConditionReader> condition;
  if (warden) {
    if (auto reader = ProcessConditionReader::open(record->removal); reader && !pidfd_ended(warden.get())) {
      condition.emplace(std::move(*reader));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + WARDEN_WAIT;
  for (;;) {
    auto lock = lock_container_files(runtime, name, false);
    if (lock || lock.error().os_code != EWOULDBLOCK) return lock;
    const ProcessCondition now = condition ? condition->read() : ProcessCondition::running;
    if (holder == FilesHolder::warden && (now == ProcessCondition::stopped || now == ProcessCondition::traced)) {
      // It does nothing while it is stopped, and would act beside this run once continued.
      warn(fmt::format(
          "the warden (process {}) of the killed kiv process {} {}; kiv ended it and finishes that run "
          "itself",
          record->removal, process_id, now == ProcessCondition::stopped ? "was stopped" : "was being traced"));
      (void)signal_through_pidfd(warden.get(), SIGKILL);
      (void)pidfd_ended(warden.get(), WARDEN_END_WAIT);
      holder = FilesHolder::other;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      warn(
          fmt::format("the files of the killed kiv process {} ({}) are still locked after {} s; kiv ends its "
                      "container {} itself",
                      process_id, escaped_path(files), WARDEN_WAIT.count(), container));
      return held_still();
    }
    std::this_thread::sleep_for(LOCK_LOOK_INTERVAL);
  }
}

}  // namespace

int run_killed_run_removal_entry(const std::vector<std::string>& arguments) {
  unsigned long long process_id = 0;
  if (arguments.size() != 5 || !parse_unsigned(arguments[4], 0x7fffffff, process_id) || process_id == 0) {
    (void)write_stderr(fmt::format("usage: kiv {} <podman> <container> <files> <runtime directory> <pid>\n",
                                   KILLED_RUN_REMOVAL_ENTRY));
    return 2;
  }
  const auto pid = static_cast<std::uint32_t>(process_id);
  // Held, not read: while this process lives they accept connections, so the sandbox cannot
  // tell from a refusal that its kiv has died before the container's processes are ended.
  keep_handed_over_descriptors_to_itself();
  PodmanHost podman;
  podman.program = arguments[0];
  const std::filesystem::path files = arguments[2];
  auto runtime = open_directory_at(AT_FDCWD, arguments[3].c_str());
  // Held as long as this removal lives: a later kiv leaves the container alone meanwhile.
  const Result<UniqueFd> held = runtime ? lock_container_files(runtime->get(), files.filename().string(), true)
                                        : Result<UniqueFd>(std::unexpected(runtime.error()));
  // The container's processes are found while the run lives, once podman has made them: at
  // the moment of its death only the signals are left to send. A container that takes longer
  // to appear is looked for when it is due instead.
  std::optional<ContainerProcesses> found;
  int looks_left = MAX_LOOKS_AHEAD;
  wait_until_owner_ended(
      STDIN_FILENO,
      [&] {
        auto notes = read_container_notes(files);
        auto processes = notes ? ContainerProcesses::find(*notes) : Result<ContainerProcesses>(fail("no notes yet"));
        if (processes) found.emplace(std::move(*processes));
        return found.has_value() || --looks_left <= 0;
      },
      LOOK_AHEAD_INTERVAL);
  const ContainerWatchRecord record{arguments[0], arguments[1], getpid()};
  bool gone = true;
  if (!runtime) {
    gone = end_watched_container(podman, files, record, {}, found).gone;
  } else {
    const int directory = runtime->get();
    KilledRunEnd end = end_killed_run(podman, files, record, directory, pid, found);
    gone = end.gone;
    keep_run_warnings(directory, pid, end.warnings);
    remove_run_entries(directory, pid);
  }
  // A container that may run on keeps what names it, for the next kiv to end it.
  if (gone) (void)remove_tree(files);
  return 0;
}

Result<void> take_over_abandoned_removals(const PodmanHost& podman, const std::filesystem::path& runtime_dir,
                                          std::uint32_t own_process_id) {
  const UniqueFd runtime = open_private_directory(runtime_dir);
  if (!runtime) return {};
  auto names = list_directory(runtime.get());
  if (!names) return {};
  for (const std::string& name : *names) {
    const std::optional<pid_t> pid = process_id_after_prefix(name, CONTAINER_FILES_PREFIX);
    // This process has no container yet: a directory of its id is a gone process's.
    if (!pid || (static_cast<std::uint32_t>(*pid) != own_process_id && !run_gone(runtime.get(), *pid))) continue;
    const auto process_id = static_cast<std::uint32_t>(*pid);
    const std::filesystem::path files = runtime_dir / name;
    auto lock = lock_container_files(runtime.get(), name, false);
    if (!lock && lock.error().os_code == EWOULDBLOCK) {
      lock = wait_for_holder(runtime.get(), name, files, process_id, own_process_id);
    }
    if (!lock && lock.error().os_code == EWOULDBLOCK) {
      // Held still, by what watches nothing: its container goes all the same, and its files
      // and records stay for whoever holds them.
      auto ended = end_abandoned_container(podman, runtime.get(), name, files, process_id);
      if (!ended) return std::unexpected(ended.error());
      // A directory of this process's id would be taken for its own container's.
      if (process_id == own_process_id) {
        return fail(
            "kiv cannot watch its container: the files of an earlier kiv process of the same id ({}) are "
            "locked by another process",
            escaped_path(files));
      }
      continue;
    }
    if (!lock) continue;
    auto record = read_container_watch_record(lock->get());
    if (removal_running(record ? std::optional(record->removal) : std::nullopt, files)) continue;
    auto ended = end_abandoned_container(podman, runtime.get(), name, files, process_id);
    if (!ended) return std::unexpected(ended.error());
    print_kept_warnings(runtime.get(), name_for(RUN_WARNINGS_PREFIX, process_id));
    remove_run_entries(runtime.get(), process_id);
    (void)remove_tree_at(runtime.get(), name.c_str());
  }
  return {};
}

namespace {

/// Prints what the journal of the gone run `process_id` holds that kiv did not hear, once that
/// run's warden or take-over is done (its container's files gone). The journal goes with it,
/// unless the run's census record still waits for the settle of its workspace
/// (`settle_killed_runs`), which reads what the run set aside there.
void settle_notice_journal(int runtime, pid_t process_id, std::uint32_t own_process_id,
                           const std::vector<std::string>& names) {
  const auto id = static_cast<std::uint32_t>(process_id);
  if (id == own_process_id || !run_gone(runtime, process_id)) return;
  if (faccessat(runtime, name_for(CONTAINER_FILES_PREFIX, id).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) return;
  const std::optional<RunNotices> notices = read_notice_journal(runtime, id);
  if (!notices) return;
  print_warnings(notices->unheard());
  const std::string suffix = fmt::format(".{}", id);
  const bool census_waits = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return name.starts_with(GIT_CENSUS_RECORD_PREFIX) && name.ends_with(suffix);
  });
  if (!census_waits) {
    remove_notice_journal(runtime, id);
  } else if (!notices->lines.empty()) {
    note_notices_heard(runtime, id, notices->lines.back().number);
  }
}

}  // namespace

void settle_killed_run_leftovers(const PodmanHost& podman, const std::filesystem::path& runtime_dir,
                                 std::uint32_t own_process_id) {
  auto runtime = open_directory_at(AT_FDCWD, runtime_dir.c_str());
  if (!runtime) return;
  const int directory = runtime->get();
  auto names = list_directory(directory);
  if (!names) return;
  for (const std::string& name : *names) {
    if (const std::optional<pid_t> journaled = process_id_after_prefix(name, SETID_CLEARED_PREFIX)) {
      // The journal goes with its pending sweep; one left alone is what a sweep wrote after
      // the pending one was done (it found nothing), or before its kiv could remove it.
      const std::string pending = name_for(SETID_PENDING_PREFIX, static_cast<std::uint32_t>(*journaled));
      if (static_cast<std::uint32_t>(*journaled) != own_process_id && run_gone(directory, *journaled) &&
          faccessat(directory, pending.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        unlinkat(directory, name.c_str(), 0);
      }
      continue;
    }
    if (const std::optional<pid_t> noted = process_id_after_prefix(name, NOTICE_JOURNAL_PREFIX)) {
      settle_notice_journal(directory, *noted, own_process_id, *names);
      continue;
    }
    std::optional<pid_t> pid = process_id_after_prefix(name, SETID_PENDING_PREFIX);
    const bool pending_sweep = pid.has_value();
    std::optional<pid_t> redirects = process_id_after_prefix(name, GIT_REDIRECT_RECORD_PREFIX);
    if (!pid) pid = redirects;
    if (!pid) pid = process_id_after_prefix(name, RUN_WARNINGS_PREFIX);
    if (!pid || static_cast<std::uint32_t>(*pid) == own_process_id || !run_gone(directory, *pid)) continue;
    // The after-death removal is still at work until it removed the container's files.
    const std::string container_files = name_for(CONTAINER_FILES_PREFIX, static_cast<std::uint32_t>(*pid));
    if (faccessat(directory, container_files.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (pending_sweep) {
      print_warnings(sweep_pending_setid_bits(podman, directory, static_cast<std::uint32_t>(*pid)));
      continue;
    }
    if (redirects) {
      // An after-death removal that never ran: the container is gone by now.
      if (auto record = redirect_record(directory, static_cast<std::uint32_t>(*redirects))) {
        print_warnings(move_recorded_redirects_aside(*record));
      }
      unlinkat(directory, name.c_str(), 0);
      continue;
    }
    print_kept_warnings(directory, name);
  }
}

}  // namespace kiv
