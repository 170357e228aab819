/*
 * Starts a browser with a profile of its own for one run and finds the port its DevTools endpoint
 * listens on. Settings and command are checked first, so a bad configuration leaves nothing on
 * disk; then come the session directory, the process and the wait. The browser chooses its port
 * and writes it into the profile, so the session directory is also the channel through which the
 * port comes back. Polling reads that file and tries a connection until both succeed or time runs
 * out. Failures travel up as BrowserError values, and ownership of directory and process decides
 * what is cleaned up on each early return.
 */
#include "run/browser_sidecar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <utility>

#include "util/display_text.h"
#include "util/file_io.h"
#include "util/path_search.h"
#include "util/random_name.h"
#include "util/unique_fd.h"
#include "util/wait_ready.h"

namespace kiv {

namespace {

// Joins several lambdas into one callable whose overloads std::visit chooses by the alternative's
// type. An alternative added to the variant without a handler here fails to compile.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

constexpr std::chrono::milliseconds devtools_poll_interval{200};
// Bounds one connection attempt, not the whole start-up wait.
constexpr std::chrono::milliseconds connect_timeout{1000};
/// The configuration allows up to 2^63-1 ms, which overflows the clock's nanoseconds when
/// added to now and would make the wait fail at once; a century is as good as forever.
constexpr std::chrono::milliseconds longest_wait = std::chrono::hours(24 * 365 * 100);
/// The browser writes a port and a path of a few dozen bytes; anything far larger is not
/// its file.
constexpr std::size_t devtools_file_limit = 64 * 1024;

BrowserError browser_error(auto variant) { return BrowserError{std::move(variant)}; }

// The order decides the message: a disabled section with an empty command is reported as disabled.
std::optional<BrowserError> check_settings(const BrowserConfig& config) {
  if (!config.enabled) return browser_error(BrowserError::Disabled{});
  if (config.command.empty()) return browser_error(BrowserError::EmptyCommand{});
  return std::nullopt;
}

/// The command is only tested here; it is started as written.
std::optional<BrowserError> check_command(const std::string& command) {
  // As in a shell, a slash makes the command a path that is not searched for on PATH.
  if (command.find('/') != std::string::npos) {
    struct stat status {};
    // One execute bit of owner, group or others is enough, and stat follows a link to its target.
    if (stat(command.c_str(), &status) != 0 || (status.st_mode & 0111) == 0) {
      return browser_error(BrowserError::NotExecutable{command});
    }
    return std::nullopt;
  }
  if (!find_in_path(command)) return browser_error(BrowserError::CommandNotFound{command});
  return std::nullopt;
}

/// Creates "<profile_dir>/sessions/<pid>-<6 random>" exclusively, so that two runs never
/// share a profile. Mode 0700: the profile will hold the session's cookies and storage.
std::expected<std::filesystem::path, BrowserError> create_session_dir(const std::filesystem::path& profile_dir) {
  std::filesystem::path sessions = profile_dir / "sessions";
  std::error_code error;
  std::filesystem::create_directories(sessions, error);
  if (error) return std::unexpected(browser_error(BrowserError::ProfileDir{os_error_text(error.value())}));
  int last_error = EEXIST;
  // mkdir fails on a name that exists, which is what makes the directory exclusive. A taken name
  // gets a new random suffix, at most 100 times; after that EEXIST is the reported cause.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = sessions / fmt::format("{}-{}", getpid(), random_alphanumeric(6));
    if (mkdir(candidate.c_str(), 0700) == 0) return candidate;
    last_error = errno;
    // Other errors, such as a missing permission, would not go away with another name.
    if (last_error != EEXIST) break;
  }
  return std::unexpected(browser_error(BrowserError::ProfileDir{os_error_text(last_error)}));
}

/// One readiness attempt: the first line of "DevToolsActivePort" names a port that accepts.
std::optional<std::uint16_t> probe_devtools_port(const std::filesystem::path& session_dir) {
  // A file that is missing or unreadable means "not yet": the caller simply polls again.
  auto text = read_regular_file(session_dir / "DevToolsActivePort", devtools_file_limit);
  if (!text) return std::nullopt;
  auto port = parse_devtools_port(*text);
  // The file alone is not enough, since the run needs an endpoint that already takes connections.
  if (!port || !browser_port_accepts(*port)) return std::nullopt;
  return port;
}

}  // namespace

std::string BrowserError::display() const {
  return std::visit(
      Overloaded{
          [](const Disabled&) -> std::string { return "browser mode requested but [browser].enabled is false"; },
          [](const EmptyCommand&) -> std::string { return "browser mode requested but [browser].command is empty"; },
          [](const CommandNotFound& e) {
            return fmt::format("browser command not found in PATH: {}", escaped_text(e.command));
          },
          [](const NotExecutable& e) {
            return fmt::format("browser command is not executable: {}", escaped_text(e.command));
          },
          [](const ProfileDir& e) { return fmt::format("failed to create browser profile directory: {}", e.cause); },
          [](const Start& e) { return fmt::format("failed to start browser: {}", e.cause); },
          [](const NotReady& e) {
            return fmt::format("browser did not become ready on port {} within {:.1f}s", e.port,
                               static_cast<double>(e.timeout.count()) / 1000.0);
          },
      },
      kind);
}

