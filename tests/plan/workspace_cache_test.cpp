/*
 * Checks how a working directory is mapped to its own cache directory. The directory's name is a
 * digest of the worktree path, the device and inode of an anchor directory, and, inside a
 * repository, an identity string stored in the git directory. The fixture resolves real
 * directories, and the tests compute the digest again from what is on disk to compare names. The
 * tests at the end call the helpers for identity files, digest, JSON record and state directories
 * directly.
 */
#include "plan/workspace_cache.h"

#include <sys/stat.h>

#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "support/git_repo.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Widened to 64 bits whatever the platform's own types are, as the digest takes eight bytes of
// each.
struct Inode {
  std::uint64_t device;
  std::uint64_t inode;
};

Inode inode_of(const std::filesystem::path& path) {
  // Zeroed, so after a failed `stat` the function still returns defined values and the recorded
  // failure explains the rest.
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

/// The workspace cache directory that `dirs` lie in.
std::filesystem::path cache_of(const WorkspaceCacheDirs& dirs) { return dirs.pnpm_store.parent_path(); }

class WorkspaceCache : public ::testing::Test {
 protected:
  TempDir temp;
  // Canonical, because the digest is taken over the resolved path. The three members depend on
  // each other in this order: `temp`, `base`, `cache_dir`.
  std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::path cache_dir = base / "cache";

  WorkspaceCacheDirs resolve(const std::filesystem::path& working_dir) {
    auto dirs = resolve_for(working_dir);
    EXPECT_TRUE(dirs.has_value()) << (dirs ? "" : dirs.error().display());
    // After a failure the caller goes on with empty paths, so the cause is the message recorded
    // above, not the mismatches that follow.
    return dirs.value_or(WorkspaceCacheDirs{});
  }

  /// `resolve_workspace_cache` as one run's plan calls it.
  std::expected<WorkspaceCacheDirs, WorkspaceCacheError> resolve_for(const std::filesystem::path& working_dir) {
    CanonicalPaths paths;
    return resolve_workspace_cache(cache_dir, working_dir, query_git_repository(working_dir), paths);
  }
};

TEST_F(WorkspaceCache, RepositoryGetsIdentityAndRecord) {
  std::filesystem::path repo = base / "repo";
  test_support::make_repository(repo);
  std::filesystem::create_directories(repo / "sub");

  // Called from a subdirectory, yet the digest below is that of the repository's top directory:
  // all directories of one checkout share a cache.
  WorkspaceCacheDirs dirs = resolve(repo / "sub");

  std::string identity = read_text(repo / ".git/kiv-workspace-id");
  EXPECT_TRUE(std::regex_match(identity, std::regex(R"(\.kiv-workspace-id-[A-Za-z0-9]{6})"))) << identity;
  // The identity's final file name has no leading dot, so this prefix matches temporary files
  // only.
  for (const auto& entry : std::filesystem::directory_iterator(repo / ".git")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kiv-workspace-id-")) << "temporary file left behind";
  }
  // In a repository the anchor is the git directory, not the working directory.
  Inode anchor = inode_of(repo / ".git");
  std::string digest = workspace_digest_hex(repo, anchor.device, anchor.inode, identity);
  EXPECT_EQ(cache_of(dirs), cache_dir / "workspace-caches" / digest);
  EXPECT_EQ(dirs.pnpm_store.filename(), "pnpm-store");
  EXPECT_EQ(dirs.pnpm_cache, cache_of(dirs) / "pnpm-cache");
  EXPECT_TRUE(std::filesystem::is_directory(dirs.pnpm_store));
  EXPECT_TRUE(std::filesystem::is_directory(dirs.pnpm_cache));
  // Doubled braces are how fmt writes a single literal brace.
  std::string expected_record = fmt::format(
      "{{\n  \"worktree\": \"{}\",\n  \"anchor_device\": {},\n  \"anchor_inode\": {},\n"
      "  \"checkout_incarnation\": \"{}\"\n}}",
      repo.string(), anchor.device, anchor.inode, identity);
  EXPECT_EQ(read_text(cache_of(dirs) / "identity.json"), expected_record);

  // A second run keeps the identity and the cache; the record is written again.
  std::filesystem::remove(cache_of(dirs) / "identity.json");
  EXPECT_EQ(cache_of(resolve(repo)), cache_of(dirs));
  EXPECT_EQ(read_text(repo / ".git/kiv-workspace-id"), identity);
  EXPECT_EQ(read_text(cache_of(dirs) / "identity.json"), expected_record);
}

TEST_F(WorkspaceCache, SymbolicLinkReachesTheSameCache) {
  std::filesystem::path repo = base / "repo";
  test_support::make_repository(repo);
  std::filesystem::create_directory_symlink(repo, base / "link");
  EXPECT_EQ(cache_of(resolve(base / "link")), cache_of(resolve(repo)));
}

TEST_F(WorkspaceCache, LinkedWorktreeAndNewCloneGetNewCaches) {
  std::filesystem::path repo = base / "repo";
  test_support::make_repository(repo);
  test_support::git(repo, {"worktree", "add", "-q", (base / "feature").string()});
  std::filesystem::path first = cache_of(resolve(repo));
  std::filesystem::path feature = cache_of(resolve(base / "feature"));
  EXPECT_NE(feature, first);
  // The identity lies in the worktree's own git directory rather than the shared one, so each
  // worktree has its own.
  EXPECT_TRUE(std::filesystem::exists(repo / ".git/worktrees/feature/kiv-workspace-id"));

  test_support::git(repo, {"worktree", "remove", (base / "feature").string()});
  std::filesystem::remove_all(repo);
  // The new clone has the same path, and the file system may even reuse the old inode number. The
  // newly generated identity is what reliably tells the two apart.
  test_support::make_repository(repo);
  std::filesystem::path again = cache_of(resolve(repo));
  EXPECT_NE(again, first);
  EXPECT_NE(again, feature);
}

TEST_F(WorkspaceCache, ConcurrentRunsAgreeOnOneIdentity) {
  std::filesystem::path repo = base / "repo";
  test_support::make_repository(repo);
  std::vector<std::expected<WorkspaceCacheDirs, WorkspaceCacheError>> results(4, WorkspaceCacheDirs{});
  {
    // The threads are joined when this vector is destroyed at the end of the block, so the results
    // below are complete and can be read without a lock. Each thread writes its own element, and
    // `results` is not resized meanwhile.
    std::vector<std::jthread> runs;
    for (auto& result : results) runs.emplace_back([&] { result = resolve_for(repo); });
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(cache_of(*result), cache_of(*results.front()));
  }
  // Agreeing with each other is not enough: the shared name must also match the identity that
  // ended up on disk, which later runs will read.
  EXPECT_EQ(cache_of(*results.front()).filename(),
            workspace_digest_hex(repo, inode_of(repo / ".git").device, inode_of(repo / ".git").inode,
                                 read_text(repo / ".git/kiv-workspace-id")));
}

TEST_F(WorkspaceCache, OutsideGitThereIsNoIdentity) {
  std::filesystem::path plain = base / "plain";
  std::filesystem::create_directories(plain);
  WorkspaceCacheDirs dirs = resolve(plain);
  // Without a repository the working directory itself is the anchor, and the digest is taken
  // without an identity.
  Inode anchor = inode_of(plain);
  EXPECT_EQ(cache_of(dirs),
            cache_dir / "workspace-caches" / workspace_digest_hex(plain, anchor.device, anchor.inode, std::nullopt));
  EXPECT_TRUE(read_text(cache_of(dirs) / "identity.json").ends_with("\"checkout_incarnation\": null\n}"));
  EXPECT_FALSE(std::filesystem::exists(plain / WORKSPACE_IDENTITY_FILE));
}

TEST_F(WorkspaceCache, ExistingIdentityIsTrimmedAndNeverRewritten) {
  std::filesystem::path repo = base / "repo";
  test_support::make_repository(repo);
  // The surrounding blanks are left out of the digest and the record, but the file must keep them,
  // as the last check shows.
  write_text(repo / ".git/kiv-workspace-id", "  .kiv-workspace-id-abc123 \n");
  WorkspaceCacheDirs dirs = resolve(repo);
  Inode anchor = inode_of(repo / ".git");
  EXPECT_EQ(cache_of(dirs).filename(),
            workspace_digest_hex(repo, anchor.device, anchor.inode, ".kiv-workspace-id-abc123"));
  EXPECT_TRUE(read_text(cache_of(dirs) / "identity.json")
                  .ends_with("\"checkout_incarnation\": \".kiv-workspace-id-abc123\"\n}"));
  EXPECT_EQ(test_support::mode_of(cache_of(dirs) / "identity.json"), 0600u);
  EXPECT_EQ(read_text(repo / ".git/kiv-workspace-id"), "  .kiv-workspace-id-abc123 \n");
}

TEST_F(WorkspaceCache, AnIdentityKivDidNotWriteIsReplacedNeverFollowed) {
  write_text(base / "secret", "the user's secret");
  // Each case puts something unusable in the identity's place, and the run must replace it with a
  // generated identity.
  struct Case {
    const char* why;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"blank", [](const std::filesystem::path& file) { write_text(file, " \n\t"); }},
      {"other content", [](const std::filesystem::path& file) { write_text(file, "abc"); }},
      {"a link to a file of the user's",
       [this](const std::filesystem::path& file) { std::filesystem::create_symlink(base / "secret", file); }},
      {"a FIFO", [](const std::filesystem::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    std::filesystem::path repo = base / "repo";
    // Starts each case from a new repository, so the identity written in the previous one is gone.
    std::filesystem::remove_all(repo);
    test_support::make_repository(repo);
    const std::filesystem::path file = repo / ".git/kiv-workspace-id";
    c.plant(file);
    WorkspaceCacheDirs dirs = resolve(repo);
    EXPECT_FALSE(std::filesystem::is_symlink(file)) << c.why;
    EXPECT_TRUE(is_generated_workspace_identity(read_text(file))) << c.why << ": " << read_text(file);
    EXPECT_NE(read_text(cache_of(dirs) / "identity.json").find(read_text(file)), std::string::npos) << c.why;
  }
  // The link was replaced, not written through, so its target keeps its text.
  EXPECT_EQ(read_text(base / "secret"), "the user's secret");
}

TEST_F(WorkspaceCache, FailuresNameThePath) {
  std::filesystem::path plain = base / "plain";
  std::filesystem::create_directories(plain);
  // A regular file where a directory is needed makes creating the cache fail.
  write_text(cache_dir / "workspace-caches", "a file in the way");
  auto blocked = resolve_for(plain);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().display().starts_with("failed to create " + cache_dir.string() + "/workspace-caches/"))
      << blocked.error().display();

  auto missing = resolve_for(base / "gone");
  ASSERT_FALSE(missing.has_value());
  // The error names the working directory here, not the cache.
  EXPECT_EQ(missing.error().path, base / "gone");
  EXPECT_TRUE(missing.error().display().starts_with("failed to create " + (base / "gone").string() + ": "));
}

TEST(WorkspaceIdentityFile, ReadsTrimmedAndRefusesWhatKivDidNotWrite) {
  TempDir temp;
  write_text(temp / "id", "\t .kiv-workspace-id-Ab9xY0 \n");
  EXPECT_EQ(read_workspace_identity(temp / "id"), ".kiv-workspace-id-Ab9xY0");
  write_text(temp / "other", "abc");
  EXPECT_EQ(read_workspace_identity(temp / "other").error().display(), "workspace identity was not written by kiv");
  std::filesystem::create_symlink(temp / "id", temp / "link");
  // The link's target holds a valid identity, so it is refused for being a link alone. `ELOOP` is
  // what `open` reports for a link under `O_NOFOLLOW`.
  EXPECT_EQ(read_workspace_identity(temp / "link").error().os_code, ELOOP);
  // Five characters after the prefix are one too few; the next line has six, but a slash is not
  // allowed among them.
  EXPECT_FALSE(is_generated_workspace_identity(".kiv-workspace-id-abc12"));
  EXPECT_FALSE(is_generated_workspace_identity(".kiv-workspace-id-abc12/"));
  write_text(temp / "blank", "  \n");
  auto blank = read_workspace_identity(temp / "blank");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().display(), "workspace identity is empty");
  write_text(temp / "huge", std::string(5000, 'a'));
  EXPECT_FALSE(read_workspace_identity(temp / "huge").has_value());
  EXPECT_FALSE(read_workspace_identity(temp / "missing").has_value());
}

