#include "secrets/ssh_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <set>

#include <fmt/format.h>

#include "crypto/base64.h"
#include "process/child_process.h"
#include "util/atomic_file.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/file_lock.h"
#include "util/socket_io.h"
#include "util/text.h"
#include "util/unique_fd.h"

extern char** environ;

namespace kiv {

namespace {

/// A state file is two short lines; anything much larger is not one of ours.
constexpr std::size_t STATE_FILE_LIMIT = 64 * 1024;
/// A public key file is one line; certificates and long comments fit easily.
constexpr std::size_t PUBLIC_KEY_LIMIT = 1024 * 1024;
/// How long a starting agent may take to announce itself.
constexpr std::chrono::seconds AGENT_START_LIMIT{10};
constexpr std::string_view AGENT_PID_ANNOUNCEMENT = "echo Agent pid ";
/// How long the agent may take to answer a request, and how large its answer may be.
constexpr std::chrono::seconds AGENT_REPLY_LIMIT{5};
constexpr std::uint32_t AGENT_REPLY_BYTES = 1024 * 1024;
/// How long a connection to a listener whose backlog is full may wait.
constexpr std::chrono::seconds LISTENER_CONNECT_LIMIT{2};
/// How long an agent may take to end after SIGTERM, and then after SIGKILL.
constexpr std::chrono::seconds AGENT_STOP_GRACE{2};
constexpr std::chrono::seconds AGENT_KILL_LIMIT{5};
/// A /proc status file is a few dozen short lines.
constexpr std::size_t PROCESS_STATUS_LIMIT = 64 * 1024;
/// A process's command line as /proc gives it.
constexpr std::size_t COMMAND_LINE_LIMIT = 1024 * 1024;
/// The process name every agent we start runs under.
constexpr std::string_view AGENT_PROCESS_NAME = "ssh-agent";

/// Creates the state directory when missing: its parents with the usual mode, itself 0700,
/// since it holds the socket that hands out the user's keys.
std::expected<void, SshAgentError> make_state_directory(const std::filesystem::path& directory) {
  std::error_code error;
  if (std::filesystem::is_directory(directory, error)) return {};
  if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path(), error);
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        SshAgentError{fmt::format("could not create {}: {}", directory.string(), os_error_text(errno))});
  }
  return {};
}

/// Takes the agent lock, waiting while another run checks or restarts the agent.
Result<FileLock> lock_agent_state(const std::filesystem::path& directory) {
  std::filesystem::path path = directory / SSH_AGENT_LOCK;
  UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return os_failure(fmt::format("could not open {}", path.string()), errno);
  auto locked = FileLock::lock(std::move(file), LockMode::exclusive);
  if (!locked) return std::unexpected(Error(fmt::format("could not lock {}: {}", path.string(), locked.error())));
  return locked;
}

/// The agent's identities when the recorded agent is ours and answers: its process is alive,
/// its socket is one of ours that this process listens on, and a request there is answered in
/// time (a stopped or hung agent still accepts connections into its backlog).
std::optional<std::string> reusable_listing(const SshAgentEnv& saved, const SshAgentOps& ops) {
  if (!ops.is_process_alive(saved.pid) || !ops.is_socket(saved.socket) ||
      !ops.agent_serves_socket(saved.socket, saved.pid)) {
    return std::nullopt;
  }
  return ops.list_agent_identities(saved.socket);
}

/// What is said when the socket is replaced under a process that could not be told for an
/// agent of ours: once its socket is gone nothing can reach it, but it keeps what it holds.
std::string unidentified_server_warning(const std::filesystem::path& socket) {
  return fmt::format(
      "could not tell which process serves {}; kiv replaced the socket, but that process runs on and may hold your "
      "keys: find it with `pgrep -a ssh-agent` (another program: `ss -xlp`) and stop it with `kill <pid>`",
      escaped_path(socket));
}

/// The agent a run goes on with, and its listing when that was already asked for.
struct RunningAgent {
  std::filesystem::path socket;
  std::optional<std::string> listing;
};

