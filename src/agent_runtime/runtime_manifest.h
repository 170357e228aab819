#pragma once

// The manifest of a runtime generation: every directory, file and link the agent tools put
// into the generation's runtime directories, with the image and the request that produced
// them. It proves that a candidate on disk is what its verification run inventoried, tells
// an update that changed nothing, and lets a new generation share unchanged files with the
// current one. Its JSON form is in runtime_manifest_json.h.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "util/error.h"

namespace kiv {

/// The manifest's file name at the top of a published generation.
inline constexpr std::string_view runtime_manifest_file_name = "runtime-manifest.json";

/// The only manifest format this program reads and writes.
inline constexpr std::uint32_t runtime_manifest_schema = 1;

/// What an entry names; spelled "file", "directory", "link".
enum class EntryKind { file, directory, link };

/// The spelling of an entry kind.
std::string_view entry_kind_name(EntryKind kind);

/// The manifest of one runtime generation.
struct RuntimeManifest {
  /// One item of a runtime directory.
  struct Entry {
    /// The item's name across generations; unique within a manifest.
    std::string key;
    /// Relative to the generation directory; its first component is a runtime directory.
    std::string path;
    EntryKind kind = EntryKind::file;
    /// The permission bits (at most 0o7777).
    std::uint32_t mode = 0;
    /// What the file system reports for the item itself, a link not followed.
    std::uint64_t size = 0;
    /// The fingerprint compared between generations: for pnpm launchers and links the
    /// fingerprint of the text with pnpm's random installation directory normalised away.
    std::string digest;
    /// The exact fingerprint compared with the disk: a file's SHA-256 (64 lower-case
    /// hexadecimal digits), a link's target text, empty for a directory.
    std::string raw;
    bool operator==(const Entry&) const = default;
  };

  std::uint32_t schema = runtime_manifest_schema;
  /// The sandbox image the generation was installed and verified with.
  std::string image;
  /// The runtime request: the enabled agents and their providers.
  json::Value request;
  /// Sorted by key.
  std::vector<Entry> entries;
  bool operator==(const RuntimeManifest&) const = default;
};

/// Files the sharing step replaced by hard links, and their total size in bytes.
struct SharedFiles {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SharedFiles&) const = default;
};

/// Builds the manifest of a verified generation from the inventory text (one JSON array of
/// entries, unknown keys ignored), `image` and `request`: entries stably sorted by the bytes
/// of their keys, then validated. Fails with the JSON reader's message or a validation
/// message.
Result<RuntimeManifest> manifest_from_inventory(std::string_view inventory, std::string_view image,
                                                const json::Value& request);

/// Checks a manifest: schema 1 ("unsupported runtime manifest schema"); per entry a relative
/// path of plain names inside one of the four runtime directories, a key not seen before and
/// a mode of at most 0o7777 ("invalid runtime manifest entry"); for files a "raw" and a
/// "digest" of 64 hexadecimal digits ("invalid runtime file digest").
Result<void> validate_runtime_manifest(const RuntimeManifest& manifest);

/// Whether two manifests describe the same generation: equal schema, image and request, and
/// pairwise equal key, kind, mode and digest. Paths, sizes and raw fingerprints are not
/// compared, so a reinstall of the same packages counts as unchanged.
bool manifests_equivalent(const RuntimeManifest& left, const RuntimeManifest& right);

/// Whether the disk below `root` (absolute, canonical) holds exactly what `manifest` lists:
/// per entry, in order, a parent inside `root`, the same permission bits and kind, a link's
/// target equal to "raw", a file's size and SHA-256 equal to "size" and "raw". A mismatch is
/// false; a failure of the file system to resolve, inspect, open or read is an error.
Result<bool> verify_manifest_on_disk(const RuntimeManifest& manifest, const std::filesystem::path& root);

/// Replaces each candidate file whose ("raw", mode, size) equals a file of the current
/// generation (the first one listed when several match) by a hard link to that file, when
/// they are not already one file and have the same owner and group. The replacement is a
/// rename, so the candidate path never goes missing; a file whose linking fails stays as it
/// was. Fails only when the status of a current or candidate file cannot be read.
Result<SharedFiles> share_unchanged_files(const std::filesystem::path& current_root, const RuntimeManifest& current,
                                          const std::filesystem::path& candidate_root,
                                          const RuntimeManifest& candidate);

}  // namespace kiv
