#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "support/fake_agents.h"
#include "support/podman_harness.h"

namespace kiv::testing::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

/// A hash of every path and file content below `root`, to name the derived image by.
std::string tree_digest(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  Sha256Stream stream;
  for (const fs::path& file : files) {
    stream.update(fs::relative(file, root).string());
    stream.update(std::string(1, '\0'));
    if (fs::is_regular_file(fs::symlink_status(file))) stream.update(sha256_hex(read_text(file)));
  }
  return stream.finish_hex().substr(0, 16);
}

/// The harness image (with its real node and pnpm) plus what the vendor installers of claude
/// and codex need and cannot download here: a fake curl serving fake installers. Built once
/// per content, as the test user.
std::string agents_image(const PodmanHarness& harness, const TestUserDir& home) {
  const fs::path context = home.make_directory("agents-image");
  const fs::path root = context / "root";
  write_fake_curl(root / "usr/local/bin/curl");
  write_fake_installers(root / "opt/fake-downloads");
  const std::string tag = "localhost/kiv-e2e-agents:" + tree_digest(root);
  write_text(context / "Containerfile", "FROM " + harness.image + "\nCOPY root/ /\n");
  give_to_test_user(harness, context);

  TerminalRunOptions options;
  options.environment = podman_environment(harness, home.path());
  options.timeout = std::chrono::seconds(240);
  auto exists = run_in_terminal(harness, {"podman", "image", "exists", tag}, options);
  if (exists.status.code == 0) return tag;
  auto built = run_in_terminal(harness, {"podman", "build", "--pull=never", "-t", tag, context.string()}, options);
  if (built.status.code != 0) throw std::runtime_error("cannot build the agents image: " + built.stdout_text);
  return tag;
}

class UpdateAgentsEndToEnd : public PodmanTest {
 protected:
  void SetUp() override {
    PodmanTest::SetUp();
    if (IsSkipped()) return;
    home_.emplace(harness());
    image_ = agents_image(harness(), *home_);
    bin_ = home_->make_directory("bin");
    kiv_ = stage_kiv_binary(harness(), bin_);
    workspace_ = home_->make_directory("workspace");
    write_text(*home_ / "config.toml",
               "[sandbox]\nimage = \"" + image_ +
                   "\"\ncontainerfile = \"~/.config/kiv/Containerfile\"\n"
                   "cache_dir = \"~/.cache/kiv\"\ngitconfig_path = \"~/.config/kiv/gitconfig\"\n"
                   "auth_key = \"~/.ssh/auth\"\nsign_key = \"~/.ssh/sign\"\n"
                   "enabled_agents = [\"claude\", \"codex\"]\n"
                   "[clipboard]\nenabled = false\n");
    give_to_test_user(harness(), home_->path());
  }

  /// Runs kiv as the test user with `arguments`, "--config" and the test's configuration, then
  /// "--" and `passthrough` when given.
  CapturedOutput kiv(const std::vector<std::string>& arguments, const std::vector<std::string>& passthrough = {}) {
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    options.working_directory = workspace_;
    options.columns = 250;
    options.timeout = std::chrono::seconds(200);
    std::vector<std::string> argv = {kiv_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.insert(argv.end(), {"--config", (*home_ / "config.toml").string()});
    if (!passthrough.empty()) {
      argv.push_back("--");
      argv.insert(argv.end(), passthrough.begin(), passthrough.end());
    }
    return run_in_terminal(harness(), argv, options);
  }

  fs::path store() const { return home_->path() / ".cache/kiv/agent-runtimes"; }

  std::optional<TestUserDir> home_;
  std::string image_;
  fs::path bin_;
  fs::path kiv_;
  fs::path workspace_;
};

TEST_F(UpdateAgentsEndToEnd, FirstRunPublishesSecondRunIsAlreadyUpToDateAndRunsUseTheGeneration) {
  auto first = kiv({"update-agents"});
  const std::string first_output = terminal_text(first.stdout_text);
  ASSERT_EQ(first.status.code, 0) << first_output;
  EXPECT_THAT(first_output, HasSubstr("2.0.0 (Claude Code)\n"));
  EXPECT_THAT(first_output, HasSubstr("codex-cli 0.50.0\n"));
  EXPECT_THAT(first_output, HasSubstr("\nDone. New sandboxes will use "));
  EXPECT_THAT(first_output, HasSubstr("Verify with: kiv --agent claude --config " + (*home_ / "config.toml").string() +
                                      " -- --version\n"));
  const std::string current = read_text(store() / "current");
  ASSERT_TRUE(current.starts_with("generation-")) << first_output;
  const fs::path generation = store() / current.substr(0, current.size() - 1);
  EXPECT_TRUE(fs::is_regular_file(generation / "runtime-manifest.json"));
  EXPECT_FALSE(fs::exists(generation / ".installing"));

  auto second = kiv({"update-agents"});
  const std::string second_output = terminal_text(second.stdout_text);
  ASSERT_EQ(second.status.code, 0) << second_output;
  EXPECT_THAT(second_output, HasSubstr("\nAlready up to date. Current and previous generations are unchanged.\n"));
  EXPECT_EQ(read_text(store() / "current"), current);
  EXPECT_FALSE(fs::exists(store() / "previous"));

  // A sandbox run mounts the published generation and finds the tools there.
  auto run = kiv({"--agent", "shell"}, {"-c", "/usr/local/pnpm/codex; /usr/local/pnpm/claude --version"});
  const std::string run_output = terminal_text(run.stdout_text);
  ASSERT_EQ(run.status.code, 0) << run_output;
  EXPECT_THAT(run_output, HasSubstr("codex-cli 0.50.0\n2.0.0 (Claude Code)\n"));
}

}  // namespace
}  // namespace kiv::testing::e2e
