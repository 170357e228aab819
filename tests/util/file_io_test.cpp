#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

TEST(ReadRegularFileNoFollow, ReadsAFileButRefusesALinkToIt) {
  test_support::TempDir dir;
  test_support::write_text(dir / "real", "content");
  std::filesystem::create_symlink(dir / "real", dir / "link");

  auto plain = read_regular_file_no_follow(dir / "real", 100);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "content");

  auto linked = read_regular_file_no_follow(dir / "link", 100);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().os_code, ELOOP);
  EXPECT_EQ(*read_regular_file(dir / "link", 100), "content");

  auto large = read_regular_file_no_follow(dir / "real", 3);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().display(), "file is larger than 3 bytes");
}

TEST(ReadRegularFileAt, ReadsOnlyARegularFileOfTheDirectoryWithinItsSize) {
  test_support::TempDir dir;
  test_support::write_text(dir / "real", "content");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  std::filesystem::create_directory(dir / "directory");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  UniqueFd directory(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);

  EXPECT_EQ(read_regular_file_at(directory.get(), "real", 100), "content");
  EXPECT_EQ(read_regular_file_at(directory.get(), "link", 100).error().os_code, ELOOP);
  EXPECT_EQ(read_regular_file_at(directory.get(), "directory", 100).error().os_code, EISDIR);
  EXPECT_EQ(read_regular_file_at(directory.get(), "fifo", 100).error().display(), "not a regular file");
  EXPECT_EQ(read_regular_file_at(directory.get(), "missing", 100).error().os_code, ENOENT);
  EXPECT_EQ(read_regular_file_at(directory.get(), "real", 3).error().display(), "file is larger than 3 bytes");
}

}  // namespace
}  // namespace kiv
