#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace kiv {

/// Where an absolute path leads, resolved by hand so that every symbolic link on the way is
/// known (realpath tells only where a path ends).
struct ResolvedPath {
  /// The longest leading part that exists, every link in it resolved.
  std::filesystem::path existing;
  /// The components after `existing` that do not exist (yet); empty when the whole path
  /// exists. Joined to `existing` they give the resolved path.
  std::filesystem::path missing;
  /// Every symbolic link passed on the way (the final component included), each named by
  /// its own resolved location: the resolved directory it lies in joined with its name.
  std::vector<std::filesystem::path> links;

  /// `existing` joined with `missing`.
  std::filesystem::path resolved() const { return missing.empty() ? existing : existing / missing; }
};

/// Resolves the absolute `path` component by component, following links (at most 40, as the
/// kernel does). "." is skipped and ".." climbs out of the directory resolved so far. The
/// first component that does not exist ends the walk: it and everything after it ("."
/// dropped) make `missing`. Fails with the operating system's reason for a relative path or a
/// ".." after a missing component (EINVAL), too many links (ELOOP), a file where a directory
/// is needed (ENOTDIR) or a directory that cannot be searched.
Result<ResolvedPath> resolve_path_links(const std::filesystem::path& path);

/// Canonical paths (every link resolved, "." and ".." gone) as `std::filesystem::canonical`
/// gives them, with what each directory entry on the way turned out to be remembered: a run
/// resolves many paths below the same few directories, and each entry costs a system call
/// (or two for a link) only the first time. Only what exists is remembered, so a directory
/// created after a failed lookup is found by the next one. Meant for one short task (building
/// one run's plan): an entry replaced meanwhile is not noticed. Not thread-safe.
class CanonicalPaths {
 public:
  /// The canonical form of `path`, relative paths taken from the working directory. Fails
  /// with the operating system's reason, as `canonical` does: a missing component (ENOENT),
  /// a file where a directory is needed (ENOTDIR), more than 40 links (ELOOP), or an empty
  /// path (ENOENT).
  Result<std::filesystem::path> resolve(const std::filesystem::path& path);
  /// `resolve`'s answer, or `path` unchanged when it cannot be resolved.
  std::filesystem::path resolve_or_self(const std::filesystem::path& path);

 private:
  /// Where an entry leads: its canonical path, and whether that is a directory.
  struct Entry {
    std::filesystem::path path;
    bool directory = false;
  };

  /// `rest` resolved from the canonical directory `from`.
  Result<Entry> walk(Entry from, const std::filesystem::path& rest, int& links_followed);

  /// A canonical directory joined with one entry name, and where the entry leads.
  std::unordered_map<std::string, Entry> known_;
};

}  // namespace kiv
