#pragma once

// What kiv does for the user's staging when it has set an index aside because it named
// gitlinks git must never honour: the set-aside file keeps what was staged, and kiv writes
// the index again from it without the refused entries, or says how to.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kiv {

/// An index kiv moved aside in a git directory, once nothing but the host writes there (the
/// sandbox is gone).
struct SetAsideIndex {
  /// The git directory that held the index, open (borrowed for the call), and its path.
  int git_directory_fd = -1;
  std::filesystem::path git_directory;
  /// The name the index took there ("index.kiv-quarantined-<n>").
  std::string set_aside_name;
  /// Where git works with that index: named to the user.
  std::filesystem::path work_tree;
  /// The gitlink paths that made kiv set it aside, byte for byte as the index holds them (see
  /// `refused_gitlink_path`). Every other gitlink the file holds that git must never honour is
  /// refused too.
  std::vector<std::string> refused;
  /// What kiv moved aside with the index, each as (name, the name it took), such as a shared
  /// index that was no regular file: named in the same warning.
  std::vector<std::pair<std::string, std::string>> moved_with;
  /// Whether kiv stopped the sandbox for it (the watch did, during the run).
  bool sandbox_stopped = false;
};

/// Gives the user's staging back from the set-aside index and returns the one warning that
/// says what happened to that index, to be printed as it is.
///
/// Where the staging is otherwise intact, the index is written again: the set-aside file's
/// entries without the refused ones, listed and rewritten by git (`isolated_git_options`: no
/// configuration, no hooks, no fsmonitor) in a private directory, from copies of the set-aside
/// file and of the shared indexes of the git directory taken through `git_directory_fd`
/// (regular files only, never through a link, bounded in size); git never sees the git
/// directory itself nor a work tree. The result is taken only when git lists every kept entry
/// as the set-aside file has it (mode, object, stage, path and flags), nothing is left of
/// resolved conflicts that git would drop, and kiv's own reader finds no gitlink in it but
/// those of the set-aside file git may honour. It goes in as git writes an index: "index.lock"
/// created exclusively through `git_directory_fd` (never through a link), then renamed to
/// "index" without replacing anything. The stat data of the entries is not kept: git looks at
/// each file once more. The set-aside file stays as it is.
///
/// Where that cannot be done (the file cannot be read, is too large, holds flags or a record
/// of resolved conflicts git would drop, git refuses it, an index is there again, git holds
/// "index.lock"), nothing is written, and the warning says that the staging is kept in the
/// set-aside file, why kiv did not write the index, and gives a shell command that writes it
/// from that file through git's own listing, in which git refuses every path it must never
/// honour, so it never enters one. Never fails: what goes wrong is said in the warning.
std::string repair_set_aside_index(const SetAsideIndex& index);

}  // namespace kiv
