/*
 * Checks the watch that removes a container when the process that started it dies without cleaning
 * up. The fixture plays the parts around it: a fake podman that records its calls, a bash process
 * standing in for conmon, and a forked owner that arms the watch and is then killed. The tests
 * follow the watch's directory under the runtime directory, since its disappearance marks the end
 * of a removal. Later tests cover the record kept in that directory and the check that tells a
 * running removal from an unrelated process.
 */
#include "podman/container_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/fake_podman.h"
#include "support/wait_for.h"
#include "util/directory_fd.h"
#include "util/file_io.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

const std::string container_id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class ContainerWatchTest : public test_support::FakePodmanTest {
 protected:
  // The fake podman succeeds at everything, so a removal runs through to its end.
  void SetUp() override { install_script("exit 0\n"); }

  fs::path runtime() const { return temp_ / "run" / "kiv"; }

  /// A stand-in conmon whose arguments hold `id`, with a child standing for the container's
  /// init; the child's pid is written to "init.pid".
  Child start_conmon(const std::string& id) {
    // The pid file's path is the script's $0. The words after it are unused by the script but show
    // in the process's command line, where a conmon can be matched to its container. As bash sits
    // in wait, it exits by itself once the sleep is killed.
    auto conmon = Child::spawn(SpawnRequest({"bash", "-c", "sleep 1000 & echo $! > \"$0\"; wait",
                                             (temp_ / "init.pid").string(), "--cid", id, "--exit-dir", "/x"}));
    if (!conmon) throw std::runtime_error(conmon.error().display());
    return std::move(*conmon);
  }

  /// A process that arms the watch of "kiv-test", writes the files podman and conmon would
  /// (the ID, and `conmon` as conmon's pid) and waits to be killed; returns once it is armed.
  pid_t start_owner(pid_t conmon) {
    // Close-on-exec keeps programs started by the watch from holding the write end open, which
    // would hide the owner's early death from the reader below.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const PodmanHost podman = host();
    const pid_t owner = fork();
    if (owner == 0) {
      close(ready[0]);
      // The removal is this program's entry: the test program has none.
      auto watch = ContainerWatch::arm(podman, "kiv-test", runtime(), static_cast<std::uint32_t>(getpid()),
                                       fs::path(KIV_BINARY));
      char byte = 'n';
      if (watch) {
        // Both notes are written before the byte is sent, so a caller may kill the owner as soon
        // as this method returns.
        write_text(watch->directory() / "cid", container_id);
        write_text(watch->directory() / "conmon.pid", std::to_string(conmon) + "\n");
        byte = 'y';
      }
      (void)!write(ready[1], &byte, 1);
      // The child must neither return into the test program nor run the watch's destructor, which
      // would clean up in the ordinary way. Only a kill ends it, and pause is repeated because a
      // handled signal makes it return.
      for (;;) pause();
    }
    // With the parent's copy closed, an owner that dies before writing gives an end of file here
    // instead of a read that blocks forever.
    close(ready[1]);
    char byte = 0;
    const bool armed = read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
    if (!armed) throw std::runtime_error("the watch was not armed");
    return owner;
  }
};

