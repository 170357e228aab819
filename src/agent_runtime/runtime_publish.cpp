#include "agent_runtime/runtime_publish.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "agent_runtime/runtime_manifest_json.h"
#include "util/directory_fd.h"
#include "util/file_io.h"
#include "util/temporary_file.h"
#include "util/unique_fd.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

/// A manifest of tens of thousands of entries stays far below this.
constexpr std::size_t max_manifest_bytes = 256 * 1024 * 1024;

/// The current generation's manifest when it can be trusted for comparison and sharing:
/// readable, valid and still matching its directory. Any failure means there is none.
std::optional<RuntimeManifest> usable_manifest(const fs::path& generation) {
  auto text = read_regular_file(generation / runtime_manifest_file_name, max_manifest_bytes);
  if (!text) return std::nullopt;
  auto manifest = read_runtime_manifest(*text);
  if (!manifest || !validate_runtime_manifest(*manifest)) return std::nullopt;
  auto verified = verify_manifest_on_disk(*manifest, generation);
  if (!verified || !*verified) return std::nullopt;
  return std::move(*manifest);
}

/// Makes everything written to the file system that holds `generation` lasting.
Result<void> sync_store(const fs::path& generation) {
  UniqueFd directory(open(generation.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return os_failure(errno);
  return sync_file_system(directory.get());
}

}  // namespace

Result<PublishOutcome> publish_runtime_candidate(const RuntimeUpdate& update, const RuntimeManifest& manifest) {
  if (auto valid = validate_runtime_manifest(manifest); !valid) return std::unexpected(valid.error());
  auto verified = verify_manifest_on_disk(manifest, update.candidate());
  if (!verified) return std::unexpected(verified.error());
  if (!*verified) return fail("verified candidate changed before publication");
  auto current = read_runtime_selection(update.root(), current_selection);
  if (!current) return std::unexpected(current.error());

  std::optional<RuntimeManifest> current_manifest;
  if (*current) current_manifest = usable_manifest(**current);
  if (current_manifest && manifests_equivalent(*current_manifest, manifest)) {
    if (auto removed = remove_tree(update.candidate()); !removed) return std::unexpected(removed.error());
    return PublishOutcome(PublishUnchanged{});
  }
  SharedFiles shared;
  if (current_manifest) {
    auto linked = share_unchanged_files(**current, *current_manifest, update.candidate(), manifest);
    if (!linked) return std::unexpected(linked.error());
    shared = *linked;
  }
  const fs::path target = update.candidate() / runtime_manifest_file_name;
  if (auto written = write_file(target, write_runtime_manifest(manifest), 0666); !written) {
    return std::unexpected(written.error());
  }
  // The install container wrote the generation file by file; all of it, and the manifest,
  // must be on disk before `current` names it, or a crash could select a torn generation.
  if (auto synced = sync_store(update.candidate()); !synced) return std::unexpected(synced.error());
  if (auto promoted = promote_runtime_generation(update); !promoted) return std::unexpected(promoted.error());
  return PublishOutcome(PublishPublished{shared});
}

}  // namespace kiv
