/*
 * Checks how the configuration files the host's git would read are found, and when their contents
 * make it necessary to ask git itself. The tests run the real git to learn its system file, then
 * compare that with what host_git_config_files returns and with what it leaves in a cache file.
 * Further cases cover environments for which no answer may be given, and the text scan that looks
 * for settings able to name paths. Each test works in its own temporary directory, but the system
 * file comes from the machine, so a git must be present in /usr/bin or /bin.
 */
#include "git_protection/host_git_config_files.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/test_support.h"
#include "util/file_io.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// The same directories that system_file_of_git searches, so the expected answer and the tested one
// come from the same git.
constexpr std::string_view SEARCH_PATH = "/usr/bin:/bin";

/// Where git itself says its system configuration is, asked as a person would.
fs::path system_file_of_git() {
  CaptureOptions options;
  // With --edit, git starts its editor with the file's path as argument. With echo as the editor,
  // the path is printed and nothing is changed.
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "GIT_EDITOR=echo"};
  auto answer = run_captured({"git", "config", "--system", "--edit"}, options);
  EXPECT_TRUE(answer && answer->status.success());
  std::string line = answer ? answer->stdout_text : "";
  // Drops the newline echo adds, which would otherwise become part of the path.
  if (line.ends_with('\n')) line.pop_back();
  return line;
}

TEST(MayNameGitPathsTest, OnlyATextWithoutTheSettingsWordsInAnyCaseIsCleared) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"[user]\n\tname = someone\n[alias]\n\tst = status\n", false},
      {"[core]\n\thooksPath = .husky\n", true},
      {"[CORE]\n\tHOOKSPATH = x\n", true},
      {"[include]\n\tpath = ../extra\n", true},
      {"[includeIf \"gitdir:~/work/\"]\n\tpath = work.inc\n", true},
      {"[core]\n\tworktree = ..\n", true},
      {"[alias]\n\twt = worktree list\n", true},  // a word alone is enough: git is asked
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(may_name_git_paths(text), expected) << text;
}

TEST(HostGitConfigFilesTest, TheyAreTheSystemFileGitNamesAndTheUsersTwoAndThePlaceIsKeptForThisGit) {
  test_support::TempDir temp;
  const fs::path home = temp.path() / "home";
  const fs::path cache = temp.path() / "cache";
  const fs::path system = system_file_of_git();
  // A failed query yields an empty path, which is not absolute, so the test stops here instead of
  // comparing against nothing.
  ASSERT_TRUE(system.is_absolute()) << system;
  // It is the file git reads its system settings from, where it holds any.
  CaptureOptions listing;
  listing.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto listed = run_captured({"git", "config", "--system", "--list", "--show-origin", "--null"}, listing);
  ASSERT_TRUE(listed);
  // With --null, each entry is two pieces ending in NUL: the origin, then the key and value. Empty
  // output skips the loop, so a machine without system settings passes too.
  for (std::string_view rest = listed->stdout_text; !rest.empty();) {
    const std::size_t origin_end = rest.find('\0');
    ASSERT_NE(origin_end, std::string_view::npos);
    EXPECT_EQ(rest.substr(0, origin_end), "file:" + system.string());
    const std::size_t entry_end = rest.find('\0', origin_end + 1);
    ASSERT_NE(entry_end, std::string_view::npos);
    rest.remove_prefix(entry_end + 1);
  }
  HostGitConfigSetting setting{{"HOME=" + home.string()}, std::string(SEARCH_PATH), cache};

  auto files = host_git_config_files(setting);
  ASSERT_TRUE(files);
  // The order matters, as later checks pick files by position. Nothing here creates home, so the
  // user files are listed even though they do not exist.
  EXPECT_EQ(*files, (std::vector<fs::path>{system, home / ".config/git/config", home / ".gitconfig"}));
  // The place is kept: a run finds it there and does not ask git again.
  auto kept = read_file(cache);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->ends_with("\n" + system.string() + "\n")) << *kept;
  // Keeps the lines before the path and swaps only the path. For /etc/gitconfig, 14 characters,
  // the last 15 are cut, newline included.
  const std::string elsewhere = kept->substr(0, kept->size() - system.string().size() - 1) + "/elsewhere/gitconfig\n";
  write_text(cache, elsewhere);
  files = host_git_config_files(setting);
  ASSERT_TRUE(files);
  // Git would never give this made-up path, so it can only have come from the cache.
  EXPECT_EQ(files->front(), "/elsewhere/gitconfig");

  // Kept for another build of git (another identity), or unreadable: git is asked again.
  for (const std::string& stale : {std::string("kiv git system configuration 1\n/usr/bin/git\n1 2 3 4.5 6.7\n/x\n"),
                                   std::string("garbage")}) {
    write_text(cache, stale);
    files = host_git_config_files(setting);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->front(), system);
    // The stale text must also be replaced, not just passed over.
    EXPECT_NE(*read_file(cache), stale);
  }

  // Kept where others may write: neither taken nor written.
  const fs::path shared = temp.path() / "shared";
  fs::create_directory(shared);
  // Set explicitly because the umask may strip write bits when the directory is created.
  chmod(shared.c_str(), 0777);
  // This content was accepted from the private place above, so only the directory's mode can cause
  // the refusal.
  write_text(shared / "cache", elsewhere);
  files = host_git_config_files({setting.environment, setting.path_value, shared / "cache"});
  ASSERT_TRUE(files);
  EXPECT_EQ(files->front(), system);
  EXPECT_EQ(*read_file(shared / "cache"), elsewhere);

  // $XDG_CONFIG_HOME moves the first user file, unless it is empty.
  setting.environment = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (temp.path() / "xdg").string()};
  files = host_git_config_files(setting);
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)[1], temp.path() / "xdg/git/config");
  setting.environment = {"HOME=" + home.string(), "XDG_CONFIG_HOME="};
  files = host_git_config_files(setting);
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)[1], home / ".config/git/config");
}

