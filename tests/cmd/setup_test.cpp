/*
 * Runs the real `kiv setup` in temporary HOME directories and checks what it prints, how it exits
 * and what it leaves in ~/.ssh and the keyring. A test first writes config.toml, then starts setup
 * either in a pseudo-terminal, where a Python driver answers the prompts and reports back as JSON,
 * or through run_kiv with its answers on a pipe. Values typed for secrets are read back from a
 * private keyring session. Where both key pairs are made beforehand, ssh-keygen asks for no
 * passphrase and the first prompt is that of a secret.
 */
#include "cmd/setup.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/keyring_session.h"
#include "support/private_mounts.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Drives a command in a real pseudo-terminal that is its controlling terminal: waits for each
// expected text of the steps (a JSON file) and then types the answer, records `stty -a` of the
// terminal before and after the command, and prints what happened as JSON.
constexpr const char* pty_driver = R"PY(
import fcntl, json, os, select, subprocess, sys, termios, time

with open(sys.argv[1]) as steps_file:
    steps = json.load(steps_file)
argv = sys.argv[2:]
master, slave = os.openpty()

def stty():
    return subprocess.run(["stty", "-a"], stdin=slave, capture_output=True, text=True).stdout

def own_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)

before = stty()
child = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, preexec_fn=own_terminal)
os.set_blocking(master, False)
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

# The terminal takes what it has room for; the rest follows as the command reads.
def type_all(data):
    global output
    deadline = time.time() + 60
    while data and time.time() < deadline and child.poll() is None:
        readable, writable, _ = select.select([master], [master], [], 0.2)
        if readable:
            try:
                output += os.read(master, 65536)
            except OSError:
                pass
        if writable:
            try:
                data = data[os.write(master, data[:4096]):]
            except BlockingIOError:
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
    type_all(typed.encode())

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
  // `sandbox` is placed before the [clipboard] header so that its keys still belong to [sandbox].
  // It must therefore end with a line feed when it is not empty, or the header would be joined to
  // its last key. `rest` comes after the clipboard table and should open tables of its own.
  return "[sandbox]\nimage = \"localhost/kiv-setup-test:latest\"\ncontainerfile = \"~/.config/kiv/Containerfile\"\n"
         "cache_dir = \"~/.cache/kiv\"\ngitconfig_path = \"~/.config/kiv/gitconfig\"\n" +
         sandbox + "[clipboard]\nenabled = false\n" + rest;
}

/// The switches of bracketed paste, which the hidden prompt turns on while it reads.
constexpr std::string_view paste_on = "\x1b[?2004h";
constexpr std::string_view paste_off = "\x1b[?2004l";

/// `text` without the bracketed-paste switches: what the screen shows.
std::string without_paste_switches(std::string text) {
  for (std::string_view sequence : {paste_on, paste_off}) {
    // After an erase the search resumes at the same offset, because the text that followed has
    // moved there. Two switches in a row are therefore both found.
    for (std::size_t at = text.find(sequence); at != std::string::npos; at = text.find(sequence, at)) {
      text.erase(at, sequence.size());
    }
  }
  return text;
}

// What the driver reported about one run. setup_in_terminal fills it by position, so the order of
// the members must match the order of the values there.
struct PtyRun {
  /// What the screen shows (`raw` without the bracketed-paste switches).
  std::string output;
  /// Everything written to the terminal.
  std::string raw;
  // The exit code as Python's Popen.wait() gives it: a process ended by a signal has the negated
  // signal number.
  int code = 0;
  // The text of `stty -a` before the command and after it. Comparing the two shows whether the
  // prompt put back the terminal settings it changed.
  std::string stty_before;
  std::string stty_after;
  // The expected text the driver gave up waiting for, or empty when each step found its text. No
  // later step is typed after a miss, so tests check this first.
  std::string missed;
};

// Counts matches that do not overlap, since the search goes on behind each match: "aa" is found
// twice in "aaaa". `part` must not be empty, because the search would then never move forward.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

/// A `kiv setup` in a temporary HOME with the real keyring in a private session.
class SetupCommandTest : public ::testing::Test {
 protected:
  // Configures one secret of each kind of source: the keyring, an environment variable and a
  // command. They stand in the order TOKEN, OTHER, HELPER, while setup asks in the order of their
  // names, which is HELPER, OTHER, TOKEN. The mount of ~/.pi gives the Pi assets a place to go.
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

  // The bus entry leads secret-tool to the private session of `keyring_`, so that lookups in a
  // test see what setup stored and the user's own keyring is left alone.
  std::vector<std::string> environment() {
    auto entries = test_support::user_environment(home_.path());
    entries.push_back(keyring_.bus_environment_entry());
    entries.push_back("TERM=xterm");
    return entries;
  }