/// The recorded agent when it still serves its socket, else a new one on the fresh socket
/// in place of whatever agent of ours still listens there.
std::expected<RunningAgent, SshAgentError> running_agent(const std::filesystem::path& state_dir, const SshAgentOps& ops,
                                                         SshAgentSession& session) {
  if (auto saved = read_ssh_agent_env(state_dir)) {
    if (auto listing = reusable_listing(*saved, ops)) return RunningAgent{saved->socket, std::move(listing)};
  }
  std::filesystem::path fresh = state_dir / SSH_AGENT_SOCKET;
  if (!ops.kill_socket_holders(fresh)) session.warnings.push_back(unidentified_server_warning(fresh));
  ops.remove_file_quietly(fresh);
  auto started = ops.start_ssh_agent(fresh);
  if (!started) return std::unexpected(SshAgentError{started.error()});
  if (auto written = atomic_write_file(state_dir / SSH_AGENT_STATE_FILE, format_ssh_agent_env(*started), 0600);
      !written) {
    session.warnings.push_back("could not persist agent env: " + written.error().display());
    session.unrecorded.emplace(*started, ops.stop_agent);
  }
  return RunningAgent{started->socket, std::nullopt};
}

bool listing_has(const std::string& listing, std::string_view public_key) {
  for (std::string_view line : split_lines(listing)) {
    if (trim_unicode_whitespace(line) == public_key) return true;
  }
  return false;
}

/// Offers each existing key the agent does not list yet. The listing is asked for once, when
/// the first key with a readable public half needs it and `known` does not hold it already.
void load_keys(const std::filesystem::path& socket, std::optional<std::string> known,
               const std::vector<SshAgentKey>& keys, const SshAgentOps& ops, std::vector<std::string>& warnings) {
  std::optional<std::optional<std::string>> listing;
  if (known) listing.emplace(std::move(known));
  for (const SshAgentKey& key : keys) {
    struct stat status {};
    if (stat(key.private_key.c_str(), &status) != 0) continue;
    if (status.st_size == 0) {
      warnings.push_back(fmt::format("{} key file is empty: {}", key.label, escaped_path(key.private_key)));
      continue;
    }
    if (auto public_key = ops.read_public_key(key.private_key)) {
      if (!listing) listing = ops.list_agent_identities(socket);
      if (*listing && listing_has(**listing, *public_key)) continue;
    }
    if (auto added = ops.add_agent_key(socket, key.private_key); !added) {
      warnings.push_back(fmt::format("failed to add {} key {}: {}", key.label, escaped_path(key.private_key),
                                     trim_unicode_whitespace(added.error())));
    }
  }
}

// The production operations.

bool process_alive(std::uint32_t pid) {
  // kill(0) would ask about our own process group, and ids past INT32_MAX become negative:
  // neither names the recorded process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0;
}

bool our_socket(const std::filesystem::path& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_uid == geteuid();
}

