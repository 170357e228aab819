#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace kiv {

/// Consecutive user ids: `count` of them from `first`.
struct UserIdRange {
  uid_t first = 0;
  uid_t count = 0;
  bool operator==(const UserIdRange&) const = default;
};

/// The user ids a user namespace map (the text of /proc/<pid>/uid_map: lines of "inside
/// outside count") maps, as seen inside the namespace; lines that do not read are skipped.
std::vector<UserIdRange> mapped_user_ids(std::string_view uid_map);

/// The user ids mapped into this process's own user namespace; nothing when its map cannot be
/// read.
std::vector<UserIdRange> own_namespace_user_ids();

/// How far one sweep for set-id bits looks. Depth has no bound of its own: the walk holds a
/// bounded number of directories open however deep it goes.
struct SetidSweepBounds {
  std::size_t max_entries = 500'000;  ///< directory entries looked at, over all roots
};

/// What a sweep for set-id bits did: the first hundred findings of each kind with their
/// paths (each cut to 4096 bytes), and how many more there were.
struct SetidSweep {
  std::vector<std::filesystem::path> cleared;                            ///< files whose bits it cleared
  std::vector<std::pair<std::filesystem::path, Error>> failed;           ///< files whose bits it could not clear
  std::vector<std::pair<std::filesystem::path, std::string>> unchecked;  ///< what it could not look into, and why
  std::size_t more_cleared = 0;
  std::size_t more_failed = 0;
  std::size_t more_unchecked = 0;
  /// The roots where a finding beyond those kept stays uncleared or unchecked.
  std::vector<std::filesystem::path> left_in;
};

/// Told of each file just before its bits are cleared, with the path a finding keeps: what is
/// noted there outlives a sweep killed before it could report.
using SetidClearNotice = std::function<void(const std::filesystem::path&)>;

/// Clears the set-user-id and set-group-id bits of every regular file below `roots` that has
/// one of them and whose status changed at or after `since` (the file gained them then, or
/// was changed while it had them), when its owner is one of `owners`; such a file of another
/// owner is listed as failed ("it belongs to user id N"). A root is a directory or a single
/// file, reached through its path as given; below it nothing is followed: no link, every
/// directory opened from its parent's descriptor with O_NOFOLLOW, each directory walked once.
/// The walk goes depth first with an explicit stack of at most a few dozen open directories:
/// a directory whose descriptor was let go is opened again through ".." of its child, or
/// else by name from the nearest open ancestor, and must be the very directory it was
/// (device and inode) or what is left of it counts as unchecked. A file is changed through a
/// descriptor opened without following links, after its kind, owner, mode and time were
/// checked on that same descriptor. The walk stops after `bounds.max_entries` entries, and
/// says so in `unchecked`, as it does for a directory it cannot open or read; a root that
/// does not exist is skipped. `before_clear`, when given, hears of each file it is about to
/// clear.
SetidSweep clear_setid_bits_since(const std::vector<std::filesystem::path>& roots,
                                  const std::vector<UserIdRange>& owners, const timespec& since,
                                  const SetidSweepBounds& bounds = {}, const SetidClearNotice& before_clear = {});

}  // namespace kiv
