#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/agent_kind.h"
#include "process/child_process.h"
#include "util/error.h"
#include "util/owned_directory.h"
#include "util/paths.h"

namespace kiv {

/// Why the podman-socket proxy could not be started. Its display is the text the run prints
/// after "error: ".
struct PspError {
  /// No program configured and none found on `PATH`.
  struct NotFound {
    std::string program;  ///< the name that was sought ("psp")
    bool operator==(const NotFound&) const = default;
  };
  /// The runtime directory or the socket directory could not be prepared.
  struct SocketDir {
    std::string cause;
    bool operator==(const SocketDir&) const = default;
  };
  /// The program could not be started.
  struct Start {
    std::string cause;
    bool operator==(const Start&) const = default;
  };
  /// The socket did not accept a connection within the readiness time-out.
  struct TimedOut {
    bool operator==(const TimedOut&) const = default;
  };
  /// The proxy ended before its socket accepted a connection.
  struct ExitedEarly {
    ExitStatus status;
    bool operator==(const ExitedEarly& other) const {
      return status.exited == other.status.exited && status.code == other.status.code &&
             status.signal == other.status.signal;
    }
  };

  std::variant<NotFound, SocketDir, Start, TimedOut, ExitedEarly> kind;

  bool operator==(const PspError&) const = default;

  /// The user's message, e.g. "psp: process exited immediately (exit status: 1)".
  std::string display() const;
};

/// The run's warnings about the proxy, printed as "warning: {}" before it starts: the policy
/// warning always, the keep warning only with `keep`.
std::vector<std::string> psp_warnings(bool keep);

/// The proxy's session id "kiv-<agent>-<pid>", with the agent's lower-case name.
std::string format_session_id(AgentKind agent, std::uint32_t pid);

/// What `start_psp` reads from the host and how long it waits; tests shorten the waits.
struct PspHost {
  /// `PATH` for finding "psp" and the location of the runtime directory.
  HostFacts facts = HostFacts::real();
  /// How long the socket may take to accept a connection (the error always says 10 s).
  std::chrono::milliseconds ready_timeout{10000};
  /// How long a stopping proxy may take after SIGTERM before it is killed.
  std::chrono::milliseconds stop_grace{5000};
};

/// A running proxy. Dropping it sends SIGTERM to its process group, waits up to the stop grace,
/// then kills it, and finally removes the socket directory with everything in it.
class PspGuard {
 public:
  /// Takes over a started proxy and its socket directory; `stop_grace` is how long the proxy
  /// may take to end after SIGTERM.
  PspGuard(Child proxy, std::filesystem::path socket_dir, std::chrono::milliseconds stop_grace);

  /// "psp.sock" in the socket directory; the run hands it to the plan.
  std::filesystem::path socket_path() const { return socket_dir_.path() / "psp.sock"; }
  /// "kiv-psp-<pid>" in the runtime directory, mode 0700.
  const std::filesystem::path& socket_dir() const { return socket_dir_.path(); }
  /// The proxy's process id.
  pid_t pid() const { return proxy_.pid(); }

 private:
  friend std::expected<PspGuard, PspError> start_psp(std::string_view binary, bool keep, const PspHost& host);

  // The proxy is stopped (SIGTERM, the grace, SIGKILL) before its directory is removed.
  OwnedDirectory socket_dir_;
  Child proxy_;
};

/// Starts the proxy: `binary` (the `[psp].binary` setting, empty when unset) as written, else
/// "psp" found on `PATH`; with the argument "run", `PSP_LISTEN_SOCKET` set to the socket path
/// and, with `keep`, `PSP_KEEP_ON_FAILURE=true` added to the inherited environment; standard
/// input and output on the null device, standard error inherited. Returns once the socket
/// accepts a connection. On failure the proxy is stopped and the socket directory removed.
std::expected<PspGuard, PspError> start_psp(std::string_view binary, bool keep, const PspHost& host = PspHost{});

/// The socket accepted a connection.
struct PspSocketReady {};
/// How the wait for the proxy's socket ended: ready, or the proxy exited with a status.
using PspSocketOutcome = std::variant<PspSocketReady, ExitStatus>;

/// Polls every 100 ms until the proxy exits or `socket_path` accepts a Unix stream
/// connection; nothing when `timeout` passes first.
std::optional<PspSocketOutcome> wait_for_psp_socket(Child& proxy, const std::filesystem::path& socket_path,
                                                    std::chrono::milliseconds timeout);

/// Polls every 100 ms until `child` has exited and returns its status; nothing when
/// `timeout` passes first.
std::optional<ExitStatus> wait_for_child_exit(Child& child, std::chrono::milliseconds timeout);

}  // namespace kiv