// The container is removed by name in both cases, but processes are killed only if the noted
// conmon pid still belongs to a process that carries the container's ID. Otherwise a reused pid
// would cost an unrelated process its life.
TEST_F(ContainerWatchTest, OnceItsOwnerIsKilledTheContainerIsRemovedAndWhatRunsUnderItsConmonEnds) {
  struct Case {
    const char* what;
    std::string conmon_id;
    bool ended;
  };
  const Case cases[] = {
      {"conmon of this container", container_id, true},
      {"another process by now", std::string(64, 'f'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Leftovers of the previous case would mislead this one: the call list would hold two
    // removals, and the wait below would accept the old pid.
    fs::remove(temp_ / "calls");
    fs::remove(temp_ / "init.pid");
    Child conmon = start_conmon(c.conmon_id);
    // The newline comes last, so a pid that is only partly written is not taken for the whole.
    ASSERT_TRUE(test_support::wait_for_condition([&] { return read_text(temp_ / "init.pid").ends_with("\n"); }));
    const long init = std::stol(read_text(temp_ / "init.pid"));
    const pid_t owner = start_owner(conmon.pid());
    const fs::path files = runtime() / ("kiv-container-" + std::to_string(owner));
    ASSERT_TRUE(fs::is_directory(files));

    ASSERT_EQ(kill(owner, SIGKILL), 0);
    // Reaps the owner; until then it would remain as a zombie and its pid would still exist.
    ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
    // The watcher removes the directory last.
    ASSERT_TRUE(test_support::wait_for_condition([&] { return !fs::exists(files); }));
    EXPECT_EQ(calls(), std::vector<std::string>{"rm --force --ignore --time 3 kiv-test"});
    if (c.ended) {
      // Killed before the directory went; under load, dead a moment later.
      EXPECT_TRUE(test_support::wait_for_condition([&] { return !test_support::process_running(init); }));
      EXPECT_TRUE(test_support::wait_for_condition([&] {
        auto running = conmon.try_wait();
        return running.has_value() && running->has_value();
      }));
    } else {
      EXPECT_TRUE(test_support::process_running(init));
      auto running = conmon.try_wait();
      ASSERT_TRUE(running.has_value());
      EXPECT_FALSE(running->has_value());
      // Ends the spared sleep, and with it the bash that waits for it.
      kill(static_cast<pid_t>(init), SIGKILL);
    }
  }
}

// Cleaning up after a killed owner goes by exact file name, so that records still needed and the
// files of other processes survive.
TEST_F(ContainerWatchTest, OnceItsOwnerIsKilledItsRunFilesGoAndTheRecordsForTheSettleStay) {
  Child conmon = start_conmon(container_id);
  ASSERT_TRUE(test_support::wait_for_condition([&] { return read_text(temp_ / "init.pid").ends_with("\n"); }));
  const pid_t owner = start_owner(conmon.pid());
  const std::string pid = std::to_string(owner);
  const std::vector<std::string> run_files = {"kiv-env." + pid, "kiv-seccomp." + pid, "kiv-node-runtime." + pid,
                                              "kiv-git-redirects." + pid};
  // The second name has a digit appended to the pid: for owner 57 it is "kiv-env.571", which
  // belongs to process 571. Matching by prefix would delete it.
  const std::vector<std::string> kept = {"kiv-git-census-0123456789abcdef." + pid, "kiv-env." + pid + "1",
                                         "kiv-left-kiv-psp-" + pid};
  for (const std::string& name : run_files) write_text(runtime() / name, "secret\n", 0600);
  for (const std::string& name : kept) write_text(runtime() / name, "kept\n", 0600);
  // A directory with something inside, so removing it has to be recursive.
  fs::create_directories(runtime() / ("kiv-host-ui-" + pid) / "inside");

  ASSERT_EQ(kill(owner, SIGKILL), 0);
  ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
  ASSERT_TRUE(test_support::wait_for_condition([&] { return !fs::exists(runtime() / ("kiv-container-" + pid)); }));
  for (const std::string& name : run_files) EXPECT_FALSE(fs::exists(runtime() / name)) << name;
  EXPECT_FALSE(fs::exists(runtime() / ("kiv-host-ui-" + pid)));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(runtime() / name)) << name;
  // When the container was seen gone, for the settle of the census.
  const std::string ended = read_text(runtime() / ("kiv-run-ended." + pid));
  EXPECT_TRUE(ended.ends_with("\n"));
  EXPECT_EQ(ended.find_first_not_of("0123456789 \n"), std::string::npos) << ended;
  EXPECT_EQ(test_support::mode_of(runtime() / ("kiv-run-ended." + pid)), 0600u);
}

// The ordinary end of a watch: leaving the scope deletes its directory without a call to podman.
TEST_F(ContainerWatchTest, DroppedItRemovesItsFilesAndRunsNothing) {
  // Files a killed process of the same id left: podman refuses an ID file that exists.
  const fs::path files = runtime() / "kiv-container-42";
  write_text(files / "cid", container_id);
  {
    // The directory is named after the id given here, 42, and not after the test's own process.
    auto watch = ContainerWatch::arm(host(), "kiv-test", runtime(), 42, fs::path(KIV_BINARY));
    ASSERT_TRUE(watch.has_value()) << watch.error().display();
    EXPECT_EQ(watch->directory(), files);
    EXPECT_EQ(test_support::mode_of(files), 0700u);
    EXPECT_FALSE(fs::exists(files / "cid"));
    const std::vector<std::string> options = {"--cidfile", (files / "cid").string(), "--conmon-pidfile",
                                              (files / "conmon.pid").string()};
    // The options go right after the --name pair, or right after "run" if there is no name. Either
    // way they precede the image, since podman passes whatever follows the image to the container.
    std::vector<std::string> named = {"run", "--rm", "--name", "kiv-test", "image"};
    watch->add_run_options(named);
    EXPECT_EQ(named, (std::vector<std::string>{"run", "--rm", "--name", "kiv-test", options[0], options[1], options[2],
                                               options[3], "image"}));
    std::vector<std::string> nameless = {"run", "--rm", "image"};
    watch->add_run_options(nameless);
    EXPECT_EQ(nameless,
              (std::vector<std::string>{"run", options[0], options[1], options[2], options[3], "--rm", "image"}));
  }
  EXPECT_FALSE(fs::exists(files));
  // The stale directory held an ID but no watch record, so arming did not call podman for it
  // either.
  EXPECT_FALSE(fs::exists(temp_ / "calls"));
}

// The removal process is started when the watch is armed, not when the owner dies, and the record
// lets another process find it and finish its work.
TEST_F(ContainerWatchTest, ItsRemovalWaitsAheadHoldingTheLockAndIsRecordedWithWhatItNeeds) {
  auto watch = ContainerWatch::arm(host(), "kiv-test", runtime(), 42, fs::path(KIV_BINARY));
  ASSERT_TRUE(watch.has_value()) << watch.error().display();
  auto files = open_directory_at(AT_FDCWD, watch->directory().c_str());
  ASSERT_TRUE(files.has_value());
  auto record = read_container_watch_record(files->get());
  ASSERT_TRUE(record.has_value()) << record.error().display();
  EXPECT_EQ(*record, (ContainerWatchRecord{(temp_ / "podman").string(), "kiv-test", watch->removal()}));
  // Started ahead: kiv's entry runs already, and holds the directory's lock while it waits.
  EXPECT_TRUE(test_support::wait_for_condition([&] { return removal_running(watch->removal(), watch->directory()); }));
  auto parent = open_directory_at(AT_FDCWD, runtime().c_str());
  ASSERT_TRUE(parent.has_value());
  EXPECT_TRUE(test_support::wait_for_condition([&] {
    // This attempt does not wait for the lock: it fails at once with EWOULDBLOCK while the removal
    // holds it.
    auto lock = lock_container_files(parent->get(), "kiv-container-42", false);
    return !lock && lock.error().os_code == EWOULDBLOCK;
  }));
}

TEST_F(ContainerWatchTest, TheFilesOfAGoneProcessOfTheSameIdGoOnlyWithTheirContainer) {
  const fs::path files = runtime() / "kiv-container-42";
  write_text(files / "cid", container_id);
  // The record names a removal process that has ended, so nobody else will remove kiv-old and
  // arming has to do it.
  write_text(files / WATCH_RECORD_FILE,
             format_container_watch_record({(temp_ / "podman").string(), "kiv-old", test_support::ended_process_id()}));
  // Another gone process's: the next run finishes its removal, not this watch.
  const fs::path other = runtime() / ("kiv-container-" + std::to_string(test_support::ended_process_id()));
  fs::create_directories(other);
  auto watch = ContainerWatch::arm(host(), "kiv-test", runtime(), 42, fs::path(KIV_BINARY));
  ASSERT_TRUE(watch.has_value()) << watch.error().display();
  // Compared without waiting: the old container's removal is complete by the time arm returns.
  EXPECT_EQ(calls(), std::vector<std::string>{"rm --force --ignore --time 3 kiv-old"});
  EXPECT_FALSE(fs::exists(files / "cid"));
  EXPECT_TRUE(fs::exists(other));
}

// A record is three fields, the podman path, the container name and the removal's process id, each
// ended by a NUL.
TEST(ContainerWatchRecord, ReadsBackAsWrittenAndNothingElseReads) {
  // A killed run of an older kiv left a name with four digits; this one's have eight.
  for (const char* name : {"kiv-work-1a2b", "kiv-work-1a2b3c4d"}) {
    const ContainerWatchRecord record{"/usr/bin/podman", name, 4242};
    auto read = parse_container_watch_record(format_container_watch_record(record));
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, record);
  }
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  using namespace std::string_literals;
  // The s suffix keeps the text beyond its first NUL. Before digits the NUL is written \000,
  // because an octal escape takes up to three digits: "\04242" would be read as \042 followed by
  // "42".
  const Case cases[] = {
      {"cut short", "/usr/bin/podman\0kiv-a\0004242"s, "the record of a watched container is cut short"},
      {"a field missing", "/usr/bin/podman\0kiv-a\0"s, "the record of a watched container has 2 fields, not 3"},
      {"a field too many", "/usr/bin/podman\0kiv-a\0004242\0x\0"s,
       "the record of a watched container has 4 fields, not 3"},
      {"a podman found on PATH", "podman\0kiv-a\0004242\0"s,
       "the record of a watched container names no podman program"},
      {"no name", "/usr/bin/podman\0\0004242\0"s, "the record of a watched container names no container"},
      {"no process id", "/usr/bin/podman\0kiv-a\0-1\0"s, "the record of a watched container names no removal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = parse_container_watch_record(c.text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), c.error);
  }
}

TEST(RemovalRunning, OnlyAProcessThatRunsWithTheEntryAndTheDirectoryCounts) {
  test_support::TempDir temp;
  const fs::path files = temp / "kiv-container-42";
  auto process = [](std::vector<std::string> words) {
    // The trailing ":" keeps bash from replacing itself with sleep, which would lose the command
    // line under test.
    std::vector<std::string> argv = {"bash", "-c", "sleep 1000; :"};
    argv.insert(argv.end(), words.begin(), words.end());
    SpawnRequest request(argv);
    // Its sleep goes with it.
    request.new_process_group = true;
    auto started = Child::spawn(request);
    if (!started) throw std::runtime_error(started.error().display());
    // A process that was just started shows no command line until its program is loaded.
    const fs::path command_line = fs::path("/proc") / std::to_string(started->pid()) / "cmdline";
    EXPECT_TRUE(test_support::wait_for_condition([&] {
      auto text = read_regular_file(command_line, 64 * 1024);
      return text && !text->empty();
    }));
    return std::move(*started);
  };
  Child removal = process({std::string(KILLED_RUN_REMOVAL_ENTRY), "/usr/bin/podman", "kiv-a", files.string()});
  // This directory is "kiv-container-420", which begins with the wanted path, so only a comparison
  // of the whole argument tells them apart.
  Child other_directory =
      process({std::string(KILLED_RUN_REMOVAL_ENTRY), "/usr/bin/podman", "kiv-a", files.string() + "0"});
  // Names the right directory but lacks the entry word.
  Child other_process = process({"kiv-a", files.string()});
  struct Case {
    const char* what;
    std::optional<pid_t> recorded;
    bool running;
  };
  const Case cases[] = {
      {"the removal", removal.pid(), true},
      {"no record: any process of this removal's", std::nullopt, true},
      {"the removal of another directory", other_directory.pid(), false},
      {"a process id another process took since", other_process.pid(), false},
      {"gone", test_support::ended_process_id(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(removal_running(c.recorded, files), c.running) << c.what;
  removal.stop();
  // The two other processes still run here, so neither is mistaken for the removal when no pid is
  // recorded.
  EXPECT_FALSE(removal_running(std::nullopt, files));
}

}  // namespace
}  // namespace kiv
