/*
 * Checks the gitlinks kiv reads from a git index, for many cases against git's own list of the
 * same index. A case gets its index either by running git in a temporary repository or from bytes
 * laid out by hand, then reads it from memory with parse_index_gitlinks or through a held git
 * directory descriptor with read_index_gitlinks. Paths must match exactly, and failures are
 * compared by their text, their os_code or both. Further tests damage or remove the parts of a
 * split index, run into the byte and time bounds, and check which gitlink paths are refused.
 */
#include "git/index_gitlinks.h"

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/hand_made_index.h"
#include "support/git_repo.h"
#include "support/test_support.h"
#include "util/directory_fd.h"
#include "util/file_io.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

using test_support::Checksum;
using test_support::extension;
using test_support::git;
using test_support::GITLINK;
using test_support::gitlinks_git_lists;
using test_support::HandEntry;
using test_support::index_file;
using test_support::index_of;
using test_support::REGULAR_FILE;
using test_support::TempDir;

// No object of either name is ever created: the index records the name of a gitlink's commit
// without needing the commit. The lengths, 40 and 64 hex digits, are those of the two object
// formats.
constexpr const char* COMMIT_SHA1 = "1111111111111111111111111111111111111111";
constexpr const char* COMMIT_SHA256 = "2222222222222222222222222222222222222222222222222222222222222222";
/// Keeps what a split index adds in its split part: git otherwise writes a new shared index
/// once the split part holds a fifth of the entries.
const std::vector<std::string> KEEP_SPLIT = {"-c", "splitIndex.maxPercentChange=100"};

/// The gitlinks of the index of the repository at `repo`, read through a held descriptor.
Result<IndexGitlinks> gitlinks_of(const fs::path& repo) {
  // The git directory is opened once and the index is looked up beneath that descriptor. A failure
  // to open it comes back as the result's error, like a failure to read the index.
  auto git_directory = open_directory_at(AT_FDCWD, (repo / ".git").c_str());
  if (!git_directory) return std::unexpected(git_directory.error());
  return read_index_gitlinks(git_directory->get());
}

