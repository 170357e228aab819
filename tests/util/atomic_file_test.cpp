#include "util/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/test_support.h"
#include "util/temporary_file.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

TEST(AtomicWriteFile, ReplacesWithMode0600AndLeavesNoTemporaryFile) {
  TempDir temp;
  std::filesystem::path target = temp / "sub/dir/state";
  ASSERT_TRUE(atomic_write_file(target, "one").has_value());
  chmod(target.c_str(), 0644);
  ASSERT_TRUE(atomic_write_file(target, "two").has_value());
  EXPECT_EQ(test_support::read_text(target), "two");
  struct stat status {};
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(temp / "sub/dir")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWriteFile, ReplacesASymlinkInsteadOfFollowingIt) {
  TempDir temp;
  write_text(temp / "victim", "keep");
  std::filesystem::create_symlink(temp / "victim", temp / "state");
  ASSERT_TRUE(atomic_write_file(temp / "state", "new").has_value());
  EXPECT_EQ(test_support::read_text(temp / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(temp / "state"));
  EXPECT_EQ(test_support::read_text(temp / "state"), "new");
}

TEST(AtomicWriteFile, BareNameWritesInTheCurrentDirectory) {
  TempDir temp;
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  auto written = atomic_write_file("bare", "x");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(test_support::read_text(temp / "bare"), "x");
}

TEST(AtomicWriteFile, FailureLeavesTargetUnchanged) {
  TempDir temp;
  std::filesystem::create_directories(temp / "target-is-a-directory/child");
  auto written = atomic_write_file(temp / "target-is-a-directory", "x");
  EXPECT_FALSE(written.has_value());
  int entries = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(temp.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

std::set<std::string> names_in(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

// A writer killed half-way leaves its temporary file; its name carries the writer's process
// id, and the next write in that directory removes it once that process is gone. Only such
// regular files of this user go: a link or a directory of that name, a name of a running
// process and other names stay.
TEST(AtomicWriteFile, TheNextWriteRemovesTheTemporaryFileOfAKilledWriter) {
  TempDir temp;
  UniqueFd directory(open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    auto file = TemporaryFile::create_replacement(directory.get());
    if (file) (void)file->write("half of a new configuration");
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::set<std::string> left = names_in(temp.path());
  ASSERT_EQ(left.size(), 1u);
  const std::string leftover = *left.begin();
  EXPECT_TRUE(leftover.starts_with(".kiv-tmp-" + std::to_string(writer) + "-")) << leftover;
  EXPECT_EQ(replacement_process_id(leftover), writer);

  const std::string gone = std::to_string(writer);
  const std::string running = std::to_string(getpid());
  std::filesystem::create_symlink(temp / leftover, temp / (".kiv-tmp-" + gone + "-Link01"));
  std::filesystem::create_directory(temp / (".kiv-tmp-" + gone + "-Dir001"));
  write_text(temp / (".kiv-tmp-" + running + "-Alive1"), "a write still going on");
  write_text(temp / (".kiv-tmp-" + gone + "-toolong"), "not our pattern");
  write_text(temp / (".tmp" + gone), "not ours");

  ASSERT_TRUE(atomic_write_file_at(directory.get(), "config.toml", "whole"));
  EXPECT_EQ(read_text(temp / "config.toml"), "whole");
  EXPECT_EQ(names_in(temp.path()),
            (std::set<std::string>{"config.toml", ".kiv-tmp-" + gone + "-Link01", ".kiv-tmp-" + gone + "-Dir001",
                                   ".kiv-tmp-" + running + "-Alive1", ".kiv-tmp-" + gone + "-toolong",
                                   ".tmp" + gone}));
}

}  // namespace
}  // namespace kiv
