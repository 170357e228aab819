#include "util/file_io.h"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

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

}  // namespace
}  // namespace kiv