// Takes the first list by value, so KEEP_SPLIT itself stays as it is. KEEP_SPLIT has to come first
// in the command, because git takes "-c" options before the subcommand.
std::vector<std::string> concatenated(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

struct GitWrittenCase {
  const char* description;
  const char* object_format;
  /// Runs last, given the repository and an object name of its format.
  std::function<void(const fs::path& repo, const std::string& commit)> write;
  // Whether the index ends up split: the test then expects exactly one shared index and also
  // parses both parts from memory, and otherwise expects no shared index.
  bool split = false;
};

/// A repository with a file, an intent-to-add entry and three gitlinks, its index then
/// written as `test_case` says.
void make_case_repository(const fs::path& repo, const GitWrittenCase& test_case) {
  fs::create_directories(repo / "deep/er");
  git(repo, {"init", "-q", std::string("--object-format=") + test_case.object_format});
  // The name must have the length of the repository's object format, or git refuses the entry.
  const std::string commit = std::string(test_case.object_format) == "sha1" ? COMMIT_SHA1 : COMMIT_SHA256;
  ASSERT_TRUE(write_file(repo / "file.txt", "text\n"));
  ASSERT_TRUE(write_file(repo / "deep/er/intent.txt", "later\n"));
  git(repo, {"add", "file.txt"});
  git(repo, {"add", "--intent-to-add", "deep/er/intent.txt"});
  // The paths share beginnings so that version 4 has something to shorten. In index order
  // "deep/ern" follows "deep/er/sub": they share the 7 bytes "deep/er", so 4 of the 11 bytes are
  // dropped and "n" is added.
  for (const char* path : {"deep/er/sub", "deep/ern", "vendor/lib"}) {
    git(repo, {"update-index", "--add", "--cacheinfo", "160000," + commit + "," + path});
  }
  // Runs after every entry is in place, so that the index it rewrites or splits already holds
  // them.
  test_case.write(repo, commit);
}

TEST(IndexGitlinks, ReadsWhatGitListsInEveryIndexGitWrites) {
  const std::vector<GitWrittenCase> cases = {
      {"version 2", "sha1",
       [](const fs::path& repo, const std::string&) {
         git(repo, {"update-index", "--index-version", "2"});
       }},
      {"version 3: intent-to-add and skip-worktree entries carry extended flags", "sha1",
       [](const fs::path& repo, const std::string&) {
         git(repo, {"update-index", "--index-version", "3"});
         // Marks a gitlink as well as a file, so an entry that must itself be listed carries the
         // extra two bytes of flags before its name.
         git(repo, {"update-index", "--skip-worktree", "deep/ern", "file.txt"});
       }},
      {"version 4: paths shortened against the previous one", "sha1",
       [](const fs::path& repo, const std::string&) {
         git(repo, {"update-index", "--index-version", "4"});
       }},
      {"SHA-256 object names", "sha256",
       [](const fs::path& repo, const std::string&) {
         // A SHA-256 name takes 32 bytes instead of 20, which moves the flags and the path of an
         // entry: its fixed part is 74 bytes, not 62.
         git(repo, {"update-index", "--index-version", "2"});
       }},
      {"SHA-256 object names, version 4", "sha256",
       [](const fs::path& repo, const std::string&) {
         git(repo, {"update-index", "--index-version", "4"});
       }},
      {"offset tables for threaded reading", "sha1",
       [](const fs::path& repo, const std::string&) {
         // A fixed thread count keeps the outcome from depending on how many processors the
         // machine has.
         git(repo,
             {"-c", "index.threads=4", "-c", "index.recordOffsetTable=true", "update-index", "--index-version", "4"});
       }},
      {"conflicted gitlink at stages 1 to 3", "sha1",
       [](const fs::path& repo, const std::string& commit) {
         // The merged entry goes first, so that the path is left with the conflict stages alone.
         // Stages 1 and 2 are gitlinks and stage 3 is a regular file, so the mode has to be judged
         // for each stage and not once for the path.
         git(repo, {"update-index", "--force-remove", "deep/ern"});
         auto info = run_captured({"git", "-C", repo.string(), "update-index", "--index-info"}, [&] {
           CaptureOptions options;
           options.stdin_text = "160000 " + commit + " 1\tdeep/ern\n160000 " + commit + " 2\tdeep/ern\n100644 " +
                                commit + " 3\tdeep/ern\n";
           return options;
         }());
         ASSERT_TRUE(info && info->status.success());
       }},
      {"split: a gitlink added after the split, a file made a gitlink, a gitlink deleted", "sha1",
       [](const fs::path& repo, const std::string& commit) {
         // The split moves the entries so far into the shared index, and the commands after it are
         // recorded as changes in the split part. Starting from deep/er/sub, deep/ern and
         // vendor/lib, the changes leave added/sub, deep/er/sub and file.txt as gitlinks.
         git(repo, concatenated(KEEP_SPLIT, {"update-index", "--split-index"}));
         git(repo,
             concatenated(KEEP_SPLIT, {"update-index", "--add", "--cacheinfo", "160000," + commit + ",added/sub"}));
         // No "--add" here or in the next command: both paths are already in the index and have
         // their mode replaced, once from file to gitlink and once the other way.
         git(repo, concatenated(KEEP_SPLIT, {"update-index", "--cacheinfo", "160000," + commit + ",file.txt"}));
         git(repo, concatenated(KEEP_SPLIT, {"update-index", "--cacheinfo", "100644," + commit + ",deep/ern"}));
         git(repo, concatenated(KEEP_SPLIT, {"update-index", "--force-remove", "vendor/lib"}));
       },
       true},
      {"split, version 4", "sha1",
       [](const fs::path& repo, const std::string& commit) {
         // The version is set before the split, so that the shared index is written with shortened
         // paths as well.
         git(repo, {"update-index", "--index-version", "4"});
         git(repo, concatenated(KEEP_SPLIT, {"update-index", "--split-index"}));
         git(repo,
             concatenated(KEEP_SPLIT, {"update-index", "--add", "--cacheinfo", "160000," + commit + ",added/sub"}));
         git(repo, concatenated(KEEP_SPLIT, {"update-index", "--force-remove", "deep/er/sub"}));
       },
       true},
      {"split, SHA-256 object names", "sha256",
       [](const fs::path& repo, const std::string& commit) {
         // Nothing is deleted in this case, so the list has five gitlinks: the three of the shared
         // index, the added one, and file.txt, whose entry is replaced.
         git(repo, concatenated(KEEP_SPLIT, {"update-index", "--split-index"}));
         git(repo,
             concatenated(KEEP_SPLIT, {"update-index", "--add", "--cacheinfo", "160000," + commit + ",added/sub"}));
         git(repo, concatenated(KEEP_SPLIT, {"update-index", "--cacheinfo", "160000," + commit + ",file.txt"}));
       },
       true},
  };
  for (const GitWrittenCase& test_case : cases) {
    SCOPED_TRACE(test_case.description);
    TempDir temp;
    const fs::path repo = temp.path() / "repo";
    make_case_repository(repo, test_case);
    auto listed = gitlinks_git_lists(repo);
    ASSERT_TRUE(listed);
    // Two empty lists would compare equal below and prove nothing.
    ASSERT_FALSE(listed->empty());
    auto gitlinks = gitlinks_of(repo);
    ASSERT_TRUE(gitlinks) << gitlinks.error().display();
    EXPECT_EQ(gitlinks->paths, *listed);
    if (!test_case.split) {
      EXPECT_TRUE(gitlinks->shared_indexes.empty());
      continue;
    }
    ASSERT_EQ(gitlinks->shared_indexes.size(), 1u);
    const std::string shared_name = gitlinks->shared_indexes[0];
    EXPECT_TRUE(shared_name.starts_with("sharedindex."));
    // The split part really holds changes: without the shared index nothing can be read.
    auto index = read_file(repo / ".git/index");
    auto shared = read_file(repo / ".git" / shared_name);
    ASSERT_TRUE(index && shared);
    // Bytes in memory come without a repository to name their format. Without this argument both
    // name lengths would be tried and their results joined, which would hide a wrong reading.
    const ObjectFormat format =
        std::string(test_case.object_format) == "sha1" ? ObjectFormat::sha1 : ObjectFormat::sha256;
    EXPECT_EQ(parse_index_gitlinks(*index, {}, format).error().display(),
              "the git index is split and its shared index " + shared_name + " is not at hand");
    auto parsed = parse_index_gitlinks(
        *index,
        [&](std::string_view name) -> Result<std::string_view> {
          // Handing over the content for one name alone makes a parse that asks for a wrong shared
          // index fail instead of passing by luck.
          if (name != shared_name) return fail("asked for {}", name);
          return std::string_view(*shared);
        },
        format);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->paths, *listed);
  }
}

