#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/object_format.h"
#include "util/error.h"

namespace kiv {

/// How many more repositories than the user had before a run git is followed into through
/// gitlinks during and after it, submodules of submodules included: far beyond what an agent's
/// work adds, and a bound on what a sandbox can make a look cost.
inline constexpr std::size_t MAX_GITLINKED_REPOSITORIES = 256;
/// How many more gitlink places than before the run are looked at, all indexes together.
inline constexpr std::size_t MAX_GITLINK_PLACES = 20000;
/// The longest path git takes from the file system (PATH_MAX, its end included).
inline constexpr std::size_t MAX_GITLINK_PATH_BYTES = 4096;

/// The gitlinks (entries of mode 160000: submodules) an index gives git, and the files they
/// were read from.
struct IndexGitlinks {
  /// The gitlinks' paths, byte for byte as the index holds them: git writes them relative to
  /// the work tree and '/'-separated, but an index someone else wrote may hold anything here,
  /// an empty path, a NUL or ".." included (see `refused_gitlink_path`). Each path once, in
  /// the index's order, conflicted entries (stages 1 to 3) included.
  std::vector<std::string> paths;
  /// The shared indexes a split index took entries from: names of files in the git directory
  /// ("sharedindex." and the hexadecimal object name). Empty for an index that is not split.
  /// A watcher follows writes to these as to the index itself.
  std::vector<std::string> shared_indexes;
};

/// Gives the content of the shared index `file_name` ("sharedindex.<hex>") that a split
/// index names; the view must stay valid until the parse returns. A failure fails the parse.
using SharedIndexContent = std::function<Result<std::string_view>(std::string_view file_name)>;

/// The gitlinks git sees in the git index `content`, read as git 2.39 reads an index:
/// - versions 2, 3 and 4, with the object names of `format`, the repository's (git reads the
///   index with those whatever the file says, its checksum included). When the format is not
///   known: with both lengths (SHA-1's and SHA-256's), the gitlinks of those that can be read
///   joined; the parse fails only when neither can.
/// - every entry as git reads it: the name's length from its flags, extended flags whatever
///   the version, version 4's shortened names.
/// - a split index (its "link" extension): the shared index it names is asked of
///   `shared_index` (none given: the parse fails), taken only when it ends in that object
///   name, and merged as git merges it; the gitlinks are those of the merged entries (an
///   entry of the split part that git puts in place of a shared one of the same name and
///   stage is kept beside it: more gitlinks than git's, never fewer). An index that git's
///   threaded reading would read differently (its offset tables) gives the gitlinks of
///   every such reading.
/// Fails, saying why, where git would refuse the index or where what git sees depends on
/// more than the file holds (a name running on past the length its flags give, an entry
/// past the end): the caller then asks git itself (`index_gitlinks_as_git_sees`). Gives
/// up with a failure on an index naming gitlinks beyond any real work tree's (hundreds of
/// megabytes of paths). A failure never carries an os_code.
Result<IndexGitlinks> parse_index_gitlinks(std::string_view content, const SharedIndexContent& shared_index = {},
                                           std::optional<ObjectFormat> format = std::nullopt);

/// How much one read of an index may cost.
struct IndexReadLimits {
  /// The largest file the read takes, the index and each shared index alike.
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  /// When the whole read must be over; nothing: no time bound.
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
};

/// `parse_index_gitlinks` of the entry `name` (normally "index") of the open git directory
/// `git_directory_fd`, and of the shared index a split index names in the same directory,
/// with the object names of `format` where the caller knows the repository's (a linked work
/// tree's, whose configuration lies in its common directory), else of the format
/// `repository_object_format` finds there (both where it cannot tell), all read through that
/// descriptor: a link in either place is refused (os_code ELOOP for the index), as is
/// anything but a regular file. Each file is read up to the size it had when opened, piece by
/// piece: a file cut short meanwhile fails.
/// Two failures mean that a bound of `limits` was reached, never that the index cannot be
/// read, and a caller does not ask git about them: a file larger than `limits.max_bytes`
/// fails with os_code EFBIG as soon as it is opened, before any of it is read, its message
/// naming its size and the bound; a read still going at `limits.deadline` fails with os_code
/// ETIMEDOUT (the clock is looked at between the pieces read). Either fails the whole read,
/// whichever reading met it.
/// A missing index fails with os_code ENOENT (no index: no gitlinks); a missing shared index,
/// like every other failure past opening the index, fails without an os_code ("kiv cannot
/// read it").
Result<IndexGitlinks> read_index_gitlinks(int git_directory_fd, std::string_view name = "index",
                                          const IndexReadLimits& limits = {},
                                          std::optional<ObjectFormat> format = std::nullopt);

/// Whether git itself refuses to add a gitlink at `path`, so that kiv must never honour one
/// there: an empty path, one starting with '/', one with an empty, "." or ".." component or
/// with a ".git" component (in any case, as git compares it), and one holding a NUL. Such a
/// gitlink leads git out of the work tree, into a git directory or into itself.
bool refused_gitlink_path(std::string_view path);

/// The first of `gitlinks`' paths that `refused_gitlink_path` refuses, if any.
std::optional<std::string> first_refused_gitlink_path(const IndexGitlinks& gitlinks);

}  // namespace kiv