  // `steps` is an array of pairs, the text to wait for and the answer to type. The driver looks
  // for each text only in output that arrives after the previous answer was typed, so the pairs
  // must stand in the order in which the prompts appear.
  PtyRun setup_in_terminal(const nlohmann::json& steps) {
    CaptureOptions options;
    options.environment = environment();
    // Bounds the run as a whole. The driver's own limits of 60 seconds start anew for each wait
    // and each answer, so they alone would not.
    options.timeout = std::chrono::seconds(150);
    // A long value would not fit in one argument.
    write_text(home_ / "steps.json", steps.dump());
    auto ran = run_captured(
        {"python3", (home_ / "driver.py").string(), (home_ / "steps.json").string(), KIV_BINARY, "setup"}, options);
    // This checks that the driver itself ended well; the exit code of kiv is inside the JSON. It
    // is an EXPECT because a fatal ASSERT can only be used in a function that returns void, so the
    // failure is recorded here and an empty result goes back to the test.
    EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_text : ran.error().display());
    if (!ran) return {};
    auto result = nlohmann::json::parse(ran->stdout_text);
    const std::string raw = result["output"];
    return PtyRun{without_paste_switches(raw),
                  raw,
                  result["code"],
                  result["before"],
                  result["after"],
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
  // The steps follow the order of setup: both key pairs first, with two questions each, then the
  // secrets by name.
  PtyRun run = setup_in_terminal(steps);
  // A missed prompt leaves the run half done, so the checks below would only add noise; the output
  // shows where it stopped.
  ASSERT_EQ(run.missed, "") << run.output;
  EXPECT_EQ(run.code, 0) << run.output;

  const std::filesystem::path ssh = home_ / ".ssh";
  EXPECT_EQ(test_support::mode_of(ssh / "kiv-agent-auth"), 0600u);
  EXPECT_EQ(test_support::mode_of(ssh / "kiv-agent-signing"), 0600u);
  EXPECT_EQ(test_support::mode_of(ssh / "kiv-agent-auth.pub"), 0644u);
  // The last field of a public key line is its comment, and setup uses the name of the key file
  // for it.
  EXPECT_THAT(read_text(ssh / "kiv-agent-auth.pub"), HasSubstr(" kiv-agent-auth\n"));
  EXPECT_THAT(run.output, HasSubstr("Generating " + (ssh / "kiv-agent-auth").string() + "\n"));
  // Each public key file ends with a line feed of its own, so the one added after it here stands
  // for a blank line in the output.
  EXPECT_THAT(run.output, HasSubstr("\nAdd these public keys to GitHub:\n\nAuth key (SSH key for git push):\n" +
                                    read_text(ssh / "kiv-agent-auth.pub") + "\nSigning key (SSH signing key):\n" +
                                    read_text(ssh / "kiv-agent-signing.pub") + "\n"));

  // The typed values never reached the terminal.
  EXPECT_THAT(run.output, Not(HasSubstr("s3cret")));
  EXPECT_THAT(run.output, Not(HasSubstr("h3lper")));
  // The space within the value is kept, and the Enter that ended it is not part of what was
  // stored.
  EXPECT_EQ(keyring_.lookup({{"service", "kiv-setup"}, {"name", "token"}}), "s3cret value");
  // The three names take three different paths. HELPER gets a value but has only a command source,
  // so there is nowhere to store it; OTHER gets an empty answer and is skipped; TOKEN has a
  // secret_store and is stored. Each prompt is followed by a line break although the typed Enter
  // is not echoed.
  EXPECT_THAT(run.output,
              HasSubstr("\nOptional: store configured secrets in keyring now.\n"
                        "Press Enter on empty prompt to skip an env var.\n\n"
                        "HELPER: \nNo secret_store configured for HELPER (command sources are lookup-only).\n"
                        "OTHER: \nSkipped OTHER\nTOKEN: \nStored TOKEN via secret-store\n"));
  // The last step names pi, the first entry of enabled_agents. With an empty list it names shell
  // instead, as a later test shows.
  EXPECT_THAT(run.output, HasSubstr("\nSetup complete.\n\nNext steps:\n1) Add auth key as GitHub SSH key.\n"
                                    "2) Add signing key as GitHub SSH signing key.\n3) Run: kiv doctor\n"
                                    "4) Start: kiv --agent pi\n"));
  // The mount maps ~/.pi to /home/dev/.pi in the container, so the files for Pi are written to the
  // host side of it. The hook script goes under cache_dir and must be executable.
  EXPECT_TRUE(std::filesystem::is_regular_file(home_ / ".pi/agent/extensions/guard.ts"));
  EXPECT_EQ(test_support::mode_of(home_ / ".pi/agent/settings.json"), 0600u);
  EXPECT_EQ(test_support::mode_of(home_ / ".cache/kiv/kiv-hooks/guard.sh"), 0755u);
  EXPECT_EQ(run.stty_after, run.stty_before);
}

// The terminal's own line editing holds 4095 bytes of a line and drops the rest; a value typed
// or pasted at the prompt arrives whole at any length, and one that is longer than kiv reads or
// than secret-tool stores whole is skipped with a warning, never stored cut.
TEST_F(SetupCommandTest, ATypedValueArrivesWholeAtAnyLengthAndIsStoredWholeOrSkipped) {
  // One secret to type and what should become of it. `warning` is used only when `stored` is
  // empty.
  struct Case {
    std::string name;
    std::string typed;                  // before Enter
    std::optional<std::string> stored;  // none: skipped with `warning`
    std::string warning;
  };
  // Builds a value in which a lost or repeated stretch shows. A step of 7 visits all 36 characters
  // in each block of 36, and i / 36 shifts each block by one: positions 0, 1 and 2 give a, h and
  // o, and position 36 gives b, as (252 + 1) % 36 is 1. The shorter value is always the beginning
  // of the longer one, which the checks against value_of_length(8192) and value_of_length(20) rely
  // on.
  auto value_of_length = [](std::size_t length) {
    const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string value;
    for (std::size_t i = 0; i < length; ++i) value.push_back(alphabet[(i * 7 + i / 36) % alphabet.size()]);
    return value;
  };
  // The leading letters make the order of names equal the order of this array, which the steps
  // depend on. Values of 8192 and 65536 bytes are read whole but refused for secret-tool, while
  // 70000 bytes already exceed what kiv reads. In H_EDITED, ^U drops "junk", three DELs cut "one
  // twoo" to "one t", one DEL removes both bytes of the umlaut, and ^W removes "four".
  // I_AFTER_LONG shows that ^U also clears the overlong state.
  const std::vector<Case> cases = {
      {"A_100", value_of_length(100), value_of_length(100), ""},
      {"B_4095", value_of_length(4095), value_of_length(4095), ""},
      {"C_4096", value_of_length(4096), value_of_length(4096), ""},
      {"D_8191", value_of_length(8191), value_of_length(8191), ""},
      {"E_8192", value_of_length(8192), std::nullopt,
       "warning: secret-tool cannot store a value of 8192 bytes whole (at most 8191); skipped E_8192\n"},
      {"F_65536", value_of_length(65536), std::nullopt,
       "warning: secret-tool cannot store a value of 65536 bytes whole (at most 8191); skipped F_65536\n"},
      {"G_70000", value_of_length(70000), std::nullopt,
       "warning: the value typed for G_70000 is longer than 65536 bytes; skipped G_70000\n"},
      // Backspace takes back a whole character, Ctrl-U the line, Ctrl-W the last word.
      {"H_EDITED",
       "junk\x15one twoo\x7f\x7f\x7fwo \xc3\xa4\x7fthree four\x17"
       "five",
       "one two three five", ""},
      {"I_AFTER_LONG", value_of_length(70000) + "\x15kept", "kept", ""},
  };
  // Why kiv stops at 8191 bytes: secret-tool itself keeps only the first 8192 of a longer value.
  keyring_.store({{"service", "kiv-setup"}, {"name", "probe"}}, value_of_length(8193));
  EXPECT_EQ(keyring_.lookup({{"service", "kiv-setup"}, {"name", "probe"}}), value_of_length(8192));

  // Each secret is stored under its own name with a shared service, so the loop at the end can
  // look each one up by the name of its case.
  std::string secrets;
  for (const Case& c : cases) {
    secrets +=
        "[[secret]]\nenv = \"" + c.name + "\"\nsecret_store = { service = \"kiv-setup\", name = \"" + c.name + "\" }\n";
  }
  // Replaces the configuration from SetUp, so that only these secrets are asked for. With no
  // enabled agents, no agent's assets are involved.
  write_text(home_ / ".config/kiv/config.toml",
             config_text("auth_key = \"~/.ssh/kiv-agent-auth\"\nsign_key = \"~/.ssh/kiv-agent-signing\"\n"
                         "enabled_agents = []\n",
                         secrets));
  // The key pairs exist before setup starts. Otherwise ssh-keygen would ask for passphrases, and
  // the first answer would go to a prompt the steps do not expect.
  std::filesystem::create_directories(home_ / ".ssh");
  for (const char* name : {"kiv-agent-auth", "kiv-agent-signing"}) {
    auto made = run_captured(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (home_ / ".ssh" / name).string()});
    ASSERT_TRUE(made && made->status.success());
  }
  nlohmann::json steps = nlohmann::json::array();
  for (const Case& c : cases) steps.push_back({c.name + ": ", c.typed + "\n"});
  PtyRun run = setup_in_terminal(steps);
  // The output is cut to 2000 characters in failure messages, as an echoed value alone could be
  // 70000 bytes long.
  ASSERT_EQ(run.missed, "") << run.output.substr(0, 2000);
  EXPECT_EQ(run.code, 0) << run.output.substr(0, 2000);
  EXPECT_EQ(run.stty_after, run.stty_before);
  EXPECT_THAT(run.output, HasSubstr("\nSetup complete.\n"));
  for (const Case& c : cases) {
    const std::optional<std::string> found = keyring_.lookup({{"service", "kiv-setup"}, {"name", c.name}});
    if (c.stored) {
      // The value is dereferenced next, so a missing one has to end the test here.
      ASSERT_TRUE(found.has_value()) << c.name;
      // The sizes are compared first, so a cut value is reported by two numbers. The contents are
      // compared inside EXPECT_TRUE, because EXPECT_EQ would print both long strings.
      EXPECT_EQ(found->size(), c.stored->size()) << c.name;
      EXPECT_TRUE(*found == *c.stored) << c.name;
      EXPECT_THAT(run.output, HasSubstr(c.name + ": \nStored " + c.name + " via secret-store\n"));
    } else {
      // The message after << is evaluated only when the check fails, and in that case `found` does
      // hold a value.
      EXPECT_FALSE(found.has_value()) << c.name << " holds " << found->size() << " bytes";
      EXPECT_THAT(run.output, HasSubstr(c.name + ": \n" + c.warning));
    }
  }
  EXPECT_THAT(run.output, Not(HasSubstr("password is too long")));
  // Nothing typed reached the screen.
  EXPECT_THAT(run.output, Not(HasSubstr(value_of_length(20))));
  EXPECT_THAT(run.output, Not(HasSubstr("five")));
}