TEST(WorkspaceDigest, HashesPathDeviceInodeAndIdentity) {
  // The path, a zero byte, then device and inode as eight bytes each, lowest byte first: 0x0201
  // becomes 01 02 00 and so on. The explicit length 8 is needed because the literals contain zero
  // bytes, at which the string would otherwise end.
  std::string bytes =
      std::string("/w") + '\0' + std::string("\x01\x02\0\0\0\0\0\0", 8) + std::string("\xff\0\0\0\0\0\0\x80", 8);
  EXPECT_EQ(workspace_digest_hex("/w", 0x0201, 0x80000000000000ffULL, std::nullopt), sha256_hex(bytes));
  // An identity adds a zero byte and its text, so 19 bytes become 22. Without one, not even the
  // separator is hashed.
  EXPECT_EQ(workspace_digest_hex("/w", 0x0201, 0x80000000000000ffULL, "id"), sha256_hex(bytes + '\0' + "id"));
}

TEST(WorkspaceIdentityJson, FieldsInOrderWithoutFinalNewline) {
  EXPECT_EQ(workspace_identity_json({"/w", 1, 2, std::nullopt}),
            "{\n  \"worktree\": \"/w\",\n  \"anchor_device\": 1,\n  \"anchor_inode\": 2,\n"
            "  \"checkout_incarnation\": null\n}");
  // Invalid UTF-8 from a sandbox-written identity file must not break the writer.
  EXPECT_NE(workspace_identity_json({"/w", 1, 2, "a\xff"}).find("\"a\xef\xbf\xbd\""), std::string::npos);
}

TEST(StateSubdir, ResolvesOnceTheDirectoryExists) {
  TempDir temp;
  std::filesystem::path real = std::filesystem::canonical(temp.path()) / "real";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, temp / "link");
  CanonicalPaths paths;
  // The subdirectory does not exist yet, so the path comes back unresolved, still through the
  // link.
  EXPECT_EQ(state_subdir(temp / "link", "agent-runtimes", paths), temp / "link" / "agent-runtimes");
  std::filesystem::create_directories(real / "agent-runtimes");
  // The same `paths` object is used again, so the earlier unresolved answer must not stick once
  // the directory exists.
  EXPECT_EQ(state_subdir(temp / "link", "agent-runtimes", paths), real / "agent-runtimes");
}

}  // namespace
}  // namespace kiv
