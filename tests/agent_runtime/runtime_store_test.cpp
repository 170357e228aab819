/*
 * Drives the on-disk store of agent runtimes through its life: beginning an update makes a locked
 * candidate generation, promoting it makes `current` name it and `previous` name the one before,
 * and a run then leases whatever `current` selects. The tests work on real files in a temporary
 * directory and probe the locks with flock, which sees a conflict between two separate opens even
 * inside one process. An update holds `update.lock` until its object is destroyed, so a test has
 * to drop one update before it can begin the next.
 */
#include "agent_runtime/runtime_store.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "support/flock_holder.h"
#include "support/test_support.h"
#include "util/temporary_file.h"
#include "util/wait_ready.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::flock_nonblocking_exit_code;
using test_support::FlockHolder;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

/// A cache directory with an (initially empty) store.
class AgentRuntimeStore : public ::testing::Test {
 protected:
  // Just a path: the fixture does not create the directory, so a test either writes below it first
  // or leaves its creation to the call under test.
  fs::path cache() const { return dir_ / "cache"; }
  fs::path store() const { return cache() / "agent-runtimes"; }

  /// A published-looking generation with all four runtime directories.
  fs::path make_generation(const std::string& name) const {
    const fs::path generation = store() / name;
    // Creating the runtime directories also creates the store above them. No marker or lease file
    // is made.
    for (std::string_view runtime : runtime_directory_names) fs::create_directories(generation / runtime);
    return generation;
  }

  // Writes the bytes as given, bypassing write_runtime_selection, so that a test can plant
  // malformed content.
  void select_current(const std::string& content) const { write_text(store() / "current", content); }

  // Yields a plain string for success too, so a wrongly accepted selection shows up as a readable
  // mismatch instead of an access to an error that is not there.
  std::string error_of_current() const {
    auto selected = read_runtime_selection(store(), "current");
    return selected ? std::string("no error") : selected.error().message;
  }

  /// Begins and promotes one update; returns the promoted generation.
  fs::path publish_generation() const {
    // The update is local, so its locks are released on return and the caller can begin another
    // one; the generation itself stays on disk.
    auto update = begin_runtime_update(cache());
    // EXPECT is used because the ASSERT macros need a function returning void; the check below
    // then guards the dereference.
    EXPECT_TRUE(update.has_value()) << update.error().message;
    if (!update) return {};
    EXPECT_TRUE(promote_runtime_generation(*update).has_value());
    return update->candidate();
  }

  TempDir dir_;
};

TEST(AgentRuntimeVolumePath, InstallVolumesLieInTheRuntimeRootOthersInTheCache) {
  const fs::path cache = "/c";
  const fs::path root = "/c/agent-runtimes/generation-abcdef";
  // The last case, `claude-install2`, extends the name of an install volume and still belongs in
  // the cache, so names must match whole and not by prefix. Nothing here touches the disk; the
  // paths need not exist.
  const struct {
    std::string_view name;
    fs::path expected;
  } cases[] = {
      {"pnpm-home", root / "pnpm-home"},
      {"codex-install", root / "codex-install"},
      {"opencode-install", root / "opencode-install"},
      {"claude-install", root / "claude-install"},
      {"npm-global", cache / "npm-global"},
      {"pnpm-store", cache / "pnpm-store"},
      {"claude-install2", cache / "claude-install2"},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(runtime_volume_path(cache, root, entry.name), entry.expected) << entry.name;
  }
}

// With no `current` file the cache directory itself serves as the runtime root, and the lease is a
// lock on `legacy.lease` in the store, which the call creates along with the store.
TEST_F(AgentRuntimeStore, WithoutCurrentTheLegacyLayoutIsLeased) {
  auto lease = acquire_runtime_lease(cache());
  ASSERT_TRUE(lease.has_value()) << lease.error().message;
  EXPECT_EQ((*lease)->root(), cache());
  EXPECT_TRUE(fs::is_directory(store()));
  EXPECT_TRUE(fs::is_regular_file(store() / "legacy.lease"));
  EXPECT_TRUE(fs::is_regular_file(store() / "cleanup.lock"));
  // Exit code 1 means the probe was refused and 0 that it was granted: the lease is still held,
  // while `cleanup.lock` is free again once the lease has been acquired.
  EXPECT_EQ(flock_nonblocking_exit_code(store() / "legacy.lease", "-x"), 1);
  EXPECT_EQ(flock_nonblocking_exit_code(store() / "cleanup.lock", "-x"), 0);

  auto resolved = resolve_selected_runtime(cache());
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, cache());
}

