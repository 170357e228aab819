#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <utility>
#include <vector>

#include "util/error.h"

namespace kiv {

/// How far one sweep for set-id bits looks.
struct SetidSweepBounds {
  std::size_t max_entries = 500'000;  ///< directory entries looked at, over all roots
  std::size_t max_depth = 128;        ///< directory levels below a root
};

/// What a sweep for set-id bits did.
struct SetidSweep {
  std::vector<std::filesystem::path> cleared;                            ///< files whose bits it cleared
  std::vector<std::pair<std::filesystem::path, Error>> failed;           ///< files whose bits it could not clear
  std::vector<std::pair<std::filesystem::path, std::string>> unchecked;  ///< what it could not look into, and why
};

/// Clears the set-user-id and set-group-id bits of every regular file of `owner` below `roots`
/// that has one of them and whose status changed at or after `since` (the file gained them
/// then, or was changed while it had them). A root is a directory or a single file, reached
/// through its path as given; below it nothing is followed: no link, every directory opened
/// from its parent's descriptor with O_NOFOLLOW, each directory walked once. A file is changed
/// through a descriptor opened without following links, after its kind, owner, mode and time
/// were checked on that same descriptor. The walk stops at `bounds`, and says so in `unchecked`,
/// as it does for a directory it cannot open; a root that does not exist is skipped.
SetidSweep clear_setid_bits_since(const std::vector<std::filesystem::path>& roots, uid_t owner, const timespec& since,
                                  const SetidSweepBounds& bounds = {});

}  // namespace kiv
