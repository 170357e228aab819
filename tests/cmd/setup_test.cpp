#include "cmd/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/keyring_session.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Drives a command in a real pseudo-terminal that is its controlling terminal: waits for each
// expected text and then types the answer, records `stty -a` of the terminal before and after
// the command, and prints what happened as JSON.
constexpr const char* pty_driver = R"PY(
import fcntl, json, os, select, subprocess, sys, termios, time

steps = json.loads(sys.argv[1])
argv = sys.argv[2:]
master, slave = os.openpty()

def stty():
    return subprocess.run(["stty", "-a"], stdin=slave, capture_output=True, text=True).stdout

def own_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)

before = stty()
child = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, preexec_fn=own_terminal)
output = b""
waited = None

def read_some(deadline):
    global output
    ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.time()))
    if ready:
        try:
            output += os.read(master, 65536)
        except OSError:
            pass

for expected, typed in steps:
    deadline = time.time() + 60
    seen = len(output)
    # What is expected comes after what was typed last.
    while output.find(expected.encode(), seen) < 0 and time.time() < deadline:
        if child.poll() is not None and not select.select([master], [], [], 0)[0]:
            break
        read_some(deadline)
    if output.find(expected.encode(), seen) < 0:
        waited = expected
        break
    os.write(master, typed.encode())

deadline = time.time() + 60
while child.poll() is None and time.time() < deadline:
    read_some(min(deadline, time.time() + 0.2))
if child.poll() is None:
    child.kill()
while select.select([master], [], [], 0.1)[0]:
    try:
        chunk = os.read(master, 65536)
    except OSError:
        break
    if not chunk:
        break
    output += chunk
after = stty()
print(json.dumps({"output": output.decode(errors="replace").replace("\r\n", "\n"), "code": child.wait(),
                  "before": before, "after": after, "missed": waited}))
)PY";

/// A configuration with every required `[sandbox]` key, paths under HOME; `sandbox` adds keys
/// to that table, `rest` follows it.
std::string config_text(const std::string& sandbox, const std::string& rest = "") {
  return "[sandbox]\nimage = \"localhost/kiv-setup-test:latest\"\ncontainerfile = \"~/.config/kiv/Containerfile\"\n"
         "cache_dir = \"~/.cache/kiv\"\ngitconfig_path = \"~/.config/kiv/gitconfig\"\n" +
         sandbox + "[clipboard]\nenabled = false\n" + rest;
}

struct PtyRun {
  std::string output;
  int code = 0;
  std::string stty_before;
  std::string stty_after;
  std::string missed;
};

/// A `kiv setup` in a temporary HOME with the real keyring in a private session.
class SetupCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(home_ / ".config/kiv/config.toml",
               config_text("auth_key = \"~/.ssh/kiv-agent-auth\"\nsign_key = \"~/.ssh/kiv-agent-signing\"\n"
                           "enabled_agents = [\"pi\", \"claude\"]\n",
                           "[[agent_mount]]\nhost = \"~/.pi\"\ncontainer = \"/home/dev/.pi\"\n"
                           "[[secret]]\nenv = \"TOKEN\"\nsecret_store = { service = \"kiv-setup\", name = \"token\" }\n"
                           "[[secret]]\nenv = \"OTHER\"\nfrom_env = \"OTHER_VALUE\"\n"
                           "[[secret]]\nenv = \"HELPER\"\ncommand = [\"/bin/echo\", \"x\"]\n"));
    write_text(home_ / "driver.py", pty_driver);
  }

  std::vector<std::string> environment() {
    auto entries = test_support::user_environment(home_.path());
    entries.push_back(keyring_.bus_environment_entry());
    entries.push_back("TERM=xterm");
    return entries;
  }

  PtyRun setup_in_terminal(const nlohmann::json& steps) {
    CaptureOptions options;
    options.environment = environment();
    options.timeout = std::chrono::seconds(150);
    auto ran = run_captured({"python3", (home_ / "driver.py").string(), steps.dump(), KIV_BINARY, "setup"}, options);
    EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_text : ran.error().display());
    if (!ran) return {};
    auto result = nlohmann::json::parse(ran->stdout_text);
    return PtyRun{result["output"], result["code"], result["before"], result["after"],
                  result["missed"].is_null() ? "" : result["missed"].get<std::string>()};
  }

  TempDir home_;
  test_support::KeyringSession keyring_;
};

