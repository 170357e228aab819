/*
 * Runs the real kiv binary for update-image and its deprecated alias, and compares exit code, both
 * output streams and the podman calls with exact texts. Each test first writes a configuration,
 * then a fake podman whose body decides which steps fail, and only then runs the command. All of
 * it lives in one temporary home per test, so the call log starts out empty.
 */
#include "cmd/update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "assets/image_build_context.h"
#include "podman/args.h"
#include "support/sample_locks.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::run_kiv;
using test_support::TempDir;
using test_support::user_environment;
using test_support::write_text;

/// A user's home with a configuration whose Containerfile lies in `build/`, and a fake podman
/// first on PATH that logs its calls and answers as `podman_body` says.
class UpdateImageCommandTest : public ::testing::Test {
 protected:
  // The logging line precedes the body, so a call is recorded even when the body exits at once.
  // Each call appends one line with its arguments joined by spaces.
  void install_podman(const std::string& body) {
    write_text(home_ / "bin/podman", "#!/bin/bash\necho \"$*\" >> '" + (home_ / "podman-calls").string() + "'\n" + body,
               0755);
  }

  void configure(const std::string& containerfile) {
    // The one extra package shows up again in the expected build call as EXTRA_DNF_PACKAGES=git.
    write_text(home_ / "config.toml", "[sandbox]\nimage = \"localhost/img\"\ncontainerfile = \"" + containerfile +
                                          "\"\ncache_dir = \"" + (home_ / "cache").string() +
                                          "\"\ngitconfig_path = \"/g\"\nauth_key = \"/a\"\nsign_key = \"/s\"\n"
                                          "extra_dnf_packages = [\"git\"]\n");
  }

  CapturedOutput kiv(const std::vector<std::string>& arguments) {
    std::vector<std::string> environment = user_environment(home_.path());
    for (std::string& entry : environment) {
      // The directory is put in front instead of replacing PATH, so the fake podman wins while its
      // body can still find tools such as touch. With PATH=/usr/bin the entry becomes
      // PATH=HOME/bin:/usr/bin, where HOME is the temporary home; substr(5) drops the leading
      // PATH=.
      if (entry.starts_with("PATH=")) entry = "PATH=" + (home_ / "bin").string() + ":" + entry.substr(5);
    }
    std::vector<std::string> argv = arguments;
    argv.push_back("--config");
    argv.push_back((home_ / "config.toml").string());
    return run_kiv(argv, environment);
  }

  std::string podman_calls() const { return read_text(home_ / "podman-calls"); }

  TempDir home_;
};

TEST_F(UpdateImageCommandTest, WritesTheBuildContextAndRebuilds) {
  configure((home_ / "build/Containerfile").string());
  // Every image subcommand fails and everything else succeeds. The log below is expected to hold
  // the build alone, so with --keep-existing no image is even inspected.
  install_podman("[[ $1 == image ]] && exit 1\nexit 0\n");
  auto result = kiv({"update-image", "--keep-existing"});
  EXPECT_EQ(result.status.code, 0) << result.stderr_text;
  EXPECT_EQ(read_text(home_ / "build/Containerfile"), std::string(containerfile_text()));
  EXPECT_EQ(read_text(home_ / "build/tmux.conf"), std::string(tmux_config_text()));
  // No lock is configured: the built-in one is passed.
  EXPECT_EQ(podman_calls(), "build -t localhost/img -f " + (home_ / "build/Containerfile").string() +
                                " --build-arg EXTRA_DNF_PACKAGES=git --build-arg EXTRA_TOOL_DOWNLOADS_B64=" +
                                encode_tool_download_lock_b64(test_support::built_in_tool_downloads()) +
                                " --pull " + (home_ / "build").string() + "\n");
  EXPECT_EQ(result.stdout_text,
            "Rebuilding localhost/img\nKeeping previous image because --keep-existing was provided.\n\n"
            "Done. Image rebuilt with the configured tools.\n"
            "Run 'kiv update-agents' to install/update agent CLIs in volumes.\n");
  EXPECT_EQ(result.stderr_text, "");
}