TEST_F(AgentRuntimeStore, ValidSelectionsResolveToTheCanonicalGeneration) {
  // The selection comes back as a canonical path, so the expected one is made canonical too; they
  // could differ if the temporary directory is reached through a symlink.
  const fs::path generation = fs::canonical(make_generation("generation-Ab3dE9"));
  // Trailing whitespace, a missing newline and a slash after the name are all tolerated.
  for (const std::string content :
       {"generation-Ab3dE9\n", "generation-Ab3dE9  \n\n", "generation-Ab3dE9", "generation-Ab3dE9/\n"}) {
    select_current(content);
    auto selected = read_runtime_selection(store(), "current");
    ASSERT_TRUE(selected.has_value()) << content << ": " << selected.error().message;
    EXPECT_EQ(*selected, generation) << content;
  }
  auto resolved = resolve_selected_runtime(cache());
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, generation);
}

// Falling back to the cache is reserved for a missing `current`. A file that exists but cannot be
// used must fail the lease, or a run would silently start from the wrong runtimes.
TEST_F(AgentRuntimeStore, InvalidSelectionsAreErrorsNeverTheLegacyLayout) {
  make_generation("generation-Ab3dE9");
  // This path leads to the valid generation created above, and it is still refused: a selection
  // has to be a bare name, however correct its target.
  const fs::path absolute = fs::canonical(store() / "generation-Ab3dE9");
  // The case with an embedded NUL passes its length explicitly: 11 characters for `generation-`, 6
  // for the suffix, the NUL and the `x` make 19. Without the length the string would end at the
  // NUL and be a valid selection.
  const struct {
    std::string content;
    std::string message;
  } cases[] = {
      {absolute.string() + "\n", "invalid agent runtime generation selection"},
      {"../agent-runtimes/generation-Ab3dE9\n", "invalid agent runtime generation selection"},
      {"generation-Ab3dE9/..\n", "invalid agent runtime generation selection"},
      {"./generation-Ab3dE9\n", "invalid agent runtime generation selection"},
      {"generation-Ab3dE9/pnpm-home\n", "invalid agent runtime generation selection"},
      {"release-Ab3dE9\n", "invalid agent runtime generation selection"},
      {" \n\t\n", "invalid agent runtime generation selection"},
      {"", "invalid agent runtime generation selection"},
      {std::string("generation-Ab3dE9\0x", 19), "invalid agent runtime generation selection"},
      {"generation-\xff\n", "agent runtime selection is not valid UTF-8"},
  };
  for (const auto& entry : cases) {
    select_current(entry.content);
    EXPECT_EQ(error_of_current(), entry.message) << entry.content;
    // The lease must report the very same message, which shows that the selection error is passed
    // on unchanged.
    auto lease = acquire_runtime_lease(cache());
    ASSERT_FALSE(lease.has_value());
    EXPECT_EQ(lease.error().message, entry.message);
  }
}

TEST_F(AgentRuntimeStore, SelectionMustBeARegularFileNamingAGenerationInsideTheRoot) {
  make_generation("generation-Ab3dE9");
  write_text(dir_ / "elsewhere" / "selection", "generation-Ab3dE9\n");
  // The link points to a regular file with valid content, so the refusal shows that the check
  // looks at the link itself and does not follow it.
  fs::create_symlink(dir_ / "elsewhere" / "selection", store() / "current");
  EXPECT_EQ(error_of_current(), "agent runtime selection is not a regular file");
  // Removes the link and not its target, freeing the name for the directory created next.
  fs::remove(store() / "current");

  fs::create_directories(store() / "current");
  EXPECT_EQ(error_of_current(), "agent runtime selection is not a regular file");
  fs::remove(store() / "current");

  // The outside directory is complete, so its location is the one thing left to object to.
  for (std::string_view runtime : runtime_directory_names) fs::create_directories(dir_ / "outside" / runtime);
  fs::create_directory_symlink(dir_ / "outside", store() / "generation-Linked");
  select_current("generation-Linked\n");
  EXPECT_EQ(error_of_current(), "agent generation escapes runtime root");

  // A plain file does lie inside the root but gets the same message, so that error also covers a
  // generation that is not a directory.
  write_text(store() / "generation-Plain", "");
  select_current("generation-Plain\n");
  EXPECT_EQ(error_of_current(), "agent generation escapes runtime root");
}

