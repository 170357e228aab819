#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kiv {

/// The largest index file `read_index_gitlinks` reads: far above any real work tree's, and a
/// bound on what a file someone else wrote can make this program hold.
inline constexpr std::size_t INDEX_FILE_LIMIT = 256 * 1024 * 1024;

/// The paths (relative to the work tree, '/'-separated, as git stores them) of the gitlinks
/// (entries of mode 160000: submodules) in the git index `content`, in the index's order.
/// Reads versions 2, 3 and 4 with SHA-1 or SHA-256 object names; the trailing checksum must
/// match (an all-zero one, as `index.skipHash` writes, is taken as none). Fails, saying why,
/// on anything else: a wrong signature or version, a checksum that does not match, an entry or
/// path running past the end, or a split index (a "link" extension), whose other entries lie
/// in a shared index this reader does not follow.
Result<std::vector<std::string>> parse_index_gitlinks(std::string_view content);

/// `parse_index_gitlinks` of the entry `name` (normally "index") of the open git directory
/// `git_directory_fd`, read through that descriptor: a link at `name` is refused, as are
/// anything but a regular file and a file over `INDEX_FILE_LIMIT`. A missing index fails with
/// os_code ENOENT.
Result<std::vector<std::string>> read_index_gitlinks(int git_directory_fd, std::string_view name = "index");

}  // namespace kiv
