#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

// What the census's files share about the places they look at below a root.

namespace kiv {

/// The name git looks for in a directory to find a repository of its own.
inline constexpr std::string_view DOT_GIT = ".git";

/// How much of a ".git" file or a "commondir" is read: git writes one line naming a path
/// into either; anything larger was not git's.
inline constexpr std::size_t MAX_POINTER_BYTES = 4096;

/// The pieces of `text` between the `separator`s.
std::vector<std::string_view> split_on(std::string_view text, char separator);

/// Opens `relative` below the open directory `root_fd`, never through a link; "" gives a new
/// descriptor of the root itself.
Result<UniqueFd> open_below(int root_fd, const std::filesystem::path& relative);

}  // namespace kiv
