/*
 * Tests the install and uninstall commands at three levels: direct calls to run_install and
 * run_uninstall with a fake host, direct calls to the two helpers that append agent mounts and
 * link the executable, and runs of the built binary through run_kiv. A test that touches the disk
 * works in TempDir directories it creates itself, so no test needs another to run first. Inside a
 * test the steps often build on each other: a second call is made on the files the first one left,
 * to show what install keeps, replaces or reports.
 */
#include "cmd/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agents/agent_profile.h"
#include "assets/guard_assets.h"
#include "assets/image_build_context.h"
#include "config/parse.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::fake_host;
using test_support::mode_of;
using test_support::read_text;
using test_support::run_kiv;
using test_support::TempDir;
using test_support::user_environment;
using test_support::write_text;

// The io form puts its prefix before the wrapped error's own text; the "Not a directory" tests
// further down compare against that full message.
TEST(InstallError, Displays) {
  EXPECT_EQ(InstallError::home_unknown().display(), "could not determine home directory");
  EXPECT_EQ(InstallError::io(Error("Permission denied (os error 13)")).display(),
            "install I/O error: Permission denied (os error 13)");
}

// An empty environment map means HOME is unset. Install has to report that as its own kind, not as
// an I/O error; for uninstall only the failure itself is checked.
TEST(RunInstall, WithoutHomeFails) {
  auto result = run_install({}, fake_host({}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, InstallError::Kind::home_unknown);
  EXPECT_FALSE(run_uninstall(fake_host({})));
}

// The home starts empty, so pi/settings.json comes from the template here. That a settings file
// already in place survives is checked in the next test.
TEST(RunInstall, WritesEveryFileAndKeepsExistingSettings) {
  TempDir home;
  std::filesystem::path config = home / ".config/kiv";
  ASSERT_TRUE(run_install({}, fake_host({{"HOME", home.path().string()}})));
  EXPECT_EQ(read_text(config / "Containerfile"), containerfile_text());
  EXPECT_EQ(read_text(config / "tmux.conf"), tmux_config_text());
  EXPECT_EQ(read_text(config / "uv.toml"), uv_config_text());
  EXPECT_TRUE(std::filesystem::exists(config / "vistrel-shim/main.cpp"));
  EXPECT_EQ(read_text(config / "pi/extensions/guard.ts"), pi_guard_extension_text());
  EXPECT_EQ(read_text(config / "pi/settings.json"), pi_settings_template_text());
  EXPECT_EQ(read_text(config / "kiv-hooks/guard.sh"), claude_guard_hook_text());
  // The text comparison above would still pass if the hook lost its execute bits, so the mode is
  // compared as well.
  EXPECT_EQ(mode_of(config / "kiv-hooks/guard.sh"), 0755u);
  EXPECT_EQ(read_text(config / "kiv-hooks/.claude-plugin/plugin.json"), claude_guard_plugin_manifest_text());
  EXPECT_EQ(read_text(config / "kiv-hooks/skills/guard/SKILL.md"), claude_guard_skill_text());
  // Install does not create config.toml by itself. This fits append_default_agent_mounts, which
  // skips a missing file instead of making one.
  EXPECT_FALSE(std::filesystem::exists(config / "config.toml"));
}

// KIV_AGENT_DIR takes the place of the whole ~/.config/kiv/pi directory: extensions/ and
// settings.json sit directly under it, with no pi level between, and nothing is written at the
// default place.
TEST(RunInstall, AgentDirectoryFromTheEnvironment) {
  TempDir home;
  TempDir agent;
  write_text(agent / "settings.json", "{\"keep\": 1}\n");
  ASSERT_TRUE(run_install({}, fake_host({{"HOME", home.path().string()}, {"KIV_AGENT_DIR", agent.path().string()}})));
  EXPECT_EQ(read_text(agent / "extensions/guard.ts"), pi_guard_extension_text());
  EXPECT_EQ(read_text(agent / "settings.json"), "{\"keep\": 1}\n");
  EXPECT_FALSE(std::filesystem::exists(home / ".config/kiv/pi"));
}

// Two cases share one home. First ~/.config/kiv links to ~/.kiv: the link goes and the files end
// up in ~/.kiv. Then it links to another directory: the link stays and the files are written
// through it.
TEST(RunInstall, OnlyALinkToTheLegacyDirectoryIsRemoved) {
  TempDir home;
  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directories(home / ".kiv");
  ASSERT_EQ(symlink((home / ".kiv").c_str(), (home / ".config/kiv").c_str()), 0);
  // A failed ASSERT inside the lambda returns from the lambda only, so the checks after the
  // capture still run.
  std::string out = test_support::capture_stdout([&] {
    ASSERT_TRUE(run_install({}, fake_host({{"HOME", home.path().string()}})));
  });
  // symlink_status looks at the link itself. Plain exists() on the path would follow the link and
  // also answer false for one left dangling.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home / ".config/kiv")));
  EXPECT_EQ(read_text(home / ".kiv/Containerfile"), containerfile_text());
  EXPECT_NE(out.find("Removed legacy config symlink: " + (home / ".config/kiv").string() + "\n"), std::string::npos);

  // A link the user made (a dotfiles checkout, say) stays, and install says so.
  TempDir elsewhere;
  // This succeeds only because the first link is gone, as symlink() fails on a name that exists.
  // ~/.kiv is still there, yet the files must now go to the linked directory.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (home / ".config/kiv").c_str()), 0);
  out = test_support::capture_stdout([&] { ASSERT_TRUE(run_install({}, fake_host({{"HOME", home.path().string()}}))); });
  EXPECT_TRUE(std::filesystem::is_symlink(home / ".config/kiv"));
  EXPECT_EQ(read_text(elsewhere / "Containerfile"), containerfile_text());
  // The message shows the resolved target, so the expected text is canonicalised too; otherwise a
  // temporary directory reached through a link would not match.
  EXPECT_NE(out.find("Kept config symlink: " + (home / ".config/kiv").string() + " -> " +
                     std::filesystem::canonical(elsewhere.path()).string() + " (only a link to the legacy " +
                     (home / ".kiv").string() + " is removed)\n"),
            std::string::npos)
      << out;
}

// Opening a FIFO for reading normally waits for a writer, and none exists here. If the file type
// were not checked without such an open, this test would hang instead of failing.
TEST(AppendDefaultAgentMounts, AFifoIsRefusedWithoutBlocking) {
  TempDir temp;
  ASSERT_EQ(mkfifo((temp / "config.toml").c_str(), 0600), 0);
  auto appended = append_default_agent_mounts(temp / "config.toml");
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().display(), (temp / "config.toml").string() + ": not a regular file");
}