// A terminal sends keys such as the arrows as escape sequences, and one left in bracketed-paste
// mode wraps a paste in markers: none of that is ever stored as part of a secret. A pasted
// Windows line end is one Enter, so the next prompt still waits for its own answer.
TEST_F(SetupCommandTest, TheHiddenPromptNeverStoresATerminalSequence) {
  // Unlike in the test above, `typed` brings its own Enter, because the kind of line end is part
  // of what is tested.
  struct Case {
    std::string name;
    std::string typed;                  // with its Enter
    std::optional<std::string> stored;  // none: skipped with `warning`
    std::string warning;
  };
  // Longer than the 4095 bytes that the terminal's own line editing would hold, so the paste
  // arrives whole only if the prompt reads without that editing.
  const std::string pasted(5000, 'p');
  // C_CRLF and D_NEXT belong together: if the LF after "first" counted as a second Enter, it would
  // answer the prompt of D_NEXT with an empty line and "second" would come too late. Key sequences
  // such as arrows are dropped and the rest is kept, whereas a control key, Alt with a letter or a
  // pasted Tab refuses the whole value. "\x01" and "c" are separate literals because "\x01c" would
  // be one byte.
  const std::vector<Case> cases = {
      {"A_ARROW", "abc\x1b[DX\r", "abcX", ""},
      {"B_PASTE", "\x1b[200~" + pasted + "\x1b[201~\r", pasted, ""},
      {"C_CRLF", "first\r\n", "first", ""},
      {"D_NEXT", "second\r", "second", ""},
      {"E_CONTROL", "ab\x01" "c\r", std::nullopt,
       "warning: the value typed for E_CONTROL contains Ctrl+a, which a secret cannot hold; skipped E_CONTROL\n"},
      {"F_ALT", "ab\x1bxc\r", std::nullopt,
       "warning: the value typed for F_ALT contains Alt+x, which a secret cannot hold; skipped F_ALT\n"},
      {"G_KEYS", "\x1bOHg\x1b[3~\x1b[15~h\x1bOP\r", "gh", ""},
      {"H_PASTED_LINE", "\x1b[200~line\r\n\x1b[201~\r", "line", ""},
      {"I_PASTED_TAB", "\x1b[200~a\tb\x1b[201~\r", std::nullopt,
       "warning: the value typed for I_PASTED_TAB contains a pasted Tab, which a secret cannot hold; skipped "
       "I_PASTED_TAB\n"},
  };
  std::string secrets;
  for (const Case& c : cases) {
    secrets +=
        "[[secret]]\nenv = \"" + c.name + "\"\nsecret_store = { service = \"kiv-setup\", name = \"" + c.name + "\" }\n";
  }
  write_text(home_ / ".config/kiv/config.toml",
             config_text("auth_key = \"~/.ssh/kiv-agent-auth\"\nsign_key = \"~/.ssh/kiv-agent-signing\"\n"
                         "enabled_agents = []\n",
                         secrets));
  // Both pairs are made in advance, so the first thing setup asks for is A_ARROW.
  std::filesystem::create_directories(home_ / ".ssh");
  for (const char* name : {"kiv-agent-auth", "kiv-agent-signing"}) {
    auto made = run_captured(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (home_ / ".ssh" / name).string()});
    ASSERT_TRUE(made && made->status.success());
  }
  // Each answer is typed only once its own prompt shows.
  nlohmann::json steps = nlohmann::json::array();
  for (const Case& c : cases) steps.push_back({c.name + ": ", c.typed});
  PtyRun run = setup_in_terminal(steps);
  ASSERT_EQ(run.missed, "") << run.output;
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(run.stty_after, run.stty_before);
  for (const Case& c : cases) {
    const std::optional<std::string> found = keyring_.lookup({{"service", "kiv-setup"}, {"name", c.name}});
    if (c.stored) {
      ASSERT_TRUE(found.has_value()) << c.name << "\n" << run.output;
      // Checked apart from the comparison below so that a stored escape character is named as the
      // cause.
      EXPECT_EQ(found->find('\x1b'), std::string::npos) << c.name;
      EXPECT_EQ(found->size(), c.stored->size()) << c.name;
      EXPECT_TRUE(*found == *c.stored) << c.name << ": " << *found;
      EXPECT_THAT(run.output, HasSubstr(c.name + ": \nStored " + c.name + " via secret-store\n"));
    } else {
      // As the message is built only on failure, dereferencing `found` here happens only when it
      // holds a value.
      EXPECT_FALSE(found.has_value()) << c.name << " holds " << *found;
      EXPECT_THAT(run.output, HasSubstr(c.name + ": \n" + c.warning));
    }
  }
  // An empty answer prints "Skipped" with a capital letter, while the warnings say "skipped". Its
  // absence shows that no stray line end answered a prompt.
  EXPECT_THAT(run.output, Not(HasSubstr("Skipped")));
  // Bracketed paste is on while each value is read, and off once it is.
  for (const Case& c : cases) {
    // The switch comes before the prompt text and is turned off after the line break that follows
    // the answer. The driver has already turned CR LF into LF, so a plain line feed is right here.
    EXPECT_THAT(run.raw, HasSubstr(std::string(paste_on) + c.name + ": \n" + std::string(paste_off))) << c.name;
  }
  // Together with the check above, equal counts mean one switch on and one switch off for each
  // prompt and none elsewhere.
  EXPECT_EQ(count_of(run.raw, paste_on), cases.size());
  EXPECT_EQ(count_of(run.raw, paste_off), cases.size());
}

