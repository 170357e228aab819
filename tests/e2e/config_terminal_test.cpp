// `kiv config` in a real terminal: tmux runs it in a pane with a temporary HOME and
// XDG_CONFIG_HOME, keys are sent as a user types them, and the saved file, its backup and the
// terminal's settings afterwards are checked. The silent doctor's podman is a stand-in on
// PATH that answers every question with a failure, so the run needs no container store.

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/test_support.h"
#include "support/tmux_server.h"
#include "support/wait_for.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kiv::test_support {
namespace {

using ::testing::HasSubstr;

/// How `start_config` runs the command.
struct ConfigStart {
  /// Words after `config`, shell-quoted.
  std::vector<std::string> arguments;
  /// More NAME=VALUE entries of the environment.
  std::vector<std::string> environment;
  /// Standard error goes to "err-<tag>"; otherwise it shows in the pane, as the line-oriented
  /// questions before the editor do for a user.
  bool stderr_to_file = true;
};

// Starts `kiv config` in a fresh tmux session in `home`; `tag` names its marker files.
void start_config(const TmuxServer& server, const TempDir& home, const std::string& tag, const ConfigStart& how = {}) {
  std::string command = shell_quote(KIV_BINARY) + " config";
  for (const std::string& argument : how.arguments) command += " " + shell_quote(argument);
  if (how.stderr_to_file) command += " 2> err-" + tag;
  // tmux gives the new session's program the PATH of the client, whatever -e says, so the
  // stand-ins in "bin" come first only when the script puts them there itself.
  const std::string path = (home / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
  const std::string script = "PATH=" + shell_quote(path) + "; export PATH; cd " + shell_quote(home.path().string()) +
                             " && stty -a > stty-before-" + tag + " && " + command + "; echo $? > status-" + tag +
                             "; stty -a > stty-after-" + tag + "; touch done-" + tag + "; exec sleep 600";
  std::vector<std::string> arguments = {"-f",          "/dev/null",
                                        "new-session", "-d",
                                        "-s",          "config",
                                        "-x",          "120",
                                        "-y",          "40",
                                        "-e",          "HOME=" + home.path().string(),
                                        "-e",          "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                        "-e",          "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                        "-e",          "TERM=xterm-256color"};
  for (const std::string& variable : how.environment) {
    arguments.push_back("-e");
    arguments.push_back(variable);
  }
  arguments.insert(arguments.end(), {"/bin/sh", "-c", script});
  server.tmux(arguments);
}

TEST(ConfigTerminal, EditsAValueAddsAMountSavesWithBackupAndUndoesKeepingTheSave) {
  TempDir home;
  const std::filesystem::path config = home / ".config/kiv/config.toml";
  const std::string original =
      "# my sandbox settings\n"
      "[sandbox]\n"
      "image = \"localhost/kiv-test:latest\" # pinned\n"
      "containerfile = \"~/.config/kiv/Containerfile\"\n"
      "cache_dir = \"~/.cache/kiv\"\n"
      "gitconfig_path = \"~/.config/kiv/gitconfig\"\n"
      "auth_key = \"~/.ssh/auth\"\n"
      "sign_key = \"~/.ssh/sign\"\n"
      "\n"
      "# the browser stays off\n"
      "[browser]\n"
      "enabled = false # for now\n";
  write_text(config, original);
  std::filesystem::create_directories(home / "data");
  write_text(home / "bin/podman", "#!/bin/sh\nexit 125\n", 0755);

  {
    TmuxServer server(home / "tmux.sock", "config");
    start_config(server, home, "1");
    ASSERT_TRUE(server.wait_for_pane("KIV Config Editor")) << server.pane() << read_text(home / "err-1");
    // Browser: the sixth section; its fourth field is debug_port.
    server.keys({"Down", "Down", "Down", "Down", "Down", "Enter", "j", "j", "j", "Enter"});
    ASSERT_TRUE(server.wait_for_pane("Enter: Confirm  Esc: Cancel")) << server.pane();
    server.keys({"BSpace", "BSpace", "BSpace", "BSpace"});
    server.text("9333");
    server.keys({"Enter"});
    ASSERT_TRUE(server.wait_for_pane("[modified]")) << server.pane();
    // Back to the sidebar, up to Mounts, add one.
    server.keys({"Tab", "Up", "Up", "Up", "Enter", "a"});
    ASSERT_TRUE(server.wait_for_pane("Add Mount")) << server.pane();
    server.text((home / "data").string());
    server.keys({"Tab"});
    server.text("/data");
    server.keys({"Enter", "Enter", "Enter", "Enter", "Enter", "Enter", "Enter"});
    ASSERT_TRUE(server.wait_for_pane("Entry added.")) << server.pane();
    server.keys({"C-s"});
    ASSERT_TRUE(server.wait_for_pane("Saved. Validation passed. Doctor:")) << server.pane();
    server.keys({"q"});
    ASSERT_TRUE(wait_for_file(home / "done-1")) << server.pane();
    EXPECT_EQ(read_text(home / "status-1"), "0\n") << read_text(home / "err-1");
    EXPECT_EQ(read_text(home / "stty-before-1"), read_text(home / "stty-after-1"));
    EXPECT_THAT(server.pane(), ::testing::Not(HasSubstr("KIV Config Editor")));  // the main screen is back
  }

  const std::string expected = original.substr(0, original.size()) + "debug_port = 9333\n" + "\n[[mount]]\nhost = \"" +
                               (home / "data").string() +
                               "\"\ncontainer = \"/data\"\nmode = \"ro\"\nkind = \"dir\"\nwhen = \"always\"\n"
                               "source = \"config\"\ncreate = false\noptional = false\n";
  EXPECT_EQ(read_text(config), expected);
  EXPECT_EQ(read_text(home / ".config/kiv/config.toml.bak"), original);

  {
    TmuxServer server(home / "tmux2.sock", "config");
    start_config(server, home, "2");
    ASSERT_TRUE(server.wait_for_pane("KIV Config Editor")) << server.pane() << read_text(home / "err-2");
    // An edit not saved yet (Browser's first field, enabled, toggled): Ctrl-Z holds and says
    // what goes; the file is as saved.
    server.keys({"Down", "Down", "Down", "Down", "Down", "Enter", "Space"});
    ASSERT_TRUE(server.wait_for_pane("[modified]")) << server.pane();
    server.keys({"C-z"});
    ASSERT_TRUE(
        server.wait_for_pane("unsaved changes are dropped and the file goes back to its backup: press Ctrl-Z again"))
        << server.pane();
    EXPECT_EQ(read_text(config), expected);
    EXPECT_FALSE(std::filesystem::exists(home / ".config/kiv/config.toml.replaced-1"));
    // Again: the backup is back, and the save it replaced is kept and named.
    server.keys({"C-z"});
    ASSERT_TRUE(server.wait_for_pane("Doctor:")) << server.pane();
    EXPECT_THAT(server.pane(), HasSubstr("Restored from backup (the file it replaced is kept as"));
    EXPECT_THAT(server.pane(), HasSubstr("config.toml.replaced-1"));
    server.keys({"q"});
    ASSERT_TRUE(wait_for_file(home / "done-2")) << server.pane();
    EXPECT_EQ(read_text(home / "status-2"), "0\n") << read_text(home / "err-2");
    EXPECT_EQ(read_text(home / "stty-before-2"), read_text(home / "stty-after-2"));
  }
  EXPECT_EQ(read_text(config), original);
  EXPECT_EQ(read_text(home / ".config/kiv/config.toml.replaced-1"), expected);
  EXPECT_EQ(read_text(home / ".config/kiv/config.toml.bak"), expected);
}

// The pane's line that shows the `image` row.
std::string image_line(const TmuxServer& server) {
  const std::string pane = server.pane();
  const std::size_t at = pane.find("  image ");
  if (at == std::string::npos) return {};
  return pane.substr(at, pane.find('\n', at) - at);
}

TEST(ConfigTerminal, AValueTypedDeletedAndPastedIsShownAndSavedExactly) {
  TempDir home;
  const std::filesystem::path config = home / ".config/kiv/config.toml";
  const std::string original =
      "[sandbox]\n"
      "image = \"localhost/kiv-test:latest\"\n"
      "containerfile = \"~/.config/kiv/Containerfile\"\n"
      "cache_dir = \"~/.cache/kiv\"\n"
      "gitconfig_path = \"~/.config/kiv/gitconfig\"\n"
      "auth_key = \"~/.ssh/auth\"\n"
      "sign_key = \"~/.ssh/sign\"\n"
      "container_boot_dirs = [\n"
      "  \"/home/dev/.ssh\", # keys\n"
      "]\n";
  write_text(config, original);
  write_text(home / "bin/podman", "#!/bin/sh\nexit 125\n", 0755);

  TmuxServer server(home / "tmux.sock", "config");
  start_config(server, home, "1");
  ASSERT_TRUE(server.wait_for_pane("KIV Config Editor")) << server.pane() << read_text(home / "err-1");
  // A value written over several lines shows on its row as one line.
  EXPECT_THAT(server.pane(), HasSubstr("container_boot_dirs = [ \"/home/dev/.ssh\", # keys ]"));
  EXPECT_THAT(server.pane(), ::testing::Not(HasSubstr("\xEF\xBF\xBD")));

  // Sandbox rows, image selected: edit it, and delete "latest".
  server.keys({"Enter", "Enter"});
  ASSERT_TRUE(server.wait_for_pane("Enter: Confirm  Esc: Cancel")) << server.pane();
  server.keys({"BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace"});
  ASSERT_TRUE(wait_for_condition([&] { return image_line(server).find("latest") == std::string::npos; }))
      << server.pane();
  // Nothing but blanks follows the text up to the panel's border.
  const std::string line = image_line(server);
  const std::size_t text = line.find("= localhost/kiv-test:");
  ASSERT_NE(text, std::string::npos) << line;
  const std::string rest = line.substr(text + 21, line.find("\u2502", text) - (text + 21));
  EXPECT_EQ(rest, std::string(rest.size(), ' ')) << line;

  server.text("v2-");
  server.tmux({"set-buffer", "pasted\nline\t2"});
  server.tmux({"paste-buffer", "-p", "-t", "config"});
  ASSERT_TRUE(server.wait_for_pane("= localhost/kiv-test:v2-pasted line 2 ")) << server.pane();
  server.keys({"Enter"});
  ASSERT_TRUE(server.wait_for_pane("[modified]")) << server.pane();
  server.keys({"C-s"});
  ASSERT_TRUE(server.wait_for_pane("Saved. Validation passed. Doctor:")) << server.pane();

  // Outside an input a paste is no keys: this one would quit if it were typed.
  server.tmux({"set-buffer", "q"});
  server.tmux({"paste-buffer", "-p", "-t", "config"});
  server.keys({"?"});
  ASSERT_TRUE(server.wait_for_pane("Toggle this help")) << server.pane();
  server.keys({"q", "q"});
  ASSERT_TRUE(wait_for_file(home / "done-1")) << server.pane();
  EXPECT_EQ(read_text(home / "status-1"), "0\n") << read_text(home / "err-1");
  EXPECT_EQ(read_text(home / "stty-before-1"), read_text(home / "stty-after-1"));

  std::string expected = original;
  expected.replace(expected.find("localhost/kiv-test:latest"), 25, "localhost/kiv-test:v2-pasted line 2");
  EXPECT_EQ(read_text(config), expected);
}

TEST(ConfigTerminal, CtrlUInTheValueInputClearsTheTextBeforeTheCursor) {
  TempDir home;
  const std::filesystem::path config = home / ".config/kiv/config.toml";
  const std::string original =
      "[sandbox]\n"
      "image = \"localhost/kiv-test:latest\" # pinned\n"
      "containerfile = \"~/.config/kiv/Containerfile\"\n"
      "cache_dir = \"~/.cache/kiv\"\n"
      "gitconfig_path = \"~/.config/kiv/gitconfig\"\n"
      "auth_key = \"~/.ssh/auth\"\n"
      "sign_key = \"~/.ssh/sign\"\n";
  write_text(config, original);
  write_text(home / "bin/podman", "#!/bin/sh\nexit 125\n", 0755);

  TmuxServer server(home / "tmux.sock", "config");
  start_config(server, home, "1");
  ASSERT_TRUE(server.wait_for_pane("KIV Config Editor")) << server.pane() << read_text(home / "err-1");
  // Sandbox rows, image selected: edit it with the cursor before "latest".
  server.keys({"Enter", "Enter"});
  ASSERT_TRUE(server.wait_for_pane("Enter: Confirm  Esc: Cancel")) << server.pane();
  server.keys({"Left", "Left", "Left", "Left", "Left", "Left", "C-u"});
  ASSERT_TRUE(wait_for_condition([&] { return image_line(server).find("= latest ") != std::string::npos; }))
      << server.pane();
  server.text("registry.example/kiv:");
  server.keys({"C-e"});
  server.text("2");
  server.keys({"Enter"});
  ASSERT_TRUE(server.wait_for_pane("= \"registry.example/kiv:latest2\"")) << server.pane();
  server.keys({"C-s"});
  ASSERT_TRUE(server.wait_for_pane("Saved. Validation passed. Doctor:")) << server.pane();
  server.keys({"q"});
  ASSERT_TRUE(wait_for_file(home / "done-1")) << server.pane();
  EXPECT_EQ(read_text(home / "status-1"), "0\n") << read_text(home / "err-1");
  EXPECT_EQ(read_text(home / "stty-before-1"), read_text(home / "stty-after-1"));

  std::string expected = original;
  expected.replace(expected.find("localhost/kiv-test:latest"), 25, "registry.example/kiv:latest2");
  EXPECT_EQ(read_text(config), expected);
}

TEST(ConfigTerminal, OutsideARepositoryABrokenOverlayNeitherStopsTheStartNorAppears) {
  TempDir home;
  const std::string global = "[sandbox]\nimage = \"localhost/kiv-test:latest\"\n";
  write_text(home / ".config/kiv/config.toml", global);
  write_text(home / ".kiv/config.toml", "[sandbox\nimage = \"stray\"\n");
  write_text(home / "bin/podman", "#!/bin/sh\nexit 125\n", 0755);

  TmuxServer server(home / "tmux.sock", "config");
  start_config(server, home, "1");
  ASSERT_TRUE(server.wait_for_pane("KIV Config Editor")) << server.pane() << read_text(home / "err-1");
  EXPECT_THAT(server.pane(), ::testing::Not(HasSubstr("stray")));
  server.keys({"C-t"});
  ASSERT_TRUE(server.wait_for_pane("Repo-local target is disabled")) << server.pane();
  // Ctrl-C reaches the raw terminal's editor as a key, and quits as q does.
  server.keys({"C-c"});
  ASSERT_TRUE(wait_for_file(home / "done-1")) << server.pane();
  EXPECT_EQ(read_text(home / "status-1"), "0\n") << read_text(home / "err-1");
  EXPECT_EQ(read_text(home / ".config/kiv/config.toml"), global);
}

// Ctrl-C in a form or a dialog closes it as Esc does: what was typed goes, the editor stays.
TEST(ConfigTerminal, CtrlCInAFormOrADialogClosesItAndTheEditorStays) {
  TempDir home;
  const std::string global = "[sandbox]\nimage = \"localhost/kiv-test:latest\"\n";
  write_text(home / ".config/kiv/config.toml", global);
  write_text(home / "bin/podman", "#!/bin/sh\nexit 125\n", 0755);
  // In a repository without its own file, Ctrl-T offers to create one in a dialog.
  auto initialised = run_captured({"git", "init", "-q", home.path().string()});
  ASSERT_TRUE(initialised.has_value() && initialised->status.success());

  TmuxServer server(home / "tmux.sock", "config");
  start_config(server, home, "1");
  ASSERT_TRUE(server.wait_for_pane("KIV Config Editor")) << server.pane() << read_text(home / "err-1");
  // Mounts, the third section: a new entry, its host typed, then Ctrl-C.
  server.keys({"Down", "Down", "Enter", "a"});
  ASSERT_TRUE(server.wait_for_pane("Add Mount")) << server.pane();
  server.text("/typed-then-dropped");
  ASSERT_TRUE(server.wait_for_pane("/typed-then-dropped")) << server.pane();
  server.keys({"C-c"});
  ASSERT_TRUE(wait_for_condition([&] { return server.pane().find("Add Mount") == std::string::npos; }))
      << server.pane();
  EXPECT_THAT(server.pane(), HasSubstr("KIV Config Editor"));
  EXPECT_THAT(server.pane(), ::testing::Not(HasSubstr("/typed-then-dropped")));
  EXPECT_THAT(server.pane(), ::testing::Not(HasSubstr("[modified]")));
  // The next form starts afresh.
  server.keys({"a"});
  ASSERT_TRUE(server.wait_for_pane("Add Mount")) << server.pane();
  EXPECT_THAT(server.pane(), ::testing::Not(HasSubstr("/typed-then-dropped")));
  server.keys({"Escape"});
  ASSERT_TRUE(wait_for_condition([&] { return server.pane().find("Add Mount") == std::string::npos; }))
      << server.pane();

  server.keys({"C-t"});
  ASSERT_TRUE(server.wait_for_pane("Create .kiv/config.toml now for this repo?")) << server.pane();
  server.keys({"C-c"});
  ASSERT_TRUE(server.wait_for_pane("Stayed on Global config.")) << server.pane();
  EXPECT_THAT(server.pane(), ::testing::Not(HasSubstr("Create .kiv/config.toml now for this repo?")));
  EXPECT_FALSE(std::filesystem::exists(home / ".kiv/config.toml"));

  // On the editor itself, nothing changed, Ctrl-C quits.
  server.keys({"C-c"});
  ASSERT_TRUE(wait_for_file(home / "done-1")) << server.pane();
  EXPECT_EQ(read_text(home / "status-1"), "0\n") << read_text(home / "err-1");
  EXPECT_EQ(read_text(home / "stty-before-1"), read_text(home / "stty-after-1"));
  EXPECT_EQ(read_text(home / ".config/kiv/config.toml"), global);
}

// A broken file named with --config: the recovery menu shows in the terminal, the editor
// from EDITOR (a program with an option) fixes the file, and the full-screen editor opens on
// that file right away.
TEST(ConfigTerminal, TheRecoveryMenusEditLeadsIntoTheEditorOnceTheFileParses) {
  TempDir home;
  const std::filesystem::path named = home / "elsewhere/kiv.toml";
  write_text(named, "[sandbox\nimage = \"localhost/broken\"\n");
  write_text(home / "bin/podman", "#!/bin/sh\nexit 125\n", 0755);
  const std::string fixed =
      "[sandbox]\nimage = \"localhost/fixed-by-editor\"\ncontainerfile = \"~/.config/kiv/Containerfile\"\n"
      "cache_dir = \"~/.cache/kiv\"\ngitconfig_path = \"~/.config/kiv/gitconfig\"\nauth_key = \"~/.ssh/auth\"\n"
      "sign_key = \"~/.ssh/sign\"\n";
  write_text(home / "fixed.toml", fixed);
  // The editor notes its arguments and replaces the file it is given with the fixed text.
  write_text(home / "bin/fixer",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shell_quote((home / "fixer-arguments").string()) + "\ncp " +
                 shell_quote((home / "fixed.toml").string()) + " \"$2\"\n",
             0755);

  TmuxServer server(home / "tmux.sock", "config");
  start_config(server, home, "1",
               ConfigStart{{"--config", named.string()},
                           {"EDITOR=" + (home / "bin/fixer").string() + " --wait"},
                           /*stderr_to_file=*/false});
  ASSERT_TRUE(server.wait_for_pane("Choose recovery action:")) << server.pane();
  EXPECT_THAT(server.pane(), HasSubstr("[kiv] Failed to parse " + named.string()));
  server.text("e");
  server.keys({"Enter"});
  ASSERT_TRUE(server.wait_for_pane("KIV Config Editor")) << server.pane();
  ASSERT_TRUE(server.wait_for_pane("localhost/fixed-by-editor")) << server.pane();
  EXPECT_EQ(read_text(home / "fixer-arguments"), "--wait\n" + named.string() + "\n");
  server.keys({"q"});
  ASSERT_TRUE(wait_for_file(home / "done-1")) << server.pane();
  EXPECT_EQ(read_text(home / "status-1"), "0\n");
  EXPECT_EQ(read_text(home / "stty-before-1"), read_text(home / "stty-after-1"));
  EXPECT_EQ(read_text(named), fixed);
  EXPECT_FALSE(std::filesystem::exists(home / ".config/kiv/config.toml"));
}

TEST(ConfigTerminal, TheSilentDoctorsChildrenLeaveTheEditorsTerminalAsItWas) {
  TempDir home;
  write_text(home / ".config/kiv/config.toml",
             "[sandbox]\nimage = \"localhost/kiv-test:latest\"\ncontainerfile = \"~/.config/kiv/Containerfile\"\n"
             "cache_dir = \"~/.cache/kiv\"\ngitconfig_path = \"~/.config/kiv/gitconfig\"\nauth_key = \"~/.ssh/auth\"\n"
             "sign_key = \"~/.ssh/sign\"\nenabled_agents = []\n"
             "[[secret]]\nenv = \"KIV_E2E_DOCTOR_TOKEN\"\ncommand = [\"" +
                 (home / "bin/helper").string() + "\"]\n");
  write_text(home / "bin/podman", "#!/bin/sh\nexit 125\n", 0755);
  TmuxServer server(home / "tmux.sock", "config");
  start_config(server, home, "1");
  ASSERT_TRUE(server.wait_for_pane("KIV Config Editor")) << server.pane() << read_text(home / "err-1");
  const std::string pane_tty(
      trim_ascii_whitespace(server.tmux({"display-message", "-p", "-t", "config", "#{pane_tty}"})));
  auto modes = [&] {
    auto shown = run_captured({"stty", "-F", pane_tty, "-g"});
    return shown && shown->status.success() ? shown->stdout_text : "stty failed";
  };
  const std::string editor_modes = modes();

  // The secret helper, run by the doctor after the save, notes what the user sees meanwhile,
  // then tries to put the terminal into line mode with echo: through /dev/tty, and through
  // the pane's device by its name. It notes which of the two it reached.
  const std::string note = shell_quote((home / "helper-notes").string());
  write_text(home / "bin/helper",
             "#!/bin/sh\n"
             "tmux -S " +
                 shell_quote((home / "tmux.sock").string()) + " capture-pane -p -t config > " +
                 shell_quote((home / "pane-during").string()) + "\n" +
                 "if stty sane < /dev/tty; then echo 'tty reached' >> " + note + "; else echo 'no tty' >> " + note +
                 "; fi\n"
                 "if stty -F " +
                 shell_quote(pane_tty) + " sane; then echo 'device reached' >> " + note +
                 "; fi\n"
                 "echo value\n",
             0755);
  // Nothing changed: the save writes nothing, and the checks run all the same.
  server.keys({"C-s"});
  ASSERT_TRUE(server.wait_for_pane("No changes to save. Validation passed. Doctor:")) << server.pane();
  EXPECT_THAT(read_text(home / "pane-during"), HasSubstr("Validating"));
  EXPECT_EQ(read_text(home / "helper-notes"), "no tty\ndevice reached\n");
  EXPECT_EQ(modes(), editor_modes);
  // Keys still reach the editor unechoed.
  server.keys({"?"});
  ASSERT_TRUE(server.wait_for_pane("Toggle this help")) << server.pane();
  server.keys({"q", "q"});
  ASSERT_TRUE(wait_for_file(home / "done-1")) << server.pane();
  EXPECT_EQ(read_text(home / "status-1"), "0\n") << read_text(home / "err-1");
  EXPECT_EQ(read_text(home / "stty-before-1"), read_text(home / "stty-after-1"));
}

}  // namespace
}  // namespace kiv::test_support
