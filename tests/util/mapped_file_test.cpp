/*
 * Exercises opening and mapping a file by name relative to a directory descriptor, with a size
 * limit in bytes. The first test checks which kinds of entry are accepted and how each refusal is
 * reported. The second checks that a mapping outlives the replacement of its file and that a move
 * hands over the contents.
 */
#include "util/mapped_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

TEST(MappedFile, MapsOnlyARegularFileOfTheDirectoryWithinItsSize) {
  test_support::TempDir dir;
  // The explicit length keeps the embedded NUL: the file is 8 bytes, not 3. Limit 8 therefore
  // accepts it and limit 7 refuses it, so the limit is inclusive.
  test_support::write_text(dir / "real", std::string("con\0tent", 8));
  test_support::write_text(dir / "empty", "");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  std::filesystem::create_directory(dir / "directory");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  UniqueFd directory(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);

  auto real = MappedFile::open_at(directory.get(), "real", 8);
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(real->text(), std::string_view("con\0tent", 8));
  // mmap refuses a length of zero, yet an empty file must still open and give empty text.
  EXPECT_EQ(MappedFile::open_at(directory.get(), "empty", 8)->text(), "");
  EXPECT_EQ(MappedFile::open_at(directory.get(), "link", 8).error().os_code, ELOOP);
  EXPECT_EQ(MappedFile::open_at(directory.get(), "directory", 8).error().os_code, EISDIR);
  // A plain blocking open of a FIFO without a writer would hang here instead of returning an
  // error.
  EXPECT_EQ(MappedFile::open_at(directory.get(), "fifo", 8).error().display(), "not a regular file");
  EXPECT_EQ(MappedFile::open_at(directory.get(), "real", 7).error().display(), "file is larger than 7 bytes");
  EXPECT_EQ(MappedFile::open_at(directory.get(), "missing", 8).error().os_code, ENOENT);
}

TEST(MappedFile, KeepsWhatWasMappedWhenTheFileIsReplacedAndMovesWhole) {
  test_support::TempDir dir;
  test_support::write_text(dir / "kept", "first");
  UniqueFd directory(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto mapped = MappedFile::open_at(directory.get(), "kept", 100);
  ASSERT_TRUE(mapped.has_value());
  test_support::write_text(dir / "next", "second");
  // The rename gives the name to another inode; the mapping still refers to the old one.
  std::filesystem::rename(dir / "next", dir / "kept");
  EXPECT_EQ(mapped->text(), "first");

  MappedFile moved = std::move(*mapped);
  EXPECT_EQ(moved.text(), "first");
  EXPECT_EQ(mapped->text(), "");
  // Assigns over an object that already holds a mapping; opening the name again now finds the
  // replacement.
  moved = MappedFile::open_at(directory.get(), "kept", 100).value();
  EXPECT_EQ(moved.text(), "second");
}

}  // namespace
}  // namespace kiv
