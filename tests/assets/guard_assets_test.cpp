/*
 * Checks the guard files from two sides: how the writers place the built-in texts on disk, and
 * what the shell hook and the skill's commands do when bash runs them. The placement tests plant
 * links, directories or foreign files below a temporary root, call a writer, then compare the
 * bytes, the mode, the planted target and the collected warnings. The hook tests write the
 * built-in hook to guard.sh, send one JSON tool call through its standard input and judge the exit
 * code and both output streams. A fake dcg, put first on PATH, stands in for the external command
 * checker.
 */
#include "assets/guard_assets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process/child_process.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::mode_of;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// The settings and the manifest are spelled out byte for byte, so a change to either text has to
// be made here too. The hook and the extension are compared with their asset sources instead and
// follow edits of those.
TEST(GuardAssetTexts, FixedTextsAndSizes) {
  EXPECT_EQ(pi_settings_template_text(), "{\n  \"extensions\": [],\n  \"skills\": [],\n  \"prompts\": []\n}\n");
  EXPECT_EQ(claude_guard_plugin_manifest_text(),
            "{\n  \"name\": \"kiv-guard\",\n  \"description\": \"Sandbox guard: filesystem and command restrictions "
            "for the harrowmere\",\n  \"version\": \"0.1.0\"\n}\n");
  EXPECT_EQ(claude_guard_hook_text(), test_support::asset_source_text("guards/guard.sh"));
  EXPECT_EQ(pi_guard_extension_text(), test_support::asset_source_text("guards/guard.ts"));
  // What the guards must honour: --yolo switches them off, lockdown makes them fail closed.
  for (std::string_view text : {claude_guard_hook_text(), pi_guard_extension_text()}) {
    // Finding the name shows only that the text mentions it. What the hook does with the variable
    // is run in the ClaudeHook tests below.
    EXPECT_NE(text.find("KIV_GUARD_YOLO"), std::string_view::npos);
    EXPECT_NE(text.find("dcg"), std::string_view::npos);
  }
  EXPECT_NE(claude_guard_hook_text().find("KIV_LOCKDOWN"), std::string_view::npos);
  // Only the front matter is pinned, and it must start at the first byte.
  // InlineCommandsRunUnderBash further down relies on the body: on the number and order of its
  // inline commands.
  EXPECT_TRUE(
      claude_guard_skill_text().starts_with("---\nname: guard\ndescription: Show active sandbox guard status\n---\n"));
}

TEST(WritePiSettingsTemplate, WritesOnlyWhenMissing) {
  TempDir dir;
  Warnings warnings;
  std::filesystem::path agent = dir / "agent";
  ASSERT_TRUE(write_pi_settings_template(agent, warnings));
  EXPECT_EQ(read_text(agent / "settings.json"), pi_settings_template_text());
  EXPECT_EQ(mode_of(agent / "settings.json"), 0600u);

  // Success means that settings are in place, not that something was written: with a file of the
  // user's there, the call returns true and leaves its bytes alone.
  write_text(agent / "settings.json", "{\"mine\": true}\n");
  ASSERT_TRUE(write_pi_settings_template(agent, warnings));
  EXPECT_EQ(read_text(agent / "settings.json"), "{\"mine\": true}\n");
}