TEST_F(SetupCommandTest, EchoComesBackWhenInterruptedAtTheHiddenPrompt) {
  // With both key pairs in place, the interrupt hits a secret prompt and not one of ssh-keygen.
  std::filesystem::create_directories(home_ / ".ssh");
  for (const char* name : {"kiv-agent-auth", "kiv-agent-signing"}) {
    auto made = run_captured(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (home_ / ".ssh" / name).string()});
    ASSERT_TRUE(made && made->status.success());
  }
  // Types ^C at the first prompt, without an Enter, while the terminal is set for hidden input.
  PtyRun run = setup_in_terminal(nlohmann::json::array({{"HELPER: ", "\x03"}}));
  ASSERT_EQ(run.missed, "") << run.output;
  // Minus 2 means that the process was ended by signal 2 itself. Had kiv caught the signal and
  // then exited normally, the code would be zero or positive.
  EXPECT_EQ(run.code, -2) << "ended by SIGINT: " << run.output;
  // Makes sure that echo was on to begin with, so that equal settings afterwards mean it came
  // back. The space in front keeps "-echo", the form for echo switched off, from matching.
  EXPECT_THAT(run.stty_before, HasSubstr(" echo "));
  EXPECT_EQ(run.stty_after, run.stty_before);
  // Bracketed paste, on for the prompt, is off again.
  EXPECT_THAT(run.raw, HasSubstr(std::string(paste_on) + "HELPER: "));
  // The switch must be the very last thing written, so nothing may be printed after the terminal
  // is restored.
  EXPECT_TRUE(run.raw.ends_with(paste_off)) << ::testing::PrintToString(run.raw);
  EXPECT_THAT(run.output, Not(HasSubstr("Generating")));
}

