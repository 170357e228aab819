// `kiv setup` in a real terminal: tmux runs it in a pane with a temporary HOME, the secrets it
// offers go to the real keyring in a private session, and values are typed and pasted as a
// user does. tmux marks a paste (`paste-buffer -p`) only for a program that asked for that,
// and otherwise sends a pasted line feed as a carriage return: Enter.

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/keyring_session.h"
#include "support/test_support.h"
#include "support/tmux_server.h"
#include "support/wait_for.h"
#include "util/shell_quote.h"

namespace kiv::test_support {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// A HOME whose configuration offers two secrets to the keyring, with both keys in place so
/// that setup asks for no passphrase.
class SetupTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(home_ / ".config/kiv/config.toml",
               "[sandbox]\nimage = \"localhost/kiv-setup-test:latest\"\n"
               "containerfile = \"~/.config/kiv/Containerfile\"\ncache_dir = \"~/.cache/kiv\"\n"
               "gitconfig_path = \"~/.config/kiv/gitconfig\"\nauth_key = \"~/.ssh/kiv-agent-auth\"\n"
               "sign_key = \"~/.ssh/kiv-agent-signing\"\nenabled_agents = []\n[clipboard]\nenabled = false\n"
               "[[secret]]\nenv = \"A_PASTED\"\nsecret_store = { service = \"kiv-setup\", name = \"pasted\" }\n"
               "[[secret]]\nenv = \"B_NEXT\"\nsecret_store = { service = \"kiv-setup\", name = \"next\" }\n");
    std::filesystem::create_directories(home_ / ".ssh");
    for (const char* name : {"kiv-agent-auth", "kiv-agent-signing"}) {
      auto made = run_captured(
          {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (home_ / ".ssh" / name).string()});
      ASSERT_TRUE(made && made->status.success());
    }
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
  }

  /// Starts `kiv setup` in a fresh session; once it has ended the pane's shell records its
  /// status and the terminal's settings and reads one line, which it shows as "read after
  /// kiv: [line]" with control characters made visible.
  void start_setup(const TmuxServer& server) const {
    const std::string script =
        "PATH=/usr/local/bin:/usr/bin:/bin; export PATH; trap : INT; cd " + shell_quote(home_.path().string()) +
        " && stty -a > stty-before && " + shell_quote(KIV_BINARY) +
        " setup; echo $? > status; stty -a > stty-after; touch done; IFS= read -r line; "
        "printf 'read after kiv: [%s]\\n' \"$line\" | cat -v; exec sleep 600";
    server.tmux({"-f",
                 "/dev/null",
                 "new-session",
                 "-d",
                 "-s",
                 "setup",
                 "-x",
                 "120",
                 "-y",
                 "40",
                 "-e",
                 "HOME=" + home_.path().string(),
                 "-e",
                 "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                 "-e",
                 "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
                 "-e",
                 "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                 "-e",
                 keyring_.bus_environment_entry(),
                 "-e",
                 "TERM=xterm-256color",
                 "/bin/sh",
                 "-c",
                 script});
  }

  /// Pastes `text` as a terminal does: marked as a paste when the program asked for that.
  static void paste(const TmuxServer& server, const std::string& text) {
    server.tmux({"set-buffer", text});
    server.tmux({"paste-buffer", "-p", "-t", "setup"});
  }

  /// After kiv, a paste reaches the shell as plain text: kiv left no paste marking on.
  void expect_pastes_unmarked_after_kiv(const TmuxServer& server) const {
    ASSERT_TRUE(wait_for_file(home_ / "done")) << server.pane();
    EXPECT_EQ(read_text(home_ / "stty-before"), read_text(home_ / "stty-after"));
    paste(server, "after\n");
    ASSERT_TRUE(server.wait_for_pane("read after kiv: [")) << server.pane();
    EXPECT_THAT(server.pane(), HasSubstr("read after kiv: [after]"));
  }

  TempDir home_;
  KeyringSession keyring_;
};

TEST_F(SetupTerminalTest, AValuePastedWithAWindowsLineEndIsOneValueAndTheNextPromptStillWaits) {
  TmuxServer server(home_ / "tmux.sock", "setup");
  start_setup(server);
  ASSERT_TRUE(server.wait_for_pane("A_PASTED: ")) << server.pane();
  paste(server, "pasted-value\r\n");
  server.keys({"Enter"});
  ASSERT_TRUE(server.wait_for_pane("B_NEXT: ")) << server.pane();
  // Had the paste's line end been taken for keys, it would have answered this prompt empty.
  server.text("typed-next");
  server.keys({"Enter"});
  ASSERT_TRUE(server.wait_for_pane("Setup complete.")) << server.pane();
  expect_pastes_unmarked_after_kiv(server);
  EXPECT_EQ(read_text(home_ / "status"), "0\n");

  EXPECT_EQ(keyring_.lookup({{"service", "kiv-setup"}, {"name", "pasted"}}), "pasted-value");
  EXPECT_EQ(keyring_.lookup({{"service", "kiv-setup"}, {"name", "next"}}), "typed-next");
  const std::string pane = server.pane();
  EXPECT_THAT(pane,
              HasSubstr("A_PASTED: \nStored A_PASTED via secret-store\nB_NEXT: \nStored B_NEXT via secret-store\n"));
  EXPECT_THAT(pane, Not(HasSubstr("Skipped")));
  EXPECT_THAT(pane, Not(HasSubstr("pasted-value")));
  EXPECT_THAT(pane, Not(HasSubstr("typed-next")));
}

TEST_F(SetupTerminalTest, CtrlCAtTheHiddenPromptLeavesNoPasteMarkingOn) {
  TmuxServer server(home_ / "tmux.sock", "setup");
  start_setup(server);
  ASSERT_TRUE(server.wait_for_pane("A_PASTED: ")) << server.pane();
  server.keys({"C-c"});
  expect_pastes_unmarked_after_kiv(server);
  EXPECT_EQ(read_text(home_ / "status"), "130\n");
  EXPECT_FALSE(keyring_.lookup({{"service", "kiv-setup"}, {"name", "pasted"}}).has_value());
}

}  // namespace
}  // namespace kiv::test_support
