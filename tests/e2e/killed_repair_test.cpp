// kiv's warden is killed while it replaces an index the sandbox wrote, one that names a gitlink
// git must never honour, by its repair. Whatever moment the kill meets, the workspace keeps an
// index, and kiv, or the next run when kiv is gone too, finishes the repair and names the file
// that holds the sandbox's index.

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/hand_made_index.h"
#include "support/hostile_git.h"
#include "support/podman_harness.h"
#include "util/shell_quote.h"

namespace kiv::test_support::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

/// Bash, after `FIND_THE_WARDEN` and once the sandbox waits for "go": lets the sandbox rename
/// its index in, and waits until the warden has noted that index in the run's journal, which
/// it does right before it acts on the git directory.
const std::string AT_THE_REPAIR =
    "touch go\n"
    "while [ ! -e \"$KIV_RUNTIME/kiv-index-repairs.$kiv\" ] && kill -0 $warden 2>/dev/null; do :; done\n";

class KilledRepairTest : public HostileGitTest {
 protected:
  /// The user's staging (a new file), and the sandbox's index: that staging and a gitlink at
  /// ".", prepared in the git directory for the sandbox to rename in.
  void prepare() {
    (void)shell("echo new > new.txt && git add new.txt");
    staged_ = staged();
    ASSERT_THAT(staged_, HasSubstr("A new.txt"));
    hostile_ = index_with_gitlinks(workspace_, home_->path() / "index-copy", {"."});
    ASSERT_FALSE(hostile_.empty());
    write_text(workspace_ / ".git/prepared-index", hostile_);
    give_to_test_user(harness(), workspace_ / ".git/prepared-index");
  }

  /// The sandbox: says "started", waits for "go", renames its index in and waits.
  static std::string sandbox() {
    return shell_quote(
        "trap '' TERM HUP; touch started; while [ ! -e go ]; do sleep 0.01; done; "
        "mv .git/prepared-index .git/index; sleep 100");
  }

  /// What the user has staged now.
  std::string staged() {
    return terminal_text(shell("git --no-pager diff --cached --name-status | tr '\\t' ' '").stdout_text);
  }

  /// Where the sandbox's index went: what took its place, and the staging, are checked.
  void expect_repaired(const std::string& output) {
    EXPECT_TRUE(fs::exists(workspace_ / ".git/index")) << output;
    EXPECT_EQ(gitlinks_git_lists(workspace_, {"safe.directory=*"}), std::vector<std::string>{}) << output;
    EXPECT_EQ(staged(), staged_) << output;
    EXPECT_EQ(read_text(workspace_ / ".git/index.kiv-quarantined-1"), hostile_);
    // Named once, with the file that holds it.
    const std::string named = "warning: the git index " + (workspace_ / ".git/index").string() +
                              " names a submodule at \".\"";
    EXPECT_NE(output.find(named), std::string::npos) << output;
    EXPECT_EQ(output.find(named), output.rfind(named)) << output;
    EXPECT_THAT(output, HasSubstr((workspace_ / ".git/index.kiv-quarantined-1").string()));
    EXPECT_FALSE(fs::exists(runtime() / ("kiv-index-repairs." + printed_pid(output))));
  }

  std::string staged_;
  std::string hostile_;
};

TEST_F(KilledRepairTest, AWardenKilledAtTheRepairLeavesAnIndexAndKivFinishesIt) {
  prepare();
  auto run = killing("\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c " + sandbox() +
                     " </dev/tty & kiv=$!\n"
                     "while [ ! -e started ] && kill -0 $kiv 2>/dev/null; do sleep 0.05; done\n"
                     "echo \"kiv-pid=$kiv\"\n" +
                     FIND_THE_WARDEN + AT_THE_REPAIR +
                     "kill -KILL $warden\n"
                     "[ -e .git/index ] && echo index-there-at-once\n"
                     "wait $kiv; echo \"kiv-exit=$?\"\n");
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_FALSE(printed_pid(output).empty()) << output;
  EXPECT_THAT(output, HasSubstr("index-there-at-once\n"));
  EXPECT_THAT(output, Not(HasSubstr("kiv-exit=0")));
  EXPECT_THAT(output, AnyOf(HasSubstr("wrote the index again without that entry and put it in place of the one it "
                                      "moved to "),
                            HasSubstr("and then wrote the index again without that entry")));
  expect_repaired(output);
  EXPECT_TRUE(removal_done(printed_pid(output))) << output;
}

TEST_F(KilledRepairTest, AWardenKilledAtTheRepairWithKivLeavesAnIndexAndTheNextRunFinishesIt) {
  prepare();
  auto killed = killing("\"$KIV\" --config \"$KIV_CONFIG\" --agent shell -- -c " + sandbox() +
                        " </dev/tty & kiv=$!\n"
                        "while [ ! -e started ] && kill -0 $kiv 2>/dev/null; do sleep 0.05; done\n"
                        "echo \"kiv-pid=$kiv\"\n" +
                        FIND_THE_WARDEN + AT_THE_REPAIR +
                        // Stopped first, so that it cannot act on kiv's death before it dies too.
                        "kill -STOP $warden; kill -KILL $kiv; wait $kiv; kill -KILL $warden && echo warden-killed\n"
                        "[ -e .git/index ] && echo index-there\n");
  const std::string killed_output = terminal_text(killed.stdout_text);
  const std::string pid = printed_pid(killed_output);
  ASSERT_FALSE(pid.empty()) << killed_output;
  ASSERT_THAT(killed_output, HasSubstr("warden-killed\n"));
  EXPECT_THAT(killed_output, HasSubstr("index-there\n"));
  EXPECT_TRUE(fs::exists(runtime() / ("kiv-index-repairs." + pid))) << killed_output;

  auto next = kiv({"--agent", "shell", "--", "-c", "true"});
  const std::string next_output = terminal_text(next.stdout_text);
  EXPECT_EQ(next.status.code, 0) << next_output;
  EXPECT_THAT(next_output, HasSubstr("kiv stopped the sandbox, "));
  expect_repaired("kiv-pid=" + pid + "\n" + next_output);
}

}  // namespace
}  // namespace kiv::test_support::e2e
