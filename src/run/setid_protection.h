#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/build.h"
#include "podman/host.h"
#include "util/host_facts.h"
#include "util/private_run_file.h"
#include "util/setid_files.h"
#include "util/warnings.h"

namespace kiv {

/// The first word of the command line that starts this program as the sweep for set-id bits
/// inside the user namespace of the user's containers (`podman unshare`). Not a command for
/// users; the rest of the line is `run_setid_sweep_entry`'s.
inline constexpr std::string_view SETID_SWEEP_ENTRY = "__kiv-setid-sweep";

/// The sweep as the program's hidden entry: `arguments` (after `SETID_SWEEP_ENTRY`) are the
/// run's journal of cleared files ("-" for none), the change time to look from, as seconds and
/// nanoseconds, and the roots. Clears the bits on the files of every user id mapped into the
/// namespace it runs in (`clear_setid_bits_since` with `own_namespace_user_ids`), noting each
/// in the journal first and holding the journal's lock meanwhile, and writes what it found to
/// standard output as NUL-ended fields for the program that started it. Exit 0 when it swept,
/// 2 for arguments that do not read.
int run_setid_sweep_entry(const std::vector<std::string>& arguments);

/// What the user is told of a sweep of `roots`: each file whose bits were cleared or could
/// not be, twenty at most and then a count, the same for what could not be checked, and,
/// when anything failed or stayed unchecked, that set-id files may remain with the command
/// that lists them ("podman unshare find <roots> -type f -perm /6000", naming the roots
/// where something stayed).
Warnings setid_sweep_warnings(const SetidSweep& sweep, const std::vector<std::filesystem::path>& roots);

/// The name before the process id of the record of a `--root` run's sweep still to be done,
/// kept while its container may run: should the run be killed, its after-death removal, or
/// else a later run, sweeps (`sweep_pending_setid_bits`).
inline constexpr std::string_view SETID_PENDING_PREFIX = "kiv-setid-pending.";

/// The name before the process id of the journal of a run's sweeps: each file is noted there
/// before its bits are cleared, so that a sweep whose kiv is killed before it reports leaves
/// the names for whoever finishes the pending sweep. Kept as long as the pending record.
inline constexpr std::string_view SETID_CLEARED_PREFIX = "kiv-setid-cleared.";

/// The sweep of `roots` for files changed from `since` on, with its warnings: run as `program`
/// (this program when not given) with `SETID_SWEEP_ENTRY` under `podman unshare`, where it
/// reads every directory and changes every file the sandbox's ids own; where that cannot run,
/// a warning says why and the sweep runs as the user, which reports what it cannot read or
/// change. With `journal`, each file is noted there before its bits are cleared
/// (`SETID_CLEARED_PREFIX`).
Warnings sweep_setid_bits(const PodmanHost& podman, const std::vector<std::filesystem::path>& roots,
                          const timespec& since, const std::optional<std::filesystem::path>& journal = std::nullopt,
                          const std::optional<std::filesystem::path>& program = std::nullopt);

/// Sweeps as the record "kiv-setid-pending.<process_id>" in the open runtime directory
/// `runtime_directory` says (`sweep_setid_bits`) and removes the record once swept; returns
/// the sweep's warnings. The record is locked while it is swept: one that another process is
/// sweeping, or that is not there, gives nothing. The files the run's journal names are named
/// as cleared with those this sweep clears, each once: a sweep of the killed kiv may have
/// cleared them, and it goes first while it still runs. A record that does not read is removed
/// with a warning naming the command that lists set-id files. `program` as for
/// `sweep_setid_bits`.
Warnings sweep_pending_setid_bits(const PodmanHost& podman, int runtime_directory, std::uint32_t process_id,
                                  const std::optional<std::filesystem::path>& program = std::nullopt);

/// How one run keeps the sandbox from leaving files on the host with the set-user-id or
/// set-group-id bit (any local account that reaches such a file would run it as the user):
/// a seccomp profile that refuses those modes, or, where none can be given, a sweep after the
/// run. Holds the profile's file until it is dropped.
class SetidProtection {
 public:
  /// Protection by the profile `profile`, which podman reads when the container starts.
  explicit SetidProtection(PrivateRunFile profile);
  /// Protection by a sweep of `roots` after the run, for files changed from `since` on;
  /// `pending`, when given, records that sweep for the case that this process is killed, and
  /// `journal` is where the sweep notes each file before it clears it.
  SetidProtection(std::vector<std::filesystem::path> roots, const timespec& since,
                  std::optional<PrivateRunFile> pending = std::nullopt,
                  std::optional<std::filesystem::path> journal = std::nullopt);

  /// Whether a seccomp profile holds the bits back (else the sweep clears them).
  bool by_profile() const { return profile_.has_value(); }

  /// After the container ended: without a profile, clears the bits on the regular files
  /// under the run's read-write mounts that gained them during the run and warns about each
  /// (`setid_sweep_warnings`). The sweep runs as `program` (this program when not given) with
  /// `SETID_SWEEP_ENTRY` under `podman unshare`: there it reads every directory and changes
  /// every file that the sandbox's ids own, however it set their modes. Where that cannot run
  /// it says why and sweeps as the user, which reports what it cannot read or change. The
  /// pending record goes once swept. With a profile, does nothing.
  void after_run(const PodmanHost& podman, const std::optional<std::filesystem::path>& program = std::nullopt);

 private:
  std::optional<PrivateRunFile> profile_;
  std::vector<std::filesystem::path> roots_;
  timespec since_{};
  std::optional<PrivateRunFile> pending_;
  std::optional<std::filesystem::path> journal_;
};

/// Prepares the protection of the run of `plan`. An ordinary or lockdown run gets podman's
/// default seccomp profile (`find_podman_seccomp_default`) with the set-id rules
/// (`derive_setid_seccomp_profile`), written to "kiv-seccomp.<pid>" in `runtime_dir` and named
/// in the plan's security options. The sweep is used instead for a `--root` run (package
/// managers there set these bits on the image's own files), where podman's configuration turns
/// seccomp off, and where its profile cannot be read or changed; it is recorded as pending
/// ("kiv-setid-pending.<pid>" in `runtime_dir`) until it is done.
SetidProtection protect_setid_bits(RunPlan& plan, bool root, const std::filesystem::path& runtime_dir,
                                   std::uint32_t process_id, const HostFacts& facts);

}  // namespace kiv