// Podman's own message reaches stderr unchanged, followed by a single labelled line. The alias
// adds its warning in front but keeps the update-image label.
TEST_F(UpdateImageCommandTest, FailuresArePrintedOnceWithTheCommandsLabel) {
  configure((home_ / "build/Containerfile").string());
  install_podman("[[ $1 == image ]] && exit 1\necho 'Error: no base image' >&2\nexit 1\n");
  auto failed = kiv({"update-image"});
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_EQ(failed.stderr_text,
            "Error: no base image\nupdate-image error: podman build failed: exited with exit status: 1\n");

  // Runs in the same home, so the build context written by the first run is already there.
  auto deprecated = kiv({"update"});
  EXPECT_EQ(deprecated.status.code, 1);
  EXPECT_EQ(deprecated.stderr_text,
            "warning: `kiv update` is deprecated; use `kiv update-image` instead.\nError: no base image\n"
            "update-image error: podman build failed: exited with exit status: 1\n");
}

// One broken container in the store (its network namespace gone) makes every listing fail;
// the image is rebuilt all the same, and the one it replaced stays.
TEST_F(UpdateImageCommandTest, AStoreWhoseContainersCannotBeListedStillRebuildsAndKeepsThePreviousImage) {
  configure((home_ / "build/Containerfile").string());
  // The warning shortens this id to its first twelve digits, while the command it suggests has all
  // 64. In the script below, {0} is this id and {1} the rebuilt image's; fmt reads the whole
  // script, so a literal brace in it would have to be doubled.
  const std::string old_id = std::string(64, '1');
  // The first inspection names the image before the build, the second the rebuilt one.
  install_podman(fmt::format(R"SH(case "$1 $2" in
  'image inspect') if [[ -e $0.inspected ]]; then echo {1}; else touch "$0.inspected"; echo {0}; fi ;;
  'ps --all') echo 'Error: cannot open network namespace of container 4f2a' >&2; exit 125 ;;
esac
exit 0
)SH",
                             old_id, std::string(64, '2')));
  // A marker file beside the script tells the two inspections apart. The build matches no case and
  // falls through to exit 0, so the listing is the only step that fails.
  auto result = kiv({"update-image"});
  EXPECT_EQ(result.status.code, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text,
            "warning: cannot tell whether previous image 111111111111 is still used, so it is kept: "
            "container lookup exited with exit status: 125 (Error: cannot open network namespace "
            "of container 4f2a)\n  when no container uses it any more, run: podman image rm " +
                old_id + "\n");
  EXPECT_EQ(result.stdout_text,
            "Rebuilding localhost/img\n\nDone. Image rebuilt with the configured tools.\n"
            "Run 'kiv update-agents' to install/update agent CLIs in volumes.\n");
  // Looks in the call log and not in the output, because the warning itself contains the words
  // image rm.
  EXPECT_EQ(podman_calls().find("image rm"), std::string::npos) << podman_calls();
}

TEST_F(UpdateImageCommandTest, AContextThatCannotBeWrittenStopsBeforePodman) {
  // A regular file stands where the context directory should be, so nothing can be created beneath
  // it and the system answers ENOTDIR, 20 on Linux.
  write_text(home_ / "file", "");
  configure((home_ / "file/Containerfile").string());
  install_podman("exit 0\n");
  auto result = kiv({"update-image"});
  EXPECT_EQ(result.status.code, 1);
  EXPECT_EQ(result.stderr_text,
            "update-image error: could not prepare image build context: Not a directory (os error 20)\n");
  EXPECT_EQ(result.stdout_text, "");
  // The log is created by the first podman call, so empty text here means that podman never ran.
  EXPECT_EQ(podman_calls(), "");
}

}  // namespace
}  // namespace kiv
