#include "run/setid_protection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "podman/seccomp_profile.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/output.h"
#include "util/shell_quote.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

constexpr std::string_view PROFILE_PREFIX = "kiv-seccomp.";
constexpr std::size_t MAX_PROFILE_BYTES = 4 * 1024 * 1024;
/// A pending sweep's record: the time and the run's read-write mounts.
constexpr std::size_t MAX_PENDING_RECORD_BYTES = 1024 * 1024;
/// Files named one by one in the warnings; the rest are counted.
constexpr std::size_t MAX_NAMED_FILES = 20;
/// A path the sandbox made as deep as it liked is shown cut (the `find` command names it whole).
constexpr std::size_t MAX_SHOWN_PATH_CHARACTERS = 1000;

std::string shown_path(const std::filesystem::path& path) {
  return cut_with_ellipsis(escaped_path(path), MAX_SHOWN_PATH_CHARACTERS);
}

/// The file system's clock: a file changed after this moment has a change time no earlier.
timespec file_system_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

std::vector<std::filesystem::path> read_write_mounts(const RunPlan& plan) {
  std::vector<std::filesystem::path> roots;
  for (const PlanMount& mount : plan.mounts) {
    if (mount.mode == MountMode::rw) roots.push_back(mount.host);
  }
  return roots;
}

/// The sweep's own report: a hundred findings of each kind at most, each path up to 4 KiB.
constexpr std::size_t MAX_REPORT_BYTES = 4 * 1024 * 1024;
/// A sweep looks at half a million entries at most; this only stops one that hangs.
constexpr std::chrono::minutes SWEEP_LIMIT{10};
/// How much of podman's own complaint a warning quotes.
constexpr std::size_t MAX_QUOTED_CHARACTERS = 200;
/// Files a sweep notes in the journal by path; each one beyond is noted by an empty entry.
constexpr std::size_t MAX_JOURNALED_PATHS = 100;
/// A run's journal: the few sweeps of one run, each with its named paths and a byte for every
/// file beyond.
constexpr std::size_t MAX_JOURNAL_BYTES = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds JOURNAL_LOCK_INTERVAL{5};

/// Takes the journal's lock, waiting while another sweep of the same run holds it, at most
/// `SWEEP_LIMIT`; whether it was taken.
bool lock_journal(int journal) {
  const auto deadline = std::chrono::steady_clock::now() + SWEEP_LIMIT;
  while (flock(journal, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(JOURNAL_LOCK_INTERVAL);
  }
  return true;
}

/// Cuts the locked journal `journal` after its last whole entry: a sweep killed while it wrote
/// one would have the next sweep's first entry read as the end of its own.
void drop_torn_entry(int journal) {
  struct stat status {};
  if (fstat(journal, &status) != 0 || status.st_size <= 0) return;
  off_t end = status.st_size;
  char buffer[4096];
  while (end > 0) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof buffer));
    const ssize_t got = pread(journal, buffer, static_cast<std::size_t>(end - start), start);
    if (got != end - start) return;
    const std::string_view chunk(buffer, static_cast<std::size_t>(got));
    const std::size_t last = chunk.rfind('\0');
    if (last != std::string_view::npos) {
      end = start + static_cast<off_t>(last) + 1;
      break;
    }
    end = start;
  }
  if (end != status.st_size) (void)ftruncate(journal, end);
}

