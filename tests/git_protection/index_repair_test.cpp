#include "git_protection/index_repair.h"

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "census_test_workspace.h"
#include "git_protection/linked_places.h"
#include "git_protection/set_aside.h"
#include "support/hand_made_index.h"
#include "util/shell_quote.h"
#include "util/unique_fd.h"

namespace kiv::census_test {
namespace {

using test_support::read_text;
using ::testing::HasSubstr;

constexpr std::string_view SOME_COMMIT = "1111111111111111111111111111111111111111";

/// A workspace whose index holds what a user stages: a conflict, a new file and a change.
class IndexRepairTest : public CensusWorkspaceTest {
 protected:
  IndexRepairTest() {
    write_text(work_ / "shared.txt", "base\n");
    write_text(work_ / "kept.txt", "kept\n");
    git(work_, {"add", "shared.txt", "kept.txt"});
    git(work_, {"commit", "-q", "-m", "base"});
    git(work_, {"checkout", "-q", "-b", "side"});
    write_text(work_ / "shared.txt", "side\n");
    git(work_, {"commit", "-q", "-a", "-m", "side"});
    git(work_, {"checkout", "-q", "main"});
    write_text(work_ / "shared.txt", "main\n");
    git(work_, {"commit", "-q", "-a", "-m", "main"});
    // The merge stops on the conflict: git's exit is not a failure here.
    (void)run_captured({"git", "-C", work_.string(), "-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                        "merge", "-q", "side"});
    write_text(work_ / "new.txt", "new\n");
    write_text(work_ / "kept.txt", "kept, changed\n");
    git(work_, {"add", "new.txt", "kept.txt"});
  }

  fs::path git_directory() const { return work_ / ".git"; }

  /// `git status --porcelain` in the workspace, allowed 200 processes as a recursion into
  /// itself would exhaust, and a few seconds; nothing when it does not end normally.
  std::optional<std::string> bounded_status() const {
    CaptureOptions options;
    options.new_process_group = true;
    options.timeout = std::chrono::seconds(20);
    auto status = run_captured(
        {"bash", "-c", "ulimit -u 200 && exec git -C \"$1\" status --porcelain", "status", work_.string()}, options);
    if (!status || status->timed_out || !status->status.success()) return std::nullopt;
    return status->stdout_text;
  }

  /// The workspace's index with a gitlink at `path` added beside what is staged: git writes it
  /// at a name of the same length in a copy of the index, which is then changed.
  std::string index_with_gitlink(const std::string& path) const {
    const fs::path copy = root_ / "index-copy";
    fs::copy_file(git_directory() / "index", copy, fs::copy_options::overwrite_existing);
    const std::string stand_in(path.size(), 'Z');
    CaptureOptions options;
    options.environment =
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + root_.string(), "GIT_DIR=" + git_directory().string(),
                                 "GIT_INDEX_FILE=" + copy.string()};
    auto made = run_captured({"git", "update-index", "--add", "--cacheinfo",
                              std::string("160000,") + std::string(SOME_COMMIT) + "," + stand_in},
                             options);
    EXPECT_TRUE(made && made->status.success());
    return test_support::with_entry_renamed(read_text(copy), stand_in, path);
  }

  /// What the watch does: the index moved aside to `name`.
  void set_index_aside(const std::string& index, const std::string& name) const {
    write_text(git_directory() / name, index);
    fs::remove(git_directory() / "index");
  }

  std::string repair(const std::string& name, const std::vector<std::string>& refused) const {
    UniqueFd directory(open(git_directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(directory);
    return repair_set_aside_index(SetAsideIndex{directory.get(), git_directory(), name, work_, refused, {}, false});
  }

  /// The command a warning gives to bring the staging back.
  static std::string command_in(const std::string& warning) {
    const std::size_t from = warning.find("run: ");
    const std::size_t to = warning.find(" (copying the file back");
    if (from == std::string::npos || to == std::string::npos || to < from) return "";
    return warning.substr(from + 5, to - from - 5);
  }
};

TEST_F(IndexRepairTest, AnIndexSetAsideIsWrittenAgainWithoutTheRefusedGitlinkAndTheStagingIsAsItWas) {
  const std::optional<std::string> staged = bounded_status();
  ASSERT_TRUE(staged.has_value());
  ASSERT_THAT(*staged, HasSubstr("UU shared.txt"));
  const std::string users_index = read_text(git_directory() / "index");
  for (const std::string path : {".", "a/../b"}) {
    SCOPED_TRACE("gitlink \"" + path + "\"");
    write_text(git_directory() / "index", users_index);
    const std::string index = index_with_gitlink(path);
    write_text(git_directory() / "index", index);
    ASSERT_THAT(*test_support::gitlinks_git_lists(work_), ::testing::Contains(path));
    set_index_aside(index, "index.kiv-quarantined-1");

    EXPECT_EQ(repair("index.kiv-quarantined-1", {path}),
              "the git index " + git_directory().string() + "/index names a submodule at \"" + path +
                  "\", a path git itself never writes and that would make git enter it without end; kiv moved it to " +
                  git_directory().string() +
                  "/index.kiv-quarantined-1 and wrote the index again without that entry, "
                  "so what was staged in " +
                  work_.string() + " is as it was");
    ASSERT_EQ(test_support::gitlinks_git_lists(work_), std::vector<std::string>{});
    EXPECT_EQ(bounded_status(), staged);
    EXPECT_EQ(read_text(git_directory() / "index.kiv-quarantined-1"), index);
    fs::remove(git_directory() / "index.kiv-quarantined-1");
  }
}

TEST_F(IndexRepairTest, AnIndexSetAsideTwiceAfterRunsKeepsBothFilesAndTheStaging) {
  const std::optional<std::string> staged = bounded_status();
  ASSERT_TRUE(staged.has_value());
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE("set aside " + std::to_string(n));
    const GitCensus before = take_git_census(roots());
    write_text(git_directory() / "index", index_with_gitlink("."));
    Warnings warnings = quarantine_created(before, take_git_census(roots()));
    const std::string set_aside = "index.kiv-quarantined-" + std::to_string(n);
    EXPECT_EQ(warnings.lines, std::vector<std::string>{
                                  "warning: the git index " + git_directory().string() +
                                  "/index names a submodule at \".\", a path git itself never writes and that would "
                                  "make git enter it without end; kiv moved it to " +
                                  (git_directory() / set_aside).string() +
                                  " and wrote the index again without that entry, so what was staged in " +
                                  work_.string() + " is as it was"});
    EXPECT_THAT(*test_support::gitlinks_git_lists(work_), ::testing::Not(::testing::Contains(".")));
    EXPECT_EQ(bounded_status(), staged);
  }
  EXPECT_TRUE(fs::exists(git_directory() / "index.kiv-quarantined-1"));
  EXPECT_TRUE(fs::exists(git_directory() / "index.kiv-quarantined-2"));
  EXPECT_FALSE(index_problem_refusal(take_git_census(roots())).has_value());
}

TEST_F(IndexRepairTest, AnIndexKivCannotKeepWholeIsLeftToTheCommandTheWarningGives) {
  struct Case {
    const char* description;
    std::function<void(const fs::path& work)> before;  ///< on the user's index, before the gitlink
    std::function<void(const fs::path& work)> after;   ///< once the index is set aside
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a conflict resolved: git would drop the record of it",
       [](const fs::path& work) {
         write_text(work / "shared.txt", "resolved\n");
         git(work, {"add", "shared.txt"});
       },
       [](const fs::path&) {}, "it records conflicts that were resolved, which git would not keep"},
      {"a file marked skip-worktree: git would drop the flag",
       [](const fs::path& work) {
         git(work, {"update-index", "--skip-worktree", "kept.txt"});
       },
       [](const fs::path&) {}, "git would not keep the entry \"kept.txt\" as it is"},
      {"an index made again since", [](const fs::path&) {},
       [](const fs::path& work) {
         git(work, {"read-tree", "HEAD"});
       },
       "an index is there again, and kiv does not write over it"},
  };
  const std::string users_index = read_text(git_directory() / "index");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    write_text(git_directory() / "index", users_index);
    c.before(work_);
    const std::optional<std::string> staged = bounded_status();
    ASSERT_TRUE(staged.has_value());
    const std::string index = index_with_gitlink(".");
    write_text(git_directory() / "index", index);
    ASSERT_THAT(*test_support::gitlinks_git_lists(work_), ::testing::Contains("."));
    set_index_aside(index, "index.kiv-quarantined-1");
    c.after(work_);
    const bool index_there = fs::exists(git_directory() / "index");

    const std::string warning = repair("index.kiv-quarantined-1", {"."});
    EXPECT_THAT(warning, HasSubstr("; kiv moved it to " + git_directory().string() +
                                   "/index.kiv-quarantined-1; that file keeps what was staged in " + work_.string() +
                                   ", but kiv did not write the index again without that entry (" + c.why));
    EXPECT_EQ(fs::exists(git_directory() / "index"), index_there);
    const std::string directory = shell_quote(git_directory().string());
    const std::string restored = shell_quote(git_directory().string() + "/index.kiv-restored");
    EXPECT_EQ(command_in(warning),
              "rm -f " + restored + " && GIT_DIR=" + directory +
                  " GIT_INDEX_FILE=" + shell_quote(git_directory().string() + "/index.kiv-quarantined-1") +
                  " git ls-files -z --stage | GIT_DIR=" + directory + " GIT_INDEX_FILE=" + restored +
                  " git update-index --force-write-index -z --index-info && mv " + restored + " " +
                  shell_quote(git_directory().string() + "/index"));

    CaptureOptions bounded;
    bounded.new_process_group = true;
    bounded.timeout = std::chrono::seconds(20);
    // The command as a POSIX shell runs it, with as few processes as a recursion would exhaust.
    auto ran =
        run_captured({"bash", "-c", "ulimit -u 200 && exec sh -c \"$1\"", "restore", command_in(warning)}, bounded);
    ASSERT_TRUE(ran.has_value());
    ASSERT_FALSE(ran->timed_out);
    ASSERT_TRUE(ran->status.success()) << ran->stderr_text;
    EXPECT_THAT(ran->stderr_text, HasSubstr("Ignoring path ."));
    ASSERT_EQ(test_support::gitlinks_git_lists(work_), std::vector<std::string>{});
    EXPECT_EQ(bounded_status(), staged);
    fs::remove(git_directory() / "index.kiv-quarantined-1");
  }
}

TEST_F(IndexRepairTest, ASetAsideNameThatIsALinkIsNotFollowed) {
  const std::string index = index_with_gitlink(".");
  write_text(root_ / "elsewhere", index);
  fs::create_symlink(root_ / "elsewhere", git_directory() / "index.kiv-quarantined-1");
  fs::remove(git_directory() / "index");
  const std::string warning = repair("index.kiv-quarantined-1", {"."});
  EXPECT_THAT(warning, HasSubstr("but kiv did not write the index again without that entry (kiv cannot copy it: "));
  EXPECT_FALSE(fs::exists(git_directory() / "index"));
  EXPECT_EQ(read_text(root_ / "elsewhere"), index);
}

}  // namespace
}  // namespace kiv::census_test
