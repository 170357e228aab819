/*
 * Checks the git queries that take a directory directly, the choice of extra mounts, and the
 * creation of the git configuration that makes a sandbox sign its commits. The query tests build
 * repositories with git itself. The configuration tests compare the written file with the full
 * expected text, then check that an existing file is kept and a dangling link is not followed.
 */
#include "git_identity.h"

#include <sys/stat.h>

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
  // git fails outside a repository, and that failure comes back as no value instead of an empty
  // path.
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

TEST(BootstrapGitIdentity, WritesOncePrivately) {
  TempDir temp;
  std::filesystem::path config = temp / "state/gitconfig";
  ASSERT_TRUE(bootstrap_git_identity(config, "/home/dev/.ssh/sign").has_value());
  // The expected text is built from the global git settings of the machine running the test, with
  // the same fallbacks, so it holds whether or not a user is configured there.
  std::string name = git_config_global_get("user.name").value_or(std::string(FALLBACK_GIT_NAME));
  std::string email = git_config_global_get("user.email").value_or(std::string(FALLBACK_GIT_EMAIL));
  EXPECT_EQ(testing::read_text(config), sandbox_git_config_text(name, email, "/home/dev/.ssh/sign"));
  struct stat status{};
  ASSERT_EQ(stat(config.c_str(), &status), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison too, so the mode must be
  // exactly 0600.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  testing::write_text(config, "kept");
  // A second call with another key succeeds without writing: existing content wins.
  ASSERT_TRUE(bootstrap_git_identity(config, "/other").has_value());
  EXPECT_EQ(testing::read_text(config), "kept");
}

TEST(BootstrapGitIdentity, RefusesToWriteThroughADanglingLink) {
  TempDir temp;
  // `exists` follows links and reports false for this one, so a check by that alone would let the
  // write create "target" through the link.
  std::filesystem::create_symlink(temp / "target", temp / "gitconfig");
  auto result = bootstrap_git_identity(temp / "gitconfig", "/k");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().display().starts_with("git I/O error: "));
  EXPECT_FALSE(std::filesystem::exists(temp / "target"));
}

TEST(SandboxGitConfigText, IsEightLines) {
  EXPECT_EQ(sandbox_git_config_text("N", "e@x", "/k"),
            "[user]\n    name = N\n    email = e@x\n    signingkey = /k\n[commit]\n    gpgsign = true\n[gpg]\n"
            "    format = ssh\n");
}

}  // namespace
}  // namespace kiv
