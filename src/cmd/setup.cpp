#include "cmd/setup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "agents/agent_profile.h"
#include "assets/asset_file.h"
#include "cmd/command_support.h"
#include "cmd/setup_secret_line.h"
#include "crypto/base64.h"
#include "process/child_process.h"
#include "run/guard_files.h"
#include "secrets/ssh_agent.h"
#include "terminal/ansi.h"
#include "terminal/event_reader.h"
#include "terminal/terminal.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/output.h"
#include "util/path_search.h"
#include "util/sigpipe_blocked.h"
#include "util/temporary_file.h"
#include "util/text.h"
#include "util/warnings.h"

namespace kiv {

namespace {

constexpr std::size_t max_public_key_bytes = 64 * 1024;
constexpr std::size_t max_key_file_bytes = 64 * 1024;
constexpr unsigned public_key_mode = 0644;
constexpr std::string_view full_disk_hint = " (is the disk full?)";
// A typed secret longer than this is refused rather than held in memory without bound.
constexpr std::size_t max_secret_bytes = 64 * 1024;
// secret-tool reads at most 8192 bytes of a value from its standard input: a longer value is
// stored cut to that, with a message of its own but with success, and one of exactly 8192
// draws the same message. A value it would cut is not handed to it.
constexpr std::size_t max_keyring_value_bytes = 8191;

std::unexpected<SetupError> io_error(const Error& error) {
  return std::unexpected(SetupError{SetupError::Kind::io, error.display()});
}

std::unexpected<SetupError> io_error(int error_number) { return io_error(Error(os_error_text(error_number))); }

void print(std::string_view text) { (void)write_stdout(text); }

// The terminal settings to put back, reachable from a signal handler.
struct termios saved_terminal {};
volatile sig_atomic_t echo_is_off = 0;
// The descriptor through which the terminal of standard input is told its modes (-1 for
// none), and whether it was told to bracket pastes.
volatile sig_atomic_t mode_descriptor = -1;
volatile sig_atomic_t pastes_bracketed = 0;

constexpr int restoring_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/// `saved` with echo off and the terminal's own line editing off: that editing holds at most
/// 4095 bytes of a line and drops the rest, so a longer pasted secret would arrive cut. The
/// line is edited here instead (`SecretLineEditor`). Keys still send signals. Carriage returns
/// arrive as they are, not turned into line feeds, so a pasted CR LF can be told from two
/// presses of Enter.
struct termios hidden_settings(const struct termios& saved) {
  struct termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | IEXTEN);
  hidden.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  hidden.c_cc[VMIN] = 1;
  hidden.c_cc[VTIME] = 0;
  return hidden;
}

/// Writes a mode switch to the terminal; true when all of it went. Safe in a signal handler.
bool write_mode(std::string_view sequence) {
  if (mode_descriptor < 0) return false;
  while (!sequence.empty()) {
    const ssize_t written = ::write(mode_descriptor, sequence.data(), sequence.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    sequence.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

/// Asks the terminal to mark a paste as one: without that a pasted line end is Enter, and a
/// terminal that turns a pasted line feed into a carriage return makes a CR LF two of them,
/// the second answering the next prompt empty.
void bracket_pastes() {
  if (write_mode(terminal::ansi::ENABLE_BRACKETED_PASTE)) pastes_bracketed = 1;
}

void restore_echo_now() {
  if (pastes_bracketed) {
    const int saved_errno = errno;
    (void)write_mode(terminal::ansi::DISABLE_BRACKETED_PASTE);
    pastes_bracketed = 0;
    errno = saved_errno;
  }
  if (echo_is_off) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    echo_is_off = 0;
  }
}

// Puts echo back, then lets the signal do what it would have done.
void restore_and_reraise(int signal_number) {
  const int saved_errno = errno;
  restore_echo_now();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal_number);
  errno = saved_errno;
}

// Stopped at the hidden prompt: the shell gets its terminal back as it was, and the prompt
// hides again once we continue.
void restore_and_stop(int) {
  const int saved_errno = errno;
  const bool was_off = echo_is_off != 0;
  restore_echo_now();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  sigaction(SIGTSTP, &action, &previous);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(SIGTSTP);
  // Continued.
  sigaction(SIGTSTP, &previous, nullptr);
  if (was_off) {
    const struct termios hidden = hidden_settings(saved_terminal);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &hidden) == 0) echo_is_off = 1;
    bracket_pastes();
  }
  errno = saved_errno;
}

