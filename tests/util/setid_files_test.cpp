/*
 * Runs clear_setid_bits_since over real directory trees and checks both its report and the modes
 * left on disk. A sweep takes roots, the user id ranges whose files it may change, and a time; it
 * sorts what it finds into cleared, failed and unchecked. Two tests build very deep trees to show
 * that depth costs neither descriptors nor unbounded paths. The last part reads user id ranges
 * from the text of a namespace's map.
 */
#include "util/setid_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/test_support.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::TempDir;
using test_support::write_text;

// Counted from the epoch, so a file changed at any time since then qualifies.
constexpr timespec EVERY_CHANGE = {0, 0};
// Four billion seconds after the epoch falls in the year 2096, later than the change time of a
// file made by these tests.
constexpr timespec NO_CHANGE = {4'000'000'000, 0};

// A range is a first id and a count, so this one holds the effective user id alone.
std::vector<UserIdRange> own_user() { return {UserIdRange{geteuid(), 1}}; }

// Builds a tree with three set-id files at different depths and one plain file, next to a
// set-user-id file outside the root that can be reached from inside through links.
class SetidSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "deep/er");
    write_text(root_ / "setuid", "", 04755);
    write_text(root_ / "deep/er/setgid", "", 02750);
    write_text(root_ / "deep/both", "", 06711);
    write_text(root_ / "plain", "", 0755);
    write_text(outside_, "", 04755);
    fs::create_symlink(outside_, root_ / "link-to-outside");
    // This link leads to the root's own parent: following it would reach the outside file and come
    // round to the root again.
    fs::create_directory_symlink(temp_.path(), root_ / "link-to-directory");
  }

  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in the order of their declaration.
  TempDir temp_;
  fs::path root_ = temp_ / "root";
  fs::path outside_ = temp_ / "outside";
};

TEST_F(SetidSweepTest, ClearsTheBitsOfFilesChangedSinceAndFollowsNoLink) {
  SetidSweep sweep = clear_setid_bits_since({root_}, own_user(), EVERY_CHANGE);
  std::vector<fs::path> cleared = sweep.cleared;
  // A directory lists its entries in no fixed order, so the paths are sorted before they are
  // compared.
  std::sort(cleared.begin(), cleared.end());
  EXPECT_EQ(cleared, (std::vector<fs::path>{root_ / "deep/both", root_ / "deep/er/setgid", root_ / "setuid"}));
  EXPECT_TRUE(sweep.failed.empty());
  EXPECT_TRUE(sweep.unchecked.empty());
  // The permission bits stay and the set-id bits go: 04755 becomes 0755, 02750 becomes 0750 and
  // 06711 becomes 0711.
  EXPECT_EQ(mode_of(root_ / "setuid"), 0755u);
  EXPECT_EQ(mode_of(root_ / "deep/er/setgid"), 0750u);
  EXPECT_EQ(mode_of(root_ / "deep/both"), 0711u);
  EXPECT_EQ(mode_of(root_ / "plain"), 0755u);
  EXPECT_EQ(mode_of(outside_), 04755u);
}

TEST_F(SetidSweepTest, LeavesFilesChangedBeforeAndNamesFilesOfOthersAsNotCleared) {
  // This sweep must leave the bits alone, or the next one would have nothing to find.
  EXPECT_TRUE(clear_setid_bits_since({root_}, own_user(), NO_CHANGE).cleared.empty());
  const uid_t other = geteuid() + 1;
  // The range starts one above our own id, so the three files belong to nobody in it: they are
  // reported with the reason and keep their modes.
  SetidSweep sweep = clear_setid_bits_since({root_}, {UserIdRange{other, 5}}, EVERY_CHANGE);
  EXPECT_TRUE(sweep.cleared.empty());
  ASSERT_EQ(sweep.failed.size(), 3u);
  EXPECT_EQ(sweep.failed[0].second.display(), fmt::format("it belongs to user id {}", geteuid()));
  EXPECT_EQ(mode_of(root_ / "setuid"), 04755u);
  EXPECT_EQ(mode_of(root_ / "deep/both"), 06711u);
}

