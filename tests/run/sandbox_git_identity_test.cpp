/*
 * Runs bootstrap_git_identity on temporary directories in the states an earlier run or a user may
 * leave, from one thread or from several at once. After the runs it compares the file's text, the
 * directory's entries and, where kiv wrote the file, its mode. A dangling link and the exact form
 * of the generated text have tests of their own.
 */
#include "run/sandbox_git_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "git/repository.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Looks up the same global git settings and fallbacks as the machine offers, so the expectation
// holds whether or not the account running the tests has a git identity.
std::string expected_text(std::string_view signing_key) {
  std::string name = git_config_global_get("user.name").value_or(std::string(FALLBACK_GIT_NAME));
  std::string email = git_config_global_get("user.email").value_or(std::string(FALLBACK_GIT_EMAIL));
  return sandbox_git_config_text(name, email, signing_key);
}

std::vector<std::string> entries_of(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BootstrapGitIdentity, LeavesOneWholePrivateFileWhateverItFound) {
  struct Case {
    std::string description;
    /// Leaves the state directory as a user or an earlier run left it.
    std::function<void(const std::filesystem::path& config)> before;
    /// Runs at once, each as a run would.
    int runs;
    /// What the file holds afterwards; the written configuration when empty.
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"absent, beside what a run killed while writing it left",
       [](const std::filesystem::path& config) {
         // The leftover's name carries the id of a process that has ended, which marks it as
         // abandoned. The check of the directory's entries below requires it to be gone.
         write_text(config.parent_path() / fmt::format(".kiv-tmp-{}-Abc123", test_support::ended_process_id()),
                    "[user]\n");
       },
       1, ""},
      {"empty, as a run killed while it wrote in place left it",
       [](const std::filesystem::path& config) { write_text(config, "", 0600); }, 1, ""},
      {"whole, and edited by the user", [](const std::filesystem::path& config) { write_text(config, "kept\n"); }, 1,
       "kept\n"},
      {"absent, with eight first runs at once", [](const std::filesystem::path&) {}, 8, ""},
  };
  for (const Case& c : cases) {
    TempDir temp;
    const std::filesystem::path config = temp / "kiv/gitconfig";
    std::filesystem::create_directories(config.parent_path());
    c.before(config);

    // The slots are made before a thread starts, and each thread writes only its own, so no lock
    // is needed.
    std::vector<Result<void>> results(static_cast<std::size_t>(c.runs), Result<void>());
    std::vector<std::thread> runs;
    for (std::size_t index = 0; index < results.size(); ++index) {
      runs.emplace_back([&, index] { results[index] = bootstrap_git_identity(config, "/home/dev/.ssh/sign"); });
    }
    // The results may be read only after the join, since a thread may still be writing its slot
    // until then.
    for (std::thread& run : runs) run.join();

    for (const Result<void>& result : results) {
      EXPECT_TRUE(result.has_value()) << c.description << ": " << result.error().display();
    }
    EXPECT_EQ(read_text(config), c.kept.empty() ? expected_text("/home/dev/.ssh/sign") : c.kept) << c.description;
    EXPECT_EQ(entries_of(config.parent_path()), std::vector<std::string>{"gitconfig"}) << c.description;
    // A file the user edited is left alone, its mode included, so 0600 is asked only of the
    // written ones.
    if (c.kept.empty()) {
      EXPECT_EQ(test_support::mode_of(config), 0600u) << c.description;
    }
  }
}

// Following the link finds nothing, but the name itself is taken, so creating the file fails with
// EEXIST (17). Neither the target may appear nor the link be replaced.
TEST(BootstrapGitIdentity, RefusesToWriteThroughADanglingLink) {
  TempDir temp;
  std::filesystem::create_symlink(temp / "target", temp / "gitconfig");
  auto result = bootstrap_git_identity(temp / "gitconfig", "/k");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "git I/O error: File exists (os error 17)");
  EXPECT_FALSE(std::filesystem::exists(temp / "target"));
  EXPECT_TRUE(std::filesystem::is_symlink(temp / "gitconfig"));
}

TEST(SandboxGitConfigText, IsEightLines) {
  EXPECT_EQ(sandbox_git_config_text("N", "e@x", "/k"),
            "[user]\n    name = N\n    email = e@x\n    signingkey = /k\n[commit]\n    gpgsign = true\n[gpg]\n"
            "    format = ssh\n");
}

}  // namespace
}  // namespace kiv
