#pragma once

// Which containers, running or stopped, mount which runtime roots: what a cleanup must keep
// and what `update-agents` reports before it starts.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "json/record_reader.h"
#include "podman/host.h"
#include "util/error.h"

namespace kiv {

/// One mount of an inspected container.
struct ContainerMount {
  /// The mount's host path; empty when podman gives none.
  std::string source;
  bool operator==(const ContainerMount&) const = default;
};

/// The state of an inspected container.
struct ContainerState {
  /// As podman names it ("running", "exited", ...).
  std::string status;
  bool operator==(const ContainerState&) const = default;
};

/// What a container inspection tells about one container.
struct ContainerUse {
  std::string name;
  ContainerState state;
  std::vector<ContainerMount> mounts;
  bool operator==(const ContainerUse&) const = default;
};

/// One container that mounts runtime directories, and the runtime roots it references:
/// generation directories inside the canonical store, or the canonical cache directory for
/// the legacy layout. `roots` is never empty.
struct RuntimeUsage {
  ContainerUse container;
  std::set<std::filesystem::path> roots;
};

/// Reads the output of `podman container inspect` for one container: a JSON array holding
/// exactly one record (keys other than "Name", "State"/"Status", "Mounts"/"Source" ignored).
/// Fails with the JSON reader's message, or "expected one inspected container for {id}".
Result<ContainerUse> read_inspected_container(std::string_view text, std::string_view id);

/// The runtime roots that `container` mounts from the store in `cache_directory`: a mount of
/// something inside a "generation-…" directory of the store references that generation; a
/// mount of a legacy runtime directory of the cache directory references the cache
/// directory. Sources are compared in canonical form (a source that cannot be resolved as
/// given); relative and empty sources and other files of the store reference nothing.
std::set<std::filesystem::path> referenced_runtime_roots(const ContainerUse& container,
                                                         const std::filesystem::path& cache_directory);

/// Lists every container podman knows (`ps --all`) and inspects each in turn; returns those
/// that reference runtime roots of `cache_directory`, in podman's order. Any podman failure
/// or unreadable inspection ends the whole scan with its error.
Result<std::vector<RuntimeUsage>> find_runtime_references(const PodmanHost& host,
                                                          const std::filesystem::path& cache_directory);

}  // namespace kiv

template <>
struct kiv::json::Decoder<kiv::ContainerMount> {
  static ReadResult<kiv::ContainerMount> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::ContainerState> {
  static ReadResult<kiv::ContainerState> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::ContainerUse> {
  static ReadResult<kiv::ContainerUse> decode(const Node& node);
};