TEST_F(SetupCommandTest, ReadsValuesFromAPipeAndStoresThemWithoutTheirCarriageReturn) {
  // The pipe holds answers for the secrets only; with no keys present, ssh-keygen would be asking
  // for passphrases as well.
  std::filesystem::create_directories(home_ / ".ssh");
  for (const char* name : {"kiv-agent-auth", "kiv-agent-signing"}) {
    auto made = run_captured(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (home_ / ".ssh" / name).string()});
    ASSERT_TRUE(made && made->status.success());
  }
  // HELPER skipped, OTHER skipped, TOKEN typed from a terminal in raw mode; the end of input
  // would skip any name left.
  auto result = test_support::run_kiv({"setup"}, environment(), "\n\nfrom pipe\r\n");
  // Each line of the pipe answers one name: the first two are empty, and the third is "from pipe"
  // followed by CR LF.
  EXPECT_EQ(result.status.code, 0) << result.stderr_text;
  // Without a terminal the prompts go to standard error with no line break after them and no
  // bracketed-paste switches. The outcomes go to standard output, so the two streams are checked
  // separately.
  EXPECT_EQ(result.stderr_text, "HELPER: OTHER: TOKEN: ");
  EXPECT_THAT(result.stdout_text, HasSubstr("Skipped HELPER\nSkipped OTHER\nStored TOKEN via secret-store\n"));
  // Neither the carriage return nor the line feed is part of the stored value.
  EXPECT_EQ(keyring_.lookup({{"service", "kiv-setup"}, {"name", "token"}}), "from pipe");
}

TEST_F(SetupCommandTest, AValueLongerThanItsLimitSkipsThatNameAndTheOthersAreStillOffered) {
  // Existing keys leave the whole of standard input to the three secrets.
  std::filesystem::create_directories(home_ / ".ssh");
  for (const char* name : {"kiv-agent-auth", "kiv-agent-signing"}) {
    auto made = run_captured(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (home_ / ".ssh" / name).string()});
    ASSERT_TRUE(made && made->status.success());
  }
  // HELPER one byte over the limit, OTHER exactly at it, TOKEN an ordinary value.
  const std::size_t limit = 64 * 1024;
  // The lines are 65537 and 65536 bytes long without their line feeds, so the limit counts the
  // value alone.
  const std::string input = std::string(limit + 1, 'h') + "\n" + std::string(limit, 'o') + "\nfrom pipe\n";
  auto result = test_support::run_kiv({"setup"}, environment(), input);
  EXPECT_EQ(result.status.code, 0) << result.stderr_text;
  // The overlong line must be read to its end although it is refused. If its remainder stayed in
  // the pipe, it would be taken as the answer for OTHER, and "from pipe" would no longer reach
  // TOKEN.
  EXPECT_EQ(result.stderr_text,
            "HELPER: warning: the value typed for HELPER is longer than 65536 bytes; skipped HELPER\n"
            "OTHER: TOKEN: ");
  // OTHER passes the length check at exactly the limit and gets as far as the question of where to
  // store it. That it has only an environment source is an ordinary message, not a warning.
  EXPECT_THAT(result.stdout_text, HasSubstr("Press Enter on empty prompt to skip an env var.\n\n"
                                            "No secret_store configured for OTHER (env-only).\n"
                                            "Stored TOKEN via secret-store\n"));
  EXPECT_EQ(keyring_.lookup({{"service", "kiv-setup"}, {"name", "token"}}), "from pipe");
}

TEST(SetupCommand, WithoutATerminalOrSecretToolItSkipsTheKeyringAndNamesShell) {
  TempDir home;
  // A PATH with ssh-keygen but no secret-tool.
  std::filesystem::create_directories(home / "bin");
  // The directory holds this one link and later becomes the whole PATH, so ssh-keygen can be found
  // and secret-tool cannot, whatever the machine has installed.
  std::filesystem::create_symlink("/usr/bin/ssh-keygen", home / "bin/ssh-keygen");
  write_text(home / ".config/kiv/config.toml",
             config_text("auth_key = \"~/.ssh/kiv-agent-auth\"\nsign_key = \"~/.ssh/kiv-agent-signing\"\n"
                         "enabled_agents = []\n",
                         "[[secret]]\nenv = \"TOKEN\"\nfrom_env = \"X\"\n"));
  std::filesystem::create_directories(home / ".ssh");
  for (const char* name : {"kiv-agent-auth", "kiv-agent-signing"}) {
    auto made = run_captured(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (home / ".ssh" / name).string()});
    ASSERT_TRUE(made && made->status.success());
  }
  // A private key without its public half gets it made anew from the private one.
  const std::string auth_public = read_text(home / ".ssh/kiv-agent-auth.pub");
  // The text was saved first so that the rebuilt file can be compared with it.
  std::filesystem::remove(home / ".ssh/kiv-agent-auth.pub");
  auto environment = test_support::user_environment(home.path());
  // Changes the existing PATH entry in place, because a second one would leave it open which of
  // the two is used.
  for (auto& entry : environment) {
    if (entry.starts_with("PATH=")) entry = "PATH=" + (home / "bin").string();
  }
  auto result = test_support::run_kiv({"setup"}, environment, "");
  EXPECT_EQ(result.status.code, 0) << result.stderr_text;
  // The rebuilt file equals the old one byte for byte, including the comment, which ssh-keygen
  // keeps in the private key too.
  EXPECT_EQ(read_text(home / ".ssh/kiv-agent-auth.pub"), auth_public);
  EXPECT_EQ(test_support::mode_of(home / ".ssh/kiv-agent-auth.pub"), 0644u);
  // Comparing the complete output also proves that no prompt or store result appears for TOKEN,
  // although it is configured. A missing secret-tool is no error, and the run still ends with exit
  // code 0.
  EXPECT_EQ(result.stdout_text,
            "Rebuilding " + (home / ".ssh/kiv-agent-auth.pub").string() +
                "\n\nAdd these public keys to GitHub:\n\nAuth key (SSH key for git push):\n" + auth_public +
                "\nSigning key (SSH signing key):\n" + read_text(home / ".ssh/kiv-agent-signing.pub") +
                "\n\nsecret-tool not found; skipping secret-store setup.\n"
                "You can still provide secrets via environment variables at runtime.\n"
                "\nSetup complete.\n\nNext steps:\n1) Add auth key as GitHub SSH key.\n"
                "2) Add signing key as GitHub SSH signing key.\n3) Run: kiv doctor\n4) Start: kiv --agent shell\n");
}

