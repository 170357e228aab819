/*
 * Tests a per-run journal of warnings that is kept in a runtime directory and found again by
 * directory descriptor and run number. One side says lines and marks how far they were heard; the
 * other reads the journal back and works out what is still unheard. The tests cover repeated
 * lines, a line too large to keep, a record cut short and a full file system. Numbers given out by
 * `say` start at 1 and tie the two sides together.
 */
#include "util/notice_journal.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::TempDir;

class NoticeJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = UniqueFd(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

  // Declared before the descriptor, so the descriptor is closed before the directory object is
  // destroyed.
  TempDir dir_;
  UniqueFd runtime_;
};

TEST_F(NoticeJournalTest, WhatWasSaidAndSetAsideReadsBackEachLineOnce) {
  auto journal = NoticeJournal::create(runtime_.get(), 42);
  ASSERT_TRUE(journal.has_value()) << journal.error().display();
  journal->setting_aside("/w/sub/.git");
  EXPECT_EQ(journal->say("warning: one"), 1u);
  EXPECT_EQ(journal->say("warning: two"), 2u);
  // One event, one warning.
  EXPECT_EQ(journal->say("warning: one"), std::nullopt);
  // Being heard is a high-water mark: 1 covers the first line, which leaves 2 and 3 unheard below.
  // It does not disturb the numbering, as the next line still gets 3.
  journal->heard(1);
  EXPECT_EQ(journal->say("warning: three"), 3u);

  const std::optional<RunNotices> notices = read_notice_journal(runtime_.get(), 42);
  ASSERT_TRUE(notices.has_value());
  EXPECT_EQ(notices->set_aside, std::vector<std::filesystem::path>{"/w/sub/.git"});
  EXPECT_EQ(notices->lines,
            (std::vector<RunNotices::Line>{{1, "warning: one"}, {2, "warning: two"}, {3, "warning: three"}}));
  EXPECT_EQ(notices->heard, 1u);
  EXPECT_EQ(notices->unheard().lines, (std::vector<std::string>{"warning: two", "warning: three"}));
  // kiv printed up to 2 itself before its warden was lost.
  EXPECT_EQ(notices->unheard(2).lines, std::vector<std::string>{"warning: three"});
  // `said` compares whole lines, so the prefix "warning: tw" does not match, while `mentions`
  // searches inside lines and finds "thr" in "warning: three". Paths set aside are not part of
  // that search.
  EXPECT_TRUE(notices->said("warning: two"));
  EXPECT_FALSE(notices->said("warning: tw"));
  EXPECT_FALSE(notices->mentions("/w/sub/.git"));
  EXPECT_TRUE(notices->mentions("thr"));
  EXPECT_EQ(test_support::mode_of(dir_ / "kiv-run-notices.42"), 0600u);

  // Works from the directory and run number alone, without the journal object that wrote the
  // lines.
  note_notices_heard(runtime_.get(), 42, 3);
  EXPECT_TRUE(read_notice_journal(runtime_.get(), 42)->unheard().empty());
  remove_notice_journal(runtime_.get(), 42);
  EXPECT_EQ(read_notice_journal(runtime_.get(), 42), std::nullopt);
}

TEST_F(NoticeJournalTest, WhatFindsNoRoomIsCountedAndSaidOnce) {
  auto journal = NoticeJournal::create(runtime_.get(), 7);
  ASSERT_TRUE(journal.has_value()) << journal.error().display();
  EXPECT_EQ(journal->say("warning: kept"), 1u);
  // A text as long as the whole room cannot fit, yet it still uses up number 2. The next short
  // line gets 3 and is kept, so one line that is too large does not close the journal.
  EXPECT_EQ(journal->say(std::string(NOTICE_JOURNAL_ROOM, 'x')), 2u);
  EXPECT_EQ(journal->say("warning: kept too"), 3u);
  const std::optional<RunNotices> notices = read_notice_journal(runtime_.get(), 7);
  ASSERT_TRUE(notices.has_value());
  // The count of dropped lines is appended as a warning of its own after the kept ones. Marking 3
  // as heard silences that one too.
  EXPECT_EQ(notices->unheard().lines,
            (std::vector<std::string>{
                "warning: kept", "warning: kept too",
                "warning: 1 more warnings of the run were not kept: its runtime directory had no room for them"}));
  note_notices_heard(runtime_.get(), 7, 3);
  EXPECT_TRUE(read_notice_journal(runtime_.get(), 7)->unheard().empty());
}

