/*
 * Tests how the home, config, cache and runtime directories are derived from a set of host facts:
 * environment, password entry and user id. The environment is passed in through `fake_host`, so
 * the process's own variables need not be changed. Pure path choices are checked as text, while
 * checks of ownership, mode and file type use real temporary directories. A refused
 * XDG_RUNTIME_DIR leads to a fallback path and a warning handed to the caller.
 */
#include "util/paths.h"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::fake_host;
using test_support::TempDir;

TEST(HostDirs, FollowXdgOnlyWhenAbsolute) {
  // `password_home` is the home directory from the password entry, which takes over when HOME is
  // empty. An empty optional among the last three means that no such directory can be derived.
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<std::string> password_home;
    std::optional<std::string> home, config, cache;
  };
  // Relative and empty XDG values count as unset and fall back to the home directory. The last
  // case shows that the cache directory needs no home when XDG_CACHE_HOME is absolute, while home
  // and config stay empty.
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
    // Comparing strings is stricter than comparing paths, which treats "/h//x" and "/h/x" as
    // equal.
    auto as_text = [](const std::optional<std::filesystem::path>& p) -> std::optional<std::string> {
      if (!p) return std::nullopt;
      return p->string();
    };
    EXPECT_EQ(as_text(home_dir(facts)), c.home);
    EXPECT_EQ(as_text(config_dir(facts)), c.config);
    EXPECT_EQ(as_text(cache_dir(facts)), c.cache);
  }
}

// The order is a usable XDG_RUNTIME_DIR, then the cache directory, then the temporary directory.
// The last is shared between users, so the uid goes into the name: uid 7 with TMPDIR=/var/tmp
// gives "/var/tmp/kiv-uid-7".
TEST(RuntimeDirPath, ChoosesByTheFixedOrder) {
  // A real directory is needed because XDG_RUNTIME_DIR is inspected on disk; the fallback paths
  // below need not exist.
  TempDir runtime;
  HostFacts facts = fake_host({{"XDG_RUNTIME_DIR", runtime.path().string()}, {"HOME", "/h"}});
  EXPECT_EQ(runtime_dir_path(facts), runtime.path() / "kiv");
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
  // Loosens the mode behind the function's back; the second call has to find the directory and
  // tighten it to 0700 again.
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

  // Removes the link first, or the next call would be refused for the link and not for the owner.
  std::filesystem::remove(temp / "kiv");
  // The directory we create is then "someone else's".
  auto foreign = ensure_private_directory(temp / "kiv", geteuid() + 1);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().display().find("not by the current user"), std::string::npos);
}

TEST(UsableXdgRuntimeDir, OnlyAPrivateDirectoryOfTheUserCounts) {
  TempDir temp;
  std::filesystem::create_directories(temp / "shared");
  // chmod sets the exact mode, since the mode given at creation is reduced by the umask. The
  // sticky bit in 01777 does not make a world-writable directory acceptable.
  chmod((temp / "shared").c_str(), 01777);
  std::filesystem::create_directories(temp / "group");
  chmod((temp / "group").c_str(), 0770);
  test_support::write_text(temp / "file", "");
  std::filesystem::create_directories(temp / "mine");
  chmod((temp / "mine").c_str(), 0700);
  struct Case {
    std::optional<std::string> value;
    bool usable;
    std::optional<std::string> refusal;
  };
  // An unset or empty variable is unusable without a refusal, so there is nothing to warn about.
  // Other unusable values carry a reason, and for a missing directory that is the system's error
  // text.
  const std::vector<Case> cases = {
      {std::nullopt, false, std::nullopt},
      {"", false, std::nullopt},
      {(temp / "mine").string(), true, std::nullopt},
      {"relative/dir", false, "it is not an absolute path"},
      {(temp / "shared").string(), false, "group or others may write it"},
      {(temp / "group").string(), false, "group or others may write it"},
      {(temp / "file").string(), false, "it is not a directory"},
      {(temp / "missing").string(), false, "No such file or directory (os error 2)"},
      {"/tmp/\xff", false, "it is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> environment = {{"HOME", "/h"}};
    if (c.value) environment["XDG_RUNTIME_DIR"] = *c.value;
    XdgRuntimeDir found = usable_xdg_runtime_dir(fake_host(environment));
    EXPECT_EQ(found.directory.has_value(), c.usable) << c.value.value_or("(unset)");
    EXPECT_EQ(found.refusal, c.refusal) << c.value.value_or("(unset)");
    // The path choice must agree with the verdict: a usable value gets "kiv" appended, and the
    // rest fall back to the cache directory below HOME.
    EXPECT_EQ(runtime_dir_path(fake_host(environment)),
              c.usable ? std::filesystem::path(*c.value) / "kiv" : std::filesystem::path("/h/.cache/kiv/runtime"));
  }
  HostFacts other_user = fake_host({{"XDG_RUNTIME_DIR", (temp / "mine").string()}});
  // Changing the claimed uid rather than the directory's owner makes the same 0700 directory fail.
  other_user.effective_uid = geteuid() + 1;
  EXPECT_TRUE(usable_xdg_runtime_dir(other_user).refusal->starts_with("it is owned by uid "));
}

TEST(RuntimeDir, ReturnsTheWarningWhenXdgRuntimeDirIsRefusedAndPrintsNothing) {
  TempDir temp;
  HostFacts facts = fake_host({{"XDG_RUNTIME_DIR", "relative"}, {"XDG_CACHE_HOME", temp.path().string()}});
  Warnings warnings;
  std::string printed = test_support::capture_stderr([&] {
    // The overload taking `warnings` appends the refusal there; the one without it drops the
    // refusal silently. Just one line is therefore expected after both calls, and neither may
    // write to stderr.
    EXPECT_EQ(runtime_dir(facts, warnings).value(), temp.path() / "kiv/runtime");
    EXPECT_TRUE(runtime_dir(facts).has_value());
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(warnings.lines,
            std::vector<std::string>{"warning: ignoring XDG_RUNTIME_DIR=relative: it is not an absolute path"});
}

}  // namespace
}  // namespace kiv