TEST(WritePiSettingsTemplate, DanglingLinkIsReplacedNotWrittenThrough) {
  TempDir dir;
  Warnings warnings;
  std::filesystem::path agent = dir / "agent";
  std::filesystem::create_directories(agent);
  std::filesystem::path outside = dir / "outside.json";
  // The target is never created, so a check that follows links would report the settings as
  // missing, and a plain open for writing would then create outside.json. The test wants the link
  // itself replaced and nothing made at its target.
  ASSERT_EQ(symlink(outside.c_str(), (agent / "settings.json").c_str()), 0);
  ASSERT_TRUE(write_pi_settings_template(agent, warnings));
  EXPECT_FALSE(std::filesystem::is_symlink(agent / "settings.json"));
  EXPECT_EQ(read_text(agent / "settings.json"), pi_settings_template_text());
  EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST(WriteGuardFiles, ExtensionAndPluginLandInTheirPlaces) {
  TempDir dir;
  Warnings warnings;
  ASSERT_TRUE(write_pi_guard_extension(dir / "agent", warnings));
  EXPECT_EQ(read_text(dir / "agent/extensions/guard.ts"), pi_guard_extension_text());
  ASSERT_TRUE(write_claude_guard_plugin(dir / "hooks", warnings));
  EXPECT_EQ(read_text(dir / "hooks/.claude-plugin/plugin.json"), claude_guard_plugin_manifest_text());
  EXPECT_EQ(read_text(dir / "hooks/skills/guard/SKILL.md"), claude_guard_skill_text());
  // The exact comparison in FixedTextsAndSizes would accept malformed JSON as long as both copies
  // agree; parse throws on it and so fails the test.
  auto parsed = nlohmann::json::parse(claude_guard_plugin_manifest_text());
  EXPECT_EQ(parsed["name"], "kiv-guard");
}

TEST(WriteGuardFiles, FailureIsReported) {
  TempDir dir;
  Warnings warnings;
  // A regular file in the directory's place makes the write fail for root as well, which a missing
  // write permission would not.
  write_text(dir / "hooks", "a file where a directory belongs");
  EXPECT_FALSE(write_claude_guard_plugin(dir / "hooks", warnings));
}

TEST(WriteGuardFiles, LinksPlantedBelowTheTrustedRootAreReplacedNotFollowed) {
  TempDir dir;
  Warnings warnings;
  const std::filesystem::path home = dir / "pi-home";  // the user's mount, writable from the sandbox
  // It has the name of the extension file, so a write through the planted directory link would
  // land on exactly this file and change its text.
  write_text(dir / "victim/guard.ts", "someone else's file");
  write_text(dir / "credentials.json", "secret");
  std::filesystem::create_directories(home / "agent");
  // A directory on the way replaced by a link to somewhere else of the user's...
  std::filesystem::create_directory_symlink(dir / "victim", home / "agent/extensions");
  ASSERT_TRUE(write_pi_guard_extension(AssetDirectory(home, "agent"), warnings));
  EXPECT_FALSE(std::filesystem::is_symlink(home / "agent/extensions"));
  EXPECT_EQ(read_text(home / "agent/extensions/guard.ts"), pi_guard_extension_text());
  EXPECT_EQ(read_text(dir / "victim/guard.ts"), "someone else's file");

  // ...and the file's name made another name for a file of the user's.
  std::filesystem::remove(home / "agent/extensions/guard.ts");
  // A hard link is a regular file to lstat, so a check for symbolic links does not see it, yet
  // writing in place would change credentials.json through the shared inode. The writer has to put
  // a new file at the name. The earlier guard.ts was removed first because a hard link cannot be
  // created over an existing name.
  std::filesystem::create_hard_link(dir / "credentials.json", home / "agent/extensions/guard.ts");
  ASSERT_TRUE(write_pi_guard_extension(AssetDirectory(home, "agent"), warnings));
  EXPECT_EQ(read_text(dir / "credentials.json"), "secret");
  EXPECT_EQ(read_text(home / "agent/extensions/guard.ts"), pi_guard_extension_text());

  // The hooks volume: the plugin's directories too.
  std::filesystem::create_directories(dir / "cache/kiv-hooks");
  std::filesystem::create_directory_symlink(dir / "victim", dir / "cache/kiv-hooks/skills");
  ASSERT_TRUE(write_claude_guard_plugin(AssetDirectory(dir / "cache", "kiv-hooks"), warnings));
  // The skill goes to skills/guard/SKILL.md, so following the planted `skills` link would have
  // created `guard` inside the victim directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "victim/guard"));
  EXPECT_EQ(read_text(dir / "cache/kiv-hooks/skills/guard/SKILL.md"), claude_guard_skill_text());

  // Such a link may as well be the user's own (a dotfiles folder): each replacement is said.
  auto replaced = [](const std::filesystem::path& link) {
    return "warning: replaced the symbolic link " + link.string() + " with a directory; its target was not touched";
  };
  // The whole list is compared: one line for each directory link, in the order of the writes, and
  // none for the hard link replaced between them.
  EXPECT_EQ(warnings.lines, (std::vector<std::string>{replaced(home / "agent/extensions"),
                                                      replaced(dir / "cache/kiv-hooks/skills")}));
}

TEST(WriteGuardFiles, WhateverStandsAtAGuardFilesNameIsReplacedByTheFile) {
  struct Case {
    const char* description;
    // Puts something at `name`, the path where the hook belongs; `victim` is a file of the user's
    // that must come through unchanged.
    std::function<void(const std::filesystem::path& name, const std::filesystem::path& victim)> plant;
  };
  const std::vector<Case> cases = {
      {"a directory, unwritable, holding a link to the user's file",
       [](const std::filesystem::path& name, const std::filesystem::path& victim) {
         std::filesystem::create_directories(name / "sub");
         write_text(name / "sub/file", "planted");
         std::filesystem::create_symlink(victim, name / "sub/link");
         // Mode 0500 on both directories lets an ordinary user list the entries but not remove
         // them, so a recursive removal that does not change the modes first would fail here.
         std::filesystem::permissions(name / "sub", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         std::filesystem::permissions(name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
       }},
      {"a link to the user's file",
       [](const std::filesystem::path& name, const std::filesystem::path& victim) {
         std::filesystem::create_symlink(victim, name);
       }},
      {"a link to a directory",
       [](const std::filesystem::path& name, const std::filesystem::path& victim) {
         // The link leads to the directory that holds notes.txt, so emptying or filling the
         // directory through the link would show up in the user's files.
         std::filesystem::create_directory_symlink(victim.parent_path(), name);
       }},
      {"a FIFO", [](const std::filesystem::path& name, const std::filesystem::path&) {
         // Opening a FIFO blocks until the other end is opened too, so neither the state check nor
         // the writer may simply open what it finds at the name.
         ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const AssetDirectory hooks(dir / "cache", "kiv-hooks");  // the hooks volume, writable from the sandbox
    const std::filesystem::path victim = dir / "mine/notes.txt";
    write_text(victim, "the user's");
    std::filesystem::create_directories(hooks.path());
    c.plant(hooks.path() / "guard.sh", victim);
    // A link at the file's own name counts as not_a_file; link_on_the_way is for a link among the
    // directories above it.
    EXPECT_EQ(guard_asset_file_state(hooks, claude_guard_hook_file()), AssetFileState::not_a_file) << c.description;

    Warnings warnings;
    ASSERT_TRUE(write_claude_guard_hook(hooks, warnings)) << c.description;
    struct stat status {};
    // With stat, a link left in place would pass as the regular file it points to; lstat shows the
    // entry itself.
    ASSERT_EQ(lstat((hooks.path() / "guard.sh").c_str(), &status), 0) << c.description;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << c.description;
    EXPECT_EQ(status.st_mode & 07777, 0755u) << c.description;
    EXPECT_EQ(read_text(hooks.path() / "guard.sh"), claude_guard_hook_text()) << c.description;
    EXPECT_EQ(guard_asset_file_state(hooks, claude_guard_hook_file()), AssetFileState::written) << c.description;
    EXPECT_EQ(read_text(victim), "the user's") << c.description;
    // Replacing what stands at the file's own name is silent, unlike replacing a linked directory
    // on the way to it.
    EXPECT_TRUE(warnings.empty()) << c.description;
  }
}

TEST(WriteGuardFiles, StateTellsMissingWrittenOtherNotAFileAndALinkOnTheWay) {
  TempDir dir;
  const AssetDirectory agent(dir / "pi-home", "agent");
  const GuardAssetFile extension = pi_guard_extension_file();
  EXPECT_EQ(guard_asset_file_state(agent, extension), AssetFileState::missing);
  EXPECT_FALSE(std::filesystem::exists(dir / "pi-home")) << "looking creates nothing";
  Warnings warnings;
  ASSERT_TRUE(write_pi_guard_extension(agent, warnings));
  EXPECT_EQ(guard_asset_file_state(agent, extension), AssetFileState::written);
  write_text(agent.path() / "extensions/guard.ts", "export default () => {};\n");
  EXPECT_EQ(guard_asset_file_state(agent, extension), AssetFileState::other_file);
  // A link on the way is not looked through; it is told apart, since a write replaces it.
  std::filesystem::rename(agent.path() / "extensions", dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", agent.path() / "extensions");
  EXPECT_EQ(guard_asset_file_state(agent, extension), AssetFileState::link_on_the_way);
  // Any other entry on the way, which a write does not replace, is not a file.
  std::filesystem::remove(agent.path() / "extensions");
  write_text(agent.path() / "extensions", "a file where a directory belongs");
  EXPECT_EQ(guard_asset_file_state(agent, extension), AssetFileState::not_a_file);
}

/// The Claude hook, run under the host's bash with jq, as claude would run it.
class ClaudeHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written anew for each test, while `bin` stays empty until install_fake_dcg puts a dcg there.
    write_text(dir_ / "guard.sh", std::string(claude_guard_hook_text()), 0755);
    std::filesystem::create_directories(dir_ / "bin");
  }

  void install_fake_dcg(int exit_code, const std::string& stdout_text, const std::string& stderr_text) {
    // The fake saves its standard input as dcg-input, so that file's existence also proves that it
    // ran. Both texts are placed between single quotes in the script and therefore must not
    // contain one.
    write_text(dir_ / "bin/dcg",
               "#!/bin/bash\ncat > \"" + (dir_ / "dcg-input").string() + "\"\nprintf '%s' '" + stdout_text +
                   "'\nprintf '%s' '" + stderr_text + "' >&2\nexit " + std::to_string(exit_code) + "\n",
               0755);
  }

  CapturedOutput run(const std::string& input, const std::vector<std::string>& extra_environment = {}) {
    // HOME is fixed so that `~` expands to a known path, which the expected messages spell out.
    // `bin` comes before the system directories, where bash and jq are found.
    std::vector<std::string> environment = {"HOME=/home/dev", "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin"};
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    CaptureOptions options;
    options.environment = environment;
    options.stdin_text = input;
    options.working_directory = dir_.path().string();
    auto result = run_captured({"bash", (dir_ / "guard.sh").string()}, options);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed start is
    // recorded here and an empty result is returned.
    EXPECT_TRUE(result.has_value());
    return result ? *result : CapturedOutput{};
  }

  TempDir dir_;
};

TEST_F(ClaudeHook, PassesBashSyntaxCheck) {
  auto result = run_captured({"bash", "-n", (dir_ / "guard.sh").string()});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->status.success()) << result->stderr_text;
}

TEST_F(ClaudeHook, PathAndCommandDecisions) {
  struct Case {
    std::string input;
    std::vector<std::string> environment;
    int exit_code;
    std::string stderr_text;
  };
  // These prefixes stop inside an open JSON string; each case appends the rest of the path or
  // command and the closing quote and braces.
  const std::string read = R"({"tool_name":"Read","tool_input":{"file_path":")";
  const std::string write = R"({"tool_name":"Write","tool_input":{"file_path":")";
  const std::string bash = R"({"tool_name":"Bash","tool_input":{"command":")";
  // Exit code 2 is how a hook blocks the call, with the reason on standard error. File paths are
  // judged by whole components after `..` is resolved: .sshx is not .ssh, and .ssh/../notes may be
  // read. Bash commands are matched as text, so `ls /home/dev/.sshx` is blocked although reading
  // that path is allowed. Among secret names, server.PEM is refused in upper case but ID_RSA is
  // not, and `.env.` with nothing after the dot passes.
  std::vector<Case> cases = {
      {read + R"(~/.ssh/config"}})", {}, 2, "Sensitive path is not readable: /home/dev/.ssh/config\n"},
      {R"({"tool_name":"Grep","tool_input":{"path":"/home/dev/.gnupg"}})",
       {},
       2,
       "Sensitive path is not readable: /home/dev/.gnupg\n"},
      {read + R"(/home/dev/.sshx"}})", {}, 0, ""},
      {read + R"(/home/dev/.ssh/../notes"}})", {}, 0, ""},
      {write + R"(/w/.env.local"}})", {}, 2, "Refusing writes to secret-like file: /w/.env.local\n"},
      {write + R"(/w/server.PEM"}})", {}, 2, "Refusing writes to secret-like file: /w/server.PEM\n"},
      {write + R"(/w/id_ed25519"}})", {}, 2, "Refusing writes to secret-like file: /w/id_ed25519\n"},
      {write + R"(/w/ID_RSA"}})", {}, 0, ""},
      {write + R"(/w/.env."}})", {}, 0, ""},
      {write + R"(~/.aws/config"}})", {}, 2, "Sensitive path is not writable: /home/dev/.aws/config\n"},
      {R"({"tool_name":"Edit","tool_input":{}})", {}, 2, "Edit requires a file path\n"},
      {bash + R"(cat ~/.aws/credentials"}})", {}, 2, "Command references sensitive host path\n"},
      {bash + R"(ls /home/dev/.sshx"}})", {}, 2, "Command references sensitive host path\n"},
      {bash + R"(ls"}})", {}, 0, ""},
      {bash + R"(ls"}})",
       {"KIV_LOCKDOWN=1"},
       2,
       "destructive_command_guard is unavailable in lockdown; blocking Bash command\n"},
      {read + R"(~/.ssh/config"}})", {"KIV_GUARD_YOLO=1", "KIV_LOCKDOWN=1"}, 0, ""},
      {R"({"tool_input":{}})", {}, 0, ""},
      {R"({"tool_name":"WebFetch","tool_input":{"file_path":"~/.ssh/id_rsa"}})", {}, 0, ""},
  };
  for (const Case& c : cases) {
    CapturedOutput result = run(c.input, c.environment);
    EXPECT_EQ(result.status.code, c.exit_code) << c.input;
    EXPECT_EQ(result.stderr_text, c.stderr_text) << c.input;
    EXPECT_EQ(result.stdout_text, "") << c.input;
  }
}

