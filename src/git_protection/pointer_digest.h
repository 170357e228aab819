#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/entry_identity.h"

// Where a ".git" file or link leads, as two looks at it compare: the census before a run
// records it, and the watch during the run tells by it a known pointer that now leads
// elsewhere.

namespace kiv {

/// The largest ".git" file git reads: a larger one is "too large to be a .git file" to git,
/// which then takes it for no repository at all.
inline constexpr std::size_t MAX_GIT_FILE_BYTES = std::size_t{1} << 20;

/// What the entry `name` of the open directory `directory_fd` leads git to, as a text that
/// differs wherever git would be led differently: "file " and the SHA-256 of a regular file's
/// content, "link " and that of a symbolic link's target; a file git cannot read as a pointer
/// (larger than `MAX_GIT_FILE_BYTES`, or unreadable) is "file unreadable", as it leads git
/// nowhere. Nothing when there is no such entry, or it is neither a regular file nor a link
/// (git takes it for no pointer), or it cannot be looked at.
///
/// The entry is looked at without following a link: a link's own target is read, and a file
/// is read through the very inode looked at, at most `MAX_GIT_FILE_BYTES` and one byte,
/// without waiting on anything (an entry swapped meanwhile is looked at again, a few times at
/// most). With `identity`, the identity of exactly the entry whose
/// digest is returned is stored there (nothing is stored without a digest), so that a caller
/// that knows the entry by its identity compares the digest of that entry, even while the
/// sandbox swaps it.
std::optional<std::string> pointer_digest(int directory_fd, const std::string& name, EntryIdentity* identity = nullptr);

}  // namespace kiv
