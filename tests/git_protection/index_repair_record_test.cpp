/*
 * Checks that index repair records survive being written as text and read back, both through the
 * bare note and parse functions and through a journal kept in a runtime directory or in memory.
 * One record can be noted more than once, so reading has to fold the notes that share an id into
 * the last of them, and a note cut short must not cost the ones before it.
 */
#include "git_protection/index_repair_record.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Gives strings, lists, identities and the optional repair values unlike the defaults, so that a
// field lost on the way through the text shows up as an inequality.
IndexRepairRecord sample_record() {
  IndexRepairRecord record;
  record.id = 77;
  record.why = IndexRepairRecord::Refused::size;
  record.bound = "the git index is 5 bytes, more than the 4 bytes kiv reads of it";
  record.git_directory = "/w/sub/.git";
  record.git_directory_identity = FileKey{3, 4};
  record.workspace = fs::path("/w");
  record.work_tree = "/w/sub";
  record.refused_file = FileKey{3, 9};
  record.sandbox_stopped = true;
  // A gitlink path may hold any byte, a NUL and the record's own separators among them.
  record.refused = {std::string("a\0b", 3), "12:x", ""};
  record.kept = {"users/sub"};
  record.left_out = {"a/b/c/d/e/f/g/h/i/j/k/deep"};
  record.moved_with = {{"sharedindex.1", "sharedindex.1.kiv-quarantined-1"}};
  record.repair = FileKey{3, 10};
  record.set_aside_name = "index.kiv-quarantined-2";
  record.not_at_once = "it took longer than kiv gives it";
  return record;
}

TEST(IndexRepairRecords, EachNoteReadsBackAndTheLastOfEachRecordCounts) {
  IndexRepairRecord first = sample_record();
  IndexRepairRecord other;
  other.id = 5;
  other.git_directory = "/elsewhere/.git";
  other.work_tree = "/elsewhere";
  IndexRepairRecord later = first;
  later.repair.reset();
  later.withdrawn = true;
  // `first` and `later` share id 77, so three notes give two records: the content of `later`, in
  // the place where id 77 first appeared, and then id 5.
  const std::string text = index_repair_note(first) + index_repair_note(other) + index_repair_note(later);
  EXPECT_EQ(parse_index_repair_records(text), (std::vector<IndexRepairRecord>{later, other}));
  // A kill cuts the last note short: the notes before it stand.
  const std::string cut = text.substr(0, text.size() - 5);
  EXPECT_EQ(parse_index_repair_records(cut), (std::vector<IndexRepairRecord>{first, other}));
  EXPECT_TRUE(parse_index_repair_records("not a note").empty());
}

TEST(IndexRepairRecords, AJournalInTheRuntimeDirectoryIsReadByTheNextProcessAndGoesOnceFinished) {
  test_support::TempDir temp;
  const fs::path runtime = fs::canonical(temp.path()) / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  IndexRepairRecord record = sample_record();
  {
    // The block ends the first journal before the same directory and number are opened again, so
    // what `next` returns has to come from the file.
    IndexRepairJournal warden(runtime, 4242);
    warden.note(record);
    record.repair.reset();
    warden.note(record);
  }
  const fs::path file = runtime / "kiv-index-repairs.4242";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  IndexRepairJournal next(runtime, 4242);
  EXPECT_EQ(next.records(), std::vector<IndexRepairRecord>{record});
  next.remove();
  EXPECT_FALSE(fs::exists(file));

  // In memory only, what is noted is read back all the same.
  IndexRepairJournal memory;
  memory.note(record);
  EXPECT_EQ(memory.records(), std::vector<IndexRepairRecord>{record});
}

}  // namespace
}  // namespace kiv
