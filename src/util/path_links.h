#pragma once

#include <filesystem>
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

}  // namespace kiv
