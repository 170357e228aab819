/*
 * Tests how kiv gets the gitlinks of an index through git when its own reader refuses the file,
 * under limits on time and size. Each test builds a real repository, some with an index made byte
 * by byte, and passes an open descriptor of its .git directory to the calls under test.
 * read_index_gitlinks gives kiv's own reading and ask_git_for_index_gitlinks git's, while
 * index_gitlinks_as_git_sees gives one answer, or an error that joins both refusals. Asks share
 * one turn, git_ask_turn(), and a budget also covers the wait for it.
 */
#include "git/index_via_git.h"

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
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

// SHA-1 names have 40 hex digits and SHA-256 names 64, and git takes only the length of the
// repository's format. No commit of either name is created: the index records the name without
// needing the object.
constexpr const char* LINKED_COMMIT_SHA1 = "1111111111111111111111111111111111111111";
constexpr const char* LINKED_COMMIT_SHA256 = "2222222222222222222222222222222222222222222222222222222222222222";

/// A repository at `temp`/repo whose index is `index`.
fs::path repository_with_index(const TempDir& temp, const std::string& index) {
  const fs::path repo = temp.path() / "repo";
  git(temp.path(), {"init", "-q", repo.string()});
  // EXPECT and not ASSERT, because ASSERT_* returns without a value and so cannot stand in a
  // function that returns one.
  EXPECT_TRUE(write_file(repo / ".git/index", index));
  return repo;
}

UniqueFd git_directory_of(const fs::path& repo) {
  auto opened = open_directory_at(AT_FDCWD, (repo / ".git").c_str());
  EXPECT_TRUE(opened) << opened.error().display();
  // A failed open is already recorded as a test failure; the empty descriptor only lets the
  // function return.
  return opened ? std::move(*opened) : UniqueFd();
}

TEST(IndexViaGit, GitAnswersForAnIndexKivRefuses) {
  // git takes the byte after the length the flags give along with the name, and lists "sub".
  TempDir temp;
  // The name has three bytes but its flags claim two, so a reader that goes by the flags finds "b"
  // where it expects the closing NUL.
  const fs::path repo = repository_with_index(temp, index_of(2, {{.name = "sub", .flags_length = 2}}));
  ASSERT_EQ(gitlinks_git_lists(repo), std::vector<std::string>{"sub"});
  UniqueFd git_directory = git_directory_of(repo);
  auto own = read_index_gitlinks(git_directory.get());
  ASSERT_FALSE(own);
  auto asked = ask_git_for_index_gitlinks(git_directory.get());
  ASSERT_TRUE(asked) << asked.error().display();
  EXPECT_EQ(asked->paths, std::vector<std::string>{"sub"});
  // The combined call must end with git's answer, although kiv's own reader has just refused the
  // same file.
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
    // A regular file among the gitlinks, which the listings below must leave out.
    git(repo, {"update-index", "--add", "--cacheinfo", "100644," + commit + ",file"});
    // Moves the entries made so far, "first" and "file", into a shared index that .git/index then
    // refers to.
    git(repo, {"-c", "splitIndex.maxPercentChange=100", "update-index", "--split-index"});
    // One new entry in three is 33 percent, above git's default limit of 20, past which it writes
    // a new shared index with everything in it. With the limit at 100, "second" stays in
    // .git/index while "first" lies in the shared file, so a reader has to join the two.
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
    // The expected text stops where git's own words begin, since those can differ between versions
    // of git.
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
    // Zero says that no system call failed: the content was refused, unlike the missing file
    // below, which gives ENOENT.
    EXPECT_EQ(seen.error().os_code, 0);
  }

  // A link in the index's place is followed by neither; a missing index is no index.
  TempDir temp;
  const fs::path repo = repository_with_index(temp, index_of(2, {{.name = "sub"}}));
  fs::rename(repo / ".git/index", repo / "planted");
  // The target is resolved from inside .git, so it names the valid index just moved to the
  // repository's root. Following the link would succeed, which leaves the link itself as the
  // reason for the refusal.
  fs::create_symlink("../planted", repo / ".git/index");
  UniqueFd git_directory = git_directory_of(repo);
  auto linked = index_gitlinks_as_git_sees(git_directory.get());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().display().starts_with(
      "neither kiv nor git could read the git index: kiv: it is a symbolic link, which kiv does not follow; git: "))
      << linked.error().display();
  // Removes the link, not its target. The descriptor stays usable because the index is looked up
  // by name in the directory on each call.
  fs::remove(repo / ".git/index");
  EXPECT_EQ(index_gitlinks_as_git_sees(git_directory.get()).error().os_code, ENOENT);
  EXPECT_EQ(ask_git_for_index_gitlinks(git_directory.get()).error().os_code, ENOENT);
}