TEST_F(SetidSweepTest, AFileOfAnyMappedIdIsCleared) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // The id 100999 lies in the second range below, which runs from 100000 to 165535. The third
  // set-id file stays with root and falls in the first range, so both ranges are needed for three
  // cleared files.
  for (const char* name : {"setuid", "deep/er/setgid"}) ASSERT_EQ(lchown((root_ / name).c_str(), 100'999, 100'999), 0);
  ASSERT_EQ(chmod((root_ / "setuid").c_str(), 04755), 0);  // chown dropped the bit
  ASSERT_EQ(chmod((root_ / "deep/er/setgid").c_str(), 02750), 0);
  SetidSweep sweep =
      clear_setid_bits_since({root_}, {UserIdRange{geteuid(), 1}, UserIdRange{100'000, 65'536}}, EVERY_CHANGE);
  EXPECT_EQ(sweep.cleared.size(), 3u);
  EXPECT_TRUE(sweep.failed.empty());
  EXPECT_EQ(mode_of(root_ / "setuid"), 0755u);
  EXPECT_EQ(mode_of(root_ / "deep/er/setgid"), 0750u);
}

TEST_F(SetidSweepTest, ASingleFileRootAndRootsThatOverlapOrAreMissing) {
  SetidSweep sweep =
      clear_setid_bits_since({root_ / "setuid", root_, root_ / "deep", temp_ / "missing"}, own_user(), EVERY_CHANGE);
  // The file named as the first root turns up again under the second, and the subtree under the
  // third, but by then their bits are gone, so the count stays at three. A missing root is not
  // reported as unchecked.
  EXPECT_EQ(sweep.cleared.size(), 3u);
  // Roots are taken in the order given, so the file named first is also the first finding.
  EXPECT_EQ(sweep.cleared.front(), root_ / "setuid");
  EXPECT_TRUE(sweep.unchecked.empty());
}

TEST_F(SetidSweepTest, StopsAtItsBoundOnEntriesAndSaysWhere) {
  SetidSweep counted = clear_setid_bits_since({root_, temp_ / "outside"}, own_user(), EVERY_CHANGE, {.max_entries = 1});
  // The first root uses up the bound of one entry, so the second, a lone file, is reported as
  // unchecked too.
  ASSERT_EQ(counted.unchecked.size(), 2u);
  EXPECT_EQ(counted.unchecked[0], (std::pair<fs::path, std::string>{root_, "stopped after 1 entries"}));
  EXPECT_EQ(counted.unchecked[1], (std::pair<fs::path, std::string>{temp_ / "outside", "stopped after 1 entries"}));
  EXPECT_EQ(mode_of(root_ / "deep/er/setgid"), 02750u);
}

/// How many descriptors this process has open.
std::size_t open_descriptors() {
  // The iterator holds a descriptor of its own while it reads, and that one is counted as well.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(SetidSweepDepth, WalksAnyDepthWithAFewDescriptorsAndComesBackUpThroughEveryLevel) {
  TempDir temp;
  // Three hundred levels, with a set-group-id file beside the way down at every fiftieth level
  // (found on the way back up) and a set-user-id file at the bottom. The shell makes it: the
  // paths are longer than the library's directory creation takes.
  CaptureOptions in_temp;
  in_temp.working_directory = temp.path().string();
  // The expansion ${p%/d} strips the last level, so at i = 50 the file goes into a directory named
  // side that sits next to the fiftieth d. The mode test /6000 matches a file with either set-id
  // bit.
  auto made = run_captured(
      {"/bin/bash", "-c",
       "p=tree\n"
       "for i in $(seq 300); do\n"
       "  p=$p/d\n"
       "  if [ $((i % 50)) -eq 0 ]; then\n"
       "    mkdir -p \"${p%/d}/side\" && touch \"${p%/d}/side/f\" && chmod 2755 \"${p%/d}/side/f\"\n"
       "  fi\n"
       "done\n"
       "mkdir -p \"$p\" && touch \"$p/bottom\" && chmod 4755 \"$p/bottom\" && find tree -perm /6000 | wc -l"},
      in_temp);
  ASSERT_TRUE(made && made->status.success());
  // Six files, at levels 50, 100, 150, 200, 250 and 300, and the one at the bottom.
  ASSERT_EQ(made->stdout_text, "7\n");
  // Three hundred open directories would not fit under this limit.
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &previous), 0);
  rlimit lowered = previous;
  // Leaves room for 48 more descriptors at most. Only the soft limit changes, so it can be raised
  // again without privilege.
  lowered.rlim_cur = open_descriptors() + 48;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  SetidSweep sweep = clear_setid_bits_since({temp / "tree"}, own_user(), EVERY_CHANGE);
  // Restored before the checks, so that the shell below and later tests run under the usual limit.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &previous), 0);
  EXPECT_TRUE(sweep.unchecked.empty()) << sweep.unchecked.front().second;
  EXPECT_EQ(sweep.cleared.size(), 7u);
  auto left = run_captured({"/bin/bash", "-c", "find tree -perm /6000; rm -rf tree"}, in_temp);
  ASSERT_TRUE(left && left->status.success());
  EXPECT_EQ(left->stdout_text, "");
}

