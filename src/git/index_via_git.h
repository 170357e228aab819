#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "git/index_gitlinks.h"
#include "git/object_format.h"
#include "util/error.h"

namespace kiv {

/// How long one ask of git may take, all the git runs it makes together (each object format,
/// each shared index git asks for in turn): git lists a real index of a million entries in
/// well under a second.
inline constexpr std::chrono::seconds GIT_ASK_TIME_LIMIT{10};

/// The most of git's listing an ask keeps: the gitlink records, each path as long as git takes
/// one, of as many gitlinks as kiv follows. Records of other entries are read and dropped.
inline constexpr std::uint64_t MAX_ASKED_GITLINK_BYTES = std::uint64_t{MAX_GITLINK_PLACES} * MAX_GITLINK_PATH_BYTES;

/// A total time for a series of asks (after a run, every index kiv cannot read is asked about,
/// one after another): an ask that would run past its end is given up, and the index named
/// as one nobody could read rather than waited for. Only a time, so one budget may serve
/// asks from several threads.
class GitAskBudget {
 public:
  /// A budget of `total` from now.
  explicit GitAskBudget(std::chrono::steady_clock::duration total) : ends_(std::chrono::steady_clock::now() + total) {}
  /// A budget that ends at `ends`.
  explicit GitAskBudget(std::chrono::steady_clock::time_point ends) : ends_(ends) {}

  std::chrono::steady_clock::time_point ends() const { return ends_; }
  bool spent() const { return std::chrono::steady_clock::now() >= ends_; }

 private:
  std::chrono::steady_clock::time_point ends_;
};

/// The gitlinks of the index `name` (normally "index") of the open git directory
/// `git_directory_fd`, as git itself lists them (`git ls-files --stage -z`), for an index
/// kiv's own reader cannot read. git never reads the git directory: the index (and each
/// shared index git asks for, "sharedindex.<hex>") is copied through the descriptor, never
/// through a link and only when a regular file of at most `limits.max_bytes` (a larger one
/// fails with os_code EFBIG, as the reader fails it), into a private temporary directory made
/// into a git directory of nothing else, and git runs there with no system or global
/// configuration, no home, no fsmonitor and no hooks, from "/". It is asked as a repository
/// of `format` where the caller knows it, else of the object format `repository_object_format`
/// finds, or when that cannot be told as a SHA-1 and as a SHA-256 one, the gitlinks of every
/// answer joined.
/// One ask runs at a time in the whole process, the others waiting their turn. git's listing
/// is read as it comes, only its gitlink records kept (at most `MAX_ASKED_GITLINK_BYTES`),
/// the whole of it bounded by the size of the files given; an ask ends within
/// `GIT_ASK_TIME_LIMIT` of its turn, and, with `budget`, by the budget's end, its turn waited
/// for no longer than that. Fails, saying why (git's own reason, the bound it passed, or that
/// the budget was spent), without an os_code, when no answer came; a missing index fails with
/// os_code ENOENT.
Result<IndexGitlinks> ask_git_for_index_gitlinks(int git_directory_fd, std::string_view name = "index",
                                                 const IndexReadLimits& limits = {},
                                                 const GitAskBudget* budget = nullptr,
                                                 std::optional<ObjectFormat> format = std::nullopt);

/// The gitlinks git sees in the index `name` of the open git directory: kiv's own reader
/// (`read_index_gitlinks` within `limits`), and git's answer (`ask_git_for_index_gitlinks`
/// within `budget`) where that fails. A missing index fails with os_code ENOENT (no gitlinks);
/// a read that reached a bound of `limits` fails as the reader failed it (os_code EFBIG or
/// ETIMEDOUT) and git is not asked. Otherwise a failure means that neither could read the
/// index; its message says so and why kiv could not, and a caller takes such an index as
/// hostile: git itself may see gitlinks there that nobody can name.
Result<IndexGitlinks> index_gitlinks_as_git_sees(int git_directory_fd, std::string_view name = "index",
                                                 const IndexReadLimits& limits = {},
                                                 const GitAskBudget* budget = nullptr,
                                                 std::optional<ObjectFormat> format = std::nullopt);

/// Whose turn it is to ask git: every ask holds it while it runs, so that the indexes kiv
/// cannot read never start git processes side by side. Held by a caller, it keeps asks on
/// other threads waiting (an ask on the thread that holds it would wait for itself).
std::timed_mutex& git_ask_turn();

/// Whether `failure`, of `read_index_gitlinks` or of the functions above, is a bound reached
/// (os_code EFBIG or ETIMEDOUT) rather than an index nobody can read.
bool index_read_bound_reached(const Error& failure);

}  // namespace kiv
