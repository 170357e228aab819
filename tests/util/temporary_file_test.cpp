/*
 * Follows temporary files from creation to their end: committed over a name, linked onto a free
 * name, or removed with their guard. Files are made through an open directory's descriptor or by
 * path, and entries are counted afterwards to show that no temporary name is left. A recording
 * sync call reveals the order in which file and directory are synchronised. The last test covers
 * replacement directories and the clearing of those that ended processes left.
 */
#include "util/temporary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// The iterator leaves out only the entries "." and "..", so temporary names that begin with a dot
// are counted too.
int count_entries(const std::filesystem::path& directory) {
  int entries = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(directory)) ++entries;
  return entries;
}

TEST(TemporaryFile, InAnOpenDirectoryCommitsByNameThere) {
  TempDir temp;
  std::filesystem::create_directory(temp / "dir");
  write_text(temp / "victim", "keep");
  // The name to commit to starts as a link to the victim, so writing through it would change the
  // victim's text.
  std::filesystem::create_symlink(temp / "victim", temp / "dir/state");
  UniqueFd directory(open((temp / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);

  // The first round replaces the link, the second the regular file that the first one left.
  for (Durability durability : {Durability::none, Durability::synced}) {
    auto file = TemporaryFile::create_in(directory.get(), ".tmp", 0640);
    ASSERT_TRUE(file.has_value()) << file.error().display();
    EXPECT_EQ(file->directory_fd(), directory.get());
    EXPECT_TRUE(file->path().is_relative());
    EXPECT_TRUE(file->path().string().starts_with(".tmp")) << file->path();
    ASSERT_TRUE(file->write("new").has_value());
    ASSERT_TRUE(file->commit("state", durability).has_value());
    // After the commit the guard has no temporary name left, so its destructor has nothing to
    // remove.
    EXPECT_EQ(file->path(), std::filesystem::path());
  }
  // The link at the name is replaced, never written through.
  EXPECT_EQ(read_text(temp / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(temp / "dir/state"));
  EXPECT_EQ(read_text(temp / "dir/state"), "new");
  struct stat status {};
  ASSERT_EQ(stat((temp / "dir/state").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  // One entry means that neither round left its temporary file behind.
  EXPECT_EQ(count_entries(temp / "dir"), 1);
}

TEST(TemporaryFile, WithoutAModeTheUmaskDecides) {
  TempDir temp;
  UniqueFd directory(open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The umask belongs to the whole process, so it is put back right after the call and before any
  // assertion can return.
  const mode_t previous = umask(027);
  auto file = TemporaryFile::create_in(directory.get(), ".tmp", std::nullopt);
  umask(previous);
  ASSERT_TRUE(file.has_value());
  struct stat status {};
  ASSERT_EQ(fstat(file->fd(), &status), 0);
  // New files start from 0666, and 0666 without the bits of 027 is 0640.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(TemporaryFile, DroppedOrFailedToCommitLeavesNothingBehind) {
  TempDir temp;
  UniqueFd directory(open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  {
    auto dropped = TemporaryFile::create_in(directory.get(), ".tmp");
    ASSERT_TRUE(dropped.has_value());
    // While the guard lives, the file has a visible name in the directory.
    EXPECT_EQ(count_entries(temp.path()), 1);
  }
  EXPECT_EQ(count_entries(temp.path()), 0);

  auto file = TemporaryFile::create_in(temp.path(), ".tmp");
  ASSERT_TRUE(file.has_value());
  // The target's directory does not exist, so the commit fails with ENOENT.
  auto committed = file->commit(temp / "missing/state", Durability::synced);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().os_code, ENOENT);
  // The guard is still in scope here, so the failed commit itself removed the file.
  EXPECT_EQ(count_entries(temp.path()), 0);

  // Committed by path with the directory synchronised.
  auto synced = TemporaryFile::create_in(temp.path(), ".tmp");
  ASSERT_TRUE(synced.has_value());
  ASSERT_TRUE(synced->write("kept").has_value());
  ASSERT_TRUE(synced->commit(temp / "state", Durability::synced).has_value());
  EXPECT_EQ(read_text(temp / "state"), "kept");
  EXPECT_EQ(count_entries(temp.path()), 1);
}

// The descriptors a writer synchronised, in order.
std::vector<int> synced_descriptors;

// Stands in for the real sync call and reports success without syncing. A plain function captures
// nothing, so it records into a variable outside any test.
int recording_sync(int fd) {
  synced_descriptors.push_back(fd);
  return 0;
}

TEST(TemporaryFile, LinkedOnlyOntoANameNobodyHolds) {
  TempDir temp;
  UniqueFd directory(open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Leads nowhere, so a check that follows links would take the name to be free.
  std::filesystem::create_symlink(temp / "nowhere", temp / "dangling");
  synced_descriptors.clear();
  {
    // Puts the recording call in place for this scope only; the rounds further down run without
    // it.
    ScopedSyncCall recording(recording_sync);
    auto first = TemporaryFile::create_in(directory.get(), ".tmp");
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->write("first").has_value());
    const int file = first->fd();
    auto linked = first->link_unless_taken("state", Durability::synced);
    ASSERT_TRUE(linked.has_value()) << linked.error().display();
    // The result has three outcomes: true for linked, false for a name already taken, and an error
    // for anything else.
    EXPECT_TRUE(*linked);
    EXPECT_EQ(first->path(), std::filesystem::path());
    // The file's data before the link, the directory's entry after it.
    EXPECT_EQ(synced_descriptors, (std::vector<int>{file, directory.get()}));
  }
  EXPECT_EQ(read_text(temp / "state"), "first");

  // A taken name, even by a link that leads nowhere, is left as it is; the file stays ours.
  for (const char* taken : {"state", "dangling"}) {
    // The guard ends with its round, so the unlinked file is gone before the entries are counted
    // below.
    auto second = TemporaryFile::create_in(directory.get(), ".tmp");
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->write("second").has_value());
    auto linked = second->link_unless_taken(taken);
    ASSERT_TRUE(linked.has_value()) << taken;
    EXPECT_FALSE(*linked) << taken;
    EXPECT_FALSE(second->path().empty()) << taken;
  }
  EXPECT_EQ(read_text(temp / "state"), "first");
  EXPECT_FALSE(std::filesystem::exists(temp / "nowhere"));
  // Only the linked file and the dangling link remain.
  EXPECT_EQ(count_entries(temp.path()), 2);
}

TEST(TemporaryFile, AReplacementDirectoryIsPrivateGoesWithItsGuardAndSweepsThoseOfGoneProcesses) {
  TempDir temp;
  const pid_t ended = fork();
  ASSERT_GE(ended, 0);
  // Leaves at once with _exit, so the child runs none of the test program's exit handlers and does
  // not flush its copied output buffers.
  if (ended == 0) _exit(0);
  // Until it is waited for, an ended child remains as a zombie and its id still counts as
  // existing.
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string gone = std::to_string(ended);
  // Of the four prepared entries that bear a process id, only this one is a real directory of an
  // ended process.
  write_text(temp / (".kiv-tmp-" + gone + "-Dir001/key"), "a half-written key");
  std::filesystem::create_directory(temp / (".kiv-tmp-" + std::to_string(getppid()) + "-Alive1"));
  write_text(temp / (".kiv-tmp-" + gone + "-File01"), "a file is no directory of ours");
  std::filesystem::create_directory(temp / "target");
  std::filesystem::create_directory_symlink(temp / "target", temp / (".kiv-tmp-" + gone + "-Link01"));

  // With an empty umask, the 0700 found below must come from the call itself and not from the
  // caller's settings.
  const mode_t previous = umask(0);
  auto directory = create_replacement_directory(temp.path());
  umask(previous);
  ASSERT_TRUE(directory.has_value()) << directory.error().display();
  const std::string name = directory->path().filename().string();
  EXPECT_EQ(directory->path().parent_path(), temp.path());
  EXPECT_EQ(replacement_process_id(name), getpid()) << name;
  struct stat status {};
  ASSERT_EQ(lstat(directory->path().c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(temp / (".kiv-tmp-" + gone + "-Dir001")));
  // Only directories of processes that are gone go; a link to one is not followed.
  EXPECT_EQ(count_entries(temp.path()), 5);
  EXPECT_TRUE(std::filesystem::is_directory(temp / "target"));

  write_text(directory->path() / "key", "whatever the other program left");
  // The directory is not empty at this point, so removal has to take its contents too.
  directory->remove();
  EXPECT_FALSE(std::filesystem::exists(temp / name));
  // Left are the live process's directory, the plain file, the target and the link to it; the new
  // directory made it five before.
  EXPECT_EQ(count_entries(temp.path()), 4);
}

}  // namespace
}  // namespace kiv
