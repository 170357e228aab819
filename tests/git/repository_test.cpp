#include "git/repository.h"

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using testing::TempDir;

TEST(GitQueries, OutsideARepository) {
  TempDir temp;
  EXPECT_FALSE(git_is_inside_work_tree(temp.path()));
  EXPECT_EQ(repository_root(temp.path()), std::nullopt);
  EXPECT_TRUE(git_dir_mounts(temp.path()).empty());
  EXPECT_EQ(git_rev_parse_path(temp.path(), "--show-toplevel"), std::nullopt);
}

TEST(GitQueries, OrdinaryCheckoutNeedsNoExtraMounts) {
  TempDir temp;
  std::filesystem::path repo = std::filesystem::canonical(temp.path()) / "repo";
  testing::make_repository(repo);
  std::filesystem::create_directories(repo / "sub/dir");
  EXPECT_TRUE(git_is_inside_work_tree(repo / "sub/dir"));
  EXPECT_EQ(git_rev_parse_path(repo / "sub/dir", "--show-toplevel"), repo);
  EXPECT_EQ(git_rev_parse_path(repo / "sub", "--absolute-git-dir"), repo / ".git");
  EXPECT_EQ(repository_root(repo), std::nullopt);
  EXPECT_TRUE(git_dir_mounts(repo).empty());
}

TEST(GitQueries, LinkedWorktreeMountsBothGitDirectories) {
  TempDir temp;
  std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::path main_tree = base / "main";
  testing::make_repository(main_tree);
  testing::git(main_tree, {"worktree", "add", "-q", (base / "feature").string()});
  EXPECT_EQ(repository_root(base / "feature"), main_tree);
  std::vector<std::filesystem::path> expected = {main_tree / ".git", main_tree / ".git/worktrees/feature"};
  EXPECT_EQ(git_dir_mounts(base / "feature"), expected);
}

TEST(AddGitDirMount, SkipsWhatTheWorkspaceAlreadyShows) {
  TempDir temp;
  std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(base / "ws/.git");
  std::filesystem::create_directories(base / "ws-other/.git");
  std::vector<std::filesystem::path> mounts;
  add_git_dir_mount(mounts, base / "ws/.git", base / "ws");
  add_git_dir_mount(mounts, base / "ws-other/.git", base / "ws");  // a sibling with a common prefix
  add_git_dir_mount(mounts, base / "missing", base / "ws");
  EXPECT_EQ(mounts, std::vector<std::filesystem::path>{base / "ws-other/.git"});
}

}  // namespace
}  // namespace kiv