TEST(HostGitConfigFilesTest, NothingIsKnownWhereTheEnvironmentOrTheGitOnPathMayPointGitElsewhere) {
  test_support::TempDir temp;
  const std::string home = "HOME=" + (temp.path() / "home").string();
  // A git on PATH that is a script may start git with any configuration.
  const fs::path scripts = temp.path() / "scripts";
  write_text(scripts / "git", "#!/bin/sh\nexec /usr/bin/git \"$@\"\n", 0755);
  struct Case {
    std::vector<std::string> environment;
    std::string path_value;
  };
  // Each case spoils one thing. GIT_CONFIG_NOSYSTEM=0 shows that the variable's presence is
  // enough, whatever its value. The last two cases put the script ahead of the real git, and leave
  // no git to be found.
  const std::vector<Case> cases = {
      {{home, "GIT_CONFIG_GLOBAL=/tmp/other"}, std::string(SEARCH_PATH)},
      {{home, "GIT_CONFIG_SYSTEM=/tmp/other"}, std::string(SEARCH_PATH)},
      {{home, "GIT_CONFIG_NOSYSTEM=0"}, std::string(SEARCH_PATH)},
      {{}, std::string(SEARCH_PATH)},
      {{"HOME=relative"}, std::string(SEARCH_PATH)},
      {{home, "XDG_CONFIG_HOME=relative"}, std::string(SEARCH_PATH)},
      {{home}, scripts.string() + ":" + std::string(SEARCH_PATH)},
      {{home}, (temp.path() / "nothing").string()},
  };
  for (const Case& one : cases) {
    EXPECT_FALSE(host_git_config_files({one.environment, one.path_value, temp.path() / "cache"}))
        << testing::PrintToString(one.environment) << " " << one.path_value;
  }
}

TEST(HostGitConfigFilesTest, GitIsNeededOnlyForAFileThatMayNameAPathOrThatCannotBeReadWhole) {
  test_support::TempDir temp;
  const fs::path plain = temp.path() / "plain";
  write_text(plain, "[user]\n\tname = someone\n");
  const fs::path hooks = temp.path() / "hooks";
  write_text(hooks, "[core]\n\thooksPath = ~/hooks\n");
  const fs::path large = temp.path() / "large";
  // 1048577 bytes forming a single comment line, which names no path: the expected true comes from
  // the size alone.
  write_text(large, std::string(1024 * 1024 + 1, '#'));
  fs::create_directory(temp.path() / "directory");
  // A missing file and a path below a regular file fail with different errors, yet both count as
  // absent. One file that needs git decides for the whole list, as plain with hooks shows.
  const std::vector<std::pair<std::vector<fs::path>, bool>> cases = {
      {{}, false},
      {{temp.path() / "missing", plain / "under-a-file"}, false},
      {{plain, temp.path() / "missing"}, false},
      {{plain, hooks}, true},
      {{large}, true},
      {{temp.path() / "directory"}, true},
  };
  for (const auto& [files, expected] : cases) {
    EXPECT_EQ(host_git_config_may_name_paths(files), expected) << testing::PrintToString(files);
  }
}

}  // namespace
}  // namespace kiv
