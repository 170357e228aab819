#include "util/setid_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::TempDir;
using test_support::write_text;

constexpr timespec EVERY_CHANGE = {0, 0};
constexpr timespec NO_CHANGE = {4'000'000'000, 0};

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
    fs::create_directory_symlink(temp_.path(), root_ / "link-to-directory");
  }

  TempDir temp_;
  fs::path root_ = temp_ / "root";
  fs::path outside_ = temp_ / "outside";
};

TEST_F(SetidSweepTest, ClearsTheBitsOfFilesChangedSinceAndFollowsNoLink) {
  SetidSweep sweep = clear_setid_bits_since({root_}, geteuid(), EVERY_CHANGE);
  std::vector<fs::path> cleared = sweep.cleared;
  std::sort(cleared.begin(), cleared.end());
  EXPECT_EQ(cleared, (std::vector<fs::path>{root_ / "deep/both", root_ / "deep/er/setgid", root_ / "setuid"}));
  EXPECT_TRUE(sweep.failed.empty());
  EXPECT_TRUE(sweep.unchecked.empty());
  EXPECT_EQ(mode_of(root_ / "setuid"), 0755u);
  EXPECT_EQ(mode_of(root_ / "deep/er/setgid"), 0750u);
  EXPECT_EQ(mode_of(root_ / "deep/both"), 0711u);
  EXPECT_EQ(mode_of(root_ / "plain"), 0755u);
  EXPECT_EQ(mode_of(outside_), 04755u);
}

TEST_F(SetidSweepTest, LeavesFilesChangedBeforeAndFilesOfOthers) {
  EXPECT_TRUE(clear_setid_bits_since({root_}, geteuid(), NO_CHANGE).cleared.empty());
  EXPECT_TRUE(clear_setid_bits_since({root_}, geteuid() + 1, EVERY_CHANGE).cleared.empty());
  EXPECT_EQ(mode_of(root_ / "setuid"), 04755u);
  EXPECT_EQ(mode_of(root_ / "deep/both"), 06711u);
}

TEST_F(SetidSweepTest, ASingleFileRootAndRootsThatOverlapOrAreMissing) {
  SetidSweep sweep =
      clear_setid_bits_since({root_ / "setuid", root_, root_ / "deep", temp_ / "missing"}, geteuid(), EVERY_CHANGE);
  EXPECT_EQ(sweep.cleared.size(), 3u);
  EXPECT_EQ(sweep.cleared.front(), root_ / "setuid");
  EXPECT_TRUE(sweep.unchecked.empty());
}

TEST_F(SetidSweepTest, StopsAtItsBoundsAndSaysWhere) {
  SetidSweep shallow = clear_setid_bits_since({root_}, geteuid(), EVERY_CHANGE, {.max_entries = 100, .max_depth = 1});
  ASSERT_EQ(shallow.unchecked.size(), 1u);
  EXPECT_EQ(shallow.unchecked[0], (std::pair<fs::path, std::string>{root_ / "deep/er", "deeper than 1 levels"}));
  EXPECT_EQ(mode_of(root_ / "deep/er/setgid"), 02750u);
  EXPECT_EQ(mode_of(root_ / "deep/both"), 0711u);

  SetidSweep counted = clear_setid_bits_since({root_}, geteuid(), EVERY_CHANGE, {.max_entries = 1, .max_depth = 8});
  ASSERT_EQ(counted.unchecked.size(), 1u);
  EXPECT_EQ(counted.unchecked[0].second, "stopped after 1 entries");
}

}  // namespace
}  // namespace kiv
