#include "run/sandbox_git_identity.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "git/repository.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::TempDir;

TEST(BootstrapGitIdentity, WritesOncePrivately) {
  TempDir temp;
  std::filesystem::path config = temp / "state/gitconfig";
  ASSERT_TRUE(bootstrap_git_identity(config, "/home/dev/.ssh/sign").has_value());
  std::string name = git_config_global_get("user.name").value_or(std::string(FALLBACK_GIT_NAME));
  std::string email = git_config_global_get("user.email").value_or(std::string(FALLBACK_GIT_EMAIL));
  EXPECT_EQ(test_support::read_text(config), sandbox_git_config_text(name, email, "/home/dev/.ssh/sign"));
  struct stat status {};
  ASSERT_EQ(stat(config.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  test_support::write_text(config, "kept");
  ASSERT_TRUE(bootstrap_git_identity(config, "/other").has_value());
  EXPECT_EQ(test_support::read_text(config), "kept");
}

TEST(BootstrapGitIdentity, RefusesToWriteThroughADanglingLink) {
  TempDir temp;
  std::filesystem::create_symlink(temp / "target", temp / "gitconfig");
  auto result = bootstrap_git_identity(temp / "gitconfig", "/k");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().display().starts_with("git I/O error: "));
  EXPECT_FALSE(std::filesystem::exists(temp / "target"));
}

TEST(SandboxGitConfigText, IsEightLines) {
  EXPECT_EQ(sandbox_git_config_text("N", "e@x", "/k"),
            "[user]\n    name = N\n    email = e@x\n    signingkey = /k\n[commit]\n    gpgsign = true\n[gpg]\n"
            "    format = ssh\n");
}

}  // namespace
}  // namespace kiv