/// The sweep of `roots` for files of `owners`, each file noted in `journal` (when given)
/// before its bits are cleared, under the journal's lock: the sweeps of one run go one after
/// the other, and one that is killed leaves what it cleared for the next to name.
SetidSweep journaled_sweep(const std::vector<std::filesystem::path>& roots, const std::vector<UserIdRange>& owners,
                           const timespec& since, const std::optional<std::filesystem::path>& journal) {
  UniqueFd file;
  if (journal) file.reset(open(journal->c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Without the journal, or its lock after the wait, the bits are cleared all the same: a
  // file named twice is better than one left set.
  if (file && lock_journal(file.get())) drop_torn_entry(file.get());
  std::size_t noted = 0;
  SetidClearNotice note;
  if (file) {
    note = [&](const std::filesystem::path& path) {
      std::string entry = noted++ < MAX_JOURNALED_PATHS ? path.native() : std::string();
      entry.push_back('\0');
      (void)write_all(file.get(), entry);
    };
  }
  return clear_setid_bits_since(roots, owners, since, {}, note);
}

/// What the journal at `name` in the open `runtime_directory` names, read once no sweep of
/// the run holds it any more: the paths, each once, and how many more files were noted
/// without one. Nothing when there is no journal or it does not read.
struct Journaled {
  std::vector<std::filesystem::path> paths;
  std::size_t more = 0;
};
std::optional<Journaled> read_journal(int runtime_directory, const std::string& name) {
  UniqueFd file(openat(runtime_directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!file || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    return std::nullopt;
  }
  // A sweep of the killed kiv that still runs finishes first.
  (void)lock_journal(file.get());
  auto text = read_to_end(file.get(), MAX_JOURNAL_BYTES);
  if (!text) return std::nullopt;
  Journaled journaled;
  std::set<std::string_view> seen;
  // An entry cut short by a sweep killed as it wrote is left out.
  for (const std::string_view entry : nul_ended_fields(*text).fields) {
    if (entry.empty()) {
      ++journaled.more;
    } else if (seen.insert(entry).second) {
      journaled.paths.emplace_back(std::string(entry));
    }
  }
  return journaled;
}

/// `sweep` with the files `journaled` names counted as cleared too, each once: the journal
/// holds this sweep's own files as well as a killed sweep's. A file this sweep could not
/// clear stays named as such.
void add_journaled(SetidSweep& sweep, const Journaled& journaled) {
  std::set<std::string> failed;
  for (const auto& [path, error] : sweep.failed) failed.insert(path.native());
  std::set<std::string> seen;
  std::vector<std::filesystem::path> cleared;
  std::size_t beyond = 0;
  auto add = [&](const std::filesystem::path& path) {
    if (failed.contains(path.native()) || !seen.insert(path.native()).second) return;
    if (cleared.size() < MAX_JOURNALED_PATHS) {
      cleared.push_back(path);
    } else {
      ++beyond;
    }
  };
  for (const auto& path : journaled.paths) add(path);
  for (const auto& path : sweep.cleared) add(path);
  sweep.cleared = std::move(cleared);
  sweep.more_cleared = std::max(sweep.more_cleared, journaled.more) + beyond;
}

/// The sweep's findings as the sweep entry reports them: NUL-ended fields, each finding led by
/// its kind.
std::string sweep_report(const SetidSweep& sweep) {
  std::string report;
  auto field = [&report](std::string_view text) {
    report += text;
    report.push_back('\0');
  };
  for (const auto& path : sweep.cleared) {
    field("cleared");
    field(path.native());
  }
  for (const auto& [path, error] : sweep.failed) {
    field("failed");
    field(path.native());
    field(std::to_string(error.os_code));
    field(error.message);
  }
  for (const auto& [path, reason] : sweep.unchecked) {
    field("unchecked");
    field(path.native());
    field(reason);
  }
  for (const auto& root : sweep.left_in) {
    field("left");
    field(root.native());
  }
  field("more");
  field(std::to_string(sweep.more_cleared));
  field(std::to_string(sweep.more_failed));
  field(std::to_string(sweep.more_unchecked));
  return report;
}

/// The findings of `report` (`sweep_report`), ended by a NUL byte.
Result<SetidSweep> read_sweep_report(std::string_view report) {
  const auto [fields, cut] = nul_ended_fields(report);
  if (!cut.empty()) return fail("its report was cut short");
  SetidSweep sweep;
  std::size_t at = 0;
  auto has = [&](std::size_t count) { return fields.size() - at >= count; };
  auto count = [](std::string_view text, std::size_t& into) {
    unsigned long long value = 0;
    if (!parse_unsigned(text, std::numeric_limits<std::size_t>::max(), value)) return false;
    into = static_cast<std::size_t>(value);
    return true;
  };
  while (at < fields.size()) {
    const std::string_view kind = fields[at++];
    unsigned long long code = 0;
    if (kind == "cleared" && has(1)) {
      sweep.cleared.emplace_back(std::string(fields[at]));
      at += 1;
    } else if (kind == "failed" && has(3) && parse_unsigned(fields[at + 1], 4095, code)) {
      sweep.failed.emplace_back(std::string(fields[at]), Error(std::string(fields[at + 2]), static_cast<int>(code)));
      at += 3;
    } else if (kind == "unchecked" && has(2)) {
      sweep.unchecked.emplace_back(std::string(fields[at]), std::string(fields[at + 1]));
      at += 2;
    } else if (kind == "left" && has(1)) {
      sweep.left_in.emplace_back(std::string(fields[at]));
      at += 1;
    } else if (kind == "more" && has(3) && count(fields[at], sweep.more_cleared) &&
               count(fields[at + 1], sweep.more_failed) && count(fields[at + 2], sweep.more_unchecked)) {
      at += 3;
    } else {
      return fail("its report does not read");
    }
  }
  return sweep;
}

/// The findings of the sweep run as `program` under `podman unshare`, or why it did not run
/// to its end.
Result<SetidSweep> sweep_in_user_namespace(const PodmanHost& podman,
                                           const std::optional<std::filesystem::path>& program,
                                           const std::vector<std::filesystem::path>& roots, const timespec& since,
                                           const std::optional<std::filesystem::path>& journal) {
  std::error_code error;
  const std::filesystem::path self = program ? *program : std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find this program: {}", os_error_text(error.value()));
  std::vector<std::string> words = {"unshare",
                                    self.string(),
                                    std::string(SETID_SWEEP_ENTRY),
                                    journal ? journal->string() : std::string("-"),
                                    std::to_string(since.tv_sec),
                                    std::to_string(since.tv_nsec)};
  for (const auto& root : roots) words.push_back(root.string());
  CaptureOptions options;
  options.max_output_bytes = MAX_REPORT_BYTES;
  options.timeout = SWEEP_LIMIT;
  // A clean-up: it finishes whatever happens to kiv or its terminal meanwhile.
  auto ran = podman.capture_to_completion(std::move(words), options);
  if (!ran) return fail("podman could not be started: {}", ran.error().display());
  if (ran->timed_out) return fail("it did not finish within {} minutes", SWEEP_LIMIT.count());
  if (!ran->status.success()) {
    std::string_view complaint = trim_unicode_whitespace(ran->stderr_text);
    complaint = complaint.substr(0, complaint.find('\n'));
    std::string said =
        complaint.empty() ? std::string() : ": " + cut_with_ellipsis(escaped_text(complaint), MAX_QUOTED_CHARACTERS);
    return fail("`podman unshare` ended with {}{}", ran->status.display(), said);
  }
  if (ran->stdout_truncated) return fail("its report was cut short");
  return read_sweep_report(ran->stdout_text);
}

/// The sweep of `sweep_setid_bits` before its findings become warnings, with the notes on how
/// it ran.
struct SweepOutcome {
  Warnings notes;
  SetidSweep sweep;
};
SweepOutcome sweep_for_setid_bits(const PodmanHost& podman, const std::vector<std::filesystem::path>& roots,
                                  const timespec& since, const std::optional<std::filesystem::path>& journal,
                                  const std::optional<std::filesystem::path>& program) {
  SweepOutcome outcome;
  auto swept = sweep_in_user_namespace(podman, program, roots, since, journal);
  if (swept) {
    outcome.sweep = std::move(*swept);
    return outcome;
  }
  outcome.notes.warning(fmt::format(
      "could not sweep for set-user-id and set-group-id bits in podman's user namespace: {}; sweeping as your own "
      "user instead",
      swept.error().display()));
  outcome.sweep = journaled_sweep(roots, {UserIdRange{geteuid(), 1}}, since, journal);
  return outcome;
}

/// The derived profile written for this run, or nothing when the sweep has to do.
std::optional<PrivateRunFile> write_profile(const std::filesystem::path& runtime_dir, std::uint32_t process_id,
                                            const HostFacts& facts) {
  PodmanSeccompDefault podman_default = find_podman_seccomp_default(facts);
  if (!podman_default.profile) return std::nullopt;
  auto text = read_regular_file(*podman_default.profile, MAX_PROFILE_BYTES);
  if (!text) return std::nullopt;
  auto derived = derive_setid_seccomp_profile(*text);
  if (!derived) return std::nullopt;
  auto written = write_private_run_file(runtime_dir, PROFILE_PREFIX, process_id, *derived);
  if (!written) return std::nullopt;
  return std::move(*written);
}

}  // namespace

int run_setid_sweep_entry(const std::vector<std::string>& arguments) {
  unsigned long long seconds = 0;
  unsigned long long nanoseconds = 0;
  if (arguments.size() < 3 || arguments[0].empty() ||
      !parse_unsigned(arguments[1], std::numeric_limits<time_t>::max(), seconds) ||
      !parse_unsigned(arguments[2], 999'999'999, nanoseconds)) {
    (void)write_stderr(
        fmt::format("usage: kiv {} <journal or -> <seconds> <nanoseconds> <root>...\n", SETID_SWEEP_ENTRY));
    return 2;
  }
  const std::optional<std::filesystem::path> journal =
      arguments[0] == "-" ? std::nullopt : std::optional<std::filesystem::path>(arguments[0]);
  const timespec since{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
  const std::vector<std::filesystem::path> roots(arguments.begin() + 3, arguments.end());
  const SetidSweep sweep = journaled_sweep(roots, own_namespace_user_ids(), since, journal);
  if (!write_stdout(sweep_report(sweep))) return 1;
  return 0;
}

Warnings setid_sweep_warnings(const SetidSweep& sweep, const std::vector<std::filesystem::path>& roots) {
  Warnings warnings;
  std::size_t named = 0;
  for (const auto& path : sweep.cleared) {
    if (named++ < MAX_NAMED_FILES) {
      warnings.warning(
          fmt::format("the sandbox set the set-user-id or set-group-id bit on {}; kiv cleared it", shown_path(path)));
    }
  }
  for (const auto& [path, error] : sweep.failed) {
    if (named++ < MAX_NAMED_FILES) {
      warnings.warning(
          fmt::format("the sandbox set the set-user-id or set-group-id bit on {}; kiv could not clear it: {}",
                      shown_path(path), escaped_text(error.display())));
    }
  }
  // What was only counted was never named either.
  const std::size_t shown = std::min(named, MAX_NAMED_FILES);
  named += sweep.more_cleared + sweep.more_failed;
  if (named > shown) {
    warnings.warning(
        fmt::format("the sandbox set the set-user-id or set-group-id bit on {} more files", named - shown));
  }
  std::size_t listed = 0;
  for (const auto& [path, reason] : sweep.unchecked) {
    if (listed++ < MAX_NAMED_FILES) {
      warnings.warning(fmt::format("could not check {} for set-user-id or set-group-id bits the sandbox set: {}",
                                   shown_path(path), escaped_text(reason)));
    }
  }
  const std::size_t listed_by_name = std::min(listed, MAX_NAMED_FILES);
  listed += sweep.more_unchecked;
  if (listed > listed_by_name) {
    warnings.warning(
        fmt::format("could not check {} more places for set-user-id or set-group-id bits", listed - listed_by_name));
  }
  // The command names the roots where something stayed, each once.
  std::vector<bool> left_in(roots.size(), false);
  auto mark_root_of = [&](const std::filesystem::path& path) {
    for (std::size_t index = 0; index < roots.size(); ++index) {
      auto [in_root, in_path] = std::mismatch(roots[index].begin(), roots[index].end(), path.begin(), path.end());
      if (in_root == roots[index].end()) {
        left_in[index] = true;
        return;
      }
    }
  };
  for (const auto& failure : sweep.failed) mark_root_of(failure.first);
  for (const auto& place : sweep.unchecked) mark_root_of(place.first);
  for (const auto& root : sweep.left_in) mark_root_of(root);
  if (!sweep.failed.empty() || !sweep.unchecked.empty()) {
    std::string command = "podman unshare find";
    for (std::size_t index = 0; index < roots.size(); ++index) {
      if (left_in[index]) command += " " + shell_quote(roots[index].native());
    }
    command += " -type f -perm /6000";
    warnings.warning(fmt::format("set-user-id or set-group-id files the sandbox made may remain; `{}` lists them",
                                 escaped_text(command)));
  }
  return warnings;
}

SetidProtection::SetidProtection(PrivateRunFile profile) : profile_(std::move(profile)) {}

SetidProtection::SetidProtection(std::vector<std::filesystem::path> roots, const timespec& since,
                                 std::optional<PrivateRunFile> pending, std::optional<std::filesystem::path> journal)
    : roots_(std::move(roots)), since_(since), pending_(std::move(pending)), journal_(std::move(journal)) {}

Warnings sweep_setid_bits(const PodmanHost& podman, const std::vector<std::filesystem::path>& roots,
                          const timespec& since, const std::optional<std::filesystem::path>& journal,
                          const std::optional<std::filesystem::path>& program) {
  SweepOutcome outcome = sweep_for_setid_bits(podman, roots, since, journal, program);
  outcome.notes.append(setid_sweep_warnings(outcome.sweep, roots));
  return std::move(outcome.notes);
}

Warnings sweep_pending_setid_bits(const PodmanHost& podman, int runtime_directory, std::uint32_t process_id,
                                  const std::optional<std::filesystem::path>& program) {
  Warnings warnings;
  const std::string name = fmt::format("{}{}", SETID_PENDING_PREFIX, process_id);
  const std::string journal_name = fmt::format("{}{}", SETID_CLEARED_PREFIX, process_id);
  UniqueFd record(openat(runtime_directory, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!record) return warnings;
  // Whoever holds the lock sweeps; the record is looked at again once it is ours, since the
  // one who swept before removed it.
  struct stat status {};
  if (flock(record.get(), LOCK_EX | LOCK_NB) != 0 || fstat(record.get(), &status) != 0 || status.st_nlink == 0 ||
      !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    return warnings;
  }
  auto text = read_to_end(record.get(), MAX_PENDING_RECORD_BYTES);
  std::vector<std::filesystem::path> roots;
  unsigned long long seconds = 0;
  unsigned long long nanoseconds = 0;
  const auto [fields, cut] = nul_ended_fields(text ? std::string_view(*text) : std::string_view());
  const bool reads = text && cut.empty() && fields.size() >= 3 &&
                     parse_unsigned(fields[0], std::numeric_limits<time_t>::max(), seconds) &&
                     parse_unsigned(fields[1], 999'999'999, nanoseconds);
  if (!reads) {
    warnings.warning(fmt::format(
        "the record of a killed run's sweep for set-user-id and set-group-id bits does not read; `podman unshare "
        "find <workspace> -type f -perm /6000` lists such files"));
  } else {
    for (std::size_t index = 2; index < fields.size(); ++index) roots.emplace_back(std::string(fields[index]));
    const timespec since{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
    // The sweep in podman's namespace opens the journal by its path.
    std::error_code error;
    const std::filesystem::path directory =
        std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", runtime_directory), error);
    const std::optional<std::filesystem::path> journal =
        error ? std::nullopt : std::optional<std::filesystem::path>(directory / journal_name);
    SweepOutcome outcome = sweep_for_setid_bits(podman, roots, since, journal, program);
    if (auto journaled = read_journal(runtime_directory, journal_name)) add_journaled(outcome.sweep, *journaled);
    warnings = std::move(outcome.notes);
    warnings.append(setid_sweep_warnings(outcome.sweep, roots));
  }
  // The record first: once it is gone no later run names these files again.
  unlinkat(runtime_directory, name.c_str(), 0);
  unlinkat(runtime_directory, journal_name.c_str(), 0);
  return warnings;
}

void SetidProtection::after_run(const PodmanHost& podman, const std::optional<std::filesystem::path>& program) {
  if (profile_ || roots_.empty()) return;
  print_warnings(sweep_setid_bits(podman, roots_, since_, journal_, program));
  pending_.reset();
  if (journal_) unlink(journal_->c_str());
}

SetidProtection protect_setid_bits(RunPlan& plan, bool root, const std::filesystem::path& runtime_dir,
                                   std::uint32_t process_id, const HostFacts& facts) {
  const timespec since = file_system_now();
  if (!root) {
    if (auto profile = write_profile(runtime_dir, process_id, facts)) {
      plan.security.security_opts.push_back("seccomp=" + profile->path().string());
      return SetidProtection(std::move(*profile));
    }
  }
  std::vector<std::filesystem::path> roots = read_write_mounts(plan);
  std::string record = fmt::format("{}", since.tv_sec);
  record.push_back('\0');
  record += std::to_string(since.tv_nsec);
  record.push_back('\0');
  for (const auto& path : roots) {
    record += path.native();
    record.push_back('\0');
  }
  // Without the record a killed run's sweep is left undone: the run goes on, as it would
  // with any other failure to note what a later run finishes.
  auto pending = write_private_run_file(runtime_dir, SETID_PENDING_PREFIX, process_id, record);
  if (!pending) {
    warn(
        fmt::format("kiv could not note the sweep for set-user-id and set-group-id bits for a later run, should "
                    "this one be killed: {}",
                    pending.error().display()));
  }
  if (!pending) return SetidProtection(std::move(roots), since);
  return SetidProtection(std::move(roots), since, std::move(*pending),
                         runtime_dir / fmt::format("{}{}", SETID_CLEARED_PREFIX, process_id));
}

}  // namespace kiv