TEST(SetupCommand, PiWithoutItsMountIsAWarningAndAFailedKeyGenerationEndsIt) {
  TempDir home;
  // Pi is enabled but no agent_mount leads to /home/dev/.pi, so its files have no place on the
  // host.
  write_text(home / ".config/kiv/config.toml",
             config_text("auth_key = \"~/.ssh/kiv-agent-auth\"\nsign_key = \"~/.ssh/kiv-agent-signing\"\n"
                         "enabled_agents = [\"pi\"]\n"));
  std::filesystem::create_directories(home / ".ssh");
  for (const char* name : {"kiv-agent-auth", "kiv-agent-signing"}) {
    auto made = run_captured(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (home / ".ssh" / name).string()});
    ASSERT_TRUE(made && made->status.success());
  }
  auto result = test_support::run_kiv({"setup"}, test_support::user_environment(home.path()), "");
  // The missing mount only costs the Pi assets; the rest of setup is done and the exit code stays
  // 0.
  EXPECT_EQ(result.status.code, 0);
  EXPECT_THAT(result.stderr_text,
              HasSubstr("warning: no mount found for /home/dev/.pi; cannot install Pi guard/settings assets\n"));

  // The auth key now has a path below a regular file, so no directory can be made for it and setup
  // fails before it has a key. ENOTDIR is error 20.
  write_text(home / "blocker", "a file where a directory must be");
  write_text(home / ".config/kiv/config.toml", config_text("auth_key = \"" + (home / "blocker/key").string() +
                                                           "\"\nsign_key = \"~/.ssh/kiv-agent-signing\"\n"));
  auto failed = test_support::run_kiv({"setup"}, test_support::user_environment(home.path()), "");
  EXPECT_EQ(failed.status.code, 1);
  // The whole of standard error is compared, so a failure at this point is reported once and with
  // nothing before it.
  EXPECT_EQ(failed.stderr_text, "setup error: I/O error: Not a directory (os error 20)\n");
}

TEST(SetupCommand, APublicHalfThatIsNotWholeIsMadeAnewFromItsKeyBeforeItIsPrinted) {
  // `public_half` turns the intact public key line into the text planted in its place, and
  // `rebuilt` tells whether setup should replace that text.
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> public_half;  // from the whole one
    bool rebuilt;
  };
  // A public key line has three fields: type, key data and comment. Replacing everything before
  // the first space changes the stated type and leaves the data, which names its own type, so
  // "ssh-rsa" contradicts an ed25519 key. Replacing everything after the last space changes just
  // the comment, and such a line has to survive as it is.
  const std::vector<Case> cases = {
      {"cut inside the key", [](const std::string& whole) { return whole.substr(0, 40); }, true},
      {"cut before its line feed", [](const std::string& whole) { return whole.substr(0, whole.size() - 1); }, true},
      {"a second line", [](const std::string& whole) { return whole + whole; }, true},
      {"a type ssh-keygen does not read",
       [](const std::string& whole) { return "ssh-unknown" + whole.substr(whole.find(' ')); }, true},
      {"a key of another type than it says",
       [](const std::string& whole) { return "ssh-rsa" + whole.substr(whole.find(' ')); }, true},
      {"whole, with a comment of the user's",
       [](const std::string& whole) { return whole.substr(0, whole.rfind(' ')) + " mine, renamed\n"; }, false},
  };
  for (const Case& c : cases) {
    // A new HOME for each case, so that no repaired key carries over into the next one.
    TempDir home;
    write_text(home / ".config/kiv/config.toml",
               config_text("auth_key = \"~/.ssh/kiv-agent-auth\"\nsign_key = \"~/.ssh/kiv-agent-signing\"\n"
                           "enabled_agents = []\n"));
    std::filesystem::create_directories(home / ".ssh");
    for (const char* name : {"kiv-agent-auth", "kiv-agent-signing"}) {
      auto made = run_captured(
          {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (home / ".ssh" / name).string()});
      ASSERT_TRUE(made && made->status.success());
    }
    const std::filesystem::path public_key = home / ".ssh/kiv-agent-auth.pub";
    const std::string whole = read_text(public_key);
    const std::string planted = c.public_half(whole);
    write_text(public_key, planted);
    auto result = test_support::run_kiv({"setup"}, test_support::user_environment(home.path()), "");
    EXPECT_EQ(result.status.code, 0) << c.name << ": " << result.stderr_text;
    // A rebuilt file must equal the original, and one that is accepted must keep the planted text,
    // with the user's comment.
    const std::string expected_public = c.rebuilt ? whole : planted;
    EXPECT_EQ(read_text(public_key), expected_public) << c.name;
    // Comparing two booleans checks both directions: the message appears when the file is rebuilt
    // and is absent when it is kept.
    EXPECT_EQ(result.stdout_text.starts_with("Rebuilding " + public_key.string() + "\n"), c.rebuilt) << c.name;
    EXPECT_THAT(result.stdout_text, HasSubstr("Auth key (SSH key for git push):\n" + expected_public + "\n")) << c.name;
    EXPECT_THAT(result.stdout_text, HasSubstr("\nSetup complete.\n")) << c.name;
  }
}

