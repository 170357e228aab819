// A repository the sandbox made where the host's git enters is set aside and watched: whatever
// inotify refuses or drops, what comes back there is moved, and the user is told what is looked
// at on a clock instead and why.

#include "git_protection/planted_name_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git_protection/set_aside.h"
#include "support/git_repo.h"
#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/directory_fd.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::make_repository;
using test_support::read_text;
using test_support::wait_for_condition;
using test_support::write_text;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// A repository of the sandbox's making about to be set aside ("sub", with a hook), held as the
/// gitlink watch holds one; inotify calls that refuse every watch once told to, and keep the
/// instance and the watches they gave for the test to drop; and a stand-in for stopping the
/// sandbox that counts.
class PlantedNameWatchTest : public ::testing::Test {
 protected:
  PlantedNameWatchTest() : root_(fs::canonical(temp_.path())), git_(root_ / "sub/.git") { make_sub(); }

  /// The repository as the sandbox made it, made anew.
  void make_sub() {
    fs::remove_all(root_ / "sub");
    make_repository(root_ / "sub");
    write_text(git_ / "hooks/post-checkout", "#!/bin/sh\n", 0755);
    git_directory_ = held(git_, {"config", "config.worktree", "commondir"});
    hooks_ = held(git_ / "hooks", {});
  }

  static GitMetadataWatch::Directory held(const fs::path& path, std::vector<std::string> absent) {
    GitMetadataWatch::Directory directory;
    directory.fd = open_directory_at(AT_FDCWD, path.c_str()).value();
    directory.path = path;
    directory.absent = std::move(absent);
    return directory;
  }

  SandboxStop counting_stop() {
    SandboxStop stop;
    stop.processes = [this]() -> Result<void> {
      ++stops_;
      return {};
    };
    stop.container = []() -> Result<void> { return {}; };
    return stop;
  }

  InotifyCalls calls() {
    return {[this](int flags) {
              if (no_instance_) {
                errno = EMFILE;
                return -1;
              }
              instance_ = inotify_init1(flags);
              return instance_.load();
            },
            [this](int fd, const char* path, std::uint32_t mask) {
              if (refuse_) {
                errno = ENOSPC;
                return -1;
              }
              const int watch = inotify_add_watch(fd, path, mask);
              std::lock_guard lock(mutex_);
              watches_.push_back(watch);
              return watch;
            }};
  }

  WarningSink sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  /// Sets the repository aside as the gitlink watch does, `watch` told before and after.
  void set_aside(PlantedNameWatch& watch) {
    watch.watch_set_aside(git_directory_, &hooks_);
    ASSERT_TRUE(set_git_directory_aside(git_directory_.fd.get()).has_value());
    watch.set_aside_done(git_directory_, &hooks_);
  }

  /// The warning about `name` planted in the repository's git directory, moved to `moved_to`.
  std::string moved_line(const std::string& name, const std::string& moved_to) const {
    return "warning: the sandbox created " + (git_ / name).string() +
           ", which would make git take its hooks or configuration from elsewhere; kiv moved it to " +
           (git_ / moved_to).string() + "; kiv stopped the sandbox";
  }

  std::string polled_line(const std::string& what, const std::string& reason, bool stopped) const {
    return "warning: kiv cannot watch " + what + " for the sandbox's changes (" + reason + "); it looks at " +
           (what.find(" and ") == std::string::npos ? "it" : "them") + " every 10 ms instead" +
           (stopped ? "; kiv stopped the sandbox" : "");
  }

  test_support::TempDir temp_;
  fs::path root_;
  fs::path git_;
  GitMetadataWatch::Directory git_directory_;
  GitMetadataWatch::Directory hooks_;
  std::atomic<int> stops_ = 0;
  std::atomic<bool> refuse_ = false;
  std::atomic<bool> no_instance_ = false;
  std::atomic<int> instance_ = -1;
  std::mutex mutex_;
  std::vector<int> watches_;
  std::vector<std::string> lines_;
};