TEST_F(SetupCommandTest, CreatesKeysPrintsThemAndStoresAHiddenSecretInTheKeyring) {
  // ssh-keygen asks twice for each key's passphrase: none is given.
  nlohmann::json steps = nlohmann::json::array({
      {"Enter passphrase", "\n"},
      {"Enter same passphrase again", "\n"},
      {"Enter passphrase", "\n"},
      {"Enter same passphrase again", "\n"},
      {"HELPER: ", "h3lper\n"},
      {"OTHER: ", "\n"},
      {"TOKEN: ", "s3cret value\n"},
  });
  PtyRun run = setup_in_terminal(steps);
  ASSERT_EQ(run.missed, "") << run.output;
  EXPECT_EQ(run.code, 0) << run.output;

  const std::filesystem::path ssh = home_ / ".ssh";
  EXPECT_EQ(test_support::mode_of(ssh / "kiv-agent-auth"), 0600u);
  EXPECT_EQ(test_support::mode_of(ssh / "kiv-agent-signing"), 0600u);
  EXPECT_EQ(test_support::mode_of(ssh / "kiv-agent-auth.pub"), 0644u);
  EXPECT_THAT(read_text(ssh / "kiv-agent-auth.pub"), HasSubstr(" kiv-agent-auth\n"));
  EXPECT_THAT(run.output, HasSubstr("Generating " + (ssh / "kiv-agent-auth").string() + "\n"));
  EXPECT_THAT(run.output, HasSubstr("\nAdd these public keys to GitHub:\n\nAuth key (SSH key for git push):\n" +
                                    read_text(ssh / "kiv-agent-auth.pub") + "\nSigning key (SSH signing key):\n" +
                                    read_text(ssh / "kiv-agent-signing.pub") + "\n"));

  // The typed values never reached the terminal.
  EXPECT_THAT(run.output, Not(HasSubstr("s3cret")));
  EXPECT_THAT(run.output, Not(HasSubstr("h3lper")));
  EXPECT_EQ(keyring_.lookup({{"service", "kiv-setup"}, {"name", "token"}}), "s3cret value");
  EXPECT_THAT(run.output,
              HasSubstr("\nOptional: store configured secrets in keyring now.\n"
                        "Press Enter on empty prompt to skip an env var.\n\n"
                        "HELPER: \nNo secret_store configured for HELPER (command sources are lookup-only).\n"
                        "OTHER: \nSkipped OTHER\nTOKEN: \nStored TOKEN via secret-store\n"));
  EXPECT_THAT(run.output, HasSubstr("\nSetup complete.\n\nNext steps:\n1) Add auth key as GitHub SSH key.\n"
                                    "2) Add signing key as GitHub SSH signing key.\n3) Run: kiv doctor\n"
                                    "4) Start: kiv --agent pi\n"));
  EXPECT_TRUE(std::filesystem::is_regular_file(home_ / ".pi/agent/extensions/guard.ts"));
  EXPECT_EQ(test_support::mode_of(home_ / ".pi/agent/settings.json"), 0600u);
  EXPECT_EQ(test_support::mode_of(home_ / ".cache/kiv/kiv-hooks/guard.sh"), 0755u);
  EXPECT_EQ(run.stty_after, run.stty_before);
}

TEST_F(SetupCommandTest, EchoComesBackWhenInterruptedAtTheHiddenPrompt) {
  std::filesystem::create_directories(home_ / ".ssh");
  for (const char* name : {"kiv-agent-auth", "kiv-agent-signing"}) {
    auto made = run_captured(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (home_ / ".ssh" / name).string()});
    ASSERT_TRUE(made && made->status.success());
  }
  PtyRun run = setup_in_terminal(nlohmann::json::array({{"HELPER: ", "\x03"}}));
  ASSERT_EQ(run.missed, "") << run.output;
  EXPECT_EQ(run.code, -2) << "ended by SIGINT: " << run.output;
  EXPECT_THAT(run.stty_before, HasSubstr(" echo "));
  EXPECT_EQ(run.stty_after, run.stty_before);
  EXPECT_THAT(run.output, Not(HasSubstr("Generating")));
}

TEST_F(SetupCommandTest, ReadsValuesFromAPipeAndStoresThemWithoutTheirCarriageReturn) {
  std::filesystem::create_directories(home_ / ".ssh");
  for (const char* name : {"kiv-agent-auth", "kiv-agent-signing"}) {
    auto made = run_captured(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (home_ / ".ssh" / name).string()});
    ASSERT_TRUE(made && made->status.success());
  }
  // HELPER skipped, OTHER skipped, TOKEN typed from a terminal in raw mode; the end of input
  // would skip any name left.
  auto result = test_support::run_kiv({"setup"}, environment(), "\n\nfrom pipe\r\n");
  EXPECT_EQ(result.status.code, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "HELPER: OTHER: TOKEN: ");
  EXPECT_THAT(result.stdout_text, HasSubstr("Skipped HELPER\nSkipped OTHER\nStored TOKEN via secret-store\n"));
  EXPECT_EQ(keyring_.lookup({{"service", "kiv-setup"}, {"name", "token"}}), "from pipe");
}