TEST_F(NoticeJournalTest, ARecordCutShortEndsTheJournal) {
  auto journal = NoticeJournal::create(runtime_.get(), 9);
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->say("warning: whole"), 1u);
  const std::optional<RunNotices> before = read_notice_journal(runtime_.get(), 9);
  ASSERT_TRUE(before.has_value());
  // A writer killed halfway through its next record.
  const UniqueFd file(openat(runtime_.get(), "kiv-run-notices.9", O_RDWR | O_CLOEXEC));
  // The 16 bytes are "W2", a NUL, the 12 characters of the text and the literal's own terminating
  // NUL.
  const std::string cut = std::string("W2\0warning: cut", 16);
  // "warning: whole" has 14 characters, so the sum is 23 + 1 + 2 + 14 + 2 = 42. The offset follows
  // the journal's layout and has to change with it.
  const off_t at = static_cast<off_t>(23 + 1 + 2 + std::string("warning: whole").size() + 2);
  ASSERT_EQ(pwrite(file.get(), cut.data(), cut.size(), at), static_cast<ssize_t>(cut.size()));
  const std::optional<RunNotices> after = read_notice_journal(runtime_.get(), 9);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->lines, before->lines);
}

/// Runs `body` in a child with a private mount namespace whose `directory` is a tmpfs of
/// `kilobytes`; the child's exit code (0: all held), or -1 when no such namespace can be had.
int with_small_tmpfs(const std::filesystem::path& directory, int kilobytes, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    // Mounts are made private recursively first; otherwise the tmpfs could propagate out to the
    // parent's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", directory.c_str(), "tmpfs", 0, ("mode=0700,size=" + std::to_string(kilobytes) + "k").c_str()) !=
            0) {
      _exit(100);
    }
    // `_exit` skips the exit handlers and stdio flushing inherited from the test process, which
    // must run once, in the parent.
    _exit(body());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

TEST_F(NoticeJournalTest, AFullRuntimeDirectoryDropsNoNoticeItHadRoomFor) {
  const std::filesystem::path small = dir_ / "small";
  std::filesystem::create_directories(small);
  // The body runs in a forked child, where a failed expectation would not reach the parent's test
  // result. Each check therefore returns its own code from 1 to 5, which names the step that
  // failed.
  const int code = with_small_tmpfs(small, 2048, [&] {
    const UniqueFd runtime(open(small.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Must come before the filler: the test shows that the journal's room is claimed at creation
    // and not as lines are said.
    auto journal = NoticeJournal::create(runtime.get(), 5);
    if (!journal) return 1;
    // Everything else of the directory's room goes to another file, as anything of the user's may take it.
    const UniqueFd filler(openat(runtime.get(), "filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string block(4096, 'f');
    while (write(filler.get(), block.data(), block.size()) > 0) {
    }
    // Reads the errno of the write that ended the loop, so no other call may come between them.
    if (errno != ENOSPC) return 2;
    for (int i = 0; i < 100; ++i) {
      // The number makes each text different; a repeated one would return no value and look like a
      // failure.
      if (!journal->say("warning: said when the directory was full " + std::to_string(i))) return 3;
    }
    const std::optional<RunNotices> notices = read_notice_journal(runtime.get(), 5);
    if (!notices || notices->lines.size() != 100 || notices->unkept != 0) return 4;
    // A journal for which no room is left is not made.
    auto another = NoticeJournal::create(runtime.get(), 6);
    if (another || another.error().os_code != ENOSPC) return 5;
    return 0;
  });
  if (code == -1) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kiv
