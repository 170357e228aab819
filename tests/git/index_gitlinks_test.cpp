#include "git/index_gitlinks.h"

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/test_support.h"
#include "util/directory_fd.h"
#include "util/file_io.h"

namespace kiv {
namespace {

using test_support::git;
using test_support::TempDir;

constexpr const char* COMMIT_SHA1 = "1111111111111111111111111111111111111111";
constexpr const char* COMMIT_SHA256 = "2222222222222222222222222222222222222222222222222222222222222222";

/// The gitlinks of the index of the repository at `repo`, read through a held descriptor.
Result<std::vector<std::string>> gitlinks_of(const std::filesystem::path& repo) {
  auto git_directory = open_directory_at(AT_FDCWD, (repo / ".git").c_str());
  if (!git_directory) return std::unexpected(git_directory.error());
  return read_index_gitlinks(git_directory->get());
}

struct IndexCase {
  const char* description;
  const char* object_format;
  std::vector<std::string> extra_setup;  ///< `git update-index` arguments run last
};

TEST(IndexGitlinks, ReadsTheGitlinksOfEveryIndexVersion) {
  const std::vector<IndexCase> cases = {
      {"version 2", "sha1", {"--index-version", "2"}},
      {"version 3, an intent-to-add entry carrying extended flags", "sha1", {"--index-version", "3"}},
      {"version 4, paths prefix-compressed", "sha1", {"--index-version", "4"}},
      {"SHA-256 object names", "sha256", {"--index-version", "2"}},
      {"SHA-256 object names, version 4", "sha256", {"--index-version", "4"}},
  };
  for (const IndexCase& test_case : cases) {
    SCOPED_TRACE(test_case.description);
    TempDir temp;
    const std::filesystem::path repo = temp.path() / "repo";
    std::filesystem::create_directories(repo / "deep/er");
    git(repo, {"init", "-q", std::string("--object-format=") + test_case.object_format});
    const std::string commit = std::string(test_case.object_format) == "sha1" ? COMMIT_SHA1 : COMMIT_SHA256;
    ASSERT_TRUE(write_file(repo / "file.txt", "text\n"));
    ASSERT_TRUE(write_file(repo / "deep/er/intent.txt", "later\n"));
    git(repo, {"add", "file.txt"});
    git(repo, {"add", "--intent-to-add", "deep/er/intent.txt"});
    for (const char* path : {"deep/er/sub", "deep/ern", "vendor/lib"}) {
      git(repo, {"update-index", "--add", "--cacheinfo", "160000," + commit + "," + path});
    }
    std::vector<std::string> setup = {"update-index"};
    setup.insert(setup.end(), test_case.extra_setup.begin(), test_case.extra_setup.end());
    git(repo, setup);
    auto gitlinks = gitlinks_of(repo);
    ASSERT_TRUE(gitlinks) << gitlinks.error().display();
    EXPECT_EQ(*gitlinks, (std::vector<std::string>{"deep/er/sub", "deep/ern", "vendor/lib"}));
  }
}

TEST(IndexGitlinks, RefusesWhatItCannotVouchFor) {
  TempDir temp;
  const std::filesystem::path repo = temp.path() / "repo";
  test_support::make_repository(repo);
  git(repo, {"update-index", "--add", "--cacheinfo", std::string("160000,") + COMMIT_SHA1 + ",sub"});
  auto content = read_file(repo / ".git/index");
  ASSERT_TRUE(content);
  ASSERT_EQ(parse_index_gitlinks(*content).value(), std::vector<std::string>{"sub"});

  std::string flipped = *content;
  flipped[20] = static_cast<char>(flipped[20] ^ 1);
  EXPECT_EQ(parse_index_gitlinks(flipped).error().display(), "the git index's checksum does not match its content");
  EXPECT_EQ(parse_index_gitlinks(content->substr(0, content->size() - 1)).error().display(),
            "the git index's checksum does not match its content");
  EXPECT_EQ(parse_index_gitlinks("PACK0000000000000000000000000000000").error().display(), "not a git index");

  // An index whose entries are cut off, the checksum taken away as index.skipHash does.
  std::string unchecked = content->substr(0, 60);
  unchecked.append(20, '\0');
  EXPECT_EQ(parse_index_gitlinks(unchecked).error().display(), "the git index ends inside entry 1");

  // A link in the index's place is not followed.
  std::filesystem::rename(repo / ".git/index", repo / ".git/index.real");
  std::filesystem::create_symlink("index.real", repo / ".git/index");
  EXPECT_EQ(gitlinks_of(repo).error().os_code, ELOOP);
  std::filesystem::remove(repo / ".git/index");
  EXPECT_EQ(gitlinks_of(repo).error().os_code, ENOENT);
}

TEST(IndexGitlinks, AnIndexWithoutChecksumIsRead) {
  TempDir temp;
  const std::filesystem::path repo = temp.path() / "repo";
  test_support::make_repository(repo);
  git(repo, {"update-index", "--add", "--cacheinfo", std::string("160000,") + COMMIT_SHA1 + ",sub"});
  auto content = read_file(repo / ".git/index");
  ASSERT_TRUE(content);
  // What a git with index.skipHash writes: the same index with a checksum of zeros.
  std::string unchecked = content->substr(0, content->size() - 20);
  unchecked.append(20, '\0');
  auto gitlinks = parse_index_gitlinks(unchecked);
  ASSERT_TRUE(gitlinks) << gitlinks.error().display();
  EXPECT_EQ(*gitlinks, std::vector<std::string>{"sub"});
}

TEST(IndexGitlinks, ASplitIndexIsRefused) {
  TempDir temp;
  const std::filesystem::path repo = temp.path() / "repo";
  test_support::make_repository(repo);
  git(repo, {"update-index", "--add", "--cacheinfo", std::string("160000,") + COMMIT_SHA1 + ",sub"});
  git(repo, {"update-index", "--split-index"});
  EXPECT_EQ(gitlinks_of(repo).error().display(), "the git index is split; its shared part is not read");
}

}  // namespace
}  // namespace kiv