TEST_F(SetupCommandTest, AValueLongerThanItsLimitSkipsThatNameAndTheOthersAreStillOffered) {
  std::filesystem::create_directories(home_ / ".ssh");
  for (const char* name : {"kiv-agent-auth", "kiv-agent-signing"}) {
    auto made = run_captured(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (home_ / ".ssh" / name).string()});
    ASSERT_TRUE(made && made->status.success());
  }
  // HELPER one byte over the limit, OTHER exactly at it, TOKEN an ordinary value.
  const std::size_t limit = 64 * 1024;
  const std::string input = std::string(limit + 1, 'h') + "\n" + std::string(limit, 'o') + "\nfrom pipe\n";
  auto result = test_support::run_kiv({"setup"}, environment(), input);
  EXPECT_EQ(result.status.code, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text,
            "HELPER: warning: the value typed for HELPER is longer than 65536 bytes; skipped HELPER\n"
            "OTHER: TOKEN: ");
  EXPECT_THAT(result.stdout_text, HasSubstr("Press Enter on empty prompt to skip an env var.\n\n"
                                            "No secret_store configured for OTHER (env-only).\n"
                                            "Stored TOKEN via secret-store\n"));
  EXPECT_EQ(keyring_.lookup({{"service", "kiv-setup"}, {"name", "token"}}), "from pipe");
}

TEST(SetupCommand, WithoutATerminalOrSecretToolItSkipsTheKeyringAndNamesShell) {
  TempDir home;
  // A PATH with ssh-keygen but no secret-tool.
  std::filesystem::create_directories(home / "bin");
  std::filesystem::create_symlink("/usr/bin/ssh-keygen", home / "bin/ssh-keygen");
  write_text(home / ".config/kiv/config.toml",
             config_text("auth_key = \"~/.ssh/kiv-agent-auth\"\nsign_key = \"~/.ssh/kiv-agent-signing\"\n"
                         "enabled_agents = []\n",
                         "[[secret]]\nenv = \"TOKEN\"\nfrom_env = \"X\"\n"));
  std::filesystem::create_directories(home / ".ssh");
  auto made =
      run_captured({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (home / ".ssh/kiv-agent-auth").string()});
  ASSERT_TRUE(made && made->status.success());
  std::filesystem::remove(home / ".ssh/kiv-agent-auth.pub");
  write_text(home / ".ssh/kiv-agent-signing", "present");
  auto environment = test_support::user_environment(home.path());
  for (auto& entry : environment) {
    if (entry.starts_with("PATH=")) entry = "PATH=" + (home / "bin").string();
  }
  auto result = test_support::run_kiv({"setup"}, environment, "");
  EXPECT_EQ(result.status.code, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text,
            "\nAdd these public keys to GitHub:\n\nAuth key (SSH key for git push):\n  (public key not found: " +
                (home / ".ssh/kiv-agent-auth.pub").string() +
                ")\n\nSigning key (SSH signing key):\n  (public key not found: " +
                (home / ".ssh/kiv-agent-signing.pub").string() +
                ")\n\n\nsecret-tool not found; skipping secret-store setup.\n"
                "You can still provide secrets via environment variables at runtime.\n"
                "\nSetup complete.\n\nNext steps:\n1) Add auth key as GitHub SSH key.\n"
                "2) Add signing key as GitHub SSH signing key.\n3) Run: kiv doctor\n4) Start: kiv --agent shell\n");
}

TEST(SetupCommand, PiWithoutItsMountIsAWarningAndAFailedKeyGenerationEndsIt) {
  TempDir home;
  write_text(home / ".config/kiv/config.toml",
             config_text("auth_key = \"~/.ssh/kiv-agent-auth\"\nsign_key = \"~/.ssh/kiv-agent-signing\"\n"
                         "enabled_agents = [\"pi\"]\n"));
  // ssh-keygen refuses a key path inside a directory it cannot write.
  write_text(home / ".ssh/kiv-agent-auth", "present");
  write_text(home / ".ssh/kiv-agent-auth.pub", "ssh-ed25519 AAAA auth\n");
  write_text(home / ".ssh/kiv-agent-signing", "present");
  write_text(home / ".ssh/kiv-agent-signing.pub", "ssh-ed25519 AAAA signing\n");
  auto result = test_support::run_kiv({"setup"}, test_support::user_environment(home.path()), "");
  EXPECT_EQ(result.status.code, 0);
  EXPECT_THAT(result.stderr_text,
              HasSubstr("warning: no mount found for /home/dev/.pi; cannot install Pi guard/settings assets\n"));

  write_text(home / "blocker", "a file where a directory must be");
  write_text(home / ".config/kiv/config.toml", config_text("auth_key = \"" + (home / "blocker/key").string() +
                                                           "\"\nsign_key = \"~/.ssh/kiv-agent-signing\"\n"));
  auto failed = test_support::run_kiv({"setup"}, test_support::user_environment(home.path()), "");
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_EQ(failed.stderr_text, "setup error: I/O error: Not a directory (os error 20)\n");
}

}  // namespace
}  // namespace kiv