/// The entries of `directory` as "name size" lines, sorted.
std::string listing(const std::filesystem::path& directory) {
  // The size is part of each line, so a file that grew or was cut changes the listing even when
  // its name stays; "not a key" with its line feed gives 10. Directory iteration has no fixed
  // order, hence the sort.
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    entries.push_back(entry.path().filename().string() + " " +
                      (entry.is_regular_file() ? std::to_string(entry.file_size()) : std::string("dir")));
  }
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const std::string& entry : entries) text += entry + "\n";
  return text;
}

TEST(SetupCommand, APublicHalfThatCannotBeMadeOrReadIsAnErrorAndNeverSetupComplete) {
  // The state of the auth key's public half before setup runs. `missing` needs no action, as the
  // file is simply never created.
  enum class PublicHalf { missing, empty, directory };
  struct Case {
    std::string name;
    PublicHalf public_half;
    std::string printed;  // "{public key}" stands for the public half's path
    std::string error;
  };
  // The path depends on the temporary HOME made for each case, so a placeholder stands in the
  // table until `filled` replaces it.
  const std::string cannot_rebuild =
      "key generation failed: cannot rebuild {public key}: ssh-keygen exited with exit status: 255";
  const std::vector<Case> cases = {
      {"no public half", PublicHalf::missing, "Rebuilding {public key}\n", cannot_rebuild},
      {"an empty public half", PublicHalf::empty, "Rebuilding {public key}\n", cannot_rebuild},
      {"a public half that cannot be read", PublicHalf::directory,
       "\nAdd these public keys to GitHub:\n\nAuth key (SSH key for git push):\n",
       "I/O error: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    TempDir home;
    write_text(home / ".config/kiv/config.toml",
               config_text("auth_key = \"~/.ssh/kiv-agent-auth\"\nsign_key = \"~/.ssh/kiv-agent-signing\"\n"));
    // The private half is readable but is no key, so nothing can be derived from it. Mode 0600
    // matters, because ssh-keygen turns away private keys that others can read, and the content is
    // meant to be the only obstacle.
    write_text(home / ".ssh/kiv-agent-auth", "not a key\n", 0600);
    // The signing pair is intact, so an error can come only from the auth key.
    auto made = run_captured({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kiv-agent-signing", "-f",
                              (home / ".ssh/kiv-agent-signing").string()});
    ASSERT_TRUE(made && made->status.success());
    const std::filesystem::path public_key = home / ".ssh/kiv-agent-auth.pub";
    if (c.public_half == PublicHalf::empty) write_text(public_key, "");
    if (c.public_half == PublicHalf::directory) std::filesystem::create_directory(public_key);
    // Taken after the case is arranged and before setup runs, to be compared with the directory
    // afterwards.
    const std::string before = listing(home / ".ssh");
    auto result = test_support::run_kiv({"setup"}, test_support::user_environment(home.path()), "");
    auto filled = [&](std::string text) {
      const std::string placeholder = "{public key}";
      if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), public_key);
      return text;
    };
    EXPECT_EQ(result.status.code, 1) << c.name;
    // Only the end is compared, because other messages may come before setup's own error.
    EXPECT_TRUE(result.stderr_text.ends_with("setup error: " + filled(c.error) + "\n"))
        << c.name << ": " << result.stderr_text;
    // The exact output shows how far setup got. For a missing or empty file it stops at the
    // rebuild and prints no key. A directory is not rebuilt, so setup goes on to the heading and
    // fails when it reads the key, with EISDIR, error 21.
    EXPECT_EQ(result.stdout_text, filled(c.printed)) << c.name;
    // Nothing was added, not even a temporary file.
    EXPECT_EQ(listing(home / ".ssh"), before) << c.name;
  }
}