BrowserSidecar::BrowserSidecar(Child browser, std::filesystem::path session_dir, std::uint16_t port)
    : session_dir_(std::move(session_dir)), browser_(std::move(browser)), port_(port) {}

std::expected<std::optional<BrowserSidecar>, BrowserError> start_browser_sidecar(bool requested,
                                                                                 const BrowserConfig& config) {
  // An empty optional is success without a browser. It comes before the settings check, so a
  // disabled section is no error for runs that ask for no browser.
  if (!requested) return std::optional<BrowserSidecar>();
  if (auto problem = check_settings(config)) return std::unexpected(*problem);
  if (auto problem = check_command(config.command)) return std::unexpected(*problem);

  auto created = create_session_dir(config.profile_dir);
  if (!created) return std::unexpected(created.error());
  // Holds the new directory until release() hands it to the sidecar, so a browser that fails to
  // start does not leave its profile behind.
  OwnedDirectory session_dir(*created);

  auto browser = build_browser_command(config, session_dir.path());
  if (!browser) return std::unexpected(browser_error(BrowserError::Start{browser.error().display()}));
  // From here the sidecar owns the browser and the profile, so every failure below ends both.
  BrowserSidecar sidecar(std::move(*browser), session_dir.release(), 0);
  // The cap comes before the cast because a count above INT64_MAX would turn negative and end the
  // wait at once.
  auto timeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(config.startup_timeout_ms, INT64_MAX)));
  auto port = wait_browser_ready(sidecar.session_dir(), timeout);
  if (!port) return std::unexpected(port.error());
  // Until here the port is 0, a value no caller sees because the failure above returns first.
  sidecar.port_ = *port;
  return std::optional<BrowserSidecar>(std::move(sidecar));
}

std::vector<std::string> browser_arguments(const BrowserConfig& config, const std::filesystem::path& session_dir) {
  std::vector<std::string> arguments = config.command_args;
  // Port 0 lets the browser take a free port, so parallel runs do not compete for one. The choice
  // is written to "DevToolsActivePort" in the user data directory given next, where the probe
  // reads it.
  arguments.push_back("--remote-debugging-port=0");
  arguments.push_back("--user-data-dir=" + session_dir.string());
  arguments.push_back("--class=" + config.window_class);
  arguments.push_back("--no-first-run");
  arguments.push_back("--no-default-browser-check");
  arguments.push_back("about:blank");
  return arguments;
}

Result<Child> build_browser_command(const BrowserConfig& config, const std::filesystem::path& session_dir) {
  SpawnRequest request;
  request.argv.push_back(config.command);
  for (std::string& argument : browser_arguments(config, session_dir)) request.argv.push_back(std::move(argument));
  // Null streams keep the browser's output off the run's terminal and its hands off the run's
  // input.
  request.stdin_mode = Stdio::null;
  request.stdout_mode = Stdio::null;
  request.stderr_mode = Stdio::null;
  request.new_process_group = true;
  return Child::spawn(request);
}

std::optional<std::uint16_t> parse_devtools_port(std::string_view text) {
  // Without a newline, find gives npos and the whole text is taken as the line.
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Testing after every digit keeps value from overflowing on long input: it is at most 65535 *
    // 10 + 9 before the test. "70000" passes 7, 70, 700 and 7000, then is refused at 70000.
    if (value > 65535) return std::nullopt;
  }
  // Zero is only the request for a free port, never one to connect to.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> wait_for_devtools_port(const std::filesystem::path& session_dir,
                                                    std::chrono::milliseconds timeout) {
  std::function<std::optional<std::uint16_t>()> probe = [&] { return probe_devtools_port(session_dir); };
  return wait_until_ready<std::uint16_t>(std::min(timeout, longest_wait), devtools_poll_interval, probe);
}

std::expected<std::uint16_t, BrowserError> wait_browser_ready(const std::filesystem::path& session_dir,
                                                              std::chrono::milliseconds timeout) {
  if (auto port = wait_for_devtools_port(session_dir, timeout)) return *port;
  // The error carries the time-out as given, not the shorter one the wait may have been limited
  // to.
  return std::unexpected(browser_error(BrowserError::NotReady{0, timeout}));
}

bool browser_port_accepts(std::uint16_t port) {
  // Non-blocking, so that connect returns at once and poll below sets the limit instead of the
  // kernel's own, much longer one.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // EINPROGRESS means the connection is still being made; a refusal reported here ends the attempt
  // immediately.
  if (errno != EINPROGRESS) return false;

  pollfd waiting{fd.get(), POLLOUT, 0};
  // A fixed deadline keeps interruptions from extending the wait: a signal after 300 ms leaves
  // about 700 ms for the next poll.
  const auto deadline = std::chrono::steady_clock::now() + connect_timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready > 0) break;
    if (ready == 0) return false;
    // Only an interrupted poll goes round again, with the time left computed anew.
    if (errno != EINTR) return false;
  }
  // Poll reports that the attempt has finished, not that it succeeded; a refused connection wakes
  // it too. SO_ERROR holds the outcome, 0 for connected.
  int socket_error = 0;
  socklen_t length = sizeof socket_error;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &socket_error, &length) != 0) return false;
  return socket_error == 0;
}

}  // namespace kiv
