#include "cli_node/program.h"

#include <gtest/gtest.h>

#include "git/repository.h"
#include "support/git_repo.h"
#include "support/test_support.h"
#include "util/path_search.h"
#include "util/text.h"

namespace kiv {
namespace {

using test_support::run_kiv;
using test_support::TempDir;
using test_support::user_environment;

// Makes a std::string of the usage text so that it can be joined with other strings by `+`.
std::string usage() { return std::string(usage_text()); }

TEST(KivBinary, HelpGoesToStandardOutput) {
  TempDir home;
  // The first element spells out its type because the element type of the braced list is deduced
  // from it; the shorter lists then convert to it.
  for (std::vector<std::string> arguments : {std::vector<std::string>{"--help"},
                                             {"-h"},
                                             {"--agent", "shell", "--help"},
                                             {"install", "--help"},
                                             {"node", "-h"}}) {
    CapturedOutput result = run_kiv(arguments, user_environment(home.path()));
    EXPECT_EQ(result.status.code, 0);
    // The usage text already ends in a newline, so the output ends with an empty line.
    EXPECT_EQ(result.stdout_text, usage() + "\n");
    EXPECT_EQ(result.stderr_text, "");
  }
}

// Every usage error has the same shape on standard error: "error: ", the message, an empty line,
// the usage text and one more newline. Standard output stays empty, so a caller that reads it gets
// no stray text.
TEST(KivBinary, UsageErrorsGoToStandardErrorWithExitCodeTwo) {
  TempDir home;
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  std::vector<Case> cases = {
      {{}, "missing required argument: --agent <pi|claude|codex|gemini|opencode|shell>"},
      {{"--bogus", "--help"}, "unexpected flag '--bogus'"},
      {{"--agent", "pi", ""}, "unexpected positional argument '' (use '--' before passthrough args)"},
      {{"--agent", "pi", "--env", "KIV_HOME=x"}, "environment variable 'KIV_HOME' uses the reserved KIV_ prefix"},
      {{"completions"}, "missing value for --shell"},
      {{"doctor", "--bogus"}, "unexpected flag '--bogus'"},
      {{"setup", "extra"}, "unexpected positional argument 'extra' (use '--' before passthrough args)"},
  };
  for (const Case& c : cases) {
    CapturedOutput result = run_kiv(c.arguments, user_environment(home.path()));
    EXPECT_EQ(result.status.code, 2) << c.message;
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "error: " + c.message + "\n\n" + usage() + "\n");
  }
}

// Fixes the order of steps: the starter file is created first, and only then does the terminal
// check fail, with exit code 1 and the "config error: " label. The question ends without a
// newline, so the next "[kiv]" message follows on the same line.
TEST(KivBinary, ConfigWithoutATerminalFailsUnderItsLabelAfterTheStarterFile) {
  TempDir home;
  CapturedOutput result = run_kiv({"config"}, user_environment(home.path()));
  EXPECT_EQ(result.status.code, 1);
  const std::string config = (home / ".config/kiv/config.toml").string();
  EXPECT_EQ(result.stderr_text, "[kiv] No config found at " + config + "\nCreate a starter config now? [Y/n] " +
                                    "[kiv] Created starter config at " + config + "\n" +
                                    "config error: failed to initialize terminal: standard input is not a terminal\n");
}

// `--config` names the file the command works on: the named file is the one loaded.
TEST(KivBinary, DoctorAndSetupLoadTheFileTheConfigOptionNames) {
  TempDir home;
  const std::filesystem::path named = home / "elsewhere/kiv.toml";
  // The table header is never closed, which is not valid TOML, so loading must fail. The error
  // then shows which file was read.
  test_support::write_text(named, "[sandbox\n");
  for (const char* command : {"doctor", "setup"}) {
    SCOPED_TRACE(command);
    CapturedOutput result = run_kiv({command, "--config", named.string()}, user_environment(home.path()));
    EXPECT_EQ(result.status.code, 2);
    EXPECT_TRUE(result.stderr_text.starts_with("error: ")) << result.stderr_text;
    EXPECT_NE(result.stderr_text.find(named.string()), std::string::npos) << result.stderr_text;
    // The default file must not appear either: with --config given, the commands neither fall back
    // to it nor create a starter there.
    EXPECT_FALSE(std::filesystem::exists(home / ".config/kiv/config.toml"));
  }
}

TEST(KivBinary, ReleaseNoticeNeverReachesAPipe) {
  TempDir home;
  // The cache is filled beforehand so that an empty standard error cannot be explained by a
  // missing cache file.
  test_support::write_text(home / ".cache/kiv/update-check", "99999999999\n9.9.9\n");
  CapturedOutput result = run_kiv({"--help"}, user_environment(home.path()));
  EXPECT_EQ(result.stderr_text, "");
}

// A stand-in git on PATH notes every question: a run, and the configuration command, ask about
// their working directory once, and not at all where no repository can be.
TEST(KivBinary, GitIsAskedAboutTheWorkingDirectoryOnceAndOnlyWhereARepositoryCanBe) {
  TempDir temp;
  // Resolves symbolic links in the temporary path, so the paths built from it are the real ones.
  const std::filesystem::path home = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(home / "outside");
  // With a repository above the temporary directory, the case that expects no question at all
  // could not hold.
  if (may_lie_in_git_repository(home / "outside")) GTEST_SKIP() << "a .git stands above " << home;
  test_support::make_repository(home / "repo");
  const auto git = find_in_path("git");
  ASSERT_TRUE(git.has_value());
  const std::filesystem::path questions = home / "git-questions";
  // Appends its arguments to the log as one line and then replaces itself with the real git, so
  // callers still get true answers.
  test_support::write_text(
      home / "bin/git", "#!/bin/sh\necho \"$*\" >> '" + questions.string() + "'\nexec '" + git->string() + "' \"$@\"\n",
      0755);
  // Answers `version` with 5.0.0 and succeeds silently on everything else, so a run can end with
  // code 0 without any container.
  test_support::write_text(home / "bin/podman", "#!/bin/sh\ncase \"$1\" in version) echo 5.0.0 ;; esac\nexit 0\n",
                           0755);
  const std::filesystem::path config = home / ".config/kiv/config.toml";
  test_support::write_text(config, "[sandbox]\nimage = \"localhost/img\"\ncontainerfile = \"" +
                                       (home / "ctx/Containerfile").string() + "\"\ncache_dir = \"" +
                                       (home / "cache").string() + "\"\ngitconfig_path = \"" +
                                       (home / "gitconfig").string() +
                                       "\"\nauth_key = \"/a\"\nsign_key = \"/s\"\n"
                                       "enabled_agents = []\n[clipboard]\nenabled = false\n");
  // The runs start the dedicated ssh-agent in the cache and leave it for later runs.
  const test_support::DedicatedSshAgentStop agent_stop(home / "cache");
  std::vector<std::string> environment = user_environment(home);
  for (std::string& variable : environment) {
    if (variable.starts_with("PATH=")) variable.insert(5, (home / "bin").string() + ":");
  }
  const std::vector<std::string> run = {"--agent", "shell", "--", "-c", "true"};
  struct Case {
    std::vector<std::string> arguments;
    std::filesystem::path directory;
    int exit_code;
    // The number of logged git calls that must contain "rev-parse"; other git calls are not
    // counted.
    int questions;
  };
  // Without a terminal the configuration command ends once its files are checked and loaded.
  for (const Case& c :
       {Case{run, home / "outside", 0, 0}, Case{run, home / "repo", 0, 1}, Case{{"config"}, home / "repo", 1, 1}}) {
    SCOPED_TRACE(c.arguments.front() + " in " + c.directory.string());
    // Each case starts with no log, so counts do not add up across cases. Removing a file that
    // does not exist is not an error.
    std::filesystem::remove(questions);
    CaptureOptions options;
    options.environment = environment;
    options.working_directory = c.directory.string();
    std::vector<std::string> argv = {KIV_BINARY};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    auto ran = run_captured(argv, options);
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->status.code, c.exit_code) << ran->stderr_text;
    int rev_parse = 0;
    std::error_code absent;
    // If git was never called there is no log, and the count stays 0. The error_code overload
    // reports a failed check without throwing.
    if (std::filesystem::exists(questions, absent)) {
      const std::string asked = test_support::read_text(questions);
      for (std::string_view line : split_lines(asked)) {
        if (line.find("rev-parse") != std::string_view::npos) ++rev_parse;
      }
    }
    EXPECT_EQ(rev_parse, c.questions);
  }
}

// The commands are default-constructed: the answer is tested per command type, with no options
// set.
TEST(SkipsReleaseNotice, OnlyForCommandsWhoseOutputIsConsumed) {
  EXPECT_TRUE(skips_release_notice(UpdateImageCommand{}));
  EXPECT_TRUE(skips_release_notice(UpdateCommand{}));
  EXPECT_TRUE(skips_release_notice(CompletionsCommand{}));
  EXPECT_TRUE(skips_release_notice(NodeRuntimeCommand{}));
  EXPECT_FALSE(skips_release_notice(DoctorCommand{}));
  EXPECT_FALSE(skips_release_notice(CreateAliasesCommand{}));
  EXPECT_FALSE(skips_release_notice(ToolsCommand{}));
}

}  // namespace
}  // namespace kiv
