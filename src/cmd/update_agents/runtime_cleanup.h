#pragma once

// Removal of runtime generations that nothing uses any more. Both cleanups run inside an
// update (they take its `RuntimeUpdate`) and hold the store's cleanup lock exclusively from
// start to end, so no run can lease a generation meanwhile; whatever is selected, mounted by
// a container, being installed or leased by a run stays. Since an update holds the update
// lock from start to end, an install candidate that a cleanup finds belongs to an update that
// no longer runs (or to the cleanup's own, failed, update): only an install container still
// at work, which holds the candidate's marker, keeps it. Before they look for the containers
// that mount generations, both remove those that killed updates left behind
// (`remove_abandoned_update_containers`).

#include <cstdint>
#include <filesystem>
#include <vector>

#include "agent_runtime/runtime_store.h"
#include "podman/host.h"
#include "util/error.h"

namespace kiv {

/// What a cleanup removed and what it found and left in place; both sorted by path.
struct CleanupReport {
  std::vector<std::filesystem::path> removed;
  std::vector<std::filesystem::path> kept;
};

/// Judges `generation` as an install candidate of an update that no longer runs (the caller
/// holds the update lock). False when it has no `.installing` marker. Otherwise true, with
/// the generation entered in `report`: kept when the marker is not a regular file or is
/// locked by a live installer; removed with its contents when an exclusive lock on the
/// marker succeeds at once (the removal happens while that lock is held). Fails with the
/// operating system's text, or "lock acquisition failed due to I/O error" when the lock
/// attempt itself fails.
Result<bool> reap_installing_generation(const std::filesystem::path& generation, CleanupReport& report);

/// After a failed update: removes the install candidates that were never published (neither
/// `current` nor `previous` names them and they hold no runtime manifest) and that no
/// container references: the update's own, once it gave up its marker
/// (`RuntimeUpdate::release_candidate_marker`), and those of updates that ended before. A
/// candidate with a marker goes unless an installer holds the marker, one without unless a
/// run leases it. A referenced candidate is reported as kept; published generations and the
/// legacy layout are never touched. When the containers cannot be listed or inspected it
/// fails with "cannot tell which containers use runtimes, so every generation is kept:
/// {error}", and with the error of a selection it cannot read, removing nothing.
Result<CleanupReport> clean_incomplete_runtimes(const RuntimeUpdate& update, const PodmanHost& podman);

/// After a publication: removes every generation that is neither current, previous,
/// referenced by a container, a candidate an installer still holds, nor leased by a run, and
/// the legacy runtime directories when no container references them and no run holds
/// `legacy.lease`. Without a `current` selection it fails with "cannot clean runtimes
/// without a current generation" and removes nothing; containers that cannot be listed or
/// inspected fail it as `clean_incomplete_runtimes` says, with nothing removed.
Result<CleanupReport> clean_runtime_generations(const RuntimeUpdate& update, const PodmanHost& podman);

}  // namespace kiv