// With a plain file at ~/.config/kiv, nothing can be created beneath it, and Linux reports
// ENOTDIR, number 20.
TEST(RunInstall, IoFailureEndsInstall) {
  TempDir home;
  write_text(home / ".config/kiv", "a file where the directory belongs");
  auto result = run_install({}, fake_host({{"HOME", home.path().string()}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "install I/O error: Not a directory (os error 20)");
}

TEST(AppendDefaultAgentMounts, AppendsAllSixUnlessAllPresent) {
  TempDir dir;
  std::filesystem::path config = dir / "config.toml";
  // The text has no final newline, so one must be added before the appended block, or the block
  // would run on from the container line.
  write_text(config, "[[agent_mount]]\nhost = \"~/.pi\"\ncontainer = \"/home/dev/.pi\"");
  ASSERT_TRUE(append_default_agent_mounts(config));
  std::string expected =
      "[[agent_mount]]\nhost = \"~/.pi\"\ncontainer = \"/home/dev/.pi\"\n"
      "\n# Added by `kiv install --add-agent-mounts`\n"
      "[[agent_mount]]\nhost = \"~/.claude.json\"\ncontainer = \"/home/dev/.claude.json\"\nkind = \"file\"\n\n"
      "[[agent_mount]]\nhost = \"~/.claude\"\ncontainer = \"/home/dev/.claude\"\n\n"
      "[[agent_mount]]\nhost = \"~/.codex\"\ncontainer = \"/home/dev/.codex\"\n\n"
      "[[agent_mount]]\nhost = \"~/.pi\"\ncontainer = \"/home/dev/.pi\"\n\n"
      "[[agent_mount]]\nhost = \"~/.config/opencode\"\ncontainer = \"/home/dev/.config/opencode\"\n\n"
      "[[agent_mount]]\nhost = \"~/.gemini\"\ncontainer = \"/home/dev/.gemini\"\n";
  EXPECT_EQ(read_text(config), expected);
  ASSERT_TRUE(append_default_agent_mounts(config));
  EXPECT_EQ(read_text(config), expected);
}

// Ties the appended text to AGENT_PROFILES instead of to literals. The vectors are compared whole,
// so a mount added to the table, dropped or reordered must show up in the same way in the appended
// block.
TEST(AppendDefaultAgentMounts, AreEveryAgentsHomeFromTheProfileTable) {
  TempDir dir;
  std::filesystem::path config = dir / "config.toml";
  write_text(config,
             "[sandbox]\nimage = \"i\"\ncontainerfile = \"c\"\ncache_dir = \"d\"\ngitconfig_path = \"g\"\n"
             "auth_key = \"a\"\nsign_key = \"s\"\n");
  ASSERT_TRUE(append_default_agent_mounts(config));
  auto raw = parse_raw_config(read_text(config), config);
  ASSERT_TRUE(raw.has_value()) << raw.error().display();
  std::vector<RawAgentMount> homes;
  for (const AgentProfile& profile : AGENT_PROFILES) {
    for (const HomeMount& home : profile.home_mounts) {
      // The appended text writes kind only for files, as the expected string in the test above
      // shows. Directory entries match here only if parsing yields "dir" when kind is left out.
      homes.push_back({std::string(home.host), std::string(home.container), home.is_file ? "file" : "dir"});
    }
  }
  EXPECT_EQ(raw->agent_mount, homes);
}

// A missing file counts as success and is not created. The byte 0xff can't occur in valid UTF-8,
// so the second file has to be refused.
TEST(AppendDefaultAgentMounts, MissingFileIsSkippedAndInvalidUtf8Fails) {
  TempDir dir;
  EXPECT_TRUE(append_default_agent_mounts(dir / "missing.toml"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.toml"));
  write_text(dir / "bad.toml", "a = \"\xff\"\n");
  EXPECT_FALSE(append_default_agent_mounts(dir / "bad.toml"));
}

// Takes the link path through five states: absent, already right, a link to another file, a plain
// file and a directory. Without force only an absent path is changed; force also replaces links
// and plain files. Each call returns success even when it leaves the path alone, so the state on
// disk has to be checked after it.
TEST(LinkExecutableIntoBin, DecidesByWhatIsAlreadyThere) {
  TempDir dir;
  std::filesystem::path executable = dir / "kiv-binary";
  write_text(executable, "binary", 0755);
  std::filesystem::path link = dir / "kiv";

  ASSERT_TRUE(link_executable_into_bin(link, executable, false));
  EXPECT_EQ(std::filesystem::read_symlink(link), executable);
  ASSERT_TRUE(link_executable_into_bin(link, executable, true));  // already up to date, also with force
  EXPECT_EQ(std::filesystem::read_symlink(link), executable);

  std::filesystem::path other = dir / "other";
  write_text(other, "other", 0755);
  // remove() does not follow links, so this deletes the link and leaves the executable for the
  // later steps.
  std::filesystem::remove(link);
  std::filesystem::create_symlink("other", link);  // relative: counts from the link's directory
  ASSERT_TRUE(link_executable_into_bin(link, executable, false));
  // read_symlink returns the stored text unresolved, so the bare "other" shows that the link was
  // not rewritten.
  EXPECT_EQ(std::filesystem::read_symlink(link), "other");
  ASSERT_TRUE(link_executable_into_bin(link, executable, true));
  EXPECT_EQ(std::filesystem::read_symlink(link), executable);

  std::filesystem::remove(link);
  write_text(link, "plain file");
  ASSERT_TRUE(link_executable_into_bin(link, executable, false));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  ASSERT_TRUE(link_executable_into_bin(link, executable, true));
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  std::filesystem::remove(link);
  std::filesystem::create_directory(link);
  // Force stops at directories: the call succeeds, but the directory stays and no link is made.
  ASSERT_TRUE(link_executable_into_bin(link, executable, true));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(link)));
}

// An executable under target/release is not linked without force, even though the link path is
// free. The call still returns success, so only the absent link shows the refusal.
TEST(LinkExecutableIntoBin, BuildTreeExecutableNeedsForce) {
  TempDir dir;
  std::filesystem::path executable = dir / "target/release/kiv";
  write_text(executable, "binary", 0755);
  ASSERT_TRUE(link_executable_into_bin(dir / "kiv", executable, false));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "kiv")));
  ASSERT_TRUE(link_executable_into_bin(dir / "kiv", executable, true));
  EXPECT_EQ(std::filesystem::read_symlink(dir / "kiv"), executable);
}

