#include "util/path_search.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::TempDir;
using test_support::write_text;

TEST(FindInPath, TakesTheFirstExecutableRegularFile) {
  TempDir temp;
  write_text(temp / "a/tool", "#!/bin/sh\n", 0644);  // not executable: passed over
  write_text(temp / "b/tool", "#!/bin/sh\n", 0755);
  write_text(temp / "c/tool", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(temp / "d/tool");  // a directory named like the program
  std::string path_value =
      (temp / "d").string() + ":" + (temp / "a").string() + ":" + (temp / "b").string() + ":" + (temp / "c").string();
  EXPECT_EQ(find_in_path("tool", path_value), temp / "b/tool");
  EXPECT_EQ(find_in_path("missing", path_value), std::nullopt);
}

TEST(FindInPath, EmptyEntryMeansTheCurrentDirectory) {
  TempDir temp;
  write_text(temp / "tool", "#!/bin/sh\n", 0700);
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  auto found = find_in_path("tool", "/nonexistent-a::/nonexistent-b");
  std::filesystem::current_path(previous);
  EXPECT_EQ(found, std::filesystem::path("tool"));
}

}  // namespace
}  // namespace kiv
