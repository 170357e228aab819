/*
 * Runs a private D-Bus session with an unlocked keyring for tests and reaches it through
 * secret-tool. The constructor starts the session's script, reads the bus address from its first
 * output line, then proves the keyring with one store and one lookup. Both take the bus from that
 * address, so they work only once it has been read. ScopedBusAddress puts the same address into
 * this process's own environment for code that looks for the bus there.
 */
#include "support/keyring_session.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace kiv::test_support {

namespace {

// The session's first line on standard output is its bus address, or why it failed.
constexpr const char* session_script =
    "printf %s kiv-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 "
    "|| { echo 'gnome-keyring-daemon --unlock failed'; exit 1; }\n"
    "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"\n"
    // The session lasts until the test closes our standard input.
    "exec cat >/dev/null\n";

// Returns the text before the first newline, or whatever had arrived when the output ended or a
// read failed, which may be nothing; the caller has to judge the line. Only running out of time
// throws.
std::string read_first_line(int fd, std::chrono::seconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Worked out afresh on each pass, so bytes that trickle in or interrupting signals cannot
    // stretch the limit. Less than a millisecond left rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the keyring session did not start within the time limit");
    struct pollfd ready {
      fd, POLLIN, 0
    };
    int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char c = 0;
    ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

// Flattens the map into the alternating name and value arguments secret-tool expects: {"kiv-test":
// "keyring-probe"} becomes the two words kiv-test and keyring-probe.
std::vector<std::string> attribute_words(const std::map<std::string, std::string>& attributes) {
  std::vector<std::string> words;
  for (const auto& [name, value] : attributes) {
    words.push_back(name);
    words.push_back(value);
  }
  return words;
}

}  // namespace

KeyringSession::KeyringSession() {
  std::filesystem::create_directories(home_ / "run");
  std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  SpawnRequest request({"dbus-run-session", "--", "bash", "-c", session_script});
  // HOME and XDG_DATA_HOME lie below home_, so the daemon keeps its keyring files there and not
  // among the user's own.
  request.environment =
      std::vector<std::string>{"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                               "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                               std::string("PATH=") + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin")};
  // The script's last command is a cat that reads this pipe, so the session lives for as long as
  // the write end stays open.
  request.stdin_mode = Stdio::pipe;
  request.stdout_mode = Stdio::pipe;
  // The bus daemon complains about limits it may not raise here; nothing a test needs.
  request.stderr_mode = Stdio::null;
  // In a group of its own, the session does not get a Ctrl-C typed at the test's terminal.
  request.new_process_group = true;
  auto child = Child::spawn(request);
  if (!child) {
    throw std::runtime_error(
        "cannot start dbus-run-session (install dbus-daemon, gnome-keyring and "
        "libsecret-tools): " +
        child.error().display());
  }
  session_.emplace(std::move(*child));
  UniqueFd output = session_->take_stdout();
  bus_address_ = read_first_line(output.get(), std::chrono::seconds(30));
  // When the unlock fails, the first line is the script's own message, which lacks the prefix and
  // so ends up in the exception's text.
  if (!bus_address_.starts_with("unix:")) {
    throw std::runtime_error("the keyring session did not start: " + bus_address_);
  }
  // The probe: a value stored must come back from a lookup.
  const std::map<std::string, std::string> probe = {{"kiv-test", "keyring-probe"}};
  store(probe, "probe value", "kiv keyring probe");
  // An empty result also differs from the string, so a value not found and a wrong value both end
  // in the throw.
  auto found = lookup(probe);
  if (found != "probe value") {
    throw std::runtime_error("the keyring session stores but does not give back: lookup gave '" +
                             found.value_or("(nothing)") + "'");
  }
}

KeyringSession::~KeyringSession() {
  if (!session_) return;
  // Closing its standard input ends the session's script; dbus-run-session then stops the
  // bus, and the keyring daemon leaves with it.
  (void)session_->take_stdin();
  (void)session_->wait();
}

void KeyringSession::store(const std::map<std::string, std::string>& attributes, const std::string& value,
                           const std::string& label) const {
  std::vector<std::string> argv = {"secret-tool", "store", "--label", label};
  for (auto& word : attribute_words(attributes)) argv.push_back(std::move(word));
  CaptureOptions options;
  // secret-tool reads the secret from its standard input, which keeps it out of the argument list
  // that other processes can see.
  options.stdin_text = value;
  options.environment = std::vector<std::string>{bus_environment_entry(), "PATH=/usr/local/bin:/usr/bin:/bin"};
  options.timeout = std::chrono::seconds(30);
  auto stored = run_captured(argv, options);
  if (!stored) throw std::runtime_error("cannot run secret-tool: " + stored.error().display());
  if (!stored->status.success()) {
    throw std::runtime_error("secret-tool store failed (" + stored->status.display() + "): " + stored->stderr_text);
  }
}

// Gives nothing both when secret-tool cannot be run and when it exits with a failure, as it does
// for no match; a caller cannot tell these apart.
std::optional<std::string> KeyringSession::lookup(const std::map<std::string, std::string>& attributes) const {
  std::vector<std::string> argv = {"secret-tool", "lookup"};
  for (auto& word : attribute_words(attributes)) argv.push_back(std::move(word));
  CaptureOptions options;
  options.environment = std::vector<std::string>{bus_environment_entry(), "PATH=/usr/local/bin:/usr/bin:/bin"};
  options.timeout = std::chrono::seconds(30);
  auto found = run_captured(argv, options);
  if (!found || !found->status.success()) return std::nullopt;
  return found->stdout_text;
}

// The environment belongs to the whole process, so no other thread should be reading or changing
// it meanwhile, and nested scopes must end in reverse order to restore the right address.
ScopedBusAddress::ScopedBusAddress(const KeyringSession& session) {
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = previous;
  setenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().c_str(), 1);
}

ScopedBusAddress::~ScopedBusAddress() {
  if (previous_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
  } else {
    // A variable that was unset is removed again, not left empty, because the two are different to
    // a program that checks for it.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace kiv::test_support