TEST(IndexGitlinks, ReadsALargeIndexAsGitDoes) {
  TempDir temp;
  const fs::path repo = temp.path() / "repo";
  // Run from the parent directory because the repository's own directory does not exist until this
  // command makes it.
  git(repo.parent_path(), {"init", "-q", repo.string()});
  std::string info;
  // Every 4999th entry is a gitlink, from entry 7 on: 7, 5006, 10005 and so on to 39999, nine in
  // all, spread over the index so that losing one's place anywhere shows. The zero-padded names
  // keep the entries in index order.
  for (int entry = 0; entry < 40000; ++entry) {
    const char* mode = entry % 4999 == 7 ? "160000" : "100644";
    info += fmt::format("{} {} 0\tdirectory{:03}/file{:05}\n", mode, COMMIT_SHA1, entry / 1000, entry);
  }
  CaptureOptions options;
  options.stdin_text = info;
  // One git process takes all the entries from its standard input; adding them one by one would
  // start 40000.
  auto added = run_captured({"git", "-C", repo.string(), "update-index", "--index-info"}, options);
  ASSERT_TRUE(added && added->status.success());
  // These run one after another on the same repository, so their order counts: the last adds a
  // gitlink to the split part that the third creates, and leaves the nine others in the shared
  // index.
  const std::vector<std::vector<std::string>> rewrites = {
      {"update-index", "--index-version", "2"},
      {"-c", "index.threads=4", "update-index", "--index-version", "4"},
      concatenated(KEEP_SPLIT, {"update-index", "--index-version", "3", "--split-index"}),
      concatenated(KEEP_SPLIT,
                   {"update-index", "--add", "--cacheinfo", std::string("160000,") + COMMIT_SHA1 + ",late/sub"}),
  };
  for (const std::vector<std::string>& rewrite : rewrites) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(rewrite, " ")));
    git(repo, rewrite);
    auto listed = gitlinks_git_lists(repo);
    ASSERT_TRUE(listed);
    auto gitlinks = gitlinks_of(repo);
    ASSERT_TRUE(gitlinks) << gitlinks.error().display();
    EXPECT_EQ(gitlinks->paths, *listed);
    // Guards against both sides agreeing on a list that has lost its gitlinks.
    EXPECT_GE(gitlinks->paths.size(), 8u);
  }
}