TEST(IndexViaGit, GitsListingIsReadAsItComesAndBounded) {
  TempDir temp;
  const fs::path repo = temp.path() / "repo";
  git(temp.path(), {"init", "-q", repo.string()});
  // Many entries, few of them gitlinks: only those are kept.
  std::string info;
  for (int entry = 0; entry < 20000; ++entry) {
    // Entries 3, 2503, 5003 and so on up to 17503 become gitlinks, 20000 / 2500 = 8 in all.
    const char* mode = entry % 2500 == 3 ? "160000" : "100644";
    // The line form --index-info reads: mode, object name and stage, then a tab and the path.
    // Entry 2503 becomes "directory02/file02503".
    info += fmt::format("{} {} 0\tdirectory{:02}/file{:05}\n", mode, LINKED_COMMIT_SHA1, entry / 1000, entry);
  }
  CaptureOptions options;
  options.stdin_text = info;
  auto added = run_captured({"git", "-C", repo.string(), "update-index", "--index-info"}, options);
  ASSERT_TRUE(added && added->status.success());
  UniqueFd git_directory = git_directory_of(repo);
  auto asked = ask_git_for_index_gitlinks(git_directory.get());
  ASSERT_TRUE(asked) << asked.error().display();
  EXPECT_EQ(asked->paths, gitlinks_git_lists(repo));
  EXPECT_EQ(asked->paths.size(), 8u);

  // A version 4 index stores each long path as the few bytes that differ from the one before:
  // git's listing of it is far more than kiv reads of an index of its size.
  const fs::path flood = temp.path() / "flood";
  git(temp.path(), {"init", "-q", flood.string()});
  const std::string long_directory(3000, 'd');
  info.clear();
  for (int entry = 0; entry < 3000; ++entry) {
    info += fmt::format("160000 {} 0\t{}/{:05}\n", LINKED_COMMIT_SHA1, long_directory, entry);
  }
  options.stdin_text = info;
  added = run_captured({"git", "-C", flood.string(), "update-index", "--index-info"}, options);
  ASSERT_TRUE(added && added->status.success());
  git(flood, {"update-index", "--index-version", "4"});
  // Secures the premise of the case. The 3000 paths of 3006 bytes come to over 9,000,000 bytes in
  // git's listing, while the file must stay below 562,500, so the listing is at least sixteen
  // times as large.
  ASSERT_LT(fs::file_size(flood / ".git/index"), 3000u * 3000u / 16);
  UniqueFd flood_directory = git_directory_of(flood);
  auto flooded = ask_git_for_index_gitlinks(flood_directory.get());
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().display(), "git listed more than kiv reads of an index of that size");
  EXPECT_EQ(flooded.error().os_code, 0);
}

TEST(IndexViaGit, AsksOneAtATimeWithinItsBudgetAndBounds) {
  TempDir temp;
  const fs::path repo = repository_with_index(temp, index_of(2, {{.name = "sub", .flags_length = 2}}));
  UniqueFd git_directory = git_directory_of(repo);
  const std::string ran_out = "the time kiv gives git for the indexes it cannot read ran out";

  // A budget spent asks nothing, and names the index as one nobody could read.
  const GitAskBudget spent(std::chrono::steady_clock::now());
  auto unasked = ask_git_for_index_gitlinks(git_directory.get(), "index", {}, &spent);
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error().display(), ran_out);
  EXPECT_EQ(unasked.error().os_code, 0);
  auto seen = index_gitlinks_as_git_sees(git_directory.get(), "index", {}, &spent);
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().display(),
            "neither kiv nor git could read the git index: kiv: the name of entry 1 of the git index runs on past the "
            "length its flags give; git: " +
                ran_out);

  // While another thread has the turn, an ask with a budget waits no longer than the budget.
  std::promise<void> held;
  std::promise<void> release;
  // "held" is set once the lock is taken, so the main thread cannot ask too early, and "release"
  // keeps the lock until that ask has returned.
  std::thread holder([&] {
    std::unique_lock turn(git_ask_turn());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const GitAskBudget short_budget(std::chrono::milliseconds(50));
  auto waited = ask_git_for_index_gitlinks(git_directory.get(), "index", {}, &short_budget);
  // The thread is released and joined before the first ASSERT, because an early return would
  // destroy a joinable std::thread and so terminate the program.
  release.set_value();
  holder.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().display(), ran_out);
  // The same index with the turn free is answered, which shows that the refusal above came from
  // the wait.
  const GitAskBudget enough(std::chrono::seconds(60));
  auto answered = ask_git_for_index_gitlinks(git_directory.get(), "index", {}, &enough);
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->paths, std::vector<std::string>{"sub"});

  // An index past the byte bound is no index nobody can read: git is not asked about it.
  const auto size = fs::file_size(repo / ".git/index");
  const std::string past =
      fmt::format("the git index is {} bytes, more than the {} bytes kiv reads of it", size, size - 1);
  // One byte less than the file's size is the largest bound that still refuses it. The combined
  // call passes this error on as it is, without the "neither kiv nor git" wording.
  for (auto bounded : {ask_git_for_index_gitlinks(git_directory.get(), "index", {.max_bytes = size - 1}),
                       index_gitlinks_as_git_sees(git_directory.get(), "index", {.max_bytes = size - 1})}) {
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().display(), past);
    EXPECT_EQ(bounded.error().os_code, EFBIG);
    EXPECT_TRUE(index_read_bound_reached(bounded.error()));
  }
}

}  // namespace
}  // namespace kiv
