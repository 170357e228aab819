#include "util/directory_fd.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/atomic_file.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

TEST(ListDirectoryEntries, StopsAtItsBound) {
  TempDir temp;
  for (const char* name : {"a", "b", "c"}) write_text(temp / name, "");
  auto directory = open_directory_at(AT_FDCWD, temp.path().c_str());
  ASSERT_TRUE(directory);
  for (std::size_t bound : {0u, 2u, 3u, 4u}) {
    auto listing = list_directory_entries(directory->get(), bound);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->size(), std::min<std::size_t>(bound, 3)) << bound;
  }
  EXPECT_EQ(list_directory_entries(directory->get())->size(), 3u);
}

TEST(OpenPrivateDirectory, OnlyADirectoryOfTheUsersAloneReachedWithoutALink) {
  TempDir temp;
  const std::vector<std::pair<const char*, mode_t>> modes = {{"own", 0700}, {"group", 0750}, {"others", 0701}};
  for (const auto& [name, mode] : modes) {
    std::filesystem::create_directory(temp / name);
    chmod((temp / name).c_str(), mode);
  }
  std::filesystem::create_directory_symlink(temp / "own", temp / "link");
  for (const auto& [name, expected] : std::vector<std::pair<const char*, bool>>{
           {"own", true}, {"group", false}, {"others", false}, {"link", false}, {"missing", false}}) {
    EXPECT_EQ(static_cast<bool>(open_private_directory(temp / name)), expected) << name;
  }
}

TEST(OpenDirectoryBeneath, CreatesWhatIsMissingBelowTheRoot) {
  TempDir temp;
  auto opened = open_directory_beneath(temp / "root", "a/./b", LinkInPath::replace);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  ASSERT_TRUE(atomic_write_file_at(opened->get(), "f", "content").has_value());
  EXPECT_EQ(read_text(temp / "root/a/b/f"), "content");
}

TEST(OpenDirectoryBeneath, ReplacesALinkOnTheWayInsteadOfFollowingIt) {
  TempDir temp;
  std::filesystem::create_directories(temp / "root/a");
  std::filesystem::create_directories(temp / "elsewhere");
  std::filesystem::create_directory_symlink(temp / "elsewhere", temp / "root/a/b");
  auto opened = open_directory_beneath(temp / "root", "a/b", LinkInPath::replace);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  ASSERT_TRUE(atomic_write_file_at(opened->get(), "f", "x").has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(temp / "root/a/b"));
  EXPECT_TRUE(std::filesystem::is_empty(temp / "elsewhere"));
  EXPECT_EQ(read_text(temp / "root/a/b/f"), "x");
}

TEST(OpenDirectoryBeneath, RefusesWhatItMayNotReplace) {
  TempDir temp;
  std::filesystem::create_directories(temp / "root");
  std::filesystem::create_directories(temp / "elsewhere");
  std::filesystem::create_directory_symlink(temp / "elsewhere", temp / "root/link");
  write_text(temp / "root/file", "");
  EXPECT_EQ(open_directory_beneath(temp / "root", "link/x", LinkInPath::refuse).error().os_code, ELOOP);
  EXPECT_EQ(open_directory_beneath(temp / "root", "file/x", LinkInPath::replace).error().os_code, ENOTDIR);
  EXPECT_EQ(open_directory_beneath(temp / "root", "../root", LinkInPath::replace).error().os_code, EINVAL);
  EXPECT_EQ(open_directory_beneath(temp / "root", "/abs", LinkInPath::replace).error().os_code, EINVAL);
  EXPECT_EQ(
      open_directory_beneath(temp / "root", "missing", LinkInPath::refuse, MissingDirectories::fail).error().os_code,
      ENOENT);
  EXPECT_FALSE(std::filesystem::exists(temp / "elsewhere/x"));
}

TEST(OpenDirectoryBeneath, TheRootItselfMayBeALink) {
  TempDir temp;
  std::filesystem::create_directories(temp / "real");
  std::filesystem::create_directory_symlink(temp / "real", temp / "root");
  auto opened = open_directory_beneath(temp / "root", "sub", LinkInPath::refuse);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(temp / "real/sub"));
}

TEST(AtomicWriteFileAt, ReplacesLinksHardLinksAndFifosWithoutWritingThroughThem) {
  TempDir temp;
  write_text(temp / "victim", "keep");
  std::filesystem::create_directories(temp / "dir");
  std::filesystem::create_symlink(temp / "victim", temp / "dir/link");
  std::filesystem::create_hard_link(temp / "victim", temp / "dir/hard");
  ASSERT_EQ(mkfifo((temp / "dir/fifo").c_str(), 0600), 0);
  UniqueFd dir(open((temp / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : {"link", "hard", "fifo"}) {
    ASSERT_TRUE(atomic_write_file_at(dir.get(), name, "new", 0600).has_value()) << name;
    EXPECT_EQ(read_text(temp / "dir" / name), "new") << name;
    EXPECT_EQ(test_support::mode_of(temp / "dir" / name), 0600u) << name;
  }
  EXPECT_EQ(read_text(temp / "victim"), "keep");
  int entries = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(temp / "dir")) ++entries;
  EXPECT_EQ(entries, 3);  // no temporary file left
}

}  // namespace
}  // namespace kiv