struct HandMadeCase {
  const char* description;
  std::string index;
  /// The gitlinks kiv reads, or the failure it gives.
  std::vector<std::string> gitlinks;
  // Empty when kiv reads the index. It is kept apart from git_reads because the two can differ:
  // git reads the index with too many entries, which kiv refuses.
  std::string failure;
  /// Whether git reads the index too (when kiv does, it must list the same gitlinks).
  bool git_reads = true;
  /// What git lists when it shows a path otherwise than the index holds it.
  std::optional<std::vector<std::string>> git_lists = std::nullopt;
};

// The fixed part of a SHA-1 entry is 62 bytes, and an entry is padded with at least one NUL to a
// multiple of 8. The 15-byte name with a NUL inside therefore makes an entry of 80 bytes. Taken to
// end at that NUL, its name would be 2 bytes long and the entry 72, and the next one would be
// looked for 8 bytes too early.
TEST(IndexGitlinks, ReadsHandMadeIndexesAsGitReadsThem) {
  // In version 4, "2" is added to the whole previous name, giving "sub2", whose length is the 4 in
  // the flags; dropping 4 bytes from the 3 of "sub" is a bad path. An extension's header alone
  // takes 8 bytes, so 7 stray bytes cannot hold one. The extended flags 0x0100 are reported as the
  // upper half of a 32-bit value, 0x01000000.
  const std::vector<HandMadeCase> cases = {
      {"a checksum that does not match", index_of(2, {{.name = "sub"}}, {}, Checksum::wrong), {"sub"}, ""},
      {"no checksum (zeros, as index.skipHash writes)",
       index_of(4, {{.name = "sub"}}, {}, Checksum::zeros),
       {"sub"},
       ""},
      {"a NUL inside the length the flags give: the next entry lies where the length says",
       index_of(2, {{.name = std::string("ab\0cdefghijklmn", 15), .mode = REGULAR_FILE}, {.name = "sub"}}),
       {"sub"},
       ""},
      {"extended flags (skip-worktree) in version 2", index_of(2, {{.name = "sub", .extended = 0x4000}}), {"sub"}, ""},
      {"version 4: the first entry's bytes to drop are ignored",
       index_of(4, {{.name = "sub", .strip = "\x05"}, {.name = "2", .flags_length = 4}}),
       {"sub", "sub2"},
       ""},
      {"a gitlink without a name, which git lists as \"./\"",
       index_of(2, {{.name = ""}, {.name = "sub"}}),
       {"", "sub"},
       "",
       true,
       std::vector<std::string>{"./", "sub"}},
      {"an unknown extension starting with a capital is skipped",
       index_of(2, {{.name = "sub"}}, extension("ZZZZ", "anything")),
       {"sub"},
       ""},
      {"fewer than 8 stray bytes before the checksum", index_of(2, {{.name = "sub"}}, "1234567"), {"sub"}, ""},
      {"an unknown lower-case extension",
       index_of(2, {{.name = "sub"}}, extension("abcd", "")),
       {},
       "the git index has an extension git does not understand: \"abcd\"",
       false},
      {"unknown extended flags",
       index_of(3, {{.name = "sub", .extended = 0x0100}}),
       {},
       "entry 1 of the git index has unknown extended flags 0x01000000",
       false},
      {"version 5", index_of(5, {{.name = "sub"}}), {}, "git index version 5 is not read", false},
      {"more entries than the file holds (git reads on into the zeros past the end of the file)",
       index_file(2, 2, test_support::entry_bytes({.name = "sub"}, 2)),
       {},
       "the git index ends inside entry 2"},
      {"a name running on past the length the flags give",
       index_of(2, {{.name = "sub", .flags_length = 2}}),
       {},
       "the name of entry 1 of the git index runs on past the length its flags give"},
      {"version 4 dropping more than the previous name holds",
       index_of(4, {{.name = "sub"}, {.name = "x", .strip = "\x04"}}),
       {},
       "entry 2 of the git index has a bad path",
       false},
      {"not an index at all", "PACK0000000000000000000000000000000", {}, "not a git index", false},
  };
  for (const HandMadeCase& test_case : cases) {
    SCOPED_TRACE(test_case.description);
    // The repositories git reads them in below name objects with SHA-1.
    auto gitlinks = parse_index_gitlinks(test_case.index, {}, ObjectFormat::sha1);
    if (test_case.failure.empty()) {
      ASSERT_TRUE(gitlinks) << gitlinks.error().display();
      EXPECT_EQ(gitlinks->paths, test_case.gitlinks);
    } else {
      ASSERT_FALSE(gitlinks);
      EXPECT_EQ(gitlinks.error().display(), test_case.failure);
      // A malformed index is no failed system call, so a caller that looks at os_code cannot take
      // it for a missing file.
      EXPECT_EQ(gitlinks.error().os_code, 0);
    }
    TempDir temp;
    const fs::path repo = temp.path() / "repo";
    git(temp.path(), {"init", "-q", repo.string()});
    ASSERT_TRUE(write_file(repo / ".git/index", test_case.index));
    auto listed = gitlinks_git_lists(repo);
    // Git gets the same bytes even where kiv refused them, so the table also records where kiv is
    // stricter than git.
    EXPECT_EQ(listed.has_value(), test_case.git_reads);
    if (listed && gitlinks) {
      // git_lists stands in where git shows a path in another form, such as "./" for the empty
      // name; otherwise the two lists must be equal.
      EXPECT_EQ(test_case.git_lists.value_or(gitlinks->paths), *listed);
    }
  }
}