TEST_F(PlantedNameWatchTest, ASetAsideRepositoryInotifyCannotWatchIsPolledAndStopsARunningSandbox) {
  struct Case {
    const char* description;
    bool no_instance;  ///< inotify refused an instance from the start, rather than the watches
    bool running;      ///< the sandbox may run when the repository is set aside
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no watch left while the sandbox runs", false, true, "the limit fs.inotify.max_user_watches is reached"},
      {"no watch left before it runs", false, false, "the limit fs.inotify.max_user_watches is reached"},
      {"no inotify instance at all", true, true, "the limit fs.inotify.max_user_instances is reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    stops_ = 0;
    no_instance_ = c.no_instance;
    lines_.clear();
    SandboxStopper stopper(counting_stop());
    PlantedNameWatch watch({}, stopper, sink(), calls());
    if (c.running) {
      ASSERT_TRUE(watch.begin_run().has_value());
    }
    refuse_ = true;
    set_aside(watch);
    EXPECT_TRUE(watch.polling());
    if (c.running) {
      ASSERT_TRUE(wait_for_condition([&] { return stops_ == 1; }));
    } else {
      EXPECT_EQ(stops_, 0);
    }
    write_text(git_ / "config", "[core]\n\tfsmonitor = /elsewhere/monitor\n");
    ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(git_ / "config"); }));
    write_text(git_ / "hooks/pre-commit", "#!/bin/sh\n", 0755);
    ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(git_ / "hooks/pre-commit"); }));
    watch.stop();
    EXPECT_EQ(stopper.finish(), std::nullopt);
    EXPECT_EQ(stops_, 1);
    EXPECT_THAT(lines(),
                ElementsAre(polled_line(git_.string() + " and " + (git_ / "hooks").string(), c.reason, c.running),
                            moved_line("config", "config.kiv-quarantined-2"),
                            moved_line("hooks/pre-commit", "hooks/pre-commit.kiv-quarantined-1")));
    EXPECT_EQ(read_text(git_ / "config.kiv-quarantined-2"), "[core]\n\tfsmonitor = /elsewhere/monitor\n");
    refuse_ = false;
    make_sub();
  }
}

TEST_F(PlantedNameWatchTest, AWatchTheSystemDropsIsPolledUnlessItsDirectoryIsGone) {
  SandboxStopper stopper(counting_stop());
  PlantedNameWatch watch({}, stopper, sink(), calls());
  ASSERT_TRUE(watch.begin_run().has_value());
  set_aside(watch);
  EXPECT_FALSE(watch.polling());
  std::vector<int> given;
  {
    std::lock_guard lock(mutex_);
    given = watches_;
  }
  ASSERT_EQ(given.size(), 2u);
  // The hooks directory removed: nothing can be made in it any more, and nothing is said of it.
  // Then the system drops the git directory's watch while it is still there.
  fs::remove_all(git_ / "hooks");
  ASSERT_EQ(inotify_rm_watch(instance_, given[0]), 0);
  ASSERT_TRUE(wait_for_condition([&] { return watch.polling(); }));
  ASSERT_TRUE(wait_for_condition([&] { return stops_ == 1; }));
  write_text(git_ / "commondir", "/elsewhere\n");
  ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(git_ / "commondir"); }));
  watch.stop();
  EXPECT_THAT(lines(), ElementsAre(polled_line(git_.string(), "the system stopped watching it", true),
                                   moved_line("commondir", "commondir.kiv-quarantined-1")));
}

TEST_F(PlantedNameWatchTest, AnotherHooksDirectoryPutInPlaceOfTheWatchedOneIsMovedAside) {
  for (bool polled : {false, true}) {
    SCOPED_TRACE(polled ? "polled" : "watched");
    lines_.clear();
    refuse_ = polled;
    SandboxStopper stopper(counting_stop());
    PlantedNameWatch watch({}, stopper, sink(), calls());
    set_aside(watch);
    fs::rename(git_ / "hooks", git_ / "old-hooks");
    fs::create_directory(root_ / "prepared");
    write_text(root_ / "prepared/post-checkout", "#!/bin/sh\n", 0755);
    fs::rename(root_ / "prepared", git_ / "hooks");
    ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(git_ / "hooks"); }));
    watch.stop();
    EXPECT_TRUE(fs::exists(git_ / "hooks.kiv-quarantined-2/post-checkout"));
    EXPECT_EQ(lines().back(), moved_line("hooks", "hooks.kiv-quarantined-2"));
    make_sub();
  }
}

TEST_F(PlantedNameWatchTest, AThreadOrADescriptorItCannotHaveBeforeTheRunRefusesTheRun) {
  SandboxStopper stopper(counting_stop());
  const ThreadStart no_thread = [](std::function<void()>) -> Result<std::thread> {
    return std::unexpected(Error(os_error_text(EAGAIN), EAGAIN));
  };
  PlantedNameWatch watch({&hooks_}, stopper, sink(), calls(), no_thread);
  auto begun = watch.begin_run();
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error().display(), "it could not start the thread that watches them (" + os_error_text(EAGAIN) + ")");
  EXPECT_THAT(lines(), IsEmpty());
}

}  // namespace
}  // namespace kiv
