/*
 * Runs git on repositories built in a temporary directory and checks which git directories outside
 * a workspace would be mounted into it. The typical test builds a checkout, asks
 * `query_git_repository` for its facts and passes them with a workspace to `mounts_of`. The answer
 * is a list of paths, empty when nothing has to be added, or a `ForeignGitDirectory` when the git
 * directory does not belong to the workspace. The last tests cover the single mount step, the
 * search for a ".git" entry and the query object that keeps its answer.
 */
#include "git/repository.h"

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::TempDir;

/// `git_dir_mounts` as one run's plan asks it.
std::expected<std::vector<std::filesystem::path>, ForeignGitDirectory> mounts_of(
    const GitRepositoryFacts& facts, const std::filesystem::path& workspace) {
  CanonicalPaths paths;
  return git_dir_mounts(facts, workspace, paths);
}

TEST(GitQueries, OutsideARepository) {
  TempDir temp;
  GitRepositoryFacts facts = query_git_repository(temp.path());
  EXPECT_EQ(facts, GitRepositoryFacts{});
  EXPECT_EQ(repository_root(facts), std::nullopt);
  EXPECT_TRUE(mounts_of(facts, temp.path()).value().empty());
}

TEST(GitQueries, OrdinaryCheckoutNeedsNoExtraMounts) {
  TempDir temp;
  // git reports paths with symbolic links resolved, so a temporary directory reached through a
  // link would fail the comparisons below without `canonical`.
  std::filesystem::path repo = std::filesystem::canonical(temp.path()) / "repo";
  test_support::make_repository(repo);
  std::filesystem::create_directories(repo / "sub/dir");
  GitRepositoryFacts facts = query_git_repository(repo / "sub/dir");
  // In an ordinary checkout the git directory and the common directory are the same ".git", and
  // the top level is `repo` although the question came from "sub/dir".
  EXPECT_EQ(facts, (GitRepositoryFacts{true, repo, repo / ".git", repo / ".git"}));
  EXPECT_EQ(repository_root(facts), std::nullopt);
  EXPECT_TRUE(mounts_of(facts, repo).value().empty());
  // Run from the subdirectory, the checkout's own ".git" lies outside the workspace mount.
  EXPECT_EQ(mounts_of(facts, repo / "sub/dir").value(), std::vector<std::filesystem::path>{repo / ".git"});
}

TEST(GitQueries, InsideTheGitDirectoryIsNotAWorkTree) {
  TempDir temp;
  std::filesystem::path repo = std::filesystem::canonical(temp.path()) / "repo";
  test_support::make_repository(repo);
  EXPECT_FALSE(query_git_repository(repo / ".git").inside_work_tree);
}

TEST(GitQueries, LinkedWorktreeMountsBothGitDirectories) {
  TempDir temp;
  std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::path main_tree = base / "main";
  test_support::make_repository(main_tree);
  test_support::git(main_tree, {"worktree", "add", "-q", (base / "feature").string()});
  GitRepositoryFacts facts = query_git_repository(base / "feature");
  EXPECT_EQ(facts.top_level, base / "feature");
  EXPECT_EQ(repository_root(facts), main_tree);
  // The vectors are compared in order: the common directory first, then the worktree's own, which
  // is listed although it lies within the first.
  std::vector<std::filesystem::path> expected = {main_tree / ".git", main_tree / ".git/worktrees/feature"};
  EXPECT_EQ(mounts_of(facts, base / "feature").value(), expected);
}

/// A repository of the user's that a workspace must not reach, and a workspace beside it.
struct ForeignRepositoryWorld {
  TempDir temp;
  // Members are initialised in the order they are declared: `base` needs `temp`, and `workspace`
  // and `other` need `base`. The constructor body then finds all paths ready.
  std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::path workspace = base / "workspace";
  std::filesystem::path other = base / "other";
  ForeignRepositoryWorld() {
    test_support::make_repository(workspace);
    test_support::make_repository(other);
  }
  /// Replaces the workspace's ".git" as a sandbox could.
  void replace_dot_git_with_file(const std::string& content) {
    std::filesystem::remove_all(workspace / ".git");
    test_support::write_text(workspace / ".git", content);
  }
};

TEST(GitDirMounts, ADotGitPointingAtAnotherRepositoryIsRefused) {
  ForeignRepositoryWorld world;
  world.replace_dot_git_with_file("gitdir: " + (world.other / ".git").string() + "\n");
  GitRepositoryFacts facts = query_git_repository(world.workspace);
  ASSERT_EQ(facts.git_dir, world.other / ".git");
  auto mounts = mounts_of(facts, world.workspace);
  ASSERT_FALSE(mounts.has_value());
  // No third value here: the refused git directory is itself the outside one. In the planted case
  // below that field names the outside common directory.
  EXPECT_EQ(mounts.error(), (ForeignGitDirectory{world.workspace, world.other / ".git", std::nullopt}));
}