TEST(IndexGitlinks, TakesTheObjectNamesLengthFromTheRepositoryNeverFromTheChecksum) {
  // Without the repository's format both lengths are read: SHA-1's reading gives "sub", and
  // whatever SHA-256's gives is added.
  const std::string unchecked = index_of(4, {{.name = "sub"}}, {}, Checksum::zeros);
  // The zeros in the checksum's place fit either hash, so nothing at the end of the file hints at
  // a format.
  auto both = parse_index_gitlinks(unchecked);
  ASSERT_TRUE(both) << both.error().display();
  ASSERT_FALSE(both->paths.empty());
  EXPECT_EQ(both->paths[0], "sub");
  EXPECT_EQ(parse_index_gitlinks(unchecked, {}, ObjectFormat::sha1)->paths, std::vector<std::string>{"sub"});

  // An index laid out with SHA-256 object names but ending in a SHA-1 checksum: git in a
  // SHA-256 repository reads its gitlink, and so does kiv, told the format by the repository
  // or reading both ways.
  std::string body = test_support::entry_bytes({.name = "sub"}, 2, 32);
  // A SHA-256 reader sets aside the last 32 bytes as the checksum. These 12 zeros and the 20 bytes
  // of the SHA-1 checksum make up that number, so the entry ends where such a reader expects it
  // to.
  body.append(12, '\0');
  const std::string misleading = index_file(2, 1, body);
  EXPECT_FALSE(parse_index_gitlinks(misleading, {}, ObjectFormat::sha1));
  // One of the two readings fails here, as the line before shows, and that must not cost the
  // gitlink the other finds.
  EXPECT_EQ(parse_index_gitlinks(misleading)->paths, std::vector<std::string>{"sub"});
  EXPECT_EQ(parse_index_gitlinks(misleading, {}, ObjectFormat::sha256)->paths, std::vector<std::string>{"sub"});
  TempDir temp;
  const fs::path repo = temp.path() / "repo";
  git(temp.path(), {"init", "-q", "--object-format=sha256", repo.string()});
  ASSERT_TRUE(write_file(repo / ".git/index", misleading));
  EXPECT_EQ(gitlinks_git_lists(repo), std::vector<std::string>{"sub"});
  auto gitlinks = gitlinks_of(repo);
  ASSERT_TRUE(gitlinks) << gitlinks.error().display();
  EXPECT_EQ(gitlinks->paths, std::vector<std::string>{"sub"});
}

