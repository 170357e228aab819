#include "run/setid_protection.h"

#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "podman/seccomp_profile.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/setid_files.h"
#include "util/warnings.h"

namespace kiv {

namespace {

constexpr std::string_view PROFILE_PREFIX = "kiv-seccomp.";
constexpr std::size_t MAX_PROFILE_BYTES = 4 * 1024 * 1024;
/// Files named one by one in the warnings; the rest are counted.
constexpr std::size_t MAX_NAMED_FILES = 20;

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

SetidProtection::SetidProtection(PrivateRunFile profile) : profile_(std::move(profile)) {}

SetidProtection::SetidProtection(std::vector<std::filesystem::path> roots, const timespec& since)
    : roots_(std::move(roots)), since_(since) {}

void SetidProtection::after_run() const {
  if (profile_) return;
  SetidSweep sweep = clear_setid_bits_since(roots_, geteuid(), since_);
  std::size_t named = 0;
  for (const auto& path : sweep.cleared) {
    if (named++ < MAX_NAMED_FILES) {
      warn(
          fmt::format("the sandbox set the set-user-id or set-group-id bit on {}; kiv cleared it", escaped_path(path)));
    }
  }
  for (const auto& [path, error] : sweep.failed) {
    if (named++ < MAX_NAMED_FILES) {
      warn(fmt::format("the sandbox set the set-user-id or set-group-id bit on {}; kiv could not clear it: {}",
                       escaped_path(path), error.display()));
    }
  }
  if (named > MAX_NAMED_FILES) {
    warn(fmt::format("the sandbox set the set-user-id or set-group-id bit on {} more files", named - MAX_NAMED_FILES));
  }
  for (const auto& [path, reason] : sweep.unchecked) {
    warn(fmt::format("could not check {} for set-user-id or set-group-id bits the sandbox set: {}", escaped_path(path),
                     reason));
  }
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
  return SetidProtection(read_write_mounts(plan), since);
}

}  // namespace kiv
