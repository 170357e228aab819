#pragma once

// The host-UI window tool, started once per run and stopped with it.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "bridges/host_ui/host_ui_client.h"
#include "config/config.h"
#include "process/child_process.h"
#include "util/owned_directory.h"

namespace kiv {

/// Why the service could not be started. Its display is the text the run prints after
/// "warning: host UI: ".
struct HostUiStartError {
  /// The session directory could not be created or given mode 0700.
  struct CreateDir {
    std::string cause;
  };
  /// The log directory or the log file could not be created.
  struct CreateLog {
    std::string cause;
  };
  /// The tool could not be started.
  struct Start {
    std::string cause;
  };
  /// The tool ended before its socket was ready.
  struct Exited {
    ExitStatus status;
    std::filesystem::path log_path;
  };
  /// The socket was not ready in time.
  struct NotReady {
    std::filesystem::path socket_path;
    std::filesystem::path log_path;
    std::chrono::milliseconds timeout;
  };

  std::variant<CreateDir, CreateLog, Start, Exited, NotReady> kind;

  /// E.g. "host UI: service exited with exit status: 2; diagnostics: /run/.../host-ui-ab12cd.log".
  std::string display() const;
};

/// How long the start waits for the tool's socket, and how often it looks.
struct HostUiStartTimings {
  std::chrono::milliseconds ready_timeout{5000};
  std::chrono::milliseconds poll_interval{100};
};

/// The running tool. Dropping it kills the tool (its whole process group) with SIGKILL,
/// waits for it and removes the session directory; the diagnostics log stays.
class HostUiServiceGuard {
 public:
  /// The per-run session directory, mode 0700.
  const std::filesystem::path& session_dir() const { return session_dir_.path(); }
  /// "host-ui.sock" in the session directory.
  std::filesystem::path socket_path() const { return session_dir_.path() / "host-ui.sock"; }
  /// What clients connect to: the socket and the tool's process group (the tool was started
  /// as the leader of a group of its own).
  HostUiEndpoint endpoint() const { return HostUiEndpoint{socket_path(), tool_.pid()}; }
  /// "kiv-<agent>-<pid>", as the run gave it.
  const std::string& session_id() const { return session_id_; }
  /// "host-ui-XXXXXX.log" in "host-ui-logs" beside the session directory; it outlives the run.
  const std::filesystem::path& log_path() const { return log_path_; }

 private:
  friend std::expected<HostUiServiceGuard, HostUiStartError> start_host_ui_service(
      const std::filesystem::path& session_dir, const std::string& session_id, const HostUiConfig& config,
      const HostUiStartTimings& timings);
  HostUiServiceGuard(OwnedDirectory session_dir, Child tool, std::string session_id, std::filesystem::path log_path)
      : session_dir_(std::move(session_dir)),
        tool_(std::move(tool)),
        session_id_(std::move(session_id)),
        log_path_(std::move(log_path)) {}

  // Declared so that the tool is killed and reaped before its directory is removed.
  OwnedDirectory session_dir_;
  Child tool_;
  std::string session_id_;
  std::filesystem::path log_path_;
};

/// Starts the tool named by `config.binary` for one run: creates `session_dir` (mode 0700),
/// a new diagnostics log in "host-ui-logs" beside it (mode 0600, never replacing a file),
/// starts the tool with "--socket", "--idle-timeout-ms", "--renderer", "--log-level" and,
/// when set, "--renderer-bin", standard input and output on the null device and standard
/// error on the log, in a process group of its own; then waits until "host-ui.sock" accepts a
/// connection answered by the tool. On any failure nothing keeps running and the session
/// directory is removed; the log stays.
std::expected<HostUiServiceGuard, HostUiStartError> start_host_ui_service(const std::filesystem::path& session_dir,
                                                                          const std::string& session_id,
                                                                          const HostUiConfig& config,
                                                                          const HostUiStartTimings& timings = {});

/// A time-out in seconds with one decimal, as the start error shows it ("5.0").
std::string format_timeout_seconds(std::chrono::milliseconds timeout);

}  // namespace kiv
