#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unix_socket_table.h"

namespace kiv {

/// The state file of the dedicated agent, in its state directory.
inline constexpr std::string_view SSH_AGENT_STATE_FILE = "ssh-agent.env";
/// The socket every agent this program starts listens on, in the state directory.
inline constexpr std::string_view SSH_AGENT_SOCKET = "ssh-agent.sock";
/// The lock that serialises the check, restart and record of the agent across runs.
inline constexpr std::string_view SSH_AGENT_LOCK = "ssh-agent.lock";

/// An agent as recorded: its socket and its process id.
struct SshAgentEnv {
  std::filesystem::path socket;
  std::uint32_t pid = 0;
  bool operator==(const SshAgentEnv&) const = default;
};

/// A private key the agent must hold, and the label its warnings use ("auth", "signing").
struct SshAgentKey {
  std::filesystem::path private_key;
  std::string label;
};

/// The one failure of `ensure_ssh_agent`: no agent could be started.
struct SshAgentError {
  std::string message;
  /// "failed to start ssh-agent: {message}".
  std::string display() const;
};

/// The display of `SshAgentError`.
inline std::string format_ssh_agent_error(const SshAgentError& error) { return error.display(); }

/// Everything `ensure_ssh_agent` does to processes, files and the OpenSSH tools; tests give
/// their own. The production operations are stateless.
struct SshAgentOps {
  /// Whether `pid` is a live process of ours: 0 and ids above INT32_MAX never are.
  std::function<bool(std::uint32_t pid)> is_process_alive;
  /// Whether `path` itself (a link not followed) is a socket owned by the effective user.
  std::function<bool(const std::filesystem::path& path)> is_socket;
  /// Starts an agent listening on `socket`, detached from us and our terminal; its process
  /// id, or the reason it did not start.
  std::function<std::expected<SshAgentEnv, std::string>(const std::filesystem::path& socket)> start_ssh_agent;
  /// The agent's identities at `socket`, one "type base64 comment" line each as `ssh-add -L`
  /// lists them; nothing when the agent cannot be asked.
  std::function<std::optional<std::string>(const std::filesystem::path& socket)> list_agent_identities;
  /// The trimmed text of the key's public half (`public_key_path`), nothing when unreadable.
  std::function<std::optional<std::string>(const std::filesystem::path& private_key)> read_public_key;
  /// `ssh-add` of the key into the agent at `socket`, with the terminal (for a passphrase);
  /// the system's text when it cannot start, "ssh-add exited with {status}" when it fails.
  std::function<std::expected<void, std::string>(const std::filesystem::path& socket,
                                                 const std::filesystem::path& private_key)>
      add_agent_key;
  /// Removes the file; every error is ignored.
  std::function<void(const std::filesystem::path& path)> remove_file_quietly;
  /// Ends every ssh-agent of the effective user (its name, every uid and, where readable, its
  /// executable say so) that still serves the socket at `path`, and waits until each has
  /// ended: TERM first, KILL when the grace has passed. Such an agent is the process that made
  /// the socket listen (the peer credentials of a connection there name it) or one that holds
  /// a socket listening at `path` (the kernel's table of listening sockets and its
  /// descriptors; where an agent hides them, its command line's "-a" naming the socket, see
  /// `ssh_agent_argument_names_socket`): an agent in its forking mode serves through a daemon
  /// after the process that bound the socket has ended. Whatever else listens there, and a
  /// path that is not this user's socket, is left alone. True when nothing serves the socket
  /// any more; false when something still does that could not be told for an agent of ours.
  std::function<bool(const std::filesystem::path& path)> kill_socket_holders;
  /// Whether a connection to `socket` reaches a listener that process `pid` of the effective
  /// user opened (the kernel's peer credentials of the connection).
  std::function<bool(const std::filesystem::path& socket, std::uint32_t pid)> agent_serves_socket;
  /// Ends `agent` as `kill_socket_holders` ends a listener, but only while its process is the
  /// one that listens on its socket.
  std::function<void(const SshAgentEnv& agent)> stop_agent;

  /// The operations of this host, with the programs found on PATH.
  static const SshAgentOps& production();
};

/// An agent a run started but could not record in the state file: no later run would find it
/// there, so it is stopped (`SshAgentOps::stop_agent`) when the guard drops, at the end of the
/// run. A moved-from guard stops nothing.
class UnrecordedSshAgent {
 public:
  UnrecordedSshAgent(SshAgentEnv agent, std::function<void(const SshAgentEnv&)> stop);

  const SshAgentEnv& agent() const { return *agent_; }