bool read_exactly(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t got = recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

/// Reads the length-prefixed strings of the agent protocol out of a message body.
class AgentMessageReader {
 public:
  explicit AgentMessageReader(std::string_view body) : rest_(body) {}

  std::optional<std::uint32_t> number() {
    if (rest_.size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(rest_[static_cast<std::size_t>(i)]);
    rest_.remove_prefix(4);
    return value;
  }
  std::optional<std::string_view> text() {
    auto size = number();
    if (!size || *size > rest_.size()) return std::nullopt;
    std::string_view value = rest_.substr(0, *size);
    rest_.remove_prefix(*size);
    return value;
  }

 private:
  std::string_view rest_;
};

/// The agent's identities as `ssh-add -L` lists them ("type base64 comment" lines), asked
/// directly with the same request: a run that finds its keys loaded starts no program.
std::optional<std::string> list_identities(const std::filesystem::path& socket) {
  constexpr char REQUEST_IDENTITIES = 11;
  constexpr char IDENTITIES_ANSWER = 12;
  auto connected = connect_unix_socket(socket, geteuid(), LISTENER_CONNECT_LIMIT);
  if (!connected) return std::nullopt;
  UniqueFd connection = std::move(*connected);
  timeval limit{AGENT_REPLY_LIMIT.count(), 0};
  setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const char request[] = {0, 0, 0, 1, REQUEST_IDENTITIES};
  if (send(connection.get(), request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  char header[4];
  if (!read_exactly(connection.get(), header, sizeof header)) return std::nullopt;
  auto size = AgentMessageReader(std::string_view(header, sizeof header)).number();
  if (!size || *size == 0 || *size > AGENT_REPLY_BYTES) return std::nullopt;
  std::string body(*size, '\0');
  if (!read_exactly(connection.get(), body.data(), body.size()) || body[0] != IDENTITIES_ANSWER) return std::nullopt;
  AgentMessageReader reader(std::string_view(body).substr(1));
  auto count = reader.number();
  if (!count) return std::nullopt;
  std::string listing;
  for (std::uint32_t index = 0; index < *count; ++index) {
    auto blob = reader.text();
    auto comment = reader.text();
    if (!blob || !comment) return std::nullopt;
    auto type = AgentMessageReader(*blob).text();
    if (!type) return std::nullopt;
    listing += fmt::format("{} {} {}\n", *type, base64_encode(*blob), *comment);
  }
  return to_utf8_lossy(listing);
}

std::optional<std::string> public_key_text(const std::filesystem::path& private_key) {
  auto text = read_regular_file(public_key_path(private_key), PUBLIC_KEY_LIMIT);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::string(trim_unicode_whitespace(*text));
}

std::expected<void, std::string> add_key(const std::filesystem::path& socket,
                                         const std::filesystem::path& private_key) {
  SpawnRequest request({"ssh-add", private_key.string()});
  request.environment = environment_with_agent(socket);
  auto child = Child::spawn(request);
  if (!child) return std::unexpected(child.error().display());
  auto status = child->wait();
  if (!status) return std::unexpected(status.error().display());
  if (!status->success()) return std::unexpected("ssh-add exited with " + status->display());
  return {};
}

void remove_quietly(const std::filesystem::path& path) { (void)unlink(path.c_str()); }

/// The process that made this user's socket at `path` listen, when it is this user's: the
/// kernel names it as the peer of a connection there. The connection goes to the socket file
/// that was checked (a link is refused), and a listener that never accepts cannot hold us:
/// the connection completes in its backlog, or fails after a short wait when that is full.
std::optional<pid_t> socket_listener(const std::filesystem::path& path) {
  auto connection = connect_unix_socket(path, geteuid(), LISTENER_CONNECT_LIMIT);
  if (!connection) return std::nullopt;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(connection->get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  if (peer.pid <= 0 || peer.uid != geteuid()) return std::nullopt;
  return peer.pid;
}

bool serves_socket(const std::filesystem::path& socket, std::uint32_t pid) {
  // The listener is the agent itself, since it was started in the foreground mode.
  auto listener = socket_listener(socket);
  return listener && static_cast<std::uint32_t>(*listener) == pid;
}

/// Whether process `pid` is an ssh-agent of this user, as its /proc status says: an agent
/// makes itself non-dumpable, which hides its executable's link from its own user but not
/// its name and ids. Where the link can be read, it must name an ssh-agent too.
bool is_our_ssh_agent(pid_t pid) {
  auto status = read_regular_file(fmt::format("/proc/{}/status", pid), PROCESS_STATUS_LIMIT);
  if (!status) return false;
  bool named = false;
  bool ours = false;
  for (std::string_view line : split_lines(*status)) {
    if (line.starts_with("Name:")) {
      named = trim_unicode_whitespace(line.substr(5)) == AGENT_PROCESS_NAME;
    } else if (line.starts_with("Uid:")) {
      // Real, effective, saved and file-system ids: all must be ours.
      const std::string expected = std::to_string(geteuid());
      const std::vector<std::string_view> ids = split_unicode_whitespace(line.substr(4));
      ours = !ids.empty() && std::all_of(ids.begin(), ids.end(), [&](std::string_view id) { return id == expected; });
    }
  }
  if (!named || !ours) return false;
  std::error_code error;
  std::string executable = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error).filename().string();
  // A program replaced on disk since it started reads as "name (deleted)".
  if (constexpr std::string_view DELETED = " (deleted)"; executable.ends_with(DELETED)) {
    executable.resize(executable.size() - DELETED.size());
  }
  return error || executable == AGENT_PROCESS_NAME;
}

/// Whether the process behind `pidfd` ends within `limit` (it has already, with a zero one).
bool ends_within(const UniqueFd& pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ended{pidfd.get(), POLLIN, 0};
    int ready = poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// glibc 2.36 declares the pidfd calls without C linkage, so they are reached directly.
void signal_pidfd(const UniqueFd& pidfd, int signal_number) {
  (void)syscall(SYS_pidfd_send_signal, pidfd.get(), signal_number, nullptr, 0);
}

/// Ends the process behind `process`, waiting until it has: SIGTERM (with SIGCONT, so that a
/// stopped agent acts on it), SIGKILL once the grace has passed. Going through a pidfd, a
/// process that was given the id after the agent ended is never signalled. Reaps the agent
/// when it is our own child.
void end_agent(const UniqueFd& process) {
  signal_pidfd(process, SIGTERM);
  signal_pidfd(process, SIGCONT);
  if (!ends_within(process, AGENT_STOP_GRACE)) {
    signal_pidfd(process, SIGKILL);
    (void)ends_within(process, AGENT_KILL_LIMIT);
  }
  siginfo_t ended{};
  (void)waitid(P_PIDFD, static_cast<id_t>(process.get()), &ended, WEXITED | WNOHANG);
}

/// Ends process `pid` when it is this user's ssh-agent (`end_agent`); the pidfd is opened
/// before the process is looked at.
void stop_agent_process(pid_t pid) {
  UniqueFd process = open_pidfd(pid);
  if (!process || !is_our_ssh_agent(pid) || ends_within(process, std::chrono::milliseconds(0))) return;
  end_agent(process);
}

/// Whether process `pid` holds one of `inodes`: nothing when its descriptors are hidden from
/// us (an ssh-agent makes itself non-dumpable, which hides them from an ordinary user).
std::optional<bool> holds_socket(pid_t pid, const std::set<std::uint64_t>& inodes) {
  const std::filesystem::path descriptors = fmt::format("/proc/{}/fd", pid);
  std::error_code error;
  std::filesystem::directory_iterator entries(descriptors, error);
  if (error) return std::nullopt;
  for (const auto& entry : entries) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).native();
    if (unreadable) continue;
    unsigned long long inode = 0;
    if (target.starts_with("socket:[") && target.ends_with(']') &&
        parse_unsigned(std::string_view(target).substr(8, target.size() - 9), UINT64_MAX, inode) &&
        inodes.contains(inode)) {
      return true;
    }
  }
  return false;
}

/// The listening sockets bound to the socket file at `path` itself.
std::set<std::uint64_t> listening_at_file(const std::filesystem::path& path,
                                          const std::vector<ListeningUnixSocket>& listening) {
  std::set<std::uint64_t> inodes;
  struct stat file {};
  if (lstat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return inodes;
  for (const ListeningUnixSocket& socket : listening) {
    if (socket.file == UnixSocketFile{file.st_dev, file.st_ino}) inodes.insert(socket.inode);
  }
  return inodes;
}

/// Whether process `pid` (this user's ssh-agent) is an agent of the socket at `path`: it holds
/// one of `inodes` listening there, or, where its descriptors are hidden, its command line
/// told it to listen there. A forking agent listens through the daemon it forked, after the
/// process that bound the socket (the one the peer credentials name) has ended.
bool serves_socket_path(pid_t pid, const std::set<std::uint64_t>& inodes, const std::filesystem::path& path,
                        const std::vector<ListeningUnixSocket>& listening) {
  if (auto held = holds_socket(pid, inodes)) return *held;
  auto command_line = read_regular_file(fmt::format("/proc/{}/cmdline", pid), COMMAND_LINE_LIMIT);
  if (!command_line) return false;
  std::vector<std::string> arguments;
  for (std::string_view rest = *command_line; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    arguments.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  auto told = ssh_agent_socket_argument(arguments);
  return told && ssh_agent_argument_names_socket(*told, path, listening);
}

/// Whether something still serves the socket at `path`: a connection there is taken, or one
/// of `serving`, the sockets that listened at its file, still listens (wherever its file is
/// now: an agent that ends removes the file it was told, which may be another's by then).
bool still_served(const std::filesystem::path& path, const std::set<std::uint64_t>& serving) {
  if (connect_unix_socket(path, geteuid(), LISTENER_CONNECT_LIMIT)) return true;
  const std::vector<ListeningUnixSocket> listening = listening_unix_sockets();
  return std::any_of(listening.begin(), listening.end(),
                     [&](const ListeningUnixSocket& socket) { return serving.contains(socket.inode); });
}

bool kill_listening_agent(const std::filesystem::path& path) {
  const std::vector<ListeningUnixSocket> listening = listening_unix_sockets();
  const std::set<std::uint64_t> serving = listening_at_file(path, listening);
  // An agent bound under the socket's own text was started for it, even where its file has
  // since been replaced.
  std::set<std::uint64_t> inodes = serving;
  for (const ListeningUnixSocket& socket : listening) {
    if (socket.name == path.native()) inodes.insert(socket.inode);
  }
  if (auto listener = socket_listener(path)) stop_agent_process(*listener);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    unsigned long long pid = 0;
    if (!parse_unsigned(entry.path().filename().native(), static_cast<unsigned long long>(INT32_MAX), pid) ||
        pid == 0) {
      continue;
    }
    // Opened before the process is looked at, so that the checks and the signals reach one process.
    UniqueFd process = open_pidfd(static_cast<pid_t>(pid));
    if (!process || !is_our_ssh_agent(static_cast<pid_t>(pid)) ||
        !serves_socket_path(static_cast<pid_t>(pid), inodes, path, listening) ||
        ends_within(process, std::chrono::milliseconds(0))) {
      continue;
    }
    end_agent(process);
  }
  return !still_served(path, serving);
}

void stop_started_agent(const SshAgentEnv& agent) {
  auto listener = socket_listener(agent.socket);
  if (listener && static_cast<std::uint32_t>(*listener) == agent.pid) stop_agent_process(*listener);
}

/// Reads the agent's announcement from `output` up to the deadline; true once it came.
bool wait_for_announcement(int output, std::chrono::steady_clock::time_point deadline) {
  std::string received;
  char buffer[1024];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{output, POLLIN, 0};
    int ready = poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    ssize_t got = read(output, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(got));
    std::size_t complete = received.rfind('\n');
    if (complete != std::string::npos) {
      for (std::string_view line : split_lines(std::string_view(received).substr(0, complete + 1))) {
        if (line.starts_with(AGENT_PID_ANNOUNCEMENT)) return true;
      }
    }
    if (received.size() > STATE_FILE_LIMIT) return false;
  }
}

std::string read_all(UniqueFd input) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(input.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > STATE_FILE_LIMIT) return text;
  }
}

}  // namespace