TEST(KivInstall, FirstAndSecondRunThroughTheBinary) {
  TempDir home;
  // The file must exist for --add-agent-mounts to append anything; being empty, it holds none of
  // the mounts, which gives the "Appended" line below.
  write_text(home / ".config/kiv/config.toml", "");
  std::string config = (home / ".config/kiv").string();
  // Compared as a whole, so the order of the lines counts. uv.toml, the shim sources and the
  // plugin manifest are written without a line of their own.
  std::string expected_first = "Wrote Containerfile: " + config + "/Containerfile\n" + "Wrote tmux config: " + config +
                               "/tmux.conf\n" + "Wrote guard extension: " + config + "/pi/extensions/guard.ts\n" +
                               "Wrote Claude guard hook: " + config + "/kiv-hooks/guard.sh\n" +
                               "Wrote Claude guard skill: " + config + "/kiv-hooks/skills/guard/SKILL.md\n" +
                               "Wrote settings template: " + config + "/pi/settings.json\n" +
                               "Appended default agent mounts to " + config + "/config.toml\n" +
                               "\nInstall complete.\nNext: set [sandbox].enabled_agents to the agents you use (kiv "
                               "config), then run: kiv doctor\n" +
                               "Tip: run `kiv install --link-self` to link kiv into ~/.local/bin\n";
  CapturedOutput first = run_kiv({"install", "--add-agent-mounts"}, user_environment(home.path()));
  EXPECT_EQ(first.status.code, 0) << first.stderr_text;
  EXPECT_EQ(first.stdout_text, expected_first);
  EXPECT_EQ(first.stderr_text, "");

  // Runs on the home the first run filled, so settings and mounts are now found in place. --force
  // without --link-self gives a warning on stderr but still exits with 0.
  CapturedOutput second = run_kiv({"install", "--add-agent-mounts", "--force"}, user_environment(home.path()));
  EXPECT_EQ(second.status.code, 0);
  EXPECT_NE(second.stdout_text.find("Using existing settings: " + config + "/pi/settings.json\n"), std::string::npos);
  EXPECT_NE(second.stdout_text.find("Agent mounts already present in " + config + "/config.toml\n"), std::string::npos);
  EXPECT_EQ(second.stderr_text, "warning: --force has no effect without --link-self\n");
}

