/*
 * Checks advisory `flock` locks, from opening the lock file to naming the process that holds it.
 * The lock belongs to the open file description, so two opens in one process conflict as two
 * processes would, and most cases need no second process. A descriptor from `open_lock_file` is
 * moved into `FileLock`, which keeps the lock until it is released or destroyed.
 */
#include "util/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/flock_holder.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::flock_nonblocking_exit_code;
using test_support::FlockHolder;
using test_support::TempDir;

// An ASSERT macro returns void and cannot be used in a function with a result. A failed open is
// therefore recorded and an empty descriptor handed on, which makes the caller's lock attempt fail
// as well.
UniqueFd open_for_test(const std::filesystem::path& path) {
  auto file = open_lock_file(path);
  EXPECT_TRUE(file.has_value());
  return file ? std::move(*file) : UniqueFd();
}

TEST(FileLock, OpenLockFileCreatesWithoutTruncatingAndCloseOnExec) {
  TempDir dir;
  const auto created = dir / "fresh.lock";
  // The umask is process-wide and differs between environments. It is fixed so that the mode is
  // predictable, and put back before an assertion can leave the test.
  const mode_t old_mask = umask(022);
  auto file = open_lock_file(created);
  umask(old_mask);
  ASSERT_TRUE(file.has_value());
  struct stat status {};
  ASSERT_EQ(stat(created.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_NE(fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);
  // The access mode is a field of values, not separate flags, so it is masked out and compared
  // whole.
  EXPECT_EQ(fcntl(file->get(), F_GETFL) & O_ACCMODE, O_RDWR);

  const auto existing = dir / "existing.lock";
  test_support::write_text(existing, "keep me");
  ASSERT_TRUE(open_lock_file(existing).has_value());
  EXPECT_EQ(test_support::read_text(existing), "keep me");

  auto missing = open_lock_file(dir / "no-such-dir" / "x.lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code, ENOENT);
}

TEST(FileLock, TwoOpensOfOneFileConflictLikeTwoProcesses) {
  TempDir dir;
  const auto path = dir / "a.lock";
  auto shared_one = FileLock::lock(open_for_test(path), LockMode::shared);
  auto shared_two = FileLock::lock(open_for_test(path), LockMode::shared);
  ASSERT_TRUE(shared_one.has_value());
  ASSERT_TRUE(shared_two.has_value());

  auto refused = FileLock::try_lock_exclusive(open_for_test(path));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "lock acquisition failed because the operation would block");
  EXPECT_TRUE(FileLock::is_would_block(refused.error()));

  // One of two shared locks is gone, and the other must still keep an exclusive one out.
  shared_one->release();
  EXPECT_FALSE(FileLock::try_lock_exclusive(open_for_test(path)).has_value());
  // Assigning an error destroys the `FileLock` inside the result, so this checks that destruction
  // unlocks as `release` does.
  shared_two = std::unexpected(Error("dropped"));
  auto exclusive = FileLock::try_lock_exclusive(open_for_test(path));
  ASSERT_TRUE(exclusive.has_value());
  EXPECT_FALSE(FileLock::try_lock_exclusive(open_for_test(path)).has_value());
}

TEST(FileLock, FailedAttemptOtherThanConflictIsAnIoError) {
  // An empty descriptor makes the call fail with EBADF, which must not be taken for a lock held
  // elsewhere.
  auto refused = FileLock::try_lock_exclusive(UniqueFd());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "lock acquisition failed due to I/O error");
  EXPECT_FALSE(FileLock::is_would_block(refused.error()));
  auto blocking = FileLock::lock(UniqueFd(), LockMode::shared);
  ASSERT_FALSE(blocking.has_value());
  EXPECT_EQ(blocking.error().os_code, EBADF);
}

TEST(FileLock, InteroperatesWithTheFlockCommand) {
  TempDir dir;
  const auto path = dir / "b.lock";
  {
    auto ours = FileLock::lock(open_for_test(path), LockMode::exclusive);
    ASSERT_TRUE(ours.has_value());
    // With its nonblocking option the `flock` command exits with 1 on a conflict.
    EXPECT_EQ(flock_nonblocking_exit_code(path, "-s"), 1);
  }
  EXPECT_EQ(flock_nonblocking_exit_code(path, "-x"), 0);

  {
    auto ours = FileLock::lock(open_for_test(path), LockMode::shared);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(flock_nonblocking_exit_code(path, "-s"), 0);
    EXPECT_EQ(flock_nonblocking_exit_code(path, "-x"), 1);
  }

  // The roles are swapped: the command holds the lock and this process is refused. The check below
  // relies on the lock being held once the constructor returns.
  FlockHolder holder(path, "-x");
  EXPECT_TRUE(FileLock::is_would_block(FileLock::try_lock_exclusive(open_for_test(path)).error()));
  holder.release();
  EXPECT_TRUE(FileLock::try_lock_exclusive(open_for_test(path)).has_value());
}

TEST(FlockHolders, TheKernelsListNamesWhoHoldsAFileNotWhoWaits) {
  // Device numbers are hexadecimal and inodes decimal, so `00:2c:5678` is device (0, 44), inode
  // 5678. For that file the arrow line is a waiter, 888 has a POSIX lock, 99 another inode and 100
  // another device, which leaves 4242 and 101 in list order.
  const std::string locks =
      "1: FLOCK  ADVISORY  WRITE 4242 00:2c:5678 0 EOF\n"
      "1: -> FLOCK  ADVISORY  WRITE 777 00:2c:5678 0 EOF\n"
      "2: POSIX  ADVISORY  WRITE 888 00:2c:5678 0 EOF\n"
      "3: FLOCK  ADVISORY  READ 99 00:2c:9999 0 EOF\n"
      "4: FLOCK  ADVISORY  READ 100 fe:01:5678 0 EOF\n"
      "5: FLOCK  ADVISORY  READ 101 00:2c:5678 0 EOF\n";
  EXPECT_EQ(flock_holders_in(locks, makedev(0, 0x2c), 5678), (std::vector<pid_t>{4242, 101}));
  EXPECT_EQ(flock_holders_in(locks, makedev(0xfe, 1), 5678), (std::vector<pid_t>{100}));
  EXPECT_TRUE(flock_holders_in(locks, makedev(0, 0x2c), 1).empty());
  EXPECT_TRUE(flock_holders_in("", makedev(0, 0x2c), 5678).empty());
}

TEST(FlockHolders, TheHolderOfARealLockIsNamed) {
  TempDir dir;
  const std::filesystem::path file = dir / "held";
  test_support::write_text(file, "");
  auto opened = open_lock_file(file);
  ASSERT_TRUE(opened.has_value());
  const int fd = opened->get();
  // Having the file open is not holding its lock.
  EXPECT_TRUE(flock_holders(fd).empty());
  auto lock = FileLock::lock(std::move(*opened), LockMode::exclusive);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(flock_holders(lock->fd()), std::vector<pid_t>{getpid()});
}

}  // namespace
}  // namespace kiv