TEST_F(ClaudeHook, SuccessfulDcgAnswerPassesThroughUnchanged) {
  // The denial travels in dcg's JSON, so the hook still exits with 0 and must forward both streams
  // as they are.
  install_fake_dcg(0, R"({"hookSpecificOutput":{"permissionDecision":"deny"}})", "dcg says no");
  std::string input = R"({"tool_name":"Bash","tool_input":{"command":"rm -rf /"}})";
  CapturedOutput result = run(input);
  EXPECT_EQ(result.status.code, 0);
  EXPECT_EQ(result.stdout_text, R"({"hookSpecificOutput":{"permissionDecision":"deny"}})");
  EXPECT_EQ(result.stderr_text, "dcg says no");
  EXPECT_EQ(read_text(dir_ / "dcg-input"), input);
}

TEST_F(ClaudeHook, FailingDcgBlocksOnlyInLockdown) {
  // The fake prints `{}` before it fails. Without lockdown that output has to be dropped along
  // with the failure, hence the empty standard output expected below.
  install_fake_dcg(1, "{}", "");
  std::string input = R"({"tool_name":"Bash","tool_input":{"command":"ls"}})";
  CapturedOutput relaxed = run(input);
  EXPECT_EQ(relaxed.status.code, 0);
  EXPECT_EQ(relaxed.stdout_text, "");
  CapturedOutput locked = run(input, {"KIV_LOCKDOWN=1"});
  EXPECT_EQ(locked.status.code, 2);
  EXPECT_EQ(locked.stderr_text, "destructive_command_guard failed in lockdown; blocking Bash command\n");
}

