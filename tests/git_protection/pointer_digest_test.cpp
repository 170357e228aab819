/*
 * Checks what pointer_digest() returns for the kinds of entry that can stand at a name in an open
 * directory. The fixture holds a temporary directory by descriptor; the tests make entries by path
 * and then digest them by name through that descriptor. A result is a prefix, "file " or "link ",
 * followed by the SHA-256 of the content or the target, or no value where the entry is no pointer.
 * The later tests follow one name through successive changes and try names that are not plain
 * entries.
 */
#include "git_protection/pointer_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "support/test_support.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

/// A directory held open, as the census and the watch hold the places they look at.
class PointerDigestTest : public ::testing::Test {
 protected:
  PointerDigestTest() : directory_(open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

  std::optional<std::string> digest(const std::string& name, EntryIdentity* identity = nullptr) const {
    return pointer_digest(directory_.get(), name, identity);
  }

  fs::path path(const std::string& name) const { return temp_.path() / name; }

  // Must stay declared before directory_: members are initialised in declaration order, and the
  // constructor opens this path.
  test_support::TempDir temp_;
  UniqueFd directory_;
};

TEST_F(PointerDigestTest, WhatAFileOrALinkLeadsToIsItsContentOrItsTargetAndNothingElseIsAPointer) {
  const std::string pointer = "gitdir: ../.git/modules/lib\n";
  // Exactly the bound, so the case that appends one more newline is the smallest file that is too
  // large.
  const std::string at_bound(MAX_GIT_FILE_BYTES, '\n');
  struct Case {
    const char* description;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> expected;
  };
  // The file and the first link carry the same text, newline included, so their hashes agree and
  // the prefix alone tells them apart. That link's target does not exist, which does not matter,
  // since the target's text is what is hashed.
  const std::vector<Case> cases = {
      {"a file", [&](const fs::path& at) { write_text(at, pointer); }, "file " + sha256_hex(pointer)},
      {"a link", [&](const fs::path& at) { fs::create_symlink(pointer, at); }, "link " + sha256_hex(pointer)},
      {"a link to a directory that is there", [&](const fs::path& at) { fs::create_directory_symlink("/", at); },
       "link " + sha256_hex("/")},
      {"a file as large as git reads", [&](const fs::path& at) { write_text(at, at_bound); },
       "file " + sha256_hex(at_bound)},
      // Git takes it for no repository ("too large to be a .git file").
      {"a file larger than git reads", [&](const fs::path& at) { write_text(at, at_bound + "\n"); }, "file unreadable"},
      {"an empty file", [](const fs::path& at) { write_text(at, ""); }, "file " + sha256_hex("")},
      {"nothing", [](const fs::path&) {}, std::nullopt},
      {"a directory", [](const fs::path& at) { fs::create_directory(at); }, std::nullopt},
      // Looked at without waiting for a writer.
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, std::nullopt},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // Gives the cases the names entry-1 to entry-9, so what one case leaves behind is not in the
    // way of the next.
    const std::string name = "entry-" + std::to_string(++number);
    c.make(path(name));
    EXPECT_EQ(digest(name), c.expected);
  }
}

TEST_F(PointerDigestTest, TheIdentityGivenIsOfTheEntryDigestedAndAPointerWrittenOverLeadsElsewhere) {
  write_text(path(".git"), "gitdir: ../.git/modules/lib\n");
  EntryIdentity identity;
  auto before = digest(".git", &identity);
  ASSERT_TRUE(before.has_value());
  struct stat status {};
  ASSERT_EQ(lstat(path(".git").c_str(), &status), 0);
  EXPECT_EQ(identity.inode, status.st_ino);
  EXPECT_EQ(identity.device, status.st_dev);
  EXPECT_TRUE(S_ISREG(identity.mode));

  // Written over in place: the same inode leads elsewhere.
  write_text(path(".git"), "gitdir: /tmp/elsewhere\n");
  EntryIdentity after_identity;
  auto after = digest(".git", &after_identity);
  // An unchanged inode shows that identity alone cannot reveal a pointer written over; the digest
  // has to.
  EXPECT_EQ(after_identity.inode, identity.inode);
  EXPECT_NE(after, before);

  // A link with the file's text names the same path, but git reads it another way.
  fs::remove(path(".git"));
  // The target is byte for byte the file's last content, so a digest without the "file " or "link
  // " prefix would come out equal here.
  fs::create_symlink("gitdir: /tmp/elsewhere\n", path(".git"));
  EXPECT_NE(digest(".git", &after_identity), after);
  EXPECT_TRUE(S_ISLNK(after_identity.mode));

  // Nothing digested, nothing given.
  EntryIdentity untouched;
  // A marker value: it would be lost if the call wrote to the identity before finding that there
  // is no entry.
  untouched.inode = 7;
  fs::remove(path(".git"));
  EXPECT_EQ(digest(".git", &untouched), std::nullopt);
  EXPECT_EQ(untouched.inode, 7u);
}

TEST_F(PointerDigestTest, OnlyAnEntryOfTheDirectoryIsLookedAtNeverAPathThroughALink) {
  fs::create_directory(path("real"));
  write_text(path("real/.git"), "gitdir: /tmp/elsewhere\n");
  fs::create_directory_symlink(path("real"), path("linked"));
  EXPECT_EQ(digest("linked/.git"), std::nullopt);
  // No link is involved here, yet the name is refused: a name with a slash is no entry of the
  // directory itself.
  EXPECT_EQ(digest("real/.git"), std::nullopt);
  EXPECT_EQ(digest(""), std::nullopt);
  EXPECT_EQ(digest("linked"), "link " + sha256_hex(path("real").native()));
}

}  // namespace
}  // namespace kiv
