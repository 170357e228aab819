/*
 * Tests a guard that removes a directory tree when it is destroyed and passes a failure to an
 * optional callback instead of printing it. It also tests the helper that makes a scratch
 * directory under TMPDIR and returns it in such a guard.
 */
#include "util/owned_directory.h"

#include <stdlib.h>
#include <sys/stat.h>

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
  // Shared by the guards below, so `failed` accumulates over the whole test.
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
    // Two guards are destroyed at the end of this block, but the moved-from one owns nothing. The
    // count therefore rises from 1 to 2, not to 3.
    OwnedDirectory first(temp / "file/below", record);
    OwnedDirectory second(std::move(first));
    EXPECT_FALSE(first.owns());
  }
  EXPECT_EQ(failed.size(), 2u);
}

TEST(OwnedDirectory, AScratchDirectoryIsPrivateUnderTmpdirAndGoesWithItsGuard) {
  TempDir temp;
  const char* was = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the string getenv returned; afterwards `was` serves only
  // as a null check.
  const std::string kept = was != nullptr ? was : "";
  setenv("TMPDIR", temp.path().c_str(), 1);
  // With an empty umask the 0700 checked below must come from the creation itself. Both the umask
  // and TMPDIR are process-wide, so they are restored before the first assertion that can leave
  // the test.
  const mode_t umask_was = umask(0);
  auto scratch = make_scratch_directory("kiv-scratch-");
  umask(umask_was);
  if (was != nullptr) {
    setenv("TMPDIR", kept.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_TRUE(scratch.has_value()) << scratch.error().display();
  const std::filesystem::path made = scratch->path();
  EXPECT_EQ(made.parent_path(), temp.path());
  EXPECT_TRUE(made.filename().string().starts_with("kiv-scratch-"));
  struct stat status {};
  ASSERT_EQ(lstat(made.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The mask includes the set-id and sticky bits, so they must be clear too. Assigning an empty
  // guard next makes the old one give up its directory, which removes it at once.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  *scratch = OwnedDirectory();
  EXPECT_FALSE(std::filesystem::exists(made));
}

}  // namespace
}  // namespace kiv
