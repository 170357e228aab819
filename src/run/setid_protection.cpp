#include "run/setid_protection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "podman/seccomp_profile.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/output.h"
#include "util/shell_quote.h"
#include "util/text.h"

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

/// The sweep's own report: a few dozen lines of its warnings.
constexpr std::size_t MAX_REPORT_BYTES = 1024 * 1024;
/// A sweep looks at half a million entries at most; this only stops one that hangs.
constexpr std::chrono::minutes SWEEP_LIMIT{10};
/// How much of podman's own complaint a warning quotes.
constexpr std::size_t MAX_QUOTED_CHARACTERS = 200;

/// The warnings of the sweep run as `program` under `podman unshare`, or why it did not run
/// to its end.
Result<Warnings> sweep_in_user_namespace(const PodmanHost& podman, const std::optional<std::filesystem::path>& program,
                                         const std::vector<std::filesystem::path>& roots, const timespec& since) {
  std::error_code error;
  const std::filesystem::path self = program ? *program : std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find this program: {}", os_error_text(error.value()));
  std::vector<std::string> words = {"unshare", self.string(), std::string(SETID_SWEEP_ENTRY),
                                    std::to_string(since.tv_sec), std::to_string(since.tv_nsec)};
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
  if (ran->stdout_truncated || (!ran->stdout_text.empty() && !ran->stdout_text.ends_with('\0'))) {
    return fail("its report was cut short");
  }
  Warnings warnings;
  std::string_view report = ran->stdout_text;
  while (!report.empty()) {
    std::size_t end = report.find('\0');
    // The lines are the program's own; escaping them again changes nothing but a fault.
    warnings.lines.push_back(escaped_text(report.substr(0, end)));
    report.remove_prefix(end + 1);
  }
  return warnings;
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
  if (arguments.size() < 2 || !parse_unsigned(arguments[0], std::numeric_limits<time_t>::max(), seconds) ||
      !parse_unsigned(arguments[1], 999'999'999, nanoseconds)) {
    (void)write_stderr(fmt::format("usage: kiv {} <seconds> <nanoseconds> <root>...\n", SETID_SWEEP_ENTRY));
    return 2;
  }
  const timespec since{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
  const std::vector<std::filesystem::path> roots(arguments.begin() + 2, arguments.end());
  SetidSweep sweep = clear_setid_bits_since(roots, own_namespace_user_ids(), since);
  std::string report;
  for (const std::string& line : setid_sweep_warnings(sweep, roots).lines) report += line + '\0';
  if (!write_stdout(report)) return 1;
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
                                 std::optional<PrivateRunFile> pending)
    : roots_(std::move(roots)), since_(since), pending_(std::move(pending)) {}

Warnings sweep_setid_bits(const PodmanHost& podman, const std::vector<std::filesystem::path>& roots,
                          const timespec& since, const std::optional<std::filesystem::path>& program) {
  auto swept = sweep_in_user_namespace(podman, program, roots, since);
  if (swept) return *swept;
  Warnings warnings;
  warnings.warning(fmt::format(
      "could not sweep for set-user-id and set-group-id bits in podman's user namespace: {}; sweeping as your own "
      "user instead",
      swept.error().display()));
  SetidSweep sweep = clear_setid_bits_since(roots, {UserIdRange{geteuid(), 1}}, since);
  warnings.append(setid_sweep_warnings(sweep, roots));
  return warnings;
}

Warnings sweep_pending_setid_bits(const PodmanHost& podman, int runtime_directory, std::uint32_t process_id,
                                  const std::optional<std::filesystem::path>& program) {
  Warnings warnings;
  const std::string name = fmt::format("{}{}", SETID_PENDING_PREFIX, process_id);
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
  std::string_view rest = text ? std::string_view(*text) : std::string_view();
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) break;
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  const bool reads = text && rest.empty() && fields.size() >= 3 &&
                     parse_unsigned(fields[0], std::numeric_limits<time_t>::max(), seconds) &&
                     parse_unsigned(fields[1], 999'999'999, nanoseconds);
  if (!reads) {
    warnings.warning(fmt::format(
        "the record of a killed run's sweep for set-user-id and set-group-id bits does not read; `podman unshare "
        "find <workspace> -type f -perm /6000` lists such files"));
  } else {
    for (std::size_t index = 2; index < fields.size(); ++index) roots.emplace_back(std::string(fields[index]));
    const timespec since{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
    warnings = sweep_setid_bits(podman, roots, since, program);
  }
  unlinkat(runtime_directory, name.c_str(), 0);
  return warnings;
}

void SetidProtection::after_run(const PodmanHost& podman, const std::optional<std::filesystem::path>& program) {
  if (profile_ || roots_.empty()) return;
  print_warnings(sweep_setid_bits(podman, roots_, since_, program));
  pending_.reset();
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
  return SetidProtection(std::move(roots), since,
                         pending ? std::optional<PrivateRunFile>(std::move(*pending)) : std::nullopt);
}

}  // namespace kiv