TEST(GitDirMounts, AnotherWorktreesGitDirectoryIsRefused) {
  ForeignRepositoryWorld world;
  // The worktree's directory in `other` points back to "feature/.git", so a claim from `workspace`
  // is answered by a different checkout.
  test_support::git(world.other, {"worktree", "add", "-q", (world.base / "feature").string()});
  // The workspace claims the other checkout's worktree, whose "gitdir" names that worktree.
  world.replace_dot_git_with_file("gitdir: " + (world.other / ".git/worktrees/feature").string() + "\n");
  GitRepositoryFacts facts = query_git_repository(world.workspace);
  auto mounts = mounts_of(facts, world.workspace);
  ASSERT_FALSE(mounts.has_value());
  EXPECT_EQ(mounts.error().workspace, world.workspace);
}

TEST(GitDirMounts, ADotGitLinkToAnotherRepositoryIsRefused) {
  ForeignRepositoryWorld world;
  std::filesystem::remove_all(world.workspace / ".git");
  std::filesystem::create_directory_symlink(world.other / ".git", world.workspace / ".git");
  GitRepositoryFacts facts = query_git_repository(world.workspace);
  auto mounts = mounts_of(facts, world.workspace);
  ASSERT_FALSE(mounts.has_value());
  EXPECT_EQ(mounts.error().directory, world.other / ".git");
}

TEST(GitDirMounts, AGitDirectoryInsideTheWorkspaceNeverBringsAnOutsideCommonDirectory) {
  ForeignRepositoryWorld world;
  // Built inside the workspace, where the sandbox can write: a worktree-like git directory
  // whose "gitdir" names the workspace back and whose "commondir" names the other repository.
  std::filesystem::create_directories(world.workspace / "planted");
  // This back reference is correct, so a check of this file alone would accept the directory; the
  // refusal has to come from "commondir".
  test_support::write_text(world.workspace / "planted/gitdir", (world.workspace / ".git").string() + "\n");
  test_support::write_text(world.workspace / "planted/commondir", (world.other / ".git").string() + "\n");
  // git takes a directory for a git directory only if it holds a valid HEAD; objects and refs are
  // looked up through "commondir".
  test_support::write_text(world.workspace / "planted/HEAD", "ref: refs/heads/main\n");
  // A relative path after "gitdir:" is resolved from the directory holding the ".git" file, here
  // to "workspace/planted".
  world.replace_dot_git_with_file("gitdir: planted\n");
  GitRepositoryFacts facts = query_git_repository(world.workspace);
  ASSERT_EQ(facts.common_dir, world.other / ".git");
  auto mounts = mounts_of(facts, world.workspace);
  ASSERT_FALSE(mounts.has_value());
  EXPECT_EQ(mounts.error(), (ForeignGitDirectory{world.workspace, world.workspace / "planted", world.other / ".git"}));
}

TEST(GitDirMounts, AWorktreeWhoseCommonDirectoryWasRenamedIsRefused) {
  ForeignRepositoryWorld world;
  test_support::git(world.workspace, {"worktree", "add", "-q", (world.base / "feature").string()});
  // From inside a run of the worktree, its own git directory is writable.
  const std::filesystem::path git_dir = world.workspace / ".git/worktrees/feature";
  // git wrote the way to the worktree's own repository here. After the change `git_dir` still lies
  // in the workspace's ".git" while the common directory is that of `other`, so the two no longer
  // match.
  test_support::write_text(git_dir / "commondir", (world.other / ".git").string() + "\n");
  GitRepositoryFacts facts = query_git_repository(world.base / "feature");
  ASSERT_EQ(facts.common_dir, world.other / ".git");
  auto mounts = mounts_of(facts, world.base / "feature");
  ASSERT_FALSE(mounts.has_value());
  EXPECT_EQ(mounts.error(), (ForeignGitDirectory{world.base / "feature", git_dir, std::nullopt}));
}

TEST(GitDirMounts, ASeparateGitDirectoryThatDoesNotNameTheWorkspaceBackIsRefused) {
  TempDir temp;
  std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(base / "workspace");
  // git leaves a ".git" file in the workspace that points to "elsewhere.git", but the link runs
  // one way only, so ownership cannot be confirmed.
  test_support::git(base / "workspace", {"init", "-q", "--separate-git-dir", (base / "elsewhere.git").string()});
  GitRepositoryFacts facts = query_git_repository(base / "workspace");
  auto mounts = mounts_of(facts, base / "workspace");
  ASSERT_FALSE(mounts.has_value());
  EXPECT_EQ(mounts.error(), (ForeignGitDirectory{base / "workspace", base / "elsewhere.git", std::nullopt}));
}

