#pragma once

#include <string_view>

#include "git/index_gitlinks.h"
#include "util/error.h"

namespace kiv {

/// The gitlinks of the index `name` (normally "index") of the open git directory
/// `git_directory_fd`, as git itself lists them (`git ls-files --stage -z`), for an index
/// kiv's own reader cannot read. git never reads the git directory: the index (and each
/// shared index git asks for, "sharedindex.<hex>") is copied through the descriptor, never
/// through a link and only when a regular file, into a private temporary directory made into
/// a git directory of nothing else, and git runs there with no system or global
/// configuration, no home, no fsmonitor and no hooks, from "/", for a bounded time and
/// output. It is asked as a repository of the object format `repository_object_format`
/// finds, or when that cannot be told as a SHA-1 and as a SHA-256 one, the gitlinks of every
/// answer joined. Fails, with git's own reason, when neither answers; a missing index fails
/// with os_code ENOENT.
Result<IndexGitlinks> ask_git_for_index_gitlinks(int git_directory_fd, std::string_view name = "index");

/// The gitlinks git sees in the index `name` of the open git directory: kiv's own reader
/// (`read_index_gitlinks`), and git's answer (`ask_git_for_index_gitlinks`) where that fails.
/// A missing index fails with os_code ENOENT (no gitlinks). Otherwise a failure means that
/// neither could read the index; its message says so and why kiv could not, and a caller
/// takes such an index as hostile: git itself may see gitlinks there that nobody can name.
Result<IndexGitlinks> index_gitlinks_as_git_sees(int git_directory_fd, std::string_view name = "index");

}  // namespace kiv
