/*
 * Builds runtime manifests from an inventory, checks them, compares them with each other and with
 * the disk, and saves space by hard-linking equal files of two runtimes. An inventory is parsed,
 * sorted by key and validated before a manifest is handed out; the disk functions then rely on the
 * entry paths having passed that validation. Verification separates a mismatch, which is a plain
 * false, from a failure to read the disk, which is an error. Sharing takes equality of contents
 * from the manifests and does not hash again, so both must describe their trees correctly.
 */
#include "agent_runtime/runtime_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "agent_runtime/runtime_manifest_json.h"
#include "agent_runtime/runtime_store.h"
#include "crypto/sha256.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t hash_read_size = 65536;
// The permission bits with set-user-ID, set-group-ID and sticky; the file type bits of `st_mode`
// lie outside and are masked off.
constexpr std::uint32_t permission_mask = 07777;

constexpr std::string_view invalid_entry_text = "invalid runtime manifest entry";

/// The plain names of a relative entry path, read as path normalisation reads it: repeated
/// and trailing slashes and inner "." vanish. Nothing for a root, a ".." anywhere, a leading
/// "." or a NUL byte.
std::optional<std::vector<std::string_view>> plain_components(std::string_view path) {
  if (path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> components;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (component == "..") return std::nullopt;
    // Only a "." at the very start is refused: "./a" gives nothing, while "a/./b/" gives "a" and
    // "b".
    if (component == "." && first && start == 0) return std::nullopt;
    if (!component.empty() && component != ".") components.push_back(component);
    first = false;
    start = end + 1;
  }
  return components;
}

bool is_runtime_directory(std::string_view name) {
  return std::find(runtime_directory_names.begin(), runtime_directory_names.end(), name) !=
         runtime_directory_names.end();
}

// 64 digits are the 32 bytes of a SHA-256 digest in hexadecimal. Either letter case is accepted.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

/// Whether `path` is `root` or lies below it, compared by whole components.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto inner = path.begin();
  for (auto outer = root.begin(); outer != root.end(); ++outer, ++inner) {
    if (inner == path.end() || *inner != *outer) return false;
  }
  return true;
}

/// Where an entry lies: the joined parent directory and the item's name.
struct EntryLocation {
  fs::path parent;
  std::string name;
};

// Splits "x/bin/tool" into the parent "root/x/bin" and the name "tool". A path that
// `plain_components` refuses gives the root itself and an empty name rather than an error, so
// callers must pass validated entries.
EntryLocation locate(const fs::path& root, std::string_view entry_path) {
  EntryLocation location{root, {}};
  auto components = plain_components(entry_path).value_or(std::vector<std::string_view>{});
  for (std::size_t i = 0; i + 1 < components.size(); ++i) location.parent /= components[i];
  if (!components.empty()) location.name = std::string(components.back());
  return location;
}

Result<std::string> hash_file(const fs::path& path) {
  // No link and no FIFO: the item was inspected as a regular file, and must still be one.
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return os_failure(errno);
  Sha256Stream stream;
  std::string buffer(hash_read_size, '\0');
  while (true) {
    ssize_t got = read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal may interrupt a read before it delivers anything; the same read is then simply
      // tried again.
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (got == 0) break;
    stream.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return stream.finish_hex();
}

Result<std::optional<std::string>> read_link_text(const fs::path& path) {
  std::string target(256, '\0');
  while (true) {
    ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return os_failure(errno);
    // `readlink` cuts a long target silently, so a result that fills the buffer may be incomplete.
    // A target of exactly 256 bytes is therefore read again with 512.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      break;
    }
    target.resize(target.size() * 2);
  }
  // An inner none means that the link was read but its target is not valid UTF-8. `verify` counts
  // that as a mismatch, not as a read error.
  if (!is_valid_utf8(target)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(target));
}

/// One entry against the disk; the canonical parents are remembered across entries, since
/// most entries share their directory with others.
class DiskVerifier {
 public:
  // Only a reference to the root is kept, so the path must outlive the verifier. It must also be
  // canonical already, because canonical parents are compared with it: a root reached through a
  // link would make entries mismatch.
  explicit DiskVerifier(const fs::path& root) : root_(root) {}

