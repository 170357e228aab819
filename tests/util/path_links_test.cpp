#include "util/path_links.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::TempDir;

TEST(ResolvePathLinks, ReportsEveryLinkOnTheWayAndWhatIsMissing) {
  TempDir temp;
  const std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(base / "real/inner");
  std::filesystem::create_directories(base / "ws");
  // safe -> ws/hop (a link inside the workspace) -> real
  std::filesystem::create_directory_symlink(base / "ws/hop", base / "safe");
  std::filesystem::create_directory_symlink("../real", base / "ws/hop");
  auto resolved = resolve_path_links(base / "safe/inner/new/deeper");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
  EXPECT_EQ(resolved->existing, base / "real/inner");
  EXPECT_EQ(resolved->missing, std::filesystem::path("new/deeper"));
  EXPECT_EQ(resolved->links, (std::vector<std::filesystem::path>{base / "safe", base / "ws/hop"}));
  EXPECT_EQ(resolved->resolved(), base / "real/inner/new/deeper");
}

TEST(ResolvePathLinks, PlainPathsAndFailures) {
  TempDir temp;
  const std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(base / "a/b");
  auto plain = resolve_path_links(base / "a/./x/../b");
  // "x" is missing, so the ".." after it cannot be resolved.
  EXPECT_EQ(plain.error().os_code, EINVAL);
  auto exact = resolve_path_links(base / "a/b/");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->resolved(), base / "a/b");
  EXPECT_TRUE(exact->links.empty());
  test_support::write_text(base / "file", "");
  EXPECT_EQ(resolve_path_links(base / "file/x").error().os_code, ENOTDIR);
  std::filesystem::create_symlink("loop", base / "loop");
  EXPECT_EQ(resolve_path_links(base / "loop").error().os_code, ELOOP);
  EXPECT_EQ(resolve_path_links("relative").error().os_code, EINVAL);
}

}  // namespace
}  // namespace kiv
