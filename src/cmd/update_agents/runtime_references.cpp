/*
 * Finds the runtime roots in use by asking podman for the IDs of its containers, inspecting them
 * one by one and matching their mount sources against the cache directory. The JSON is read
 * through record schemas, which the decoders at the end hand to the reader. Only containers with
 * at least one matching mount are returned. Cleanups rely on the result to decide what to keep, so
 * an inspection that fails ends the scan unless podman confirms that the container is gone.
 */
#include "cmd/update_agents/runtime_references.h"

#include <algorithm>

#include "agent_runtime/runtime_store.h"
#include "podman/podman_output.h"
#include "process/child_process.h"
#include "util/text.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// A mount without "Source" decodes to an empty source instead of failing the record;
// referenced_runtime_roots then skips it.
const json::RecordSchema<ContainerMount>& mount_schema() {
  static const json::RecordSchema<ContainerMount> schema{
      "struct ContainerMount", {json::defaulted_field("Source", &ContainerMount::source)}, json::UnknownKeys::ignore};
  return schema;
}

// Unlike a mount's source, the status is required: a state without it fails the inspection, and
// with it the scan.
const json::RecordSchema<ContainerState>& state_schema() {
  static const json::RecordSchema<ContainerState> schema{
      "struct ContainerState", {json::required_field("Status", &ContainerState::status)}, json::UnknownKeys::ignore};
  return schema;
}

const json::RecordSchema<ContainerUse>& use_schema() {
  static const json::RecordSchema<ContainerUse> schema{
      "struct ContainerUse",
      {json::required_field("Name", &ContainerUse::name), json::required_field("State", &ContainerUse::state),
       json::required_field("Mounts", &ContainerUse::mounts)},
      json::UnknownKeys::ignore};
  return schema;
}

// A path that cannot be resolved, such as a source deleted since the container was made, is still
// compared as it was written.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

/// The components of `path` after `root` when `path` is `root` or lies below it (compared by
/// whole components); nothing otherwise.
std::optional<std::vector<std::string>> components_below(const fs::path& path, const fs::path& root) {
  auto inner = path.begin();
  for (auto outer = root.begin(); outer != root.end(); ++outer, ++inner) {
    // Whole components must match: "/c/cache2" is not below "/c/cache", because "cache2" differs
    // from "cache".
    if (inner == path.end() || *inner != *outer) return std::nullopt;
  }
  std::vector<std::string> rest;
  for (; inner != path.end(); ++inner) {
    // A trailing slash makes the path iterator yield an empty last component; dropping it keeps
    // "/c/cache/" from looking like something below "/c/cache".
    if (!inner->empty()) rest.push_back(inner->string());
  }
  return rest;
}

}  // namespace

Result<ContainerUse> read_inspected_container(std::string_view text, std::string_view id) {
  auto records = json::read_document<std::vector<ContainerUse>>(text);
  if (!records) return fail("{}", records.error().display());
  // An empty array and one with several records are both refused, so front() below has a record to
  // take.
  if (records->size() != 1) return fail("expected one inspected container for {}", id);
  return std::move(records->front());
}

std::set<fs::path> referenced_runtime_roots(const ContainerUse& container, const fs::path& cache_directory) {
  const fs::path cache = canonical_or_given(cache_directory);
  // The store is resolved by itself because it may be a link that leads out of the cache
  // directory.
  const fs::path store = canonical_or_given(cache / runtime_store_directory_name);
  std::set<fs::path> roots;
  for (const ContainerMount& mount : container.mounts) {
    if (mount.source.empty() || mount.source.front() != '/') continue;
    const fs::path source = canonical_or_given(mount.source);
    if (auto below = components_below(source, store)) {
      // A mount deep inside a generation counts for the whole of it: "generation-1/bin/x" below
      // the store gives the root "generation-1". A mount of the store itself has no component
      // below and adds nothing.
      if (!below->empty() && below->front().starts_with(generation_name_prefix)) roots.insert(store / below->front());
      continue;
    }
    if (auto below = components_below(source, cache); below && !below->empty()) {
      const std::string& first = below->front();
      if (std::find(runtime_directory_names.begin(), runtime_directory_names.end(), first) !=
          runtime_directory_names.end()) {
        // The legacy directories share one root, the cache directory, so a mount of one of them
        // keeps them all.
        roots.insert(cache);
      }
    }
  }
  return roots;
}

namespace {

/// Whether podman says that no container `id` exists (`container exists` answers 1); any
/// other answer, or podman failing to run, counts as not gone.
bool container_is_gone(const PodmanHost& host, const std::string& id) {
  CaptureOptions options;
  options.stdin_text = "";
  options.max_output_bytes = 64 * 1024;
  auto result = host.capture({"container", "exists", id}, options);
  // Only a normal exit with 1 proves absence; being killed by a signal or exiting with another
  // code leaves the inspection error standing.
  return result && result->status.exited && result->status.code == 1;
}

}  // namespace

Result<std::vector<RuntimeUsage>> find_runtime_references(const PodmanHost& host, const fs::path& cache_directory) {
  auto listed = run_podman_output(host, {"ps", "--all", "--quiet", "--no-trunc"});
  if (!listed) return std::unexpected(listed.error());
  std::vector<RuntimeUsage> usages;
  std::size_t start = 0;
  const std::string_view text = *listed;
  while (true) {
    // For "a1\nb2\n" the loop takes characters 0 to 2, then 3 to 5, and the third search finds
    // nothing and ends it. Empty output ends it at once, with no usages.
    start = text.find_first_not_of(" \t\r\n\f\v", start);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\r\n\f\v", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string id(text.substr(start, end - start));
    start = end;
    auto inspected = run_podman_output(host, {"container", "inspect", id});
    if (!inspected) {
      // A container that ended with --rm after the listing mounts nothing any more; failing
      // the scan for it would fail an update whenever another run ends at the same moment.
      if (container_is_gone(host, id)) continue;
      return std::unexpected(inspected.error());
    }
    auto container = read_inspected_container(*inspected, id);
    if (!container) return std::unexpected(container.error());
    auto roots = referenced_runtime_roots(*container, cache_directory);
    // The roots are computed before this, since the container is moved into its usage here.
    if (!roots.empty()) usages.push_back(RuntimeUsage{std::move(*container), std::move(roots)});
  }
  return usages;
}

}  // namespace kiv

namespace kiv::json {

ReadResult<ContainerMount> Decoder<ContainerMount>::decode(const Node& node) {
  return read_record(node, mount_schema());
}

ReadResult<ContainerState> Decoder<ContainerState>::decode(const Node& node) {
  return read_record(node, state_schema());
}

ReadResult<ContainerUse> Decoder<ContainerUse>::decode(const Node& node) { return read_record(node, use_schema()); }

}  // namespace kiv::json