std::string SshAgentError::display() const { return "failed to start ssh-agent: " + message; }

UnrecordedSshAgent::UnrecordedSshAgent(SshAgentEnv agent, std::function<void(const SshAgentEnv&)> stop)
    : agent_(new SshAgentEnv(std::move(agent)), Stop{std::move(stop)}) {}

void UnrecordedSshAgent::Stop::operator()(SshAgentEnv* agent) const {
  std::unique_ptr<SshAgentEnv> owned(agent);
  if (stop) stop(*owned);
}

std::filesystem::path public_key_path(const std::filesystem::path& private_key) {
  return std::filesystem::path(private_key.native() + ".pub");
}

std::optional<SshAgentEnv> parse_ssh_agent_env(std::string_view text) {
  std::optional<std::string> socket;
  bool pid_valid = false;
  unsigned long long pid = 0;
  for (std::string_view raw_line : split_lines(text)) {
    std::string_view line = trim_unicode_whitespace(raw_line);
    if (line.starts_with("SSH_AUTH_SOCK=")) {
      socket = std::string(line.substr(14));
    } else if (line.starts_with("SSH_AGENT_PID=")) {
      pid_valid = parse_unsigned(line.substr(14), UINT32_MAX, pid);
    }
  }
  if (!socket || !pid_valid) return std::nullopt;
  return SshAgentEnv{*socket, static_cast<std::uint32_t>(pid)};
}

