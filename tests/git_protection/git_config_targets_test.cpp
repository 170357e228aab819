/*
 * Checks that the path-naming settings HostGitPathSettings collects, such as core.hookspath and
 * include.path, equal what git_path_settings answers when asked directly. Each test writes its own
 * configuration and points git at it through ScopedEnvironment, which has to be in place before
 * the settings are asked for, since git finds its global and system files through those variables.
 */
#include "git_protection/git_config_targets.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

/// Sets (or, with nothing, unsets) environment variables while it lives.
class ScopedEnvironment {
 public:
  // Reads each old value before changing the variable, and copies it into a string, because the
  // pointer getenv returns may no longer be valid after setenv.
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::optional<std::string>>>& variables) {
    for (const auto& [name, value] : variables) {
      if (const char* old = std::getenv(name.c_str())) saved_.emplace_back(name, std::string(old));
      else saved_.emplace_back(name, std::nullopt);
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  ~ScopedEnvironment() {
    // Values go back in the order they were saved, so a name belongs in the list once: a second
    // entry would have saved the first one's new value and would restore that last.
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HostGitPathSettingsTest, AskedAheadTheyAreWhatGitSaysWhenAskedThenAndNothingWithoutThem) {
  test_support::TempDir temp;
  const fs::path global = fs::canonical(temp.path()) / "gitconfig";
  // user.name is there to be left out of the answer. The expected keys are lower case because git
  // prints variable names so.
  write_text(global, "[core]\n\thooksPath = ~/hooks\n[include]\n\tpath = extra.inc\n[user]\n\tname = someone\n");
  // A global configuration of the test's own, and no system one.
  ScopedEnvironment own({{"GIT_CONFIG_GLOBAL", global.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}});
  HostGitPathSettings asked;
  const std::vector<GitPathSetting> settings = asked.settings();
  const std::vector<GitPathSetting> expected = {{"core.hookspath", "~/hooks", global}, {"include.path", "extra.inc", global}};
  EXPECT_EQ(settings, expected);
  EXPECT_EQ(git_path_settings("", true), expected);

  // A configuration that names no path: git answers with nothing, and exits with 1.
  write_text(global, "[user]\n\tname = someone\n");
  EXPECT_TRUE(HostGitPathSettings().settings().empty());
}

TEST(HostGitPathSettingsTest, ReadFromTheUsersOwnFilesTheyAreWhatGitSaysWhetherOrNotGitIsAsked) {
  test_support::TempDir temp;
  const fs::path home = fs::canonical(temp.path());
  const fs::path cache = home / "kept";
  ScopedEnvironment own({{"HOME", home.string()},
                         {"XDG_CONFIG_HOME", std::nullopt},
                         {"GIT_CONFIG_GLOBAL", std::nullopt},
                         {"GIT_CONFIG_SYSTEM", std::nullopt},
                         {"GIT_CONFIG_NOSYSTEM", std::nullopt}});
  // With XDG_CONFIG_HOME unset, git falls back to ~/.config/git/config, which the second case
  // uses; the last two cases name no path.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {home / ".gitconfig", "[core]\n\thooksPath = ~/hooks\n"},
      {home / ".config/git/config", "[includeIf \"gitdir:~/work/\"]\n\tpath = work.inc\n"},
      {home / ".gitconfig", "[user]\n\tname = someone\n"},
      {home / ".gitconfig", "[alias]\n\twt = worktree list\n"},
  };
  for (const auto& [file, text] : cases) {
    fs::remove(home / ".gitconfig");
    fs::remove(home / ".config/git/config");
    write_text(file, text);
    // The cases share one `cache` path, so an answer kept for one text and given for the next
    // would fail here.
    EXPECT_EQ(HostGitPathSettings(cache).settings(), git_path_settings("", true)) << text;
  }
  // What the user's files name is there (the system's may add to it).
  write_text(home / ".gitconfig", "[core]\n\thooksPath = ~/hooks\n");
  const std::vector<GitPathSetting> settings = HostGitPathSettings(cache).settings();
  EXPECT_NE(std::find(settings.begin(), settings.end(), GitPathSetting{"core.hookspath", "~/hooks", home / ".gitconfig"}),
            settings.end());
}

}  // namespace
}  // namespace kiv