TEST_F(ClaudeHook, YoloNeverRunsDcg) {
  install_fake_dcg(0, "", "");
  // The command names ~/.ssh, which the hook's own check would block before dcg matters, so exit
  // code 0 shows that yolo skips that check as well.
  CapturedOutput result =
      run(R"({"tool_name":"Bash","tool_input":{"command":"cat ~/.ssh/id_rsa"}})", {"KIV_GUARD_YOLO=1"});
  EXPECT_EQ(result.status.code, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dcg-input"));
}

TEST(ClaudeGuardSkill, InlineCommandsRunUnderBash) {
  // Each item's inline command (between "!`" and the closing backquote) is a shell command
  // that claude runs; check that they report as described.
  std::string skill(claude_guard_skill_text());
  std::vector<std::string> commands;
  // A command ends at a backquote directly followed by a line feed, so a backquote within the
  // command does not cut it short. The offset of 2 skips the opening mark itself.
  for (std::size_t at = skill.find("!`"); at != std::string::npos; at = skill.find("!`", at + 1)) {
    std::size_t end = skill.find("`\n", at + 2);
    ASSERT_NE(end, std::string::npos);
    commands.push_back(skill.substr(at + 2, end - at - 2));
  }
  // The checks below pick commands by position (0, 1 and 3), so adding or reordering items in the
  // skill means changing them as well.
  ASSERT_EQ(commands.size(), 7u);
  CaptureOptions options;
  // Only the read roots are set: that alone makes detection report ON, while the sandbox and write
  // root commands must print their fallback for an unset variable.
  options.environment =
      std::vector<std::string>{"HOME=/home/dev", "PATH=/usr/bin:/bin", "KIV_GUARD_READ_ROOTS_JSON=[\"/w\"]"};
  auto detection = run_captured({"bash", "-c", commands[1]}, options);
  ASSERT_TRUE(detection);
  EXPECT_EQ(detection->stdout_text, "ON (guard roots present)\n");
  auto sandbox = run_captured({"bash", "-c", commands[0]}, options);
  ASSERT_TRUE(sandbox);
  EXPECT_EQ(sandbox->stdout_text, "<not set>");
  auto write_roots = run_captured({"bash", "-c", commands[3]}, options);
  ASSERT_TRUE(write_roots);
  EXPECT_EQ(write_roots->stdout_text, "<not set>");
}

}  // namespace
}  // namespace kiv
