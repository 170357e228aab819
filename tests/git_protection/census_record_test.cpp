/*
 * Checks that a census written as a record, or stored in the cache, reads back equal to the
 * original and that altered input is rejected. One test reads the record whole and in two parts;
 * the other stores a census in a private runtime directory and loads it for matching and differing
 * roots.
 */
#include "git_protection/census_record.h"

#include <string>

#include <gtest/gtest.h>

#include "census_test_workspace.h"

namespace kiv::census_test {
namespace {

class CensusRecordTest : public CensusWorkspaceTest {};

TEST_F(CensusRecordTest, TheRecordReadsBackAsTheCensusAndNothingElseReadsAsOne) {
  const fs::path library = root_ / "library";
  make_repository(library);
  git(work_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "lib"});
  // The line break in the directory name shows that fields do not end at line breaks; the record
  // ends them with NUL bytes.
  write_text(work_ / "a name\nwith a line break/.git", "gitdir: nowhere\n");
  const GitCensus census = take_git_census(GitCensusRoots{work_, root_ / "common", root_});
  ASSERT_GE(census.entries.size(), 3u);
  auto read_back = parse_git_census(git_census_record(census));
  ASSERT_TRUE(read_back.has_value()) << read_back.error().display();
  EXPECT_EQ(*read_back, census);
  // Read without its walked directories, then those alone: the same census.
  ASSERT_FALSE(census.directories.empty());
  auto without = parse_git_census(git_census_record(census), CensusDirectories::checked_only);
  ASSERT_TRUE(without.has_value()) << without.error().display();
  EXPECT_TRUE(without->directories.empty());
  auto directories = parse_git_census_directories(git_census_record(census));
  ASSERT_TRUE(directories.has_value()) << directories.error().display();
  without->directories = std::move(*directories);
  EXPECT_EQ(*without, census);

  const std::string record = git_census_record(census);
  // The length is passed because the text contains NUL bytes: 14 characters, a NUL, "4" and a NUL
  // make 17. The literal is split because "\04" would read as a single octal escape.
  const std::string header = std::string(
      "kiv-git-census\0"
      "4\0",
      17);
  ASSERT_TRUE(record.starts_with(header));
  const std::string body = record.substr(header.size());
  // The broken inputs in turn: empty, a tag without a version, the last byte cut off, another
  // version, another tag, and extra bytes after a complete record.
  for (const std::string& broken : {std::string(), std::string("kiv-git-census"), record.substr(0, record.size() - 1),
                                    std::string("kiv-git-census\0"
                                                "3\0",
                                                17) +
                                        body,
                                    std::string("other\0"
                                                "2\0",
                                                8) +
                                        body,
                                    record + std::string("w\0", 2)}) {
    EXPECT_FALSE(parse_git_census(broken).has_value()) << broken;
    EXPECT_FALSE(parse_git_census(broken, CensusDirectories::checked_only).has_value()) << broken;
  }
}

TEST_F(CensusRecordTest, TheCacheOfTheLastCensusReadsBackForItsRootsOnly) {
  const fs::path runtime = root_ / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const GitCensus census = take_git_census(roots());
  store_git_census_cache(runtime, census);
  EXPECT_EQ(fs::status(git_census_cache_path(runtime, work_)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto loaded = load_git_census_cache(runtime, roots());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, census);
  // The cache path is made from the runtime directory and `work_` only, so this load meets the
  // same file and must turn it down for its differing common root.
  EXPECT_FALSE(load_git_census_cache(runtime, GitCensusRoots{work_, root_ / "common", std::nullopt}).has_value());
  write_text(git_census_cache_path(runtime, work_), "broken", 0600);
  EXPECT_FALSE(load_git_census_cache(runtime, roots()).has_value());
}

}  // namespace
}  // namespace kiv::census_test