TEST_F(AgentRuntimeStore, IncompleteOrMissingGenerationsAreErrors) {
  const fs::path generation = make_generation("generation-Part01");
  // Two directories are removed but the error names one: the check stops at the first it misses,
  // and `codex-install` comes before `claude-install`.
  fs::remove(generation / "codex-install");
  fs::remove(generation / "claude-install");
  select_current("generation-Part01\n");
  EXPECT_EQ(error_of_current(), "agent generation lacks codex-install");

  // With the whole generation gone, the operating system's error comes through, code and text. A
  // dangling selection is thus not treated like a missing `current`, and resolving fails as well.
  fs::remove_all(generation);
  auto selected = read_runtime_selection(store(), "current");
  ASSERT_FALSE(selected.has_value());
  EXPECT_EQ(selected.error().os_code, ENOENT);
  EXPECT_EQ(selected.error().message, os_error_text(ENOENT));
  auto resolved = resolve_selected_runtime(cache());
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().os_code, ENOENT);
}

TEST_F(AgentRuntimeStore, BeginCreatesALockedCandidateAndRefusesASecondUpdate) {
  auto update = begin_runtime_update(cache());
  ASSERT_TRUE(update.has_value()) << update.error().message;
  EXPECT_EQ(update->cache(), fs::canonical(cache()));
  EXPECT_EQ(update->root(), fs::canonical(store()));
  EXPECT_EQ(update->candidate().parent_path(), update->root());
  const std::string name = update->candidate().filename().string();
  // `generation-` takes 11 characters, which leaves 6 for the suffix that tells candidates apart.
  ASSERT_EQ(name.size(), 17u);
  EXPECT_TRUE(name.starts_with("generation-"));
  EXPECT_TRUE(fs::is_regular_file(update->candidate() / ".installing"));
  // `npm-global` is created in the candidate too, although runtime_volume_path places a volume of
  // that name in the cache.
  for (std::string_view entry : {"pnpm-home", "codex-install", "opencode-install", "claude-install", "npm-global"}) {
    EXPECT_TRUE(fs::is_directory(update->candidate() / entry)) << entry;
  }
  // Even a shared request is refused, so the update lock is held exclusively.
  EXPECT_EQ(flock_nonblocking_exit_code(update->root() / "update.lock", "-s"), 1);
  // The marker is shared: an installer may join it, a cleanup's exclusive test must fail.
  EXPECT_EQ(flock_nonblocking_exit_code(update->candidate() / ".installing", "-s"), 0);
  EXPECT_EQ(flock_nonblocking_exit_code(update->candidate() / ".installing", "-x"), 1);

  // The refusal works within one process because flock conflicts are between open file
  // descriptions, not between processes.
  auto second = begin_runtime_update(cache());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message,
            "cannot lock agent updates (another update may be running): "
            "lock acquisition failed because the operation would block");
  // The refused update must not leave a candidate behind: the count stays at the one directory
  // made by the first.
  std::size_t generations = 0;
  for (const auto& entry : fs::directory_iterator(store())) {
    if (entry.path().filename().string().starts_with("generation-")) ++generations;
  }
  EXPECT_EQ(generations, 1u);
  EXPECT_TRUE(fs::is_regular_file(update->candidate() / ".installing"));

  // The path is copied first because the next line destroys the update that holds it.
  const fs::path candidate = update->candidate();
  // Assigning an error destroys the update and with it both locks. The candidate directory
  // remains, and it does not stop a later update from beginning.
  update = std::unexpected(Error("dropped"));
  EXPECT_EQ(flock_nonblocking_exit_code(store() / "update.lock", "-x"), 0);
  EXPECT_EQ(flock_nonblocking_exit_code(candidate / ".installing", "-x"), 0);
  EXPECT_TRUE(fs::is_directory(candidate));
  EXPECT_TRUE(begin_runtime_update(cache()).has_value());
}