TEST(IndexGitlinks, AnIndexThatReadsTwoWaysIsReadAsGitReadsItOrBothWays) {
  const std::string two_ways = test_support::index_read_two_ways();
  // Pins the size of the bytes the helper lays out, since reading them two ways hangs on where
  // each entry falls.
  ASSERT_EQ(two_ways.size(), 260u);
  // Both readings succeed and differ: one gitlink with SHA-1 names, none with SHA-256 names. In
  // the cases below an empty list therefore means that SHA-256 alone was used, while "sub" means
  // that the SHA-1 reading was used, alone or with the other.
  EXPECT_EQ(parse_index_gitlinks(two_ways, {}, ObjectFormat::sha1)->paths, std::vector<std::string>{"sub"});
  EXPECT_EQ(parse_index_gitlinks(two_ways, {}, ObjectFormat::sha256)->paths, std::vector<std::string>{});

  struct FormatCase {
    const char* description;
    /// Turns the fresh repository's git directory into the case's.
    std::function<void(const fs::path& git_directory)> make;
    std::vector<std::string> gitlinks;
    /// Whether git, run there, lists what it sees (it refuses some of these repositories).
    bool git_lists = true;
  };
  const std::vector<FormatCase> cases = {
      {"no configuration at all, as in a repository kiv set aside: git reads SHA-1 names",
       [](const fs::path& git_directory) { fs::remove(git_directory / "config"); },
       {"sub"}},
      {"a configuration that names no object format", [](const fs::path&) {}, {"sub"}},
      {"a SHA-256 repository",
       [](const fs::path& git_directory) {
         // Git heeds extensions.objectformat only under repository format version 1, so both
         // settings are needed for a SHA-256 repository.
         git(git_directory, {"config", "--file", "config", "core.repositoryformatversion", "1"});
         git(git_directory, {"config", "--file", "config", "extensions.objectformat", "sha256"});
       },
       {}},
      {"a configuration git reaches through a link: both ways",
       [](const fs::path& git_directory) {
         git(git_directory, {"config", "--file", "config", "core.repositoryformatversion", "1"});
         git(git_directory, {"config", "--file", "config", "extensions.objectformat", "sha256"});
         // The target stays in the same directory, so git still finds the SHA-256 setting through
         // the link. Getting "sub" shows that kiv did not settle on SHA-256 from a configuration
         // reached that way.
         fs::rename(git_directory / "config", git_directory / "config.real");
         fs::create_symlink("config.real", git_directory / "config");
       },
       {"sub"}},
      {"a configuration that is a directory: both ways",
       [](const fs::path& git_directory) {
         fs::remove(git_directory / "config");
         fs::create_directory(git_directory / "config");
       },
       {"sub"},
       false},
      {"an object format git does not know: both ways",
       [](const fs::path& git_directory) {
         git(git_directory, {"config", "--file", "config", "extensions.objectformat", "sha3"});
       },
       {"sub"},
       false},
      {"a commondir, which takes the configuration from elsewhere: both ways",
       [](const fs::path& git_directory) { ASSERT_TRUE(write_file(git_directory / "commondir", "../elsewhere\n")); },
       {"sub"},
       false},
  };
  for (const FormatCase& test_case : cases) {
    SCOPED_TRACE(test_case.description);
    TempDir temp;
    const fs::path repo = temp.path() / "repo";
    git(temp.path(), {"init", "-q", repo.string()});
    ASSERT_TRUE(write_file(repo / ".git/index", two_ways));
    // Comes after the index is written and just before the reading, as some cases leave a
    // repository that git refuses to work in.
    test_case.make(repo / ".git");
    auto gitlinks = gitlinks_of(repo);
    ASSERT_TRUE(gitlinks) << gitlinks.error().display();
    EXPECT_EQ(gitlinks->paths, test_case.gitlinks);
    if (!test_case.git_lists) continue;
    // kiv follows every gitlink git follows, and where it cannot be sure how git reads the
    // index, those of the other reading too.
    auto listed = gitlinks_git_lists(repo);
    ASSERT_TRUE(listed);
    // Contained, not equal: with the linked configuration git reads SHA-256 names and lists
    // nothing, while kiv also keeps the "sub" of the other reading.
    for (const std::string& path : *listed) EXPECT_THAT(gitlinks->paths, ::testing::Contains(path));
    // Where kiv finds nothing, git must find nothing either, or kiv would have missed a gitlink
    // that git follows.
    if (test_case.gitlinks.empty()) {
      EXPECT_TRUE(listed->empty());
    }
  }
}

TEST(IndexGitlinks, ReadsTheEntriesAThreadedGitReads) {
  const std::string index = test_support::index_read_otherwise_by_threads();
  TempDir temp;
  const fs::path repo = temp.path() / "repo";
  git(temp.path(), {"init", "-q", repo.string()});
  ASSERT_TRUE(write_file(repo / ".git/index", index));
  // The same bytes give git no gitlink by default and "hidden" with four threads. Kiv cannot know
  // which settings git will run with, so it has to report the gitlink that one of the readings
  // finds.
  EXPECT_EQ(gitlinks_git_lists(repo), std::vector<std::string>{});
  EXPECT_EQ(gitlinks_git_lists(repo, {"index.threads=4"}), std::vector<std::string>{"hidden"});
  auto gitlinks = gitlinks_of(repo);
  ASSERT_TRUE(gitlinks) << gitlinks.error().display();
  EXPECT_EQ(gitlinks->paths, std::vector<std::string>{"hidden"});
}