/// A descriptor that writes to the terminal of standard input: standard error or output when
/// either is that terminal, else standard input itself (a terminal is usually opened for both
/// reading and writing; where not, the write fails and nothing is switched).
int terminal_of_input() {
  struct stat input {};
  if (::fstat(STDIN_FILENO, &input) != 0) return -1;
  for (const int descriptor : {STDERR_FILENO, STDOUT_FILENO}) {
    struct stat output {};
    if (::isatty(descriptor) == 1 && ::fstat(descriptor, &output) == 0 && output.st_rdev == input.st_rdev) {
      return descriptor;
    }
  }
  return STDIN_FILENO;
}

/// Echo and the terminal's line editing off and bracketed paste on, on the terminal of
/// standard input while it lives; put back when it is dropped and, through handlers installed
/// meanwhile, when a signal ends or stops the program.
class HiddenInput {
 public:
  HiddenInput() {
    if (::isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = restore_and_reraise;
    for (std::size_t i = 0; i < std::size(restoring_signals); ++i) {
      sigaction(restoring_signals[i], &action, &previous_[i]);
    }
    action.sa_handler = restore_and_stop;
    sigaction(SIGTSTP, &action, &previous_stop_);
    installed_ = true;
    const struct termios hidden = hidden_settings(saved_terminal);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &hidden) != 0) return;
    echo_is_off = 1;
    mode_descriptor = terminal_of_input();
    bracket_pastes();
  }
  ~HiddenInput() {
    restore_echo_now();
    if (!installed_) return;
    for (std::size_t i = 0; i < std::size(restoring_signals); ++i) {
      sigaction(restoring_signals[i], &previous_[i], nullptr);
    }
    sigaction(SIGTSTP, &previous_stop_, nullptr);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  /// Whether standard input is a terminal whose line this program edits itself.
  bool on_terminal() const { return installed_ && echo_is_off != 0; }
  /// The terminal's settings as they were before; meaningful only `on_terminal`.
  const struct termios& saved() const { return saved_terminal; }

 private:
  bool installed_ = false;
  struct sigaction previous_[std::size(restoring_signals)]{};
  struct sigaction previous_stop_ {};
};

/// Standard input as the key decoder's reader sees it: bytes read as they come, with the
/// escape time-out; nothing is drawn, and the terminal's modes are `HiddenInput`'s to set.
class HiddenPromptTerminal : public terminal::Terminal {
 public:
  /// Whether standard input has ended.
  bool ended() const { return ended_; }

  Result<terminal::Size> size() override { return terminal::Size{80, 24}; }
  Result<terminal::TerminalInput> read(std::optional<std::chrono::milliseconds> timeout) override {
    struct pollfd input {
      STDIN_FILENO, POLLIN, 0
    };
    const int wait = timeout ? static_cast<int>(timeout->count()) : -1;
    while (true) {
      const int ready = ::poll(&input, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return os_failure(errno);
      if (ready == 0) return terminal::TerminalInput{};
      break;
    }
    char buffer[4096];
    while (true) {
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return os_failure(errno);
      if (got == 0) {
        ended_ = true;
        return std::unexpected(Error("end of input"));
      }
      return terminal::TerminalInput{std::string(buffer, static_cast<std::size_t>(got)), false};
    }
  }
  Result<void> write(std::string_view) override { return {}; }
  Result<void> enter_raw_mode() override { return {}; }
  Result<void> leave_raw_mode() override { return {}; }
  Result<void> restore_raw_mode() override { return {}; }

 private:
  bool ended_ = false;
};

/// The keys the terminal's own line editing had, as the decoder reports their bytes.
LineEditingKeys line_editing_keys(const struct termios& settings) {
  auto key = [&settings](int slot) -> std::optional<terminal::KeyEvent> {
    const cc_t value = settings.c_cc[slot];
    if (value == _POSIX_VDISABLE) return std::nullopt;
    return key_of_byte(static_cast<char>(value));
  };
  return LineEditingKeys{key(VERASE), key(VKILL), key(VWERASE), key(VEOF)};
}

/// The hidden prompts' input at a terminal, kept from one prompt to the next: keys typed ahead
/// answer the next prompt, and the line feed of a CR LF whose CR ended a line is that Enter.
class HiddenPromptReader {
 public:
  HiddenPromptReader() : events_(terminal_) {}

