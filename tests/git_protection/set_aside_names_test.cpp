/*
 * Checks the names under which things are set aside: the original name, then ".kiv-quarantined",
 * then optionally a hyphen and a number. One test covers recognising such names, the other making
 * a directory at the first number that is free.
 */
#include "git_protection/set_aside_names.h"

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

TEST(SetAsideNamesTest, NumberedAndUnnumberedNamesAreKnownAndNothingElse) {
  struct Case {
    std::string name;
    bool set_aside;
    bool of_config;
  };
  // The long number is 2^64 - 1, the largest an unsigned 64-bit integer holds. A suffix may follow
  // a name that already has one, but something must stand before it, and a hyphen must be followed
  // by digits to the end.
  const std::vector<Case> cases = {
      {"config.kiv-quarantined", true, true},
      {"config.kiv-quarantined-1", true, true},
      {"config.kiv-quarantined-18446744073709551615", true, true},
      {"hooks.kiv-quarantined-2", true, false},
      {"config.worktree.kiv-quarantined-3", true, false},
      {"a.kiv-quarantined.kiv-quarantined-4", true, false},
      {"config", false, false},
      {".kiv-quarantined", false, false},
      {"config.kiv-quarantined-", false, false},
      {"config.kiv-quarantined-1a", false, false},
      {"config.kiv-quarantined1", false, false},
      {"config.kiv-quarantined.orig", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_set_aside_name(c.name), c.set_aside);
    // The whole name before the suffix has to match, so config.worktree.kiv-quarantined-3 is a
    // set-aside name but not one of config.
    EXPECT_EQ(is_set_aside_name_of(c.name, "config"), c.of_config);
  }
}

TEST(SetAsideNamesTest, ADirectoryMadeFreshTakesTheFirstFreeNameAndLeavesWhatIsThere) {
  test_support::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  fs::create_directories(root / "elsewhere");
  // A link, a file and a full directory occupy 1, 2 and 3, so 4 is the first free number.
  fs::create_directory_symlink(root / "elsewhere", root / "hooks.kiv-quarantined-1");
  write_text(root / "hooks.kiv-quarantined-2", "a file\n");
  fs::create_directories(root / "hooks.kiv-quarantined-3/full");
  UniqueFd directory(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto made = make_set_aside_directory(directory.get(), "hooks");
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(*made, "hooks.kiv-quarantined-4");
  // symlink_status does not follow links, so a link to a directory would fail here.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "hooks.kiv-quarantined-4")));
  EXPECT_TRUE(fs::is_empty(root / "hooks.kiv-quarantined-4"));
  EXPECT_TRUE(fs::is_symlink(root / "hooks.kiv-quarantined-1"));
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
  EXPECT_EQ(read_text(root / "hooks.kiv-quarantined-2"), "a file\n");
  EXPECT_TRUE(fs::exists(root / "hooks.kiv-quarantined-3/full"));
}

}  // namespace
}  // namespace kiv
