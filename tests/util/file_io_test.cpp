/*
 * Runs the whole-file readers against files that the tests make in a temporary directory, and at
 * the end against a live kernel file. A reader given a byte limit returns either the full content
 * or an error, never a cut prefix. Errors are told apart by `os_code` where an errno value is
 * carried, and by their display text otherwise.
 */
#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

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
  // ELOOP is the errno of an open that refuses a link at the last path component. The following
  // reader then succeeds on the same path, so the link itself is sound.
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
  // A fifo without a writer blocks a plain open for reading, so a reader that opened it that way
  // would hang here instead of failing.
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

TEST(ReadToEnd, ReadsTheWholeContentWhateverSizeWasExpectedAndNoMoreThanTheBound) {
  test_support::TempDir dir;
  // 204807 bytes is an odd length, so reading in blocks of an even size ends with a short one.
  const std::string content(200 * 1024 + 7, 'x');
  test_support::write_text(dir / "file", content);
  struct Case {
    std::size_t max_bytes;
    std::size_t expected_bytes;
    bool fits;
  };
  // The expected size is only a hint: too small, exact or 1 GiB, it must not change the result.
  // The limit is inclusive, so 204807 fits and 204806 does not. SIZE_MAX covers a limit to which
  // one cannot be added without wrapping to 0.
  const Case cases[] = {
      {content.size(), 0, true},          {content.size(), 10, true},
      {content.size(), content.size(), true}, {content.size() + 1, 1 << 30, true},
      {SIZE_MAX, 0, true},                {SIZE_MAX, content.size(), true},
      {content.size() - 1, 0, false},     {content.size() - 1, content.size(), false},
  };
  for (const Case& each : cases) {
    // Reading moves the descriptor's offset, so each case needs a fresh open.
    UniqueFd fd(open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto read = read_to_end(fd.get(), each.max_bytes, each.expected_bytes);
    EXPECT_EQ(read.has_value(), each.fits) << each.max_bytes << " " << each.expected_bytes;
    if (read && each.fits) {
      EXPECT_TRUE(*read == content) << each.max_bytes << " " << each.expected_bytes;
    }
  }
  test_support::write_text(dir / "empty", "");
  UniqueFd empty(open((dir / "empty").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(read_to_end(empty.get(), 0, 100), "");
}

// A file of /proc/sys shows a size of 0 and gives its value to the first read alone.
TEST(ReadToEnd, ReadsAProcSysFileWholeThoughItShowsNoSize) {
  const char* const path = "/proc/sys/net/ipv4/ip_local_port_range";
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  char buffer[4096];
  const ssize_t got = read(fd.get(), buffer, sizeof buffer);
  ASSERT_GT(got, 2);
  const std::string whole(buffer, static_cast<std::size_t>(got));
  EXPECT_EQ(read_file(path), whole);
  EXPECT_EQ(read_regular_file(path, 100), whole);
}

}  // namespace
}  // namespace kiv