// A line of the map holds the first id inside the namespace, the first id outside and a count; the
// result keeps the first and the third, so "1 100000 65536" gives {1, 65536}.
TEST(MappedUserIds, ReadsTheNamespacesMap) {
  EXPECT_EQ(mapped_user_ids("         0       1000          1\n         1     100000      65536\n"),
            (std::vector<UserIdRange>{{0, 1}, {1, 65536}}));
  // The count is the largest 32-bit value and must come through unchanged.
  EXPECT_EQ(mapped_user_ids("0 0 4294967295\n"), (std::vector<UserIdRange>{{0, 4294967295u}}));
  // Lines with two fields, a word for a number or four fields are skipped, and the good line after
  // them still counts.
  EXPECT_EQ(mapped_user_ids("0 0\nx 1 2\n1 2 3 4\n5 6 7\n"), (std::vector<UserIdRange>{{5, 7}}));
  EXPECT_FALSE(own_namespace_user_ids().empty());
}

}  // namespace
// A sandbox may make as many set-id files and as deep a tree as the entry bound allows: the
// sweep keeps a hundred findings of a kind with their paths, each cut to 4096 bytes from the
// root on, and counts the rest.
TEST(SetidSweepDepth, KeepsAHundredFindingsOfAKindAndCutsTheirPaths) {
  TempDir temp;
  CaptureOptions in_temp;
  in_temp.working_directory = temp.path().string();
  auto made = run_captured({"/bin/bash", "-c",
                            "set -e\n"
                            "mkdir many && for i in $(seq 150); do touch many/f$i && chmod 4755 many/f$i; done\n"},
                           in_temp);
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error().display());
  // 2100 levels of "d" make a path longer than the system's own path limit: made one
  // directory at a time from its parent's descriptor.
  fs::create_directory(temp / "deep");
  UniqueFd level(open((temp / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Replacing the descriptor closes the parent's, so the depth costs no descriptors here. A failed
  // open ends the loop and is caught by the check after it.
  for (int i = 0; i < 2100 && level; ++i) {
    ASSERT_EQ(mkdirat(level.get(), "d", 0755), 0);
    level = UniqueFd(openat(level.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ASSERT_TRUE(level);
  UniqueFd bottom(openat(level.get(), "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(bottom);
  // Set through the descriptor, since the path is too long for a call that takes a name.
  ASSERT_EQ(fchmod(bottom.get(), 04755), 0);
  SetidSweep sweep = clear_setid_bits_since({temp / "deep", temp / "many"}, own_user(), EVERY_CHANGE);
  EXPECT_TRUE(sweep.unchecked.empty());
  // 150 files in one tree and one in the other make 151: a hundred are kept with their paths and
  // 51 are counted.
  ASSERT_EQ(sweep.cleared.size(), 100u);
  EXPECT_EQ(sweep.more_cleared, 51u);
  // 2100 levels of two bytes are 4200 bytes even before the root's own path, so this path is cut.
  EXPECT_EQ(sweep.cleared[0].native().size(), 4096u);
  EXPECT_TRUE(sweep.cleared[0].native().starts_with((temp / "deep/d/d/").native())) << sweep.cleared[0];
  EXPECT_TRUE(sweep.cleared[1].native().starts_with((temp / "many/f").native())) << sweep.cleared[1];
  // Searches the disk itself, because the findings that were merely counted must have lost their
  // bits too.
  auto left = run_captured({"/bin/bash", "-c", "find deep many -perm /6000; rm -rf deep many"}, in_temp);
  ASSERT_TRUE(left && left->status.success());
  EXPECT_EQ(left->stdout_text, "");
}

}  // namespace kiv
