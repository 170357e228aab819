#pragma once

// The names kiv gives what it sets aside in git directories, and how they are told apart from
// everything else there: one rule for the set-aside itself, the mounts that keep such names
// read-only, the walks that pass them by and the watch.

#include <string>
#include <string_view>

#include "util/error.h"

namespace kiv {

/// What kiv appends to a name it sets aside. Earlier versions appended it alone
/// ("config.kiv-quarantined"); now a number follows ("config.kiv-quarantined-3", the first
/// free one: `move_planted_aside`), so that nothing set aside is ever written over.
inline constexpr std::string_view QUARANTINED_SUFFIX = ".kiv-quarantined";

/// Whether `name` is a name kiv gives what it sets aside: something, then `QUARANTINED_SUFFIX`,
/// then nothing or "-" and decimal digits.
bool is_set_aside_name(std::string_view name);

/// Whether `name` is a name kiv gives `original` when it sets it aside ("config" gives
/// "config.kiv-quarantined" and "config.kiv-quarantined-<n>").
bool is_set_aside_name_of(std::string_view name, std::string_view original);

/// Makes a new empty directory (mode 0700) in the open directory `directory_fd` under the first
/// free name `name` set aside would take, with the numbering `move_planted_aside` uses, never
/// taking or following anything already there. Returns the name made; fails with the
/// operating system's reason, or when every name tried is taken.
Result<std::string> make_set_aside_directory(int directory_fd, std::string_view name);

}  // namespace kiv