// On a full disk ssh-keygen leaves a private key with an empty public half. Setup puts a pair
// in place only whole, refuses an empty public half, and with space again makes what is
// missing. HOME is a tmpfs of two pages: the configuration takes one, a private key the other.
TEST(SetupCommand, AFullDiskLeavesNoHalfKeyPairAndTheRerunWithSpaceMakesBothHalves) {
  // Mounting a tmpfs needs a private namespace, which not all systems allow, so the test is
  // skipped where there is none.
  if (auto why = test_support::private_namespace_unavailable()) GTEST_SKIP() << "cannot mount a small HOME: " << *why;
  TempDir home;
  TempDir results;
  // The configuration waits in `results`, because the mount over HOME hides whatever was there
  // before; the script copies it in afterwards. The evidence goes to `results` as well, since the
  // small HOME is gone once the script ends.
  write_text(results / "config.toml",
             config_text("auth_key = \"~/.ssh/kiv-agent-auth\"\nsign_key = \"~/.ssh/kiv-agent-signing\"\n"));
  // Each step runs setup without a terminal, so ssh-keygen reads the empty passphrases from
  // standard input, and records what it printed, how it ended and what ~/.ssh holds.
  const std::string script = R"SH(
step() {
  printf '\n\n\n\n\n\n' | setsid -w "$KIV" setup >"$RESULTS/$1.out" 2>"$RESULTS/$1.err"
  echo $? >"$RESULTS/$1.code"
  cp -a "$HOME/.ssh" "$RESULTS/$1.ssh"
}
set -e
mount -t tmpfs -o size=8k,mode=0700 kiv-test "$HOME"
mkdir -p "$HOME/.config/kiv" "$HOME/.ssh"
mkdir -m 0700 "$HOME/run"
cp "$RESULTS/config.toml" "$HOME/.config/kiv/config.toml"
set +e
step full
# What an older setup left on this disk: a private key with an empty public half.
printf '\n\n' | setsid -w ssh-keygen -q -t ed25519 -C kiv-agent-auth -f "$HOME/.ssh/kiv-agent-auth" >/dev/null 2>&1
step half
mount -o remount,size=1m kiv-test "$HOME" || exit 1
step space
for key in kiv-agent-auth kiv-agent-signing; do ssh-keygen -y -f "$HOME/.ssh/$key" >"$RESULTS/$key.derived"; done
)SH";
  std::vector<std::string> environment = test_support::user_environment(home.path());
  // The release check writes its cache in the background, at a moment of its own: on the
  // small disk it would take the page a key needs.
  for (std::string& entry : environment) {
    if (entry.starts_with("XDG_CACHE_HOME=")) entry = "XDG_CACHE_HOME=" + (results / "cache").string();
  }
  // The script finds the binary and the result directory through these two variables, so no path
  // has to be quoted into its text.
  environment.push_back(std::string("KIV=") + KIV_BINARY);
  environment.push_back("RESULTS=" + results.path().string());
  // The three steps share one tmpfs and build on each other: "full" starts with no keys, "half"
  // finds the pair that ssh-keygen left broken, and "space" meets the same pair after the disk has
  // grown to 1 MiB.
  auto ran = test_support::run_in_private_namespace(script, environment);
  ASSERT_TRUE(ran.status.success()) << ran.stdout_text << ran.stderr_text;
  // Serves only to form the paths that setup printed. The keys themselves are read from the copies
  // in `results`.
  const std::filesystem::path ssh = home / ".ssh";

  // No space for the public half: the staged pair is dropped and nothing is left.
  EXPECT_EQ(read_text(results / "full.code"), "1\n");
  EXPECT_THAT(read_text(results / "full.err"),
              HasSubstr("setup error: key generation failed: ssh-keygen exited with exit status: 255\n"));
  EXPECT_TRUE(read_text(results / "full.out").starts_with("Generating " + (ssh / "kiv-agent-auth").string() + "\n"));
  EXPECT_THAT(read_text(results / "full.out"), Not(HasSubstr("Setup complete.")));
  // The script created ~/.ssh itself, so an empty listing means that setup left neither a key nor
  // a staged file in it.
  EXPECT_EQ(listing(results / "full.ssh"), "");

  // The half pair on a disk still full: its public half cannot be made, and setup says so.
  EXPECT_EQ(read_text(results / "half.code"), "1\n");
  EXPECT_THAT(read_text(results / "half.err"), HasSubstr("setup error: key generation failed: cannot rebuild " +
                                                         (ssh / "kiv-agent-auth.pub").string() + ": "));
  EXPECT_THAT(read_text(results / "half.out"), Not(HasSubstr("Setup complete.")));
  // Two lines, the last of them the empty public half, leave room for just one other file, the
  // private key. It sorts first because the space after its name comes before the dot of ".pub".
  // Setup has kept it and added nothing.
  const std::string half_pair = listing(results / "half.ssh");
  EXPECT_TRUE(half_pair.ends_with("\nkiv-agent-auth.pub 0\n")) << half_pair;
  EXPECT_EQ(std::count(half_pair.begin(), half_pair.end(), '\n'), 2) << half_pair;

  // With space, the public half is made from the private key and the other pair is generated.
  EXPECT_EQ(read_text(results / "space.code"), "0\n") << read_text(results / "space.err");
  const std::string auth_public = read_text(results / "space.ssh/kiv-agent-auth.pub");
  const std::string signing_public = read_text(results / "space.ssh/kiv-agent-signing.pub");
  // The derived files come from running ssh-keygen -y on the final private keys, so equality
  // proves that each public half belongs to its private one and is complete.
  EXPECT_EQ(auth_public, read_text(results / "kiv-agent-auth.derived"));
  EXPECT_EQ(signing_public, read_text(results / "kiv-agent-signing.derived"));
  EXPECT_THAT(auth_public, HasSubstr(" kiv-agent-auth\n"));
  EXPECT_THAT(signing_public, HasSubstr(" kiv-agent-signing\n"));
  // The order matters: the auth key is repaired from its private half, not generated again, and
  // only then is the missing signing pair made.
  EXPECT_THAT(read_text(results / "space.out"),
              HasSubstr("Rebuilding " + (ssh / "kiv-agent-auth.pub").string() + "\nGenerating " +
                        (ssh / "kiv-agent-signing").string() + "\n"));
  EXPECT_THAT(read_text(results / "space.out"),
              HasSubstr("Auth key (SSH key for git push):\n" + auth_public + "\nSigning key (SSH signing key):\n" +
                        signing_public + "\n"));
  EXPECT_THAT(read_text(results / "space.out"), HasSubstr("\nSetup complete.\n"));
  // The exact list of names rules out staged files left over from this run or the two that failed
  // before it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(results / "space.ssh")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kiv-agent-auth", "kiv-agent-auth.pub", "kiv-agent-signing",
                                             "kiv-agent-signing.pub"}));
  // The script copied the directory with cp -a, which keeps modes, so the copy shows the mode that
  // setup gave the generated key.
  EXPECT_EQ(test_support::mode_of(results / "space.ssh/kiv-agent-signing"), 0600u);
}

}  // namespace
}  // namespace kiv