 private:
  struct Stop {
    std::function<void(const SshAgentEnv&)> stop;
    void operator()(SshAgentEnv* agent) const;
  };
  std::unique_ptr<SshAgentEnv, Stop> agent_;
};

/// The agent a run uses, and the problems met on the way (texts without "warning: ").
struct SshAgentSession {
  std::filesystem::path socket;
  std::vector<std::string> warnings;
  /// Set when the agent was started but its state file could not be written; the run holds it
  /// until it ends.
  std::optional<UnrecordedSshAgent> unrecorded;
};

/// Makes sure the dedicated agent runs and holds `keys`. In `state_dir` (created 0700 when
/// missing) an exclusive `flock` on "ssh-agent.lock" serialises, across runs, the check of
/// the agent recorded in "ssh-agent.env", its replacement and the loading of the keys (so
/// that concurrent runs do not each offer them): the recorded agent is reused when its
/// process is alive, its socket is a socket of ours, a connection there reaches a listener of
/// that process and the agent answers a request for its identities in time; otherwise the
/// ssh-agents of ours still serving "ssh-agent.sock" (one a killed run left unrecorded, the
/// hung recorded one, one started in its forking mode, with an absolute or a relative socket)
/// are ended, a new agent is started there and recorded right away (mode 0600, atomically,
/// never through a link). Whatever still served the socket and could not be told for an
/// agent of ours runs on, perhaps with the user's keys, once the socket is replaced: that is a
/// warning naming the socket and how to find and stop it. Then each key that exists is
/// offered to the agent unless its public half is already listed; a missing key is skipped
/// silently, an empty one and one the agent refuses become warnings, as do a state file that
/// cannot be written (the session then holds the new agent as `unrecorded`) and a lock that
/// cannot be taken. Fails only when no agent could be started (or the state directory
/// cannot be made).
std::expected<SshAgentSession, SshAgentError> ensure_ssh_agent(const std::filesystem::path& state_dir,
                                                               const std::vector<SshAgentKey>& keys,
                                                               const SshAgentOps& ops);

/// Our environment with SSH_AUTH_SOCK pointing at `socket` instead of wherever it pointed,
/// for an OpenSSH tool that must talk to that agent.
std::vector<std::string> environment_with_agent(const std::filesystem::path& socket);

/// The public half of a private key: its path with ".pub" appended.
std::filesystem::path public_key_path(const std::filesystem::path& private_key);

/// The agent recorded in a state file's text: the last "SSH_AUTH_SOCK=" line gives the socket
/// and the last "SSH_AGENT_PID=" line the process id (an unsigned 32-bit decimal, "+"
/// allowed); lines are trimmed and others ignored. Nothing unless both are present and the
/// process id is valid.
std::optional<SshAgentEnv> parse_ssh_agent_env(std::string_view text);

/// The socket an ssh-agent's command line (`arguments`, the program first) tells it to listen
/// on: the value of its last "-a" option, read as the agent reads its options (letters may be
/// joined, a value may follow its letter; the options end at "--" or the first other word).
/// Nothing when there is none.
std::optional<std::string> ssh_agent_socket_argument(const std::vector<std::string>& arguments);

/// Whether an ssh-agent whose command line told it `-a told` serves the socket file at
/// `path`, judged by `listening`, the kernel's table of listening Unix sockets: `told` is
/// `path` itself, an absolute path to the same file, or a name (relative to wherever the
/// agent was started) under which a socket listening at that very file was bound while no
/// other listening socket of the effective user was bound under it (another user's socket,
/// as the kernel names its owner, is never our agent's). A relative name cannot be resolved
/// from the agent's directory: an agent in its forking mode leaves it for "/" once it
/// listens, and hides where it is from its own user.
bool ssh_agent_argument_names_socket(std::string_view told, const std::filesystem::path& path,
                                     const std::vector<ListeningUnixSocket>& listening);

/// The agent recorded in "ssh-agent.env" of `state_dir`; nothing when the file is missing,
/// not a regular file (a link is not followed), too large, not UTF-8 or incomplete.
std::optional<SshAgentEnv> read_ssh_agent_env(const std::filesystem::path& state_dir);

/// The text of a state file: "SSH_AUTH_SOCK={socket}\nSSH_AGENT_PID={pid}\n".
std::string format_ssh_agent_env(const SshAgentEnv& agent);

/// Starts `program` (ssh-agent) in the foreground mode ("-D -a socket") as a daemon of its
/// own session holding no descriptor of ours beyond its standard streams, so that the process
/// that opened the socket is the process recorded and can be recognised later; waits until it
/// has announced itself (it listens by then). The message on failure is the system's text,
/// or the agent's standard error when it ended.
std::expected<SshAgentEnv, std::string> start_ssh_agent(const std::filesystem::path& socket,
                                                        const std::string& program = "ssh-agent");

}  // namespace kiv
