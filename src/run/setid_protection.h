#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "plan/build.h"
#include "util/host_facts.h"
#include "util/private_run_file.h"

namespace kiv {

/// How one run keeps the sandbox from leaving files on the host with the set-user-id or
/// set-group-id bit (any local account that reaches such a file would run it as the user):
/// a seccomp profile that refuses those modes, or, where none can be given, a sweep after the
/// run. Holds the profile's file until it is dropped.
class SetidProtection {
 public:
  /// Protection by the profile `profile`, which podman reads when the container starts.
  explicit SetidProtection(PrivateRunFile profile);
  /// Protection by a sweep of `roots` after the run, for files changed from `since` on.
  SetidProtection(std::vector<std::filesystem::path> roots, const timespec& since);

  /// Whether a seccomp profile holds the bits back (else the sweep clears them).
  bool by_profile() const { return profile_.has_value(); }

  /// After the container ended: without a profile, clears the bits on the user's regular
  /// files under the run's read-write mounts that gained them during the run, and warns about
  /// each file (and about what could not be checked or cleared). With one, does nothing.
  void after_run() const;

 private:
  std::optional<PrivateRunFile> profile_;
  std::vector<std::filesystem::path> roots_;
  timespec since_{};
};

/// Prepares the protection of the run of `plan`. An ordinary or lockdown run gets podman's
/// default seccomp profile (`find_podman_seccomp_default`) with the set-id rules
/// (`derive_setid_seccomp_profile`), written to "kiv-seccomp.<pid>" in `runtime_dir` and named
/// in the plan's security options. The sweep is used instead for a `--root` run (package
/// managers there set these bits on the image's own files), where podman's configuration turns
/// seccomp off, and where its profile cannot be read or changed.
SetidProtection protect_setid_bits(RunPlan& plan, bool root, const std::filesystem::path& runtime_dir,
                                   std::uint32_t process_id, const HostFacts& facts);

}  // namespace kiv