TEST(KivInstall, LinkSelfThroughTheBinary) {
  TempDir home;
  CapturedOutput first = run_kiv({"install", "--link-self"}, user_environment(home.path()));
  EXPECT_EQ(first.status.code, 0) << first.stderr_text;
  std::filesystem::path link = home / ".local/bin/kiv";
  // The link and the message hold the resolved path of the binary, so KIV_BINARY is canonicalised
  // before comparing.
  std::filesystem::path binary = std::filesystem::canonical(KIV_BINARY);
  EXPECT_EQ(std::filesystem::read_symlink(link), binary);
  EXPECT_NE(first.stdout_text.find("Linked self binary: " + link.string() + " -> " + binary.string() + "\n"),
            std::string::npos);
  // The tip suggests --link-self, so it is left out when that option was given.
  EXPECT_EQ(first.stdout_text.find("Tip:"), std::string::npos);

  // Even with --force, a link that already points to the binary is reported as up to date.
  CapturedOutput second = run_kiv({"install", "--link-self", "--force"}, user_environment(home.path()));
  EXPECT_NE(second.stdout_text.find("Self-link already up to date: " + link.string() + "\n"), std::string::npos);
}

// The command adds "install error: " before the error's display text and exits with 1. Uninstall
// in a home with nothing installed succeeds and must not create ~/.config on the way.
TEST(KivInstall, FailuresAndUninstall) {
  TempDir home;
  write_text(home / ".config/kiv", "not a directory");
  CapturedOutput failed = run_kiv({"install"}, user_environment(home.path()));
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_EQ(failed.stderr_text, "install error: install I/O error: Not a directory (os error 20)\n");

  TempDir empty_home;
  CapturedOutput uninstall = run_kiv({"uninstall"}, user_environment(empty_home.path()));
  EXPECT_EQ(uninstall.status.code, 0);
  EXPECT_EQ(uninstall.stdout_text, "Uninstall complete.\n");
  EXPECT_FALSE(std::filesystem::exists(empty_home / ".config"));
}

}  // namespace
}  // namespace kiv