TEST(GitDirMounts, ASubmoduleCheckoutMountsItsGitDirectory) {
  TempDir temp;
  std::filesystem::path base = std::filesystem::canonical(temp.path());
  test_support::make_repository(base / "library");
  test_support::make_repository(base / "super");
  // The override is needed because git by default refuses to clone a submodule from a local path.
  test_support::git(base / "super", {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                                     (base / "library").string(), "deps/library"});
  const std::filesystem::path checkout = base / "super/deps/library";
  GitRepositoryFacts facts = query_git_repository(checkout);
  ASSERT_EQ(facts.git_dir, base / "super/.git/modules/deps/library");
  EXPECT_EQ(repository_root(facts), std::nullopt);
  // Accepted although it lies outside the checkout: the submodule's configuration names the
  // checkout as its work tree, which is the link back that the separate git directory lacks.
  EXPECT_EQ(mounts_of(facts, checkout).value(),
            std::vector<std::filesystem::path>{base / "super/.git/modules/deps/library"});

  // Another checkout that claims the submodule's git directory: git takes the submodule's
  // own checkout for its work tree, which does not hold the claimant.
  std::filesystem::create_directories(base / "claimant");
  test_support::write_text(base / "claimant/.git", "gitdir: " + facts.git_dir->string() + "\n");
  EXPECT_TRUE(mounts_of(query_git_repository(base / "claimant"), base / "claimant").value().empty());
  // Facts made by hand say that a work tree was found, which takes the case past git's own answer
  // and makes `git_dir_mounts` itself refuse the claimant.
  GitRepositoryFacts elsewhere{true, checkout, facts.git_dir, facts.common_dir};
  auto mounts = mounts_of(elsewhere, base / "claimant");
  ASSERT_FALSE(mounts.has_value());
  EXPECT_EQ(mounts.error(),
            (ForeignGitDirectory{base / "claimant", base / "super/.git/modules/deps/library", std::nullopt}));
}

TEST(AddGitDirMount, SkipsWhatTheWorkspaceAlreadyShows) {
  TempDir temp;
  std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(base / "ws/.git");
  std::filesystem::create_directories(base / "ws-other/.git");
  std::vector<std::filesystem::path> mounts;
  CanonicalPaths paths;
  // Of three candidates one is kept: the first lies inside the workspace, the second only shares
  // the text "ws" with it, and the third does not exist.
  add_git_dir_mount(mounts, base / "ws/.git", base / "ws", paths);
  add_git_dir_mount(mounts, base / "ws-other/.git", base / "ws", paths);  // a sibling with a common prefix
  add_git_dir_mount(mounts, base / "missing", base / "ws", paths);
  EXPECT_EQ(mounts, std::vector<std::filesystem::path>{base / "ws-other/.git"});
}

TEST(MayLieInGitRepository, LooksForADotGitEntryUpToTheRootAsTheKernelWalksIt) {
  TempDir temp;
  const std::filesystem::path base = std::filesystem::canonical(temp.path());
  // The "plain" cases expect false, which cannot hold if a directory above the temporary one
  // already has a ".git".
  if (may_lie_in_git_repository(base)) GTEST_SKIP() << "a .git stands above " << base << " or GIT_DIR is set";
  test_support::make_repository(base / "repo");
  std::filesystem::create_directories(base / "repo/sub/deep");
  std::filesystem::create_directories(base / "worktree");
  // The target does not exist: an entry named ".git" is enough, wherever it leads.
  test_support::write_text(base / "worktree/.git", "gitdir: /nowhere\n");
  std::filesystem::create_directories(base / "dangling");
  std::filesystem::create_symlink("/nowhere", base / "dangling/.git");
  std::filesystem::create_directories(base / "plain/sub");
  // By its spelling the path lies under "plain", which has no ".git". Followed as the kernel does,
  // it ends in "repo/sub", whose parent is a repository, so the answer is true.
  std::filesystem::create_directory_symlink(base / "repo/sub", base / "plain/into-repo");
  struct Case {
    const char* directory;
    bool may;
  };
  // "missing" expects true: a directory that cannot be examined is not ruled out, so false stays
  // reserved for a search that found nothing.
  for (const Case& c :
       {Case{"repo", true}, Case{"repo/sub/deep", true}, Case{"worktree", true}, Case{"dangling", true},
        Case{"plain", false}, Case{"plain/sub", false}, Case{"plain/into-repo", true}, Case{"missing", true}}) {
    EXPECT_EQ(may_lie_in_git_repository(base / c.directory), c.may) << c.directory;
  }
}

TEST(GitRepositoryQuery, AnswersAsTheDirectQuestionOnceAndKeepsTheAnswer) {
  TempDir temp;
  const std::filesystem::path repo = std::filesystem::canonical(temp.path()) / "repo";
  test_support::make_repository(repo);
  GitRepositoryQuery query = GitRepositoryQuery::start(repo);
  const GitRepositoryFacts expected{true, repo, repo / ".git", repo / ".git"};
  EXPECT_EQ(query.facts(), expected);
  EXPECT_EQ(query.facts(), expected);
  // A query can also be built from facts already known, and then returns them as they are.
  EXPECT_EQ(GitRepositoryQuery(expected).facts(), expected);
  // Dropped unanswered: git is stopped, nothing waits.
  (void)GitRepositoryQuery::start(repo);
}

}  // namespace
}  // namespace kiv
