#include "git_protection/git_config_targets.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

/// Points git at a global configuration of the test's own, and at no system one, while it
/// lives.
class OwnGitConfiguration {
 public:
  explicit OwnGitConfiguration(const fs::path& global) {
    for (const char* name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, std::string(value));
      else saved_.emplace_back(name, std::nullopt);
    }
    setenv("GIT_CONFIG_GLOBAL", global.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  ~OwnGitConfiguration() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  OwnGitConfiguration(const OwnGitConfiguration&) = delete;
  OwnGitConfiguration& operator=(const OwnGitConfiguration&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HostGitPathSettingsTest, AskedAheadTheyAreWhatGitSaysWhenAskedThenAndNothingWithoutThem) {
  test_support::TempDir temp;
  const fs::path global = fs::canonical(temp.path()) / "gitconfig";
  write_text(global, "[core]\n\thooksPath = ~/hooks\n[include]\n\tpath = extra.inc\n[user]\n\tname = someone\n");
  OwnGitConfiguration own(global);
  HostGitPathSettings asked;
  const std::vector<GitPathSetting> settings = asked.settings();
  const std::vector<GitPathSetting> expected = {{"core.hookspath", "~/hooks", global}, {"include.path", "extra.inc", global}};
  EXPECT_EQ(settings, expected);
  EXPECT_EQ(git_path_settings("", true), expected);

  // A configuration that names no path: git answers with nothing, and exits with 1.
  write_text(global, "[user]\n\tname = someone\n");
  EXPECT_TRUE(HostGitPathSettings().settings().empty());
}

}  // namespace
}  // namespace kiv