TEST(IndexGitlinks, RefusesWhatItCannotFollowWithoutFollowingIt) {
  TempDir temp;
  const fs::path repo = temp.path() / "repo";
  test_support::make_repository(repo);
  // Added before the split, "sub" lies in the shared index, while "sub2" below goes to the split
  // part. The reading therefore depends on both files.
  git(repo, {"update-index", "--add", "--cacheinfo", std::string("160000,") + COMMIT_SHA1 + ",sub"});
  git(repo, concatenated(KEEP_SPLIT, {"update-index", "--split-index"}));
  git(repo, concatenated(KEEP_SPLIT,
                         {"update-index", "--add", "--cacheinfo", std::string("160000,") + COMMIT_SHA1 + ",sub2"}));
  auto gitlinks = gitlinks_of(repo);
  ASSERT_TRUE(gitlinks) << gitlinks.error().display();
  ASSERT_EQ(gitlinks->shared_indexes.size(), 1u);
  const fs::path shared = repo / ".git" / gitlinks->shared_indexes[0];
  const std::string shared_name = gitlinks->shared_indexes[0];

  // A shared index whose trailing hash is not the one it is named for is not taken.
  auto content = read_file(shared);
  ASSERT_TRUE(content);
  std::string altered = *content;
  // One flipped bit in the last byte changes the trailing hash and leaves the size and the entries
  // alone, so the mismatch with the file's name is the sole thing wrong.
  altered.back() = static_cast<char>(altered.back() ^ 1);
  ASSERT_TRUE(write_file(shared, altered));
  EXPECT_EQ(gitlinks_of(repo).error().display(),
            "the shared git index " + shared_name + " does not end in the object name it is named for");

  // A link in the shared index's place is not followed; a missing one is not "no index".
  fs::remove(shared);
  fs::create_symlink("elsewhere", shared);
  // The code is 0 and not ELOOP, which is kept for a link in the place of the index itself.
  EXPECT_EQ(gitlinks_of(repo).error().os_code, 0);
  fs::remove(shared);
  auto missing = gitlinks_of(repo);
  EXPECT_EQ(missing.error().display(), "the shared git index " + shared_name + " is missing");
  // ENOENT would tell the caller that the repository has no index, although the split part is
  // there and names gitlinks.
  EXPECT_EQ(missing.error().os_code, 0);

  // A link in the index's place is not followed; a missing index is ENOENT.
  fs::rename(repo / ".git/index", repo / ".git/index.real");
  fs::create_symlink("index.real", repo / ".git/index");
  // The link leads to a complete index, so this error comes from refusing the link and not from a
  // missing target.
  EXPECT_EQ(gitlinks_of(repo).error().os_code, ELOOP);
  // Removes the link alone; the index it pointed to stays under its other name, where it is not
  // looked for.
  fs::remove(repo / ".git/index");
  EXPECT_EQ(gitlinks_of(repo).error().os_code, ENOENT);
}

/// The gitlinks of the index of the repository at `repo`, read within `limits`.
Result<IndexGitlinks> gitlinks_within(const fs::path& repo, const IndexReadLimits& limits) {
  auto git_directory = open_directory_at(AT_FDCWD, (repo / ".git").c_str());
  if (!git_directory) return std::unexpected(git_directory.error());
  return read_index_gitlinks(git_directory->get(), "index", limits);
}

