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
  EXPECT_EQ(find_installed_in_path("tool", d + ":" + a + ":" + b), temp / "b/tool");  // a runnable one first
  EXPECT_EQ(find_installed_in_path("tool", a + ":" + d), temp / "a/tool");
  EXPECT_EQ(find_installed_in_path("tool", d), temp / "d/tool");
  EXPECT_EQ(find_installed_in_path("tool", l), std::nullopt);  // a dangling link is nothing
  EXPECT_EQ(find_installed_in_path("missing", a + ":" + b), std::nullopt);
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

TEST(ProgramsOnPath, NamesEveryEntryHoldingTheNameWithWhatExecWouldMeet) {
  TempDir temp;
  write_text(temp / "a/tool", "#!/bin/sh\n", 0644);
  std::filesystem::create_directories(temp / "d/tool");
  write_text(temp / "c/tool", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(temp / "l");
  std::filesystem::create_symlink(temp / "nowhere", temp / "l/tool");
  const std::string path_value = (temp / "d").string() + ":" + (temp / "l").string() + ":" + (temp / "a").string() +
                                 ":/nonexistent:" + (temp / "c").string();
  using Kind = ProgramOnPath::Kind;
  const std::vector<std::pair<std::filesystem::path, Kind>> expected = {
      {temp / "d/tool", Kind::directory}, {temp / "a/tool", Kind::not_executable}, {temp / "c/tool", Kind::runnable}};
  std::vector<std::pair<std::filesystem::path, Kind>> found;
  for (const ProgramOnPath& program : programs_on_path("tool", path_value)) found.emplace_back(program.path, program.kind);
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(programs_on_path("missing", path_value).empty());
}

}  // namespace
}  // namespace kiv
