#include "util/owned_directory.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::TempDir;
using test_support::write_text;

TEST(OwnedDirectory, RemovesItsTreeAndTellsTheOwnerOfAFailureWithoutPrinting) {
  TempDir temp;
  std::filesystem::create_directories(temp / "owned/inner");
  write_text(temp / "owned/inner/file", "x");
  std::vector<std::filesystem::path> failed;
  auto record = [&failed](const std::filesystem::path& path, const Error&) { failed.push_back(path); };
  { OwnedDirectory owned(temp / "owned", record); }
  EXPECT_FALSE(std::filesystem::exists(temp / "owned"));
  EXPECT_TRUE(failed.empty());

  // A path below a regular file cannot be removed: the owner hears of it, nothing is printed.
  write_text(temp / "file", "x");
  std::string printed = test_support::capture_stderr([&] { OwnedDirectory owned(temp / "file/below", record); });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(failed, std::vector<std::filesystem::path>{temp / "file/below"});

  // Without an operation a failure passes silently; a moved guard reports once, from its new owner.
  printed = test_support::capture_stderr([&] { OwnedDirectory silent(temp / "file/below"); });
  EXPECT_EQ(printed, "");
  {
    OwnedDirectory first(temp / "file/below", record);
    OwnedDirectory second(std::move(first));
    EXPECT_FALSE(first.owns());
  }
  EXPECT_EQ(failed.size(), 2u);
}

}  // namespace
}  // namespace kiv