TEST(IndexGitlinks, StopsAtItsBoundsAndSaysWhichOne) {
  TempDir temp;
  const fs::path repo = temp.path() / "repo";
  test_support::make_repository(repo);
  for (const char* path : {"a", "b", "c", "d"}) {
    git(repo, {"update-index", "--add", "--cacheinfo", std::string("160000,") + COMMIT_SHA1 + "," + path});
  }
  // The split puts a to d into the shared index and leaves "e" for the split part, which makes the
  // index the smaller of the two files.
  git(repo, concatenated(KEEP_SPLIT, {"update-index", "--split-index"}));
  git(repo, concatenated(KEEP_SPLIT,
                         {"update-index", "--add", "--cacheinfo", std::string("160000,") + COMMIT_SHA1 + ",e"}));
  auto whole = gitlinks_of(repo);
  ASSERT_TRUE(whole) << whole.error().display();
  ASSERT_EQ(whole->shared_indexes.size(), 1u);
  const std::string shared_name = whole->shared_indexes[0];
  const auto index_size = fs::file_size(repo / ".git/index");
  const auto shared_size = fs::file_size(repo / ".git" / shared_name);
  // The cases below need this order: a bound one byte under the shared index's size must still
  // admit the index, or the failure would name the wrong file.
  ASSERT_LT(index_size, shared_size);

  struct BoundCase {
    const char* description;
    IndexReadLimits limits;
    int os_code;
    std::string failure;
  };
  // The bound holds for each file by itself and is inclusive: a bound of exactly the shared
  // index's size lets both be read, though together they are larger.
  const std::vector<BoundCase> cases = {
      {"both files within the bound", {.max_bytes = shared_size}, 0, ""},
      {"the index past the bound", {.max_bytes = index_size - 1}, EFBIG,
       fmt::format("the git index is {} bytes, more than the {} bytes kiv reads of it", index_size, index_size - 1)},
      {"the shared index past the bound", {.max_bytes = shared_size - 1}, EFBIG,
       fmt::format("the shared git index {} is {} bytes, more than the {} bytes kiv reads of it", shared_name,
                   shared_size, shared_size - 1)},
      {"a deadline already passed", {.deadline = std::chrono::steady_clock::now()}, ETIMEDOUT,
       "reading the git index took longer than kiv allows"},
  };
  for (const BoundCase& test_case : cases) {
    SCOPED_TRACE(test_case.description);
    auto gitlinks = gitlinks_within(repo, test_case.limits);
    if (test_case.failure.empty()) {
      ASSERT_TRUE(gitlinks) << gitlinks.error().display();
      EXPECT_EQ(gitlinks->paths, whole->paths);
      continue;
    }
    ASSERT_FALSE(gitlinks);
    EXPECT_EQ(gitlinks.error().display(), test_case.failure);
    EXPECT_EQ(gitlinks.error().os_code, test_case.os_code);
  }

  // A sparse index of many gigabytes fails on its size alone, and one whose reading would take
  // minutes at the first look at the clock past its deadline.
  const fs::path index = repo / ".git/index";
  // The header claims 4294967295 entries with none behind it. Growing the file then adds a hole
  // that reads as zeros and takes up next to no disk space: 64 << 30 is 68719476736 bytes.
  ASSERT_TRUE(write_file(index, index_file(2, 0xffffffff, "")));
  fs::resize_file(index, std::uint64_t{64} << 30);
  // 256 << 20 is 268435456 bytes, the number in the message expected below. The size is held
  // against it before the content matters.
  auto huge = gitlinks_within(repo, {.max_bytes = 256 << 20});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().os_code, EFBIG);
  EXPECT_EQ(huge.error().display(),
            "the git index is 68719476736 bytes, more than the 268435456 bytes kiv reads of it");
  // No byte bound is given, so the size does not stop this reading and the clock has to.
  auto slow = gitlinks_within(repo, {.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().os_code, ETIMEDOUT);
}

TEST(IndexGitlinks, RefusesThePathsGitRefusesToAdd) {
  struct PathCase {
    // A std::string and not a C string, because one of the paths holds a NUL, which would cut it
    // short.
    std::string path;
    bool refused;
  };
  // Paths are judged component by component. An empty component, as in "a//b" or "a/", is refused,
  // and so are "." and "..", and ".git" in either case. A component that merely begins like one of
  // these, such as ".gitmodules" or "...", is accepted.
  const std::vector<PathCase> cases = {
      {".", true},          {"./", true},       {"", true},
      {"vendor/../", true}, {"a/.git/b", true}, {"A/.GIT", true},
      {"/abs", true},       {"a//b", true},     {"a/", true},
      {"..", true},         {".git", true},     {std::string("a\0b", 3), true},
      {"ok/path", false},   {"sub", false},     {".gitmodules", false},
      {"a/.gitx/b", false}, {"...", false},     {"a/.git~1", false},
  };
  for (const PathCase& test_case : cases) {
    // The quotes make the empty path visible in a failure message.
    EXPECT_EQ(refused_gitlink_path(test_case.path), test_case.refused) << '"' << test_case.path << '"';
  }
  // The answer follows the order of the list: "sub" passes, and "vendor/../" is reported before
  // "." is reached. Without a refused path the result is empty, as the next line checks.
  EXPECT_EQ(first_refused_gitlink_path({{"sub", "vendor/../", "."}, {}}), "vendor/../");
  EXPECT_EQ(first_refused_gitlink_path({{"sub", "lib"}, {}}), std::nullopt);
}

}  // namespace
}  // namespace kiv
