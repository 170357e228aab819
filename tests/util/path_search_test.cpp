/*
 * Tests looking up a program name in a colon-separated PATH value. One lookup accepts just a
 * runnable regular file, a second falls back to an entry that exists but cannot run, and a third
 * lists the entries holding the name with their kind. Relative and empty PATH entries are skipped
 * by all three.
 */
#include "util/path_search.h"

#include <optional>
#include <string>
#include <vector>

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
  // The order d, a, b, c puts both unusable entries first: the directory and the file without
  // execute permission are passed over, and `b` wins over `c` by position.
  std::string path_value =
      (temp / "d").string() + ":" + (temp / "a").string() + ":" + (temp / "b").string() + ":" + (temp / "c").string();
  EXPECT_EQ(find_in_path("tool", path_value), temp / "b/tool");
  EXPECT_EQ(find_in_path("missing", path_value), std::nullopt);
}

TEST(FindInstalledInPath, ANameThatIsThereButCannotRunIsStillInstalled) {
  TempDir temp;
  write_text(temp / "a/tool", "#!/bin/sh\n", 0644);
  std::filesystem::create_directories(temp / "d/tool");
  write_text(temp / "b/tool", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(temp / "l");
  std::filesystem::create_symlink(temp / "nowhere", temp / "l/tool");
  const std::string a = (temp / "a").string();
  const std::string b = (temp / "b").string();
  const std::string d = (temp / "d").string();
  const std::string l = (temp / "l").string();
  // The runnable file wins although it comes last; the fallback matters only when no entry can
  // run, as in the next two checks.
  EXPECT_EQ(find_installed_in_path("tool", d + ":" + a + ":" + b), temp / "b/tool");  // a runnable one first
  EXPECT_EQ(find_installed_in_path("tool", a + ":" + d), temp / "a/tool");
  EXPECT_EQ(find_installed_in_path("tool", d), temp / "d/tool");
  EXPECT_EQ(find_installed_in_path("tool", l), std::nullopt);  // a dangling link is nothing
  EXPECT_EQ(find_installed_in_path("missing", a + ":" + b), std::nullopt);
}

// kiv works in the workspace, which the sandbox writes: a relative entry would let it plant
// the program kiv starts next.
TEST(FindInPath, RelativeEntriesAreNeverLookedIn) {
  TempDir temp;
  // Both decoys are executable and lie where the relative entries would point once `work` is the
  // working directory, so a lookup that followed them would find one.
  write_text(temp / "work/tool", "#!/bin/sh\n", 0700);
  write_text(temp / "work/bin/tool", "#!/bin/sh\n", 0700);
  write_text(temp / "installed/tool", "#!/bin/sh\n", 0700);
  const std::string installed = (temp / "installed").string();
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp / "work");
  std::vector<std::optional<std::filesystem::path>> found;
  // The double colon in the first value holds an empty entry, which by POSIX convention means the
  // working directory. The three values thus cover empty, "." and a named relative directory, each
  // placed before the absolute entry that has to win.
  for (const std::string& path_value : {"/nonexistent-a::" + installed, ".:" + installed, "bin:" + installed}) {
    found.push_back(find_in_path("tool", path_value));
    EXPECT_EQ(programs_on_path("tool", path_value).size(), 1u) << path_value;
  }
  // Here there is no absolute entry at all, so the result must be empty even though both decoys
  // exist. The fallback lookup must not report them as installed either.
  found.push_back(find_installed_in_path("tool", ":bin"));
  // Restored before the comparison, since later tests in the process share the working directory.
  std::filesystem::current_path(previous);
  using Found = std::optional<std::filesystem::path>;
  EXPECT_EQ(found, (std::vector<Found>{temp / "installed/tool", temp / "installed/tool", temp / "installed/tool",
                                       std::nullopt}));
}

TEST(ProgramsOnPath, NamesEveryEntryHoldingTheNameWithWhatExecWouldMeet) {
  TempDir temp;
  write_text(temp / "a/tool", "#!/bin/sh\n", 0644);
  std::filesystem::create_directories(temp / "d/tool");
  write_text(temp / "c/tool", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(temp / "l");
  std::filesystem::create_symlink(temp / "nowhere", temp / "l/tool");
  // Five entries give three results: the dangling link in `l` and the directory that does not
  // exist are left out. The rest keep PATH order, and the search does not stop at a hit that
  // cannot run.
  const std::string path_value = (temp / "d").string() + ":" + (temp / "l").string() + ":" + (temp / "a").string() +
                                 ":/nonexistent:" + (temp / "c").string();
  using Kind = ProgramOnPath::Kind;
  const std::vector<std::pair<std::filesystem::path, Kind>> expected = {
      {temp / "d/tool", Kind::directory}, {temp / "a/tool", Kind::not_executable}, {temp / "c/tool", Kind::runnable}};
  std::vector<std::pair<std::filesystem::path, Kind>> found;
  for (const ProgramOnPath& program : programs_on_path("tool", path_value)) {
    found.emplace_back(program.path, program.kind);
  }
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(programs_on_path("missing", path_value).empty());
}

}  // namespace
}  // namespace kiv