  /// One line typed at the terminal of `hidden`: the value, or why there is none.
  std::expected<std::variant<std::string, SecretLineRefusal>, SetupError> read_line(const HiddenInput& hidden) {
    SecretLineEditor editor(line_editing_keys(hidden.saved()), max_secret_bytes, after_carriage_return_);
    while (true) {
      auto event = events_.next();
      if (!event) {
        if (terminal_.ended()) break;
        return io_error(event.error());
      }
      if (editor.take(*event)) break;
    }
    after_carriage_return_ = editor.ended_by_carriage_return();
    return std::move(editor).finish();
  }

 private:
  HiddenPromptTerminal terminal_;
  terminal::EventReader events_;
  bool after_carriage_return_ = false;
};

/// One line of standard input, without its line feed; empty at end of input. Nothing for a
/// line longer than `max_secret_bytes`: the rest of it is read and dropped, so the next read
/// starts at the next line.
std::expected<std::optional<std::string>, SetupError> read_input_line() {
  std::string line;
  bool too_long = false;
  while (true) {
    char c = 0;
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (got == 0 || c == '\n') break;
    if (too_long) continue;
    if (line.size() >= max_secret_bytes) {
      too_long = true;
      line.clear();
      continue;
    }
    line.push_back(c);
  }
  if (too_long) return std::nullopt;
  return line;
}

/// Shows `prompt` and reads one line with echo off: the value, or why there is none. Echo goes
/// off before the prompt shows, so nothing typed in answer to the prompt ever reaches the
/// screen.
std::expected<std::variant<std::string, SecretLineRefusal>, SetupError> read_hidden_line(std::string_view prompt,
                                                                                        HiddenPromptReader& reader) {
  HiddenInput hidden;
  if (auto written = write_stderr(prompt); !written) return io_error(written.error());
  if (!hidden.on_terminal()) {
    auto line = read_input_line();
    if (!line) return std::unexpected(line.error());
    if (!*line) return SecretLineRefusal{SecretLineTooLong{}};
    return std::move(**line);
  }
  auto line = reader.read_line(hidden);
  (void)write_stderr("\n");
  return line;
}

/// `secret-tool store` of `value` under `attributes`; false when secret-tool reported a
/// failure of its own.
std::expected<bool, SetupError> store_secret(const std::string& name, const SecretSource::SecretStore& store,
                                             const std::string& value) {
  std::vector<std::string> argv = {"secret-tool", "store", "--label", "kiv " + name};
  for (const auto& [attribute, attribute_value] : store.attributes) {
    argv.push_back(attribute);
    argv.push_back(attribute_value);
  }
  SpawnRequest request(std::move(argv));
  request.stdin_mode = Stdio::pipe;
  auto child = Child::spawn(request);
  if (!child) return io_error(child.error());
  {
    // secret-tool may end before reading; that must not end us. Its own message says why.
    SigpipeBlocked no_sigpipe;
    UniqueFd input = child->take_stdin();
    (void)write_all(input.get(), value);
  }
  auto status = child->wait();
  if (!status) return io_error(status.error());
  return status->success();
}

std::expected<void, SetupError> offer_keyring_secrets(const Config& config) {
  if (!find_in_path("secret-tool")) {
    print(
        "\nsecret-tool not found; skipping secret-store setup.\n"
        "You can still provide secrets via environment variables at runtime.\n");
    return {};
  }
  std::set<std::string> names;
  for (const SecretSpec& secret : config.secrets) names.insert(secret.env);
  if (names.empty()) return {};
  print("\nOptional: store configured secrets in keyring now.\n");
  print("Press Enter on empty prompt to skip an env var.\n\n");
  HiddenPromptReader reader;
  for (const std::string& name : names) {
    const std::string shown = escaped_text(name);
    auto line = read_hidden_line(fmt::format("{}: ", shown), reader);
    if (!line) return std::unexpected(line.error());
    if (const auto* refusal = std::get_if<SecretLineRefusal>(&*line)) {
      warn(secret_line_refusal_warning(*refusal, shown, max_secret_bytes));
      continue;
    }
    std::string value = std::move(std::get<std::string>(*line));
    while (!value.empty() && value.back() == '\n') value.pop_back();
    while (!value.empty() && value.back() == '\r') value.pop_back();
    if (value.empty()) {
      print(fmt::format("Skipped {}\n", shown));
      continue;
    }
    std::vector<const SecretSource::SecretStore*> stores;
    bool has_command = false;
    for (const SecretSpec& secret : config.secrets) {
      if (secret.env != name) continue;
      if (std::holds_alternative<SecretSource::Command>(secret.source.kind)) has_command = true;
      const auto* store = std::get_if<SecretSource::SecretStore>(&secret.source.kind);
      if (store != nullptr && !store->attributes.empty()) stores.push_back(store);
    }
    if (stores.empty()) {
      print(has_command ? fmt::format("No secret_store configured for {} (command sources are lookup-only).\n", shown)
                        : fmt::format("No secret_store configured for {} (env-only).\n", shown));
      continue;
    }
    if (value.size() > max_keyring_value_bytes) {
      warn(fmt::format("secret-tool cannot store a value of {} bytes whole (at most {}); skipped {}", value.size(),
                       max_keyring_value_bytes, shown));
      continue;
    }
    for (const SecretSource::SecretStore* store : stores) {
      auto stored = store_secret(name, *store, value);
      if (!stored) return std::unexpected(stored.error());
      if (*stored) print(fmt::format("Stored {} via secret-store\n", shown));
    }
  }
  return {};
}

/// Pi's guard files, when pi is enabled; only a pi agent directory that cannot be made ends
/// the command, other problems are warnings.
std::expected<void, SetupError> write_pi_assets(const Config& config, Warnings& warnings) {
  const std::optional<AssetDirectory> agent_dir = guard_file_places(config).pi_agent_dir;
  if (!agent_dir) {
    warnings.warning(fmt::format("no mount found for {}; cannot install Pi guard/settings assets",
                                 agent_profile(AgentKind::pi).home_mounts.front().container));
    return {};
  }
  // The pi home is the user's own path; below it the sandbox writes, so no link is followed.
  auto extensions = open_directory_beneath(agent_dir->root, agent_dir->below / "extensions", LinkInPath::replace,
                                           MissingDirectories::create, warnings);
  if (!extensions) return io_error(extensions.error());
  write_guard_files(agent_profile(AgentKind::pi), config, warnings);
  return {};
}

std::unexpected<SetupError> key_generation_error(std::string message) {
  return std::unexpected(SetupError{SetupError::Kind::key_generation, std::move(message)});
}

/// The directory that holds `key`, where its pair is staged and renamed into place.
std::filesystem::path key_directory(const std::filesystem::path& key) {
  return key.has_parent_path() ? key.parent_path() : std::filesystem::path(".");
}

/// Whether a key file holds what ssh-keygen writes whole: text that ends with its line feed.
/// A write cut short by a full disk leaves the file empty or without its last line end.
bool is_whole_key_file(std::string_view text) { return !is_blank(text) && text.ends_with('\n'); }

/// The key types ssh-keygen reads from a public key file.
constexpr std::string_view public_key_types[] = {
    "ssh-ed25519",
    "ssh-ed25519-cert-v01@openssh.com",
    "sk-ssh-ed25519@openssh.com",
    "sk-ssh-ed25519-cert-v01@openssh.com",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com",
    "ecdsa-sha2-nistp521",
    "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ssh-dss",
    "ssh-dss-cert-v01@openssh.com",
    "ssh-rsa",
    "ssh-rsa-cert-v01@openssh.com",
};

/// Whether `text` is a whole public key file as ssh-keygen writes it: one line, ending in its
/// line feed, of a key type ssh-keygen reads, a blank, and the key in Base64, which begins with
/// the type's name again; a comment may follow. A write cut short by a full disk or a kill
/// ends without the line feed or inside the key.
bool is_whole_public_key(std::string_view text) {
  if (!text.ends_with('\n')) return false;
  const std::string_view line = text.substr(0, text.size() - 1);
  if (line.find('\n') != std::string_view::npos) return false;
  const std::size_t type_end = line.find(' ');
  if (type_end == std::string_view::npos) return false;
  const std::string_view type = line.substr(0, type_end);
  if (std::find(std::begin(public_key_types), std::end(public_key_types), type) == std::end(public_key_types)) {
    return false;
  }
  const std::string_view rest = line.substr(type_end + 1);
  const std::optional<std::string> blob = base64_decode(rest.substr(0, rest.find(' ')));
  // The blob starts with the type as an SSH string: its length in four bytes, big-endian.
  if (!blob || blob->size() < 4 + type.size()) return false;
  std::size_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>((*blob)[i]);
  return length == type.size() && std::string_view(*blob).substr(4, length) == type;
}

/// Whether the public half of a key that exists has to be made anew: it is missing, or a
/// regular file that is not a whole public key (as a full disk or a kill left it). One that
/// cannot be read is left to `print_public_key`, which says why.
bool public_half_needs_rebuilding(const std::filesystem::path& public_key) {
  struct stat status {};
  if (::stat(public_key.c_str(), &status) != 0) return errno == ENOENT;
  if (!S_ISREG(status.st_mode)) return false;
  auto text = read_regular_file(public_key, max_public_key_bytes);
  return text && !is_whole_public_key(*text);
}

/// Runs ssh-keygen with `argv`, which may ask on the terminal (standard input and error are
/// shared), and writes its standard output to `output` when one is given.
std::expected<void, SetupError> run_ssh_keygen(std::vector<std::string> argv, int output = -1) {
  SpawnRequest request(std::move(argv));
  if (output >= 0) {
    request.stdout_mode = Stdio::file;
    request.stdout_file = output;
  }
  auto child = Child::spawn(request);
  if (!child) return key_generation_error(child.error().display());
  auto ended = child->wait();
  if (!ended) return key_generation_error(ended.error().display());
  if (!ended->success()) return key_generation_error(fmt::format("ssh-keygen exited with {}", ended->display()));
  return {};
}

/// Makes the data of the file at `path` reach the disk.
std::expected<void, SetupError> sync_file(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return io_error(errno);
  if (auto synced = sync_to_disk(file.get()); !synced) return io_error(synced.error());
  return {};
}

/// Renames the whole pair staged at `staged` (and its ".pub") to `private_key` and its ".pub",
/// lasting through a crash. The private half goes first and never over a key that appeared
/// meanwhile; should the public half then fail, the next setup makes it from the private one.
std::expected<void, SetupError> place_key_pair(const std::filesystem::path& staged,
                                               const std::filesystem::path& private_key) {
  for (const std::filesystem::path& half : {staged, public_key_path(staged)}) {
    if (auto synced = sync_file(half); !synced) return synced;
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, private_key.c_str(), RENAME_NOREPLACE) != 0) {
    return io_error(errno);
  }
  if (::rename(public_key_path(staged).c_str(), public_key_path(private_key).c_str()) != 0) return io_error(errno);
  UniqueFd directory(::open(key_directory(private_key).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return io_error(errno);
  if (auto synced = sync_to_disk(directory.get()); !synced) return io_error(synced.error());
  return {};
}

/// Makes the missing public half of `private_key` from it with `ssh-keygen -y` (which asks on
/// the terminal for a passphrase the key may have), written under a temporary name and put in
/// place only when whole.
std::expected<void, SetupError> rebuild_public_key(const std::filesystem::path& private_key) {
  const std::filesystem::path public_key = public_key_path(private_key);
  print(fmt::format("Rebuilding {}\n", escaped_path(public_key)));
  UniqueFd directory(::open(key_directory(private_key).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return io_error(errno);
  auto staged = TemporaryFile::create_replacement(directory.get(), public_key_mode);
  if (!staged) return io_error(staged.error());
  auto rebuilt = run_ssh_keygen({"ssh-keygen", "-y", "-f", private_key.string()}, staged->fd());
  if (!rebuilt) {
    return key_generation_error(
        fmt::format("cannot rebuild {}: {}", escaped_path(public_key), rebuilt.error().message));
  }
  auto text = read_regular_file_at(directory.get(), staged->path().string(), max_public_key_bytes);
  if (!text) return io_error(text.error());
  if (!is_whole_public_key(*text)) {
    return key_generation_error(fmt::format("cannot rebuild {}: ssh-keygen wrote an incomplete public key{}",
                                            escaped_path(public_key), full_disk_hint));
  }
  if (auto placed = staged->commit(public_key.filename(), Durability::synced); !placed) return io_error(placed.error());
  return {};
}

}  // namespace

std::string SetupError::display() const {
  switch (kind) {
    case Kind::io: return "I/O error: " + message;
    case Kind::key_generation: return "key generation failed: " + message;
  }
  return message;
}

std::expected<void, SetupError> generate_ssh_key(const std::filesystem::path& private_key, std::string_view comment) {
  struct stat status {};
  if (::stat(private_key.c_str(), &status) == 0) {
    if (public_half_needs_rebuilding(public_key_path(private_key))) return rebuild_public_key(private_key);
    return {};
  }
  if (private_key.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(private_key.parent_path(), error);
    if (error) return io_error(error.value());
  }
  print(fmt::format("Generating {}\n", escaped_path(private_key)));
  // ssh-keygen writes the pair beside the target under names of ours; only a whole pair is
  // put in place, so a full disk or a kill leaves no private key with an empty public half.
  const std::filesystem::path directory = key_directory(private_key);
  auto staging = create_replacement_directory(directory);
  if (!staging) return io_error(staging.error());
  const std::filesystem::path staged = staging->path() / private_key.filename();
  auto generated =
      run_ssh_keygen({"ssh-keygen", "-t", "ed25519", "-a", "64", "-f", staged.string(), "-C", std::string(comment)});
  if (!generated) return generated;
  for (const std::filesystem::path& half : {staged, public_key_path(staged)}) {
    auto text = read_regular_file(half, max_key_file_bytes);
    if (!text) return io_error(text.error());
    if (half == staged ? !is_whole_key_file(*text) : !is_whole_public_key(*text)) {
      return key_generation_error(fmt::format("ssh-keygen wrote an incomplete key pair{}", full_disk_hint));
    }
  }
  return place_key_pair(staged, private_key);
}

std::expected<void, SetupError> print_public_key(std::string_view label, const std::filesystem::path& private_key) {
  const std::filesystem::path public_key = public_key_path(private_key);
  print(fmt::format("{}:\n", label));
  struct stat status {};
  if (::stat(public_key.c_str(), &status) != 0) {
    if (errno != ENOENT) return io_error(errno);
    print(fmt::format("  (public key not found: {})\n", escaped_path(public_key)));
  } else {
    auto text = read_regular_file(public_key, max_public_key_bytes);
    if (!text) return io_error(text.error());
    if (!is_valid_utf8(*text)) return io_error(Error("stream did not contain valid UTF-8"));
    if (is_blank(*text)) return io_error(Error(fmt::format("{} is empty", escaped_path(public_key))));
    print(escaped_lines(*text));
  }
  print("\n");
  return {};
}

std::expected<void, SetupError> run_setup(const Config& config) {
  if (auto made = generate_ssh_key(config.auth_key, "kiv-agent-auth"); !made) return made;
  if (auto made = generate_ssh_key(config.sign_key, "kiv-agent-signing"); !made) return made;
  print("\nAdd these public keys to GitHub:\n\n");
  if (auto shown = print_public_key("Auth key (SSH key for git push)", config.auth_key); !shown) return shown;
  if (auto shown = print_public_key("Signing key (SSH signing key)", config.sign_key); !shown) return shown;
  Warnings guard_warnings;
  std::expected<void, SetupError> pi_written;
  if (config.enables(AgentKind::pi)) pi_written = write_pi_assets(config, guard_warnings);
  if (pi_written && config.enables(AgentKind::claude)) {
    write_guard_files(agent_profile(AgentKind::claude), config, guard_warnings);
  }
  print_warnings(guard_warnings);
  if (!pi_written) return pi_written;
  if (auto offered = offer_keyring_secrets(config); !offered) return offered;
  if (config.host_ui.enabled) {
    std::string renderer;
    if (config.host_ui.renderer_bin) {
      renderer = fmt::format(" and renderer_bin points to {}", escaped_path(*config.host_ui.renderer_bin));
    }
    print(fmt::format("\nHost UI bridge is enabled. Ensure '{}' is installed{}.\n", escaped_text(config.host_ui.binary),
                      renderer));
  }
  const std::string_view first_agent =
      config.enabled_agents.empty() ? std::string_view("shell") : format_agent_kind(config.enabled_agents.front());
  print(fmt::format(
      "\nSetup complete.\n\nNext steps:\n1) Add auth key as GitHub SSH key.\n2) Add signing key as GitHub SSH signing "
      "key.\n3) Run: kiv doctor\n4) Start: kiv --agent {}\n",
      first_agent));
  return {};
}

int run_setup_command(const SetupCommand& command) {
  return run_with_config(command.config_path, [](Config& config) {
    auto done = run_setup(config);
    if (done) return 0;
    return report_command_error("setup", std::unexpected(Error(done.error().display())));
  });
}

}  // namespace kiv