TEST_F(AgentRuntimeStore, BeginFailsWithTheOperatingSystemsErrorWhenTheCacheIsAFile) {
  write_text(cache(), "not a directory");
  auto update = begin_runtime_update(cache());
  ASSERT_FALSE(update.has_value());
  // Checks that some system error code was carried along, without fixing which one.
  EXPECT_NE(update.error().os_code, 0);
}

TEST_F(AgentRuntimeStore, PromotionMovesCurrentToPrevious) {
  auto first = begin_runtime_update(cache());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(promote_runtime_generation(*first).has_value());
  // There was no `current` before the first promotion, so there is nothing to move to `previous`.
  EXPECT_FALSE(fs::exists(store() / "previous"));
  EXPECT_FALSE(fs::exists(first->candidate() / ".installing"));
  const std::string first_name = first->candidate().filename().string();
  EXPECT_EQ(read_text(store() / "current"), first_name + "\n");
  struct stat status {};
  ASSERT_EQ(stat((store() / "current").c_str(), &status), 0);
  // The mask drops the file type bits from the mode and keeps the permissions with the setuid,
  // setgid and sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // Promoting the same candidate again keeps it out of `previous`.
  ASSERT_TRUE(promote_runtime_generation(*first).has_value());
  EXPECT_FALSE(fs::exists(store() / "previous"));
  // Releases `update.lock`; otherwise publish_generation could not begin its own update.
  first = std::unexpected(Error("dropped"));

  const fs::path second = publish_generation();
  EXPECT_EQ(read_text(store() / "current"), second.filename().string() + "\n");
  EXPECT_EQ(read_text(store() / "previous"), first_name + "\n");
  for (const auto& entry : fs::directory_iterator(store())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
  auto lease = acquire_runtime_lease(cache());
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ((*lease)->root(), second);
  EXPECT_EQ(runtime_volume_path(cache(), (*lease)->root(), "claude-install"), second / "claude-install");
}

TEST_F(AgentRuntimeStore, PromotionFailsOnAnInvalidCurrentWithoutChangingIt) {
  // The update begins before the bad selection is written, so it is the promotion that meets it.
  auto update = begin_runtime_update(cache());
  ASSERT_TRUE(update.has_value());
  select_current("/etc\n");
  auto promoted = promote_runtime_generation(*update);
  ASSERT_FALSE(promoted.has_value());
  EXPECT_EQ(promoted.error().message, "invalid agent runtime generation selection");
  // The failed promotion leaves everything as it was: `current` keeps its bytes, no `previous`
  // appears and the marker still flags the candidate as being installed.
  EXPECT_EQ(read_text(store() / "current"), "/etc\n");
  EXPECT_FALSE(fs::exists(store() / "previous"));
  EXPECT_TRUE(fs::exists(update->candidate() / ".installing"));
}

TEST_F(AgentRuntimeStore, PromotionToleratesAMarkerAlreadyDeleted) {
  auto update = begin_runtime_update(cache());
  ASSERT_TRUE(update.has_value());
  // Deleting the marker is part of promotion, so finding it gone already has to count as done and
  // not as a failure.
  fs::remove(update->candidate() / ".installing");
  EXPECT_TRUE(promote_runtime_generation(*update).has_value());
  EXPECT_EQ(read_text(store() / "current"), update->candidate().filename().string() + "\n");
}

/// The id of a process that has ended and been reaped.
pid_t gone_process_id() {
  // The child leaves through _exit, which skips the exit handlers and stream buffers inherited
  // from the test. Waiting for it matters because an unreaped child remains as a zombie whose id
  // still exists.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(AgentRuntimeStore, AnUpdateFirstRemovesTemporaryFilesOfGoneProcesses) {
  fs::create_directories(store());
  const std::string gone = fmt::format(".kiv-tmp-{}-Ab3dE9", gone_process_id());
  // The parent of the test process serves as an owner that is still running. Both files have the
  // same content, so the process id in the name is what decides which is removed.
  const std::string alive = fmt::format(".kiv-tmp-{}-Ab3dE9", ::getppid());
  write_text(store() / gone, "generation-Ab3dE9\n");
  write_text(store() / alive, "generation-Ab3dE9\n");
  auto update = begin_runtime_update(cache());
  ASSERT_TRUE(update.has_value()) << update.error().message;
  EXPECT_FALSE(fs::exists(store() / gone));
  EXPECT_TRUE(fs::exists(store() / alive));
}

// What a promotion killed half-way leaves, and what the next update makes of it: the old
// `previous` kept aside is put back only where `previous` already names what `current` names.
TEST_F(AgentRuntimeStore, AnUpdateSettlesAPromotionThatEndedHalfWay) {
  // `aside` is the content of `previous.rollback`. An empty string means the file exists and
  // records that there was no `previous`; nullopt means the file is absent. In the first case
  // `current` and `previous` both say Old001, so Older1 is put back; in the fourth they say New001
  // and Old001, so the promotion had finished and Older1 is discarded.
  const struct {
    std::string name;
    std::optional<std::string> aside, current, previous;
    std::string expected_current, expected_previous;
  } cases[] = {
      {"killed after previous was written", "generation-Older1\n", "generation-Old001\n", "generation-Old001\n",
       "generation-Old001", "generation-Older1"},
      {"the same, there was no previous", "", "generation-Old001\n", "generation-Old001\n", "generation-Old001",
       "none"},
      {"killed before previous was written", "generation-Older1\n", "generation-Old001\n", "generation-Older1\n",
       "generation-Old001", "generation-Older1"},
      {"killed after current was written", "generation-Older1\n", "generation-New001\n", "generation-Old001\n",
       "generation-New001", "generation-Old001"},
      {"nothing was kept aside", std::nullopt, "generation-Old001\n", "generation-Old001\n", "generation-Old001",
       "generation-Old001"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // Starts from an empty store, since the update of the preceding case left its candidate and
    // lock file there.
    fs::remove_all(store());
    fs::create_directories(store());
    if (entry.aside) write_text(store() / "previous.rollback", *entry.aside, 0600);
    if (entry.current) write_text(store() / "current", *entry.current, 0600);
    if (entry.previous) write_text(store() / "previous", *entry.previous, 0600);
    auto update = begin_runtime_update(cache());
    ASSERT_TRUE(update.has_value()) << update.error().message;
    // A missing file reads as `none` with a newline, so that one comparison serves files and
    // absences alike.
    auto selected = [&](std::string_view name) {
      return fs::exists(store() / name) ? read_text(store() / name) : std::string("none\n");
    };
    EXPECT_EQ(selected("current"), entry.expected_current + "\n");
    EXPECT_EQ(selected("previous"), entry.expected_previous + "\n");
    EXPECT_FALSE(fs::exists(store() / "previous.rollback"));
  }
}

TEST_F(AgentRuntimeStore, WriteSelectionRecordsTheLastComponentAndNamesThePathOnFailure) {
  fs::create_directories(store());
  // The trailing slash would make a plain filename() empty, so the writer has to look past it. The
  // generation named here does not exist, and the writer does not mind.
  ASSERT_TRUE(write_runtime_selection(store(), "previous", "/somewhere/generation-Zz9Yy8/").has_value());
  EXPECT_EQ(read_text(store() / "previous"), "generation-Zz9Yy8\n");

  // A missing root is an error and is not created; the message begins with its path so that the
  // user can tell which store failed.
  auto failed = write_runtime_selection(dir_ / "missing-root", "current", "generation-Zz9Yy8");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_code, ENOENT);
  EXPECT_TRUE(failed.error().message.starts_with((dir_ / "missing-root").string() + ": ")) << failed.error().message;
}

TEST_F(AgentRuntimeStore, LeaseHeldByAChildProcessIsSeenByTheExclusiveTest) {
  const fs::path generation = publish_generation();
  FlockHolder run(generation / ".lease", "-s");
  // Opens the lease file anew, so the attempt competes with the child's shared lock just as a
  // cleanup in another process would.
  auto cleanup_test = FileLock::try_lock_exclusive(*open_lock_file(generation / ".lease"));
  ASSERT_FALSE(cleanup_test.has_value());
  // Tells a lock held by someone else from a real failure to lock.
  EXPECT_TRUE(FileLock::is_would_block(cleanup_test.error()));
  // Runs share: our own lease is granted beside the child's.
  auto lease = acquire_runtime_lease(cache());
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ((*lease)->root(), generation);
  run.release();
  // The child has let go, but the lease taken in this process is a shared lock too and still
  // blocks the exclusive one.
  EXPECT_FALSE(FileLock::try_lock_exclusive(*open_lock_file(generation / ".lease")).has_value());
  lease = std::unexpected(Error("dropped"));
  EXPECT_TRUE(FileLock::try_lock_exclusive(*open_lock_file(generation / ".lease")).has_value());
}

TEST_F(AgentRuntimeStore, LeaseIsHeldUntilItsLastOwnerDropsIt) {
  const fs::path generation = publish_generation();
  auto lease = acquire_runtime_lease(cache());
  ASSERT_TRUE(lease.has_value());
  // A second owner of the same lease, not a second lock: dropping the first owner below must leave
  // the file locked.
  std::shared_ptr<const RuntimeLease> staging_copy = *lease;
  EXPECT_EQ(flock_nonblocking_exit_code(generation / ".lease", "-x"), 1);
  EXPECT_EQ(flock_nonblocking_exit_code(store() / "cleanup.lock", "-x"), 0);
  lease = std::unexpected(Error("dropped"));
  EXPECT_EQ(flock_nonblocking_exit_code(generation / ".lease", "-x"), 1);
  staging_copy.reset();
  EXPECT_EQ(flock_nonblocking_exit_code(generation / ".lease", "-x"), 0);
  // The file outlives the lock. Were it deleted and created again, two parties could lock
  // different files under the same name and not exclude each other.
  EXPECT_TRUE(fs::exists(generation / ".lease"));
}

/// Whether thread `thread_id` of this process is blocked in flock(2) now.
bool thread_waits_in_flock(pid_t thread_id) {
  // For a blocked thread Linux puts the system call number first in this file. The space after the
  // number keeps it from matching a longer number that starts with the same digits.
  const std::string syscall = read_text(fmt::format("/proc/self/task/{}/syscall", thread_id));
  return syscall.starts_with(std::to_string(SYS_flock) + " ");
}

TEST_F(AgentRuntimeStore, LeaseWaitsForACleanupAndThenSeesTheNewCurrent) {
  const fs::path old_generation = publish_generation();
  // Acquiring a lease passes through `cleanup.lock`, so holding it exclusively makes the acquirer
  // wait.
  FlockHolder cleanup(store() / "cleanup.lock", "-x");

  // The atomics are read while the thread runs. `lease` is a plain object and is therefore read
  // only after the join.
  std::atomic<pid_t> acquirer_id = 0;
  std::atomic<bool> acquired = false;
  Result<std::shared_ptr<const RuntimeLease>> lease = std::unexpected(Error("not yet"));
  std::thread acquirer([&] {
    // The kernel's thread id is needed because it names the directory under /proc/self/task;
    // std::thread::id does not give it.
    acquirer_id = static_cast<pid_t>(::syscall(SYS_gettid));
    lease = acquire_runtime_lease(cache());
    acquired = true;
  });
  auto waiting =
      wait_until_ready<bool>(std::chrono::seconds(20), std::chrono::milliseconds(5), [&]() -> std::optional<bool> {
        // False means the lease was granted without waiting, true that the thread was seen blocked
        // in flock, and nullopt asks for another poll.
        if (acquired) return false;
        if (acquirer_id != 0 && thread_waits_in_flock(acquirer_id)) return true;
        return std::nullopt;
      });
  // EXPECT and not ASSERT: returning here would destroy a joinable thread, which terminates the
  // program.
  EXPECT_EQ(waiting, std::optional<bool>(true));

  // The cleanup publishes meanwhile; the waiting run must lease what is current afterwards.
  const fs::path new_generation = publish_generation();
  // Publishing went through while `cleanup.lock` was held, so updates do not wait for it, and the
  // acquirer is still blocked.
  EXPECT_FALSE(acquired);
  // Must come before the join, or the acquirer would wait for the lock and this thread for the
  // acquirer.
  cleanup.release();
  acquirer.join();
  ASSERT_TRUE(lease.has_value()) << lease.error().message;
  // The selection is read after the wait; a name read before it would have given the old
  // generation.
  EXPECT_EQ((*lease)->root(), new_generation);
  EXPECT_NE(new_generation, old_generation);
  EXPECT_EQ(flock_nonblocking_exit_code(new_generation / ".lease", "-x"), 1);
}

}  // namespace
}  // namespace kiv
