#pragma once

// What kiv does about the indexes a census finds that no run may leave as they are
// (`GitIndexProblem`), before a run, after it, and when a killed run is settled.

#include <filesystem>
#include <vector>

#include "git_protection/git_directory_census.h"
#include "git_protection/index_repair_record.h"
#include "util/warnings.h"

namespace kiv {

/// What kiv did about the index problems of a census.
struct SettledIndexes {
  Warnings warnings;
  /// kiv put an index of its own writing in place: a census taken now follows it, as it
  /// follows every index the sandbox writes.
  bool written = false;
};

/// Settles the index problems of the census `now`, one warning each, every act noted in
/// `journal` first (`replace_refused_index`, `finish_index_repair`):
/// - an index that names a gitlink git must never honour, or (after a run) one past its bound,
///   is written again and put in place of the refused one in one exchange, or moved aside with
///   how to bring its staging back. Without `before` (a census of what the user has, before a
///   run) every other gitlink is the user's and kept. With `before` (a census after a run), a
///   gitlink is kept only where the user had one before the run (`before.linked`), where the
///   look after the run followed one or found a repository (`now`, which it then deals with),
///   where the watch set a repository aside (`set_aside`, its git directories), or outside the
///   workspace (where the sandbox makes nothing); the rest are left out and named. Before a run
///   a refused index kiv cannot write again stays where it is (the refusal of the run gives the
///   command), and no other problem is acted on.
/// - an index or shared index that is no regular file (git would block on a FIFO there) is
///   moved aside; one neither kiv nor git can read is named, with what to do; an index that
///   leads git further than kiv looked is named.
SettledIndexes settle_index_problems(const GitCensus& now, const GitCensus* before, IndexRepairJournal& journal,
                                     const std::vector<std::filesystem::path>& set_aside = {});

}  // namespace kiv
