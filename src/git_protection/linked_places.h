#pragma once

#include "git_protection/git_directory_census.h"

namespace kiv {

/// Looks at every place a gitlink of the index or a path of ".gitmodules" names, whatever the
/// walk's bounds: git enters each of them.
void add_linked_places(GitCensus& census, int workspace_fd);

}  // namespace kiv