  Result<bool> verify(const RuntimeManifest::Entry& entry) {
    EntryLocation location = locate(root_, entry.path);
    auto parent = canonical_parent(location.parent);
    if (!parent) return std::unexpected(parent.error());
    // A link among the parent directories may lead out of the runtime. Such an entry is a
    // mismatch, and the item itself is not touched.
    if (!lies_within(*parent, root_)) return false;
    const fs::path item = *parent / location.name;
    struct stat status {};
    // `lstat` describes a final link itself instead of its target, which the link case below
    // needs. The mode is compared for links too.
    if (lstat(item.c_str(), &status) != 0) return os_failure(errno);
    if ((status.st_mode & permission_mask) != entry.mode) return false;
    switch (entry.kind) {
      case EntryKind::directory: return S_ISDIR(status.st_mode);
      case EntryKind::link: {
        if (!S_ISLNK(status.st_mode)) return false;
        auto target = read_link_text(item);
        if (!target) return std::unexpected(target.error());
        // The meaning of `raw` depends on the kind: the target text for a link, the content digest
        // for a file.
        return *target && **target == entry.raw;
      }
      case EntryKind::file: {
        // The cheap comparison of sizes comes first, so a file of the wrong length is never read.
        if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != entry.size) return false;
        auto digest = hash_file(item);
        if (!digest) return std::unexpected(digest.error());
        return *digest == entry.raw;
      }
    }
    return false;
  }

 private:
  Result<fs::path> canonical_parent(const fs::path& parent) {
    auto found = canonical_.find(parent.native());
    if (found != canonical_.end()) return found->second;
    std::error_code error;
    fs::path canonical = fs::canonical(parent, error);
    if (error) return os_failure(error.value());
    // Only successes are remembered. A cached answer assumes that the directories do not change
    // while this verifier is in use.
    canonical_.emplace(parent.native(), canonical);
    return canonical;
  }

  const fs::path& root_;
  std::unordered_map<std::string, fs::path> canonical_;
};

/// Links `current` into a fresh private directory beside `candidate` and renames the link
/// over it. False when any step fails; the candidate then stays as it was.
bool replace_by_link(const fs::path& current, const fs::path& candidate) {
  const fs::path parent = candidate.parent_path();
  // `link` refuses a name that already exists, so it cannot replace the candidate directly. The
  // new private directory offers a free name, and lying beside the candidate it lets `rename` swap
  // the file in one step, so the candidate's name is never missing.
  std::string pattern = (parent / ".tmpXXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return false;
  const fs::path staging = pattern;
  const fs::path link_path = staging / "shared";
  bool replaced = false;
  if (link(current.c_str(), link_path.c_str()) == 0) {
    replaced = rename(link_path.c_str(), candidate.c_str()) == 0;
    // After a successful rename the link has left the directory; after a failed one it must be
    // removed, or `rmdir` would find the directory not empty.
    if (!replaced) unlink(link_path.c_str());
  }
  rmdir(staging.c_str());
  return replaced;
}

}  // namespace

std::string_view entry_kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::file: return "file";
    case EntryKind::directory: return "directory";
    case EntryKind::link: return "link";
  }
  return "file";
}

Result<RuntimeManifest> manifest_from_inventory(std::string_view inventory, std::string_view image,
                                                const json::Value& request) {
  auto entries = read_runtime_inventory(inventory);
  if (!entries) return fail("{}", entries.error().display());
  RuntimeManifest manifest;
  manifest.image = std::string(image);
  manifest.request = request;
  manifest.entries = std::move(*entries);
  // `manifests_equivalent` compares entries by position, so a fixed order is needed for equal
  // runtimes to match. Equal keys merely become neighbours here and are refused by the validation
  // that follows.
  std::stable_sort(manifest.entries.begin(), manifest.entries.end(),
                   [](const RuntimeManifest::Entry& left, const RuntimeManifest::Entry& right) {
                     return std::string_view(left.key) < std::string_view(right.key);
                   });
  if (auto valid = validate_runtime_manifest(manifest); !valid) return std::unexpected(valid.error());
  return manifest;
}

