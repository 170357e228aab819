#include "util/paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using testing::fake_host;
using testing::TempDir;

TEST(HostDirs, FollowXdgOnlyWhenAbsolute) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<std::string> password_home;
    std::optional<std::string> home, config, cache;
  };
  std::vector<Case> cases = {
      {{{"HOME", "/h"}}, std::nullopt, "/h", "/h/.config", "/h/.cache"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x/c"}, {"XDG_CACHE_HOME", "/x/k"}}, std::nullopt, "/h", "/x/c", "/x/k"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "relative/dir"}, {"XDG_CACHE_HOME", ""}},
       std::nullopt,
       "/h",
       "/h/.config",
       "/h/.cache"},
      {{{"HOME", ""}}, "/from/passwd", "/from/passwd", "/from/passwd/.config", "/from/passwd/.cache"},
      {{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {{{"XDG_CACHE_HOME", "/c"}}, std::nullopt, std::nullopt, std::nullopt, "/c"},
  };
  for (const Case& c : cases) {
    HostFacts facts = fake_host(c.environment, c.password_home);
    auto as_text = [](const std::optional<std::filesystem::path>& p) -> std::optional<std::string> {
      if (!p) return std::nullopt;
      return p->string();
    };
    EXPECT_EQ(as_text(home_dir(facts)), c.home);
    EXPECT_EQ(as_text(config_dir(facts)), c.config);
    EXPECT_EQ(as_text(cache_dir(facts)), c.cache);
  }
}

TEST(RuntimeDirPath, ChoosesByTheFixedOrder) {
  HostFacts facts = fake_host({{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"HOME", "/h"}});
  EXPECT_EQ(runtime_dir_path(facts), "/run/user/1000/kiv");
  facts = fake_host({{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", "/c"}});
  EXPECT_EQ(runtime_dir_path(facts), "/c/kiv/runtime");
  facts = fake_host({{"XDG_RUNTIME_DIR", "relative"}, {"HOME", "/h"}});
  EXPECT_EQ(runtime_dir_path(facts), "/h/.cache/kiv/runtime");
  facts = fake_host({});
  facts.effective_uid = 1000;
  EXPECT_EQ(runtime_dir_path(facts), "/tmp/kiv-uid-1000");
  facts = fake_host({{"TMPDIR", "/var/tmp"}});
  facts.effective_uid = 7;
  EXPECT_EQ(runtime_dir_path(facts), "/var/tmp/kiv-uid-7");
}

TEST(RuntimeDir, IsCreatedPrivateAndRepairsItsMode) {
  TempDir temp;
  HostFacts facts = fake_host({{"XDG_RUNTIME_DIR", temp.path().string()}});
  auto made = runtime_dir(facts);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(*made, temp.path() / "kiv");
  chmod(made->c_str(), 0755);
  ASSERT_TRUE(runtime_dir(facts).has_value());
  struct stat status {};
  ASSERT_EQ(stat(made->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST(RuntimeDir, RefusesASymlinkOrADirectoryOfAnotherUser) {
  TempDir temp;
  std::filesystem::create_directory(temp / "elsewhere");
  std::filesystem::create_directory_symlink(temp / "elsewhere", temp / "kiv");
  HostFacts facts = fake_host({{"XDG_RUNTIME_DIR", temp.path().string()}});
  auto linked = runtime_dir(facts);
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().display().find("symbolic link"), std::string::npos);

  std::filesystem::remove(temp / "kiv");
  facts.effective_uid = geteuid() + 1;  // the directory we create is then "someone else's"
  auto foreign = runtime_dir(facts);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().display().find("not by the current user"), std::string::npos);
}

}  // namespace
}  // namespace kiv
