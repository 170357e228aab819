// A `--root` sandbox leaves set-id files where the user cannot see them: in directories of
// other ids of its namespace, unreadable or deep down, or owned by those ids. After such a
// run none remains, as `find` in the user's podman namespace (which sees everything) shows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/user_world.h"
#include "util/shell_quote.h"

namespace kiv::test_support::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SetidSweepTest : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    if (IsSkipped()) return;
    write_config(sandbox_toml({.image = harness().image}) + "[clipboard]\nenabled = false\n");
  }

  TerminalRunOptions options() const {
    TerminalRunOptions run;
    run.environment = podman_environment(harness(), home_->path());
    run.working_directory = workspace_;
    return run;
  }

  /// A `--root` run of `script` in the workspace.
  CapturedOutput root_run(const std::string& script) {
    return run_in_terminal(
        harness(),
        {kiv_.string(), "--config", config_file().string(), "--root", "--agent", "shell", "--", "-c", script},
        options());
  }

  /// `script` run by bash as root of the test user's podman namespace; gives what it printed.
  std::string in_namespace(const std::string& script) {
    auto ran = run_in_terminal(harness(), {"/usr/bin/podman", "unshare", "/bin/bash", "-c", script}, options());
    EXPECT_EQ(ran.status.code, 0) << terminal_text(ran.stdout_text);
    return terminal_text(ran.stdout_text);
  }
};

struct Planted {
  std::string description;
  std::string script;  ///< run as the container's root in the workspace
  std::string file;    ///< the set-id file it leaves, relative to the workspace
};

TEST_F(SetidSweepTest, ARootRunLeavesNoSetIdFileWhateverItsOwnerItsDirectoryOrItsDepth) {
  std::string deep = "c";
  for (int level = 0; level < 135; ++level) deep += "/d";
  const std::vector<Planted> rows = {
      {"0711 directory of a subordinate id holding a 4755 file",
       "mkdir a && touch a/f && chown 1000:1000 a a/f && chmod 4755 a/f && chmod 0711 a", "a/f"},
      {"a 000 directory", "mkdir b && touch b/f && chmod 4755 b/f && chmod 000 b", "b/f"},
      {"135 levels", "mkdir -p " + deep + " && touch " + deep + "/f && chmod 4755 " + deep + "/f", deep + "/f"},
      {"a 4755 file owned by a subordinate id", "touch e && chown 1000:1000 e && chmod 4755 e", "e"},
      {"an ordinary 4755 file", "touch g && chmod 4755 g", "g"},
  };
  const std::string find = "find " + shell_quote(workspace_.native()) + " -perm /6000";
  for (const Planted& row : rows) {
    SCOPED_TRACE(row.description);
    auto run = root_run("set -e; " + row.script + "; find . -perm /6000 > /tmp/inside; cat /tmp/inside");
    const std::string output = terminal_text(run.stdout_text);
    ASSERT_EQ(run.status.code, 0) << output;
    // It was there when the container ended.
    ASSERT_THAT(output, HasSubstr("./" + row.file + "\n"));
    EXPECT_THAT(output, HasSubstr("warning: the sandbox set the set-user-id or set-group-id bit on " +
                                  (workspace_ / row.file).string() + "; kiv cleared it\n"));
    EXPECT_THAT(output, Not(HasSubstr("may remain")));
    EXPECT_THAT(output, Not(HasSubstr("could not sweep")));
    EXPECT_THAT(output, Not(HasSubstr("could not check")));
    EXPECT_EQ(in_namespace(find), "");
    in_namespace("rm -rf " + shell_quote(workspace_.native()) + "/*");
  }
}

}  // namespace
}  // namespace kiv::test_support::e2e
