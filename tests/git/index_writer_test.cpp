// kiv writes an index again itself: git, reading what kiv wrote, lists exactly the entries kiv
// kept, as the original held them; where kiv cannot be sure of that, it declines.

#include "git/index_writer.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git/index_gitlinks.h"
#include "git/isolated_git.h"
#include "support/git_repo.h"
#include "support/hand_made_index.h"
#include "support/test_support.h"
#include "util/file_io.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

using test_support::git;
using test_support::TempDir;

// The length has to match the repository's object format, so make_writer_repository chooses
// between the two. Neither commit exists; git indexes and commits a gitlink without having the
// commit it names.
constexpr std::string_view GITLINK_SHA1 = "1111111111111111111111111111111111111111";
constexpr std::string_view GITLINK_SHA256 = "1111111111111111111111111111111111111111111111111111111111111111";

/// One entry as `git ls-files --stage --debug -z` lists it: its record and its flags (the stat
/// data left out: kiv zeroes it).
struct GitListed {
  // Mode, object name and stage, then a tab and the path.
  std::string record;
  std::string flags;

  // Compares record and flags together, so a lost flag fails a test even where path and object
  // agree.
  bool operator==(const GitListed&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints failed comparisons with it, rather
// than as raw bytes.
void PrintTo(const GitListed& listed, std::ostream* out) { *out << listed.record << " flags " << listed.flags; }

/// The entries git, with no configuration but the repository's, lists in the index file
/// `index` of the repository at `repo`; nothing when git fails.
std::optional<std::vector<GitListed>> listed_by_git(const fs::path& repo, const fs::path& index) {
  // GIT_INDEX_FILE lets git read any index file against the objects and settings of one
  // repository, so the original and the rewritten index are listed under the same conditions.
  CaptureOptions options =
      isolated_git_options({"GIT_DIR=" + (repo / ".git").string(), "GIT_INDEX_FILE=" + index.string()});
  auto listing = run_captured({"git", "ls-files", "--stage", "--debug", "-z"}, options);
  if (!listing || !listing->status.success()) {
    ADD_FAILURE() << (listing ? listing->stderr_text : listing.error().display());
    return std::nullopt;
  }
  std::vector<GitListed> entries;
  std::string_view rest = listing->stdout_text;
  // With -z the record ends in a NUL, but the debug lines after it still end in newlines, so each
  // turn of the loop cuts at one NUL and then at five newlines.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    // Output cut short gives nothing instead of a partial list, which might happen to match
    // another partial list.
    if (end == std::string_view::npos) return std::nullopt;
    GitListed entry{std::string(rest.substr(0, end)), ""};
    rest.remove_prefix(end + 1);
    // Five lines of what git holds of it, the last "  size: <n>\tflags: <hex>".
    for (int line = 0; line < 5; ++line) {
      const std::size_t line_end = rest.find('\n');
      if (line_end == std::string_view::npos) return std::nullopt;
      const std::string_view text = rest.substr(0, line_end);
      if (line == 4 && text.find("flags: ") != std::string_view::npos) {
        // The 7 is the length of "flags: ", so what is kept is the bare hex number. The four lines
        // before it are stat data and are skipped.
        entry.flags = std::string(text.substr(text.find("flags: ") + 7));
      }
      rest.remove_prefix(line_end + 1);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

/// A repository of `object_format` with three files and two committed gitlinks, "keep/sub" and
/// "drop/sub".
void make_writer_repository(const fs::path& repo, const std::string& object_format) {
  fs::create_directories(repo);
  git(repo, {"init", "-q", "--object-format=" + object_format});
  ASSERT_TRUE(write_file(repo / "a.txt", "a\n"));
  fs::create_directories(repo / "dir");
  fs::create_directories(repo / "other");
  ASSERT_TRUE(write_file(repo / "dir/b.txt", "b\n"));
  ASSERT_TRUE(write_file(repo / "other/c.txt", "c\n"));
  git(repo, {"add", "a.txt", "dir/b.txt", "other/c.txt"});
  // git refuses an object name whose length does not fit the repository's format.
  const std::string_view commit = object_format == "sha1" ? GITLINK_SHA1 : GITLINK_SHA256;
  for (const char* path : {"keep/sub", "drop/sub"}) {
    git(repo, {"update-index", "--add", "--cacheinfo", "160000," + std::string(commit) + "," + path});
  }
  // The commit gives add_conflict a HEAD whose files it can look up by path.
  git(repo, {"commit", "-q", "-m", "base"});
}

/// "conflicted.txt" at stages 1 to 3, the objects of the three files.
void add_conflict(const fs::path& repo) {
  // rev-parse prints one object name per line in the order of its arguments, so names[0] belongs
  // to a.txt, names[1] to dir/b.txt and names[2] to other/c.txt.
  auto objects =
      run_captured({"git", "-C", repo.string(), "rev-parse", "HEAD:a.txt", "HEAD:dir/b.txt", "HEAD:other/c.txt"});
  ASSERT_TRUE(objects && objects->status.success());
  std::vector<std::string> names;
  std::string_view rest = objects->stdout_text;
  while (!rest.empty()) {
    names.emplace_back(rest.substr(0, rest.find('\n')));
    rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
  }
  ASSERT_EQ(names.size(), 3u);
  CaptureOptions options;
  // Stages 1, 2 and 3 are the common ancestor, ours and theirs. With no stage 0 line the path
  // stays unmerged, and three different objects make a mix-up of stages visible in the listing.
  options.stdin_text = "100644 " + names[0] + " 1\tconflicted.txt\n100644 " + names[1] + " 2\tconflicted.txt\n100644 " +
                       names[2] + " 3\tconflicted.txt\n";
  auto added = run_captured({"git", "-C", repo.string(), "update-index", "--index-info"}, options);
  ASSERT_TRUE(added && added->status.success());
}

// One row of the table below. Either git_made shapes a repository or hand_made carries the bytes,
// and a declined text that is not empty means the read must fail. The defaults let a row end at
// its last field that matters.
struct WriterCase {
  const char* description;
  /// The object format of the repository; hand-made cases have none.
  std::string object_format;
  /// Makes the index in the repository (`git`), or returns one made byte by byte.
  std::function<void(const fs::path& repo)> git_made;
  std::string hand_made = {};
  /// The format kiv is told; nothing: it reads with both.
  std::optional<ObjectFormat> told = std::nullopt;
  /// The version kiv writes, or why it declines.
  std::uint32_t version = 2;
  // The whole message is compared, not just its beginning. When it is set, version goes unused and
  // rows give 0.
  std::string declined = {};
  /// Extensions the original holds that the index kiv writes lacks.
  std::vector<std::string> dropped_extensions = {};
};

std::uint32_t version_of(std::string_view index) {
  std::uint32_t value = 0;
  // The version is a big-endian number in bytes 4 to 7, after the four-byte signature: 00 00 00 03
  // gives 3. The cast keeps a byte above 0x7f from being sign-extended. The index must have at
  // least 8 bytes.
  for (std::size_t at = 4; at < 8; ++at) value = (value << 8) | static_cast<unsigned char>(index[at]);
  return value;
}

TEST(IndexWriter, GitListsExactlyTheKeptEntriesOfWhatKivWritesOrKivDeclines) {
  const std::vector<WriterCase> cases = {
      {"version 2: files, a conflict at stages 1 to 3, an assume-unchanged file",
       "sha1",
       [](const fs::path& repo) {
         add_conflict(repo);
         git(repo, {"update-index", "--assume-unchanged", "a.txt"});
         git(repo, {"update-index", "--index-version", "2"});
       },
       {},
       ObjectFormat::sha1,
       2},
      {"version 3: intent-to-add and skip-worktree entries keep their extended flags",
       "sha1",
       [](const fs::path& repo) {
         // An intent-to-add entry is recorded without its content being added. Its mark is an
         // extended flag, which version 2 has no room for, so kiv has to write version 3.
         ASSERT_TRUE(write_file(repo / "later.txt", "later\n"));
         git(repo, {"add", "--intent-to-add", "later.txt"});
         // Marks a file and a gitlink, so that extended flags are checked on both kinds of entry.
         git(repo, {"update-index", "--skip-worktree", "dir/b.txt", "keep/sub"});
       },
       {},
       ObjectFormat::sha1,
       3},
      {"version 4 without extended flags, written as version 2",
       "sha1",
       [](const fs::path& repo) {
         // Version 4 shortens each path against the one before it. No entry here has extended
         // flags, so the full paths fit in version 2.
         git(repo, {"update-index", "--index-version", "4"});
       },
       {},
       ObjectFormat::sha1,
       2},
      {"version 4 with a skip-worktree entry, written as version 3",
       "sha1",
       [](const fs::path& repo) {
         git(repo, {"update-index", "--index-version", "4"});
         // This one flag makes the difference from the case before: the same version 4 source now
         // needs version 3.
         git(repo, {"update-index", "--skip-worktree", "other/c.txt"});
       },
       {},
       ObjectFormat::sha1,
       3},
      {"SHA-256 object names, the format known",
       "sha256",
       [](const fs::path& repo) { add_conflict(repo); },
       {},
       ObjectFormat::sha256,
       2},
      {"SHA-256 object names, read with both lengths", "sha256", [](const fs::path&) {}, {}, std::nullopt, 2},
      {"a sparse index: its directory entries, and the extension that makes them so",
       "sha1",
       [](const fs::path& repo) {
         git(repo, {"sparse-checkout", "init", "--cone", "--sparse-index"});
         // "other" is the one directory left out, so it can shrink to a single directory entry.
         // "drop" is named to keep "drop/sub" an entry of its own, which the test removes later.
         git(repo, {"sparse-checkout", "set", "dir", "keep", "drop"});
       },
       {},
       ObjectFormat::sha1,
       3},
      {"the cache tree, the untracked cache, resolved conflicts and the offset tables are dropped",
       "sha1",
       [](const fs::path& repo) {
         // Adding the file after a conflict makes git record the resolved stages, the REUC
         // extension. The conflict must be gone before write-tree, which refuses unmerged entries
         // and otherwise leaves the cache tree, TREE.
         add_conflict(repo);
         ASSERT_TRUE(write_file(repo / "conflicted.txt", "resolved\n"));
         git(repo, {"add", "conflicted.txt"});
         git(repo, {"write-tree"});
         git(repo, {"-c", "core.untrackedCache=true", "update-index", "--untracked-cache"});
         // Runs last, since the offset tables describe the file as it is written and a later
         // command without these settings would write the index without them.
         git(repo, {"-c", "index.threads=4", "-c", "index.recordEndOfIndexEntries=true", "-c",
                    "index.recordOffsetTable=true", "update-index", "--index-version", "3"});
       },
       {},
       ObjectFormat::sha1,
       2,
       {},
       {"TREE", "REUC", "UNTR", "EOIE", "IEOT"}},
      {"a split index: its entries lie partly in a shared index",
       "sha1",
       [](const fs::path& repo) {
         git(repo, {"update-index", "--split-index"});
       },
       {},
       ObjectFormat::sha1,
       0,
       "it is a split index (some of its entries lie in a shared index)"},
      {"an offset table that a git configured for threads reads otherwise",
       "",
       {},
       test_support::index_read_otherwise_by_threads(),
       ObjectFormat::sha1,
       0,
       "a git configured for threads reads it otherwise (through its offset table)"},
      {"an index that reads as SHA-1 and as SHA-256 object names, the format unknown",
       "",
       {},
       test_support::index_read_two_ways(),
       std::nullopt,
       0,
       "it reads both as an index of SHA-1 object names and as one of SHA-256 ones"},
      {"an extension git refuses",
       "",
       {},
       test_support::index_of(2, {{.name = "sub"}}, test_support::extension("abcd", "")),
       ObjectFormat::sha1,
       0,
       "kiv cannot read it: the git index has an extension git does not understand: \"abcd\""},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.description);
    TempDir temp;
    const fs::path repo = temp.path() / "repo";
    std::string original = c.hand_made;
    // Hand-made rows skip all of this and never touch a repository; they are judged by the bytes
    // alone.
    if (c.git_made) {
      make_writer_repository(repo, c.object_format);
      c.git_made(repo);
      auto read = read_file(repo / ".git/index");
      ASSERT_TRUE(read);
      original = *read;
    }
    auto content = read_index_file_content(original, c.told);
    // A declined row ends here, so everything after it runs on rows made by git, which is why the
    // format can be worked out from object_format below.
    if (!c.declined.empty()) {
      ASSERT_FALSE(content);
      EXPECT_EQ(content.error().display(), c.declined);
      continue;
    }
    ASSERT_TRUE(content) << content.error().display();
    EXPECT_EQ(content->format, c.object_format == "sha1" ? ObjectFormat::sha1 : ObjectFormat::sha256);
    // Dropping one entry between reading and writing is the edit under test. The same entry is
    // taken out of git's listing of the original further down.
    std::erase_if(content->entries, [](const IndexFileEntry& entry) { return entry.path == "drop/sub"; });
    const std::string written = write_index_file(*content);
    EXPECT_EQ(version_of(written), c.version);
    for (const std::string& signature : c.dropped_extensions) {
      // The original must really hold the extension; otherwise its absence from the written index
      // would prove nothing.
      ASSERT_NE(original.find(signature), std::string::npos) << signature;
      EXPECT_EQ(written.find(signature), std::string::npos) << signature;
    }
    // Read back by kiv as it was written.
    EXPECT_EQ(read_index_file_content(written, c.told), *content);

    // Goes beside the original instead of over it, so that git can list both from one repository.
    ASSERT_TRUE(write_file(repo / ".git/written-index", written));
    auto expected = listed_by_git(repo, repo / ".git/index");
    auto listed = listed_by_git(repo, repo / ".git/written-index");
    ASSERT_TRUE(expected && listed);
    // A record reads "160000 <name> 0\tdrop/sub", and the tab in the suffix ties the match to the
    // whole path, not to the end of a longer one.
    std::erase_if(*expected, [](const GitListed& entry) { return entry.record.ends_with("\tdrop/sub"); });
    // The order counts as well as the content, because the vectors are compared element by
    // element.
    EXPECT_EQ(*listed, *expected);
  }
}

TEST(IndexWriter, AnIndexOfEntriesNoGitWritesIsWrittenAsItReads) {
  // Paths git never writes (a gitlink at ".", an empty one) and one of 0xfff bytes or more,
  // which git finds by its NUL, read back as they were.
  const std::string long_path = std::string(5000, 'l');
  // In version 4 "strip" says how many bytes to cut from the end of the previous path before the
  // new bytes are added. One byte removes "." ahead of "file", and four remove "file" ahead of the
  // long path.
  const std::string index = test_support::index_of(
      4, {{.name = ""},
          {.name = "."},
          {.name = "file", .mode = test_support::REGULAR_FILE, .extended = 0x4000, .strip = std::string(1, '\x01')},
          {.name = long_path, .mode = test_support::REGULAR_FILE, .strip = std::string(1, '\x04')}});
  auto content = read_index_file_content(index, ObjectFormat::sha1);
  ASSERT_TRUE(content) << content.error().display();
  ASSERT_EQ(content->entries.size(), 4u);
  EXPECT_EQ(content->entries[1].path, ".");
  EXPECT_EQ(content->entries[2].extended_flags, 0x4000);
  EXPECT_EQ(content->entries[2].path, "file");
  EXPECT_EQ(content->entries[3].path, long_path);
  const std::string written = write_index_file(*content);
  // "file" carries extended flags, so the version 4 input comes out as version 3, with its paths
  // in full.
  EXPECT_EQ(version_of(written), 3u);
  EXPECT_EQ(read_index_file_content(written, ObjectFormat::sha1), *content);
  // A second reader, the one that collects gitlinks, must accept the written bytes too. It lists
  // the two entries given no mode above and leaves out the two regular files.
  auto gitlinks = parse_index_gitlinks(written, {}, ObjectFormat::sha1);
  ASSERT_TRUE(gitlinks) << gitlinks.error().display();
  EXPECT_EQ(gitlinks->paths, (std::vector<std::string>{"", "."}));
}

}  // namespace
}  // namespace kiv
