#pragma once

// Publication of a verified candidate generation: discard it when it equals the current
// generation, else record its manifest, share unchanged files with the current generation
// and make it current.

#include <cstdint>
#include <variant>

#include "agent_runtime/runtime_manifest.h"
#include "agent_runtime/runtime_store.h"
#include "util/error.h"

namespace kiv {

/// The candidate was equivalent to the current generation and has been deleted; `current`
/// and `previous` did not change.
struct PublishUnchanged {
  bool operator==(const PublishUnchanged&) const = default;
};

/// The candidate is now current; `shared` counts its files that became hard links to
/// identical files of the generation that was current (zero when that one had no usable
/// manifest).
struct PublishPublished {
  SharedFiles shared;
  bool operator==(const PublishPublished&) const = default;
};

/// What a publication did.
using PublishOutcome = std::variant<PublishUnchanged, PublishPublished>;

/// Publishes the update's candidate described by `manifest`: validates the manifest and
/// checks it against the candidate ("verified candidate changed before publication" when
/// the disk differs), compares it with the current generation's own manifest (used only when
/// it is readable, valid and still matches its directory), then either deletes the
/// candidate as unchanged or shares files, writes "runtime-manifest.json" into the candidate,
/// synchronises the store's file system to disk and promotes it. Fails with the first error;
/// `current` and `previous` change only by the promotion itself.
Result<PublishOutcome> publish_runtime_candidate(const RuntimeUpdate& update, const RuntimeManifest& manifest);

}  // namespace kiv
