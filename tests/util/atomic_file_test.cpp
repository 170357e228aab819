#include "util/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

TEST(AtomicWriteFile, ReplacesWithMode0600AndLeavesNoTemporaryFile) {
  TempDir temp;
  std::filesystem::path target = temp / "sub/dir/state";
  ASSERT_TRUE(atomic_write_file(target, "one").has_value());
  chmod(target.c_str(), 0644);
  ASSERT_TRUE(atomic_write_file(target, "two").has_value());
  EXPECT_EQ(test_support::read_text(target), "two");
  struct stat status {};
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(temp / "sub/dir")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWriteFile, ReplacesASymlinkInsteadOfFollowingIt) {
  TempDir temp;
  write_text(temp / "victim", "keep");
  std::filesystem::create_symlink(temp / "victim", temp / "state");
  ASSERT_TRUE(atomic_write_file(temp / "state", "new").has_value());
  EXPECT_EQ(test_support::read_text(temp / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(temp / "state"));
  EXPECT_EQ(test_support::read_text(temp / "state"), "new");
}

TEST(AtomicWriteFile, BareNameWritesInTheCurrentDirectory) {
  TempDir temp;
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  auto written = atomic_write_file("bare", "x");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(test_support::read_text(temp / "bare"), "x");
}

TEST(AtomicWriteFile, FailureLeavesTargetUnchanged) {
  TempDir temp;
  std::filesystem::create_directories(temp / "target-is-a-directory/child");
  auto written = atomic_write_file(temp / "target-is-a-directory", "x");
  EXPECT_FALSE(written.has_value());
  int entries = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(temp.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace kiv
