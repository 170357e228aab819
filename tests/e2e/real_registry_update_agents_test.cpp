// Needs the npm registry: installs a real agent CLI with the image's real pnpm.

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/user_world.h"
#include "util/text.h"

namespace kiv::test_support::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

/// `update-agents` and runs against the npm registry, as a new user meets them: the harness
/// image's real node and pnpm, gemini's default package, a host user whose uid is not the
/// image user's. Skipped, saying so, only when the host itself cannot reach the registry.
class RegistryUpdateAgentsTest : public UserWorldTest {
 protected:
  RegistryUpdateAgentsTest() { set_workspace_name("project"); }

  void SetUp() override {
    UserWorldTest::SetUp();
    if (IsSkipped()) return;
    if (harness().npm_registry != "reachable") {
      std::fprintf(stderr, "\n*** SKIPPED: this test needs the npm registry; the harness found it %s ***\n\n",
                   harness().npm_registry.c_str());
      GTEST_SKIP() << "needs the npm registry: " << harness().npm_registry;
    }
    write_config(sandbox_toml({.image = harness().image}) +
                 "enabled_agents = [\"gemini\"]\n[clipboard]\nenabled = false\n"
                 "[[agent_mount]]\nhost = \"~/.gemini\"\ncontainer = \"/home/dev/.gemini\"\n");
  }

  /// Runs kiv as the test user with `arguments`, "--config" and the test's configuration, then
  /// "--" and `passthrough` when given.
  CapturedOutput kiv(const std::vector<std::string>& arguments, const std::vector<std::string>& passthrough = {}) {
    std::vector<std::string> argv = arguments;
    argv.insert(argv.end(), {"--config", config_file().string()});
    if (!passthrough.empty()) {
      argv.push_back("--");
      argv.insert(argv.end(), passthrough.begin(), passthrough.end());
    }
    return kiv_exactly(argv);
  }

  /// Runs kiv as the test user with exactly `arguments`, in a terminal.
  CapturedOutput kiv_exactly(const std::vector<std::string>& arguments) {
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    options.working_directory = workspace_;
    options.columns = 250;
    options.timeout = std::chrono::seconds(420);
    std::vector<std::string> argv = {kiv_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_in_terminal(harness(), argv, options);
  }
};

TEST_F(RegistryUpdateAgentsTest, GeminiInstallsVerifiesPublishesAndRunsThenIsUpToDate) {
  ASSERT_NE(harness().uid, 1000u);
  // The agent's home must exist; the message says how to make it.
  auto homeless = kiv({"--agent", "gemini"}, {"--version"});
  const std::string homeless_output = terminal_text(homeless.stdout_text);
  EXPECT_EQ(homeless.status.code, 1) << homeless_output;
  EXPECT_THAT(homeless_output, HasSubstr("required mount source missing:\n  " + (*home_ / ".gemini").string() +
                                         " (home of gemini); create it with: mkdir -p " +
                                         (*home_ / ".gemini").string() + "\n"));
  home_->make_directory(".gemini");

  // Before any update the agent is not there: the run says what to do, before podman.
  auto early = kiv({"--agent", "gemini"}, {"--version"});
  EXPECT_EQ(early.status.code, 1);
  EXPECT_THAT(terminal_text(early.stdout_text), HasSubstr("run `kiv update-agents` to install it"));

  auto first = kiv({"update-agents"});
  const std::string first_output = terminal_text(first.stdout_text);
  ASSERT_EQ(first.status.code, 0) << first_output;
  EXPECT_THAT(first_output, HasSubstr("[kiv] updating gemini...\n"));
  EXPECT_THAT(first_output, HasSubstr("\nDone. New sandboxes will use "));
  // pnpm's own update notice is off.
  EXPECT_THAT(first_output, ::testing::Not(HasSubstr("Update available")));

  auto run = kiv({"--agent", "gemini"}, {"--version"});
  const std::string run_output = terminal_text(run.stdout_text);
  ASSERT_EQ(run.status.code, 0) << run_output;
  EXPECT_TRUE(std::regex_search(run_output, std::regex(R"((^|\n)[0-9]+\.[0-9]+\.[0-9]+[^\n]*\n)"))) << run_output;

  auto second = kiv({"update-agents"});
  const std::string second_output = terminal_text(second.stdout_text);
  ASSERT_EQ(second.status.code, 0) << second_output;
  EXPECT_THAT(second_output, HasSubstr("\nAlready up to date. Current and previous generations are unchanged.\n"));

  // The doctor (which reads the default configuration path) finds the agent in the
  // generation that was published, judged by the same launcher table as the run.
  write_text(*home_ / ".config/kiv/config.toml", read_text(config_file()));
  give_to_test_user(harness(), *home_ / ".config");
  auto doctor = kiv_exactly({"doctor"});
  const std::string doctor_output = terminal_text(doctor.stdout_text);
  const std::string generation = std::string(trim_ascii_whitespace(read_text(*home_ / ".cache/kiv/agent-runtimes/current")));
  EXPECT_THAT(doctor_output, HasSubstr("Gemini CLI runtime present: " + (*home_ / ".cache/kiv/agent-runtimes").string()))
      << doctor_output;
  EXPECT_THAT(doctor_output, HasSubstr(generation + "/pnpm-home/bin/gemini")) << doctor_output;
}

}  // namespace
}  // namespace kiv::test_support::e2e