Result<void> validate_runtime_manifest(const RuntimeManifest& manifest) {
  if (manifest.schema != runtime_manifest_schema) return fail("unsupported runtime manifest schema");
  std::set<std::string_view> keys;
  for (const RuntimeManifest::Entry& entry : manifest.entries) {
    auto components = plain_components(entry.path);
    // An entry must lie below one of the runtime directories: naming such a directory alone gives
    // one component and is refused, as is an unknown first name. The key set borrows its texts
    // from the manifest, which stays unchanged during the check.
    if (!components || components->empty() || !is_runtime_directory(components->front()) || components->size() < 2 ||
        !keys.insert(entry.key).second || entry.mode > permission_mask) {
      return fail("{}", invalid_entry_text);
    }
    if (entry.kind == EntryKind::file && (!is_hex_digest(entry.raw) || !is_hex_digest(entry.digest))) {
      return fail("invalid runtime file digest");
    }
  }
  return {};
}

// Entries are matched by key, kind, mode and digest. Differences in `path`, `raw` or `size` alone
// do not count, and the same entries in another order are not equivalent.
bool manifests_equivalent(const RuntimeManifest& left, const RuntimeManifest& right) {
  if (left.schema != right.schema || left.image != right.image || left.request != right.request ||
      left.entries.size() != right.entries.size()) {
    return false;
  }
  for (std::size_t i = 0; i < left.entries.size(); ++i) {
    const auto& a = left.entries[i];
    const auto& b = right.entries[i];
    if (a.key != b.key || a.kind != b.kind || a.mode != b.mode || a.digest != b.digest) return false;
  }
  return true;
}

// Stops at the first mismatch or read error. Only listed entries are examined, so a true result
// says nothing about additional files under the root.
Result<bool> verify_manifest_on_disk(const RuntimeManifest& manifest, const fs::path& root) {
  DiskVerifier verifier(root);
  for (const RuntimeManifest::Entry& entry : manifest.entries) {
    auto matches = verifier.verify(entry);
    if (!matches || !*matches) return matches;
  }
  return true;
}

Result<SharedFiles> share_unchanged_files(const fs::path& current_root, const RuntimeManifest& current,
                                          const fs::path& candidate_root, const RuntimeManifest& candidate) {
  using Identity = std::tuple<std::string_view, std::uint32_t, std::uint64_t>;
  std::map<Identity, fs::path> current_files;
  for (const RuntimeManifest::Entry& entry : current.entries) {
    if (entry.kind != EntryKind::file) continue;
    EntryLocation location = locate(current_root, entry.path);
    // Hard links share one inode and thus one mode, which is why the mode belongs to the identity
    // next to digest and size. When several current files have the same identity, `emplace` keeps
    // the first path and ignores the rest.
    current_files.emplace(Identity{entry.raw, entry.mode, entry.size}, location.parent / location.name);
  }
  SharedFiles shared;
  for (const RuntimeManifest::Entry& entry : candidate.entries) {
    if (entry.kind != EntryKind::file) continue;
    auto found = current_files.find(Identity{entry.raw, entry.mode, entry.size});
    if (found == current_files.end()) continue;
    EntryLocation location = locate(candidate_root, entry.path);
    const fs::path candidate_path = location.parent / location.name;
    struct stat current_status {};
    struct stat candidate_status {};
    // Both files are named by their manifests, so one that cannot be inspected ends the whole run
    // with an error. Files replaced before that stay linked.
    if (lstat(found->second.c_str(), &current_status) != 0) return os_failure(found->second.string(), errno);
    if (lstat(candidate_path.c_str(), &candidate_status) != 0) return os_failure(candidate_path.string(), errno);
    // The same device and inode mean that the file is already shared; linking again would save
    // nothing and falsify the totals.
    const bool same_file =
        current_status.st_dev == candidate_status.st_dev && current_status.st_ino == candidate_status.st_ino;
    // Ownership also belongs to the inode, so linking across owners would change the owner of the
    // candidate's file.
    const bool same_owner =
        current_status.st_uid == candidate_status.st_uid && current_status.st_gid == candidate_status.st_gid;
    // Only regular files are linked: a link made to a symbolic link would share the link.
    if (same_file || !same_owner || !S_ISREG(current_status.st_mode) || !S_ISREG(candidate_status.st_mode)) continue;
    // A failed replacement, for instance across file systems, is no error: the candidate keeps its
    // own copy and the totals leave it out.
    if (replace_by_link(found->second, candidate_path)) {
      ++shared.files;
      shared.bytes += entry.size;
    }
  }
  return shared;
}

}  // namespace kiv
