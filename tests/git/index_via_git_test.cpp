#include "git/index_via_git.h"

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hand_made_index.h"
#include "support/git_repo.h"
#include "support/test_support.h"
#include "util/directory_fd.h"
#include "util/file_io.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

using test_support::git;
using test_support::gitlinks_git_lists;
using test_support::HandEntry;
using test_support::index_of;
using test_support::TempDir;

constexpr const char* LINKED_COMMIT_SHA1 = "1111111111111111111111111111111111111111";
constexpr const char* LINKED_COMMIT_SHA256 = "2222222222222222222222222222222222222222222222222222222222222222";

/// A repository at `temp`/repo whose index is `index`.
fs::path repository_with_index(const TempDir& temp, const std::string& index) {
  const fs::path repo = temp.path() / "repo";
  git(temp.path(), {"init", "-q", repo.string()});
  EXPECT_TRUE(write_file(repo / ".git/index", index));
  return repo;
}

UniqueFd git_directory_of(const fs::path& repo) {
  auto opened = open_directory_at(AT_FDCWD, (repo / ".git").c_str());
  EXPECT_TRUE(opened) << opened.error().display();
  return opened ? std::move(*opened) : UniqueFd();
}

TEST(IndexViaGit, GitAnswersForAnIndexKivRefuses) {
  // git takes the byte after the length the flags give along with the name, and lists "sub".
  TempDir temp;
  const fs::path repo = repository_with_index(temp, index_of(2, {{.name = "sub", .flags_length = 2}}));
  ASSERT_EQ(gitlinks_git_lists(repo), std::vector<std::string>{"sub"});
  UniqueFd git_directory = git_directory_of(repo);
  auto own = read_index_gitlinks(git_directory.get());
  ASSERT_FALSE(own);
  auto asked = ask_git_for_index_gitlinks(git_directory.get());
  ASSERT_TRUE(asked) << asked.error().display();
  EXPECT_EQ(asked->paths, std::vector<std::string>{"sub"});
  auto seen = index_gitlinks_as_git_sees(git_directory.get());
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_EQ(seen->paths, std::vector<std::string>{"sub"});
}

TEST(IndexViaGit, GitIsGivenTheSharedIndexItAsksFor) {
  struct FormatCase {
    const char* object_format;
    const char* commit;
  };
  for (const FormatCase& format :
       {FormatCase{"sha1", LINKED_COMMIT_SHA1}, FormatCase{"sha256", LINKED_COMMIT_SHA256}}) {
    SCOPED_TRACE(format.object_format);
    TempDir temp;
    const fs::path repo = temp.path() / "repo";
    git(temp.path(), {"init", "-q", std::string("--object-format=") + format.object_format, repo.string()});
    const std::string commit = format.commit;
    git(repo, {"update-index", "--add", "--cacheinfo", "160000," + commit + ",first"});
    git(repo, {"update-index", "--add", "--cacheinfo", "100644," + commit + ",file"});
    git(repo, {"-c", "splitIndex.maxPercentChange=100", "update-index", "--split-index"});
    git(repo, {"-c", "splitIndex.maxPercentChange=100", "update-index", "--add", "--cacheinfo",
               "160000," + commit + ",second"});
    auto listed = gitlinks_git_lists(repo);
    ASSERT_EQ(listed, (std::vector<std::string>{"first", "second"}));
    UniqueFd git_directory = git_directory_of(repo);
    auto own = read_index_gitlinks(git_directory.get());
    ASSERT_TRUE(own) << own.error().display();
    auto asked = ask_git_for_index_gitlinks(git_directory.get());
    ASSERT_TRUE(asked) << asked.error().display();
    EXPECT_EQ(asked->paths, *listed);
    EXPECT_EQ(asked->shared_indexes, own->shared_indexes);
  }
}

TEST(IndexViaGit, AnIndexNeitherCanReadIsSaidToBeSo) {
  struct UnreadableCase {
    const char* description;
    std::string index;
    std::string starts;
  };
  const std::vector<UnreadableCase> cases = {
      {"not an index", std::string(64, 'x'),
       "neither kiv nor git could read the git index: kiv: not a git index; git: "},
      {"an extension git does not understand", index_of(2, {{.name = "sub"}}, test_support::extension("abcd", "")),
       "neither kiv nor git could read the git index: kiv: the git index has an extension git does not understand: "
       "\"abcd\"; git: "},
  };
  for (const UnreadableCase& test_case : cases) {
    SCOPED_TRACE(test_case.description);
    TempDir temp;
    const fs::path repo = repository_with_index(temp, test_case.index);
    UniqueFd git_directory = git_directory_of(repo);
    auto seen = index_gitlinks_as_git_sees(git_directory.get());
    ASSERT_FALSE(seen);
    EXPECT_TRUE(seen.error().display().starts_with(test_case.starts)) << seen.error().display();
    EXPECT_EQ(seen.error().os_code, 0);
  }

  // A link in the index's place is followed by neither; a missing index is no index.
  TempDir temp;
  const fs::path repo = repository_with_index(temp, index_of(2, {{.name = "sub"}}));
  fs::rename(repo / ".git/index", repo / "planted");
  fs::create_symlink("../planted", repo / ".git/index");
  UniqueFd git_directory = git_directory_of(repo);
  auto linked = index_gitlinks_as_git_sees(git_directory.get());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().display().starts_with(
      "neither kiv nor git could read the git index: kiv: it is a symbolic link, which kiv does not follow; git: "))
      << linked.error().display();
  fs::remove(repo / ".git/index");
  EXPECT_EQ(index_gitlinks_as_git_sees(git_directory.get()).error().os_code, ENOENT);
  EXPECT_EQ(ask_git_for_index_gitlinks(git_directory.get()).error().os_code, ENOENT);
}

}  // namespace
}  // namespace kiv