std::optional<std::string> ssh_agent_socket_argument(const std::vector<std::string>& arguments) {
  // The options that take a value; the agent stops reading options at its first other word.
  constexpr std::string_view VALUED = "EOPat";
  std::optional<std::string> socket;
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    const std::string& word = arguments[index];
    if (word == "--" || word.size() < 2 || word[0] != '-') break;
    for (std::size_t letter = 1; letter < word.size(); ++letter) {
      if (VALUED.find(word[letter]) == std::string_view::npos) continue;
      std::optional<std::string> value;
      if (letter + 1 < word.size()) {
        value = word.substr(letter + 1);
      } else if (index + 1 < arguments.size()) {
        value = arguments[++index];
      }
      if (word[letter] == 'a') socket = value;
      break;
    }
  }
  return socket;
}

bool ssh_agent_argument_names_socket(std::string_view told, const std::filesystem::path& path,
                                     const std::vector<ListeningUnixSocket>& listening) {
  if (told.empty()) return false;
  if (told == path.native()) return true;
  struct stat ours {};
  if (lstat(path.c_str(), &ours) != 0 || !S_ISSOCK(ours.st_mode)) return false;
  if (told.starts_with('/')) {
    struct stat named {};
    return lstat(std::string(told).c_str(), &named) == 0 && named.st_dev == ours.st_dev && named.st_ino == ours.st_ino;
  }
  // The agent bound its socket under the name it was told, as it was told it: a socket at our
  // file bound under that name is the agent's unless another listening socket of ours shares
  // the name. Another user's socket cannot be our agent's, whatever its name; one whose owner
  // the kernel did not say might be.
  const UnixSocketFile file{ours.st_dev, ours.st_ino};
  const uid_t user = geteuid();
  bool bound_here = false;
  for (const ListeningUnixSocket& socket : listening) {
    if (socket.name != told || (socket.owner && *socket.owner != user)) continue;
    if (socket.file != file) return false;
    bound_here = true;
  }
  return bound_here;
}

std::optional<SshAgentEnv> read_ssh_agent_env(const std::filesystem::path& state_dir) {
  std::filesystem::path path = state_dir / SSH_AGENT_STATE_FILE;
  struct stat status {};
  // A link is not ours to follow; the write that replaces the file replaces a link too.
  if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  auto text = read_regular_file(path, STATE_FILE_LIMIT);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_ssh_agent_env(*text);
}

std::string format_ssh_agent_env(const SshAgentEnv& agent) {
  return fmt::format("SSH_AUTH_SOCK={}\nSSH_AGENT_PID={}\n", agent.socket.string(), agent.pid);
}

std::expected<SshAgentEnv, std::string> start_ssh_agent(const std::filesystem::path& socket,
                                                        const std::string& program) {
  SpawnRequest request({program, "-D", "-a", socket.string()});
  request.stdin_mode = Stdio::null;
  request.stdout_mode = Stdio::pipe;
  request.stderr_mode = Stdio::pipe;
  request.working_directory = "/";
  request.new_session = true;
  // It outlives us: a descriptor our own parent left open must not stay open for its lifetime.
  request.close_other_descriptors = true;
  auto spawned = Child::spawn(request);
  if (!spawned) return std::unexpected(spawned.error().display());
  Child& agent = *spawned;
  UniqueFd output = agent.take_stdout();
  UniqueFd errors = agent.take_stderr();
  if (wait_for_announcement(output.get(), std::chrono::steady_clock::now() + AGENT_START_LIMIT)) {
    SshAgentEnv started{socket, static_cast<std::uint32_t>(agent.pid())};
    // The agent outlives this program; it ignores SIGPIPE, so our closed pipes do not hurt it.
    agent.release();
    return started;
  }
  // It ended (or hangs): stopped and reaped here, its complaint is the reason.
  output.reset();
  agent.kill_and_wait();
  std::string complaint = to_utf8_lossy(read_all(std::move(errors)));
  if (complaint.empty()) return std::unexpected(fmt::format("{} did not announce its process id", program));
  return std::unexpected(complaint);
}

const SshAgentOps& SshAgentOps::production() {
  static const SshAgentOps ops{
      process_alive,
      our_socket,
      [](const std::filesystem::path& socket) { return kiv::start_ssh_agent(socket); },
      list_identities,
      public_key_text,
      add_key,
      remove_quietly,
      kill_listening_agent,
      serves_socket,
      stop_started_agent,
  };
  return ops;
}

std::expected<SshAgentSession, SshAgentError> ensure_ssh_agent(const std::filesystem::path& state_dir,
                                                               const std::vector<SshAgentKey>& keys,
                                                               const SshAgentOps& ops) {
  if (auto made = make_state_directory(state_dir); !made) return std::unexpected(made.error());
  SshAgentSession session;
  std::optional<FileLock> lock;
  if (auto locked = lock_agent_state(state_dir)) {
    lock.emplace(std::move(*locked));
  } else {
    session.warnings.push_back(locked.error().display());
  }
  auto agent = running_agent(state_dir, ops, session);
  if (!agent) return std::unexpected(agent.error());
  // Keys are loaded under the lock too, so that concurrent runs do not each ask for the same
  // passphrase: the later ones find the keys listed.
  session.socket = agent->socket;
  load_keys(session.socket, std::move(agent->listing), keys, ops, session.warnings);
  return session;
}

std::vector<std::string> environment_with_agent(const std::filesystem::path& socket) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with("SSH_AUTH_SOCK=")) environment.emplace_back(text);
  }
  environment.push_back("SSH_AUTH_SOCK=" + socket.string());
  return environment;
}

}  // namespace kiv
