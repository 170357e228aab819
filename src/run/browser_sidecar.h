#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "process/child_process.h"
#include "util/error.h"
#include "util/owned_directory.h"

namespace kiv {

/// Why the browser sidecar could not be started. Its display is the text the run prints
/// after "error: browser: ".
struct BrowserError {
  /// `[browser].enabled` is false.
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };
  /// `[browser].command` is empty.
  struct EmptyCommand {
    bool operator==(const EmptyCommand&) const = default;
  };
  /// A command without "/" that is not on `PATH`.
  struct CommandNotFound {
    std::string command;
    bool operator==(const CommandNotFound&) const = default;
  };
  /// A command with "/" that cannot be examined or has no execute bit.
  struct NotExecutable {
    std::string command;
    bool operator==(const NotExecutable&) const = default;
  };
  /// The "sessions" directory or the session profile directory could not be created.
  struct ProfileDir {
    std::string cause;  ///< the operating system's text
    bool operator==(const ProfileDir&) const = default;
  };
  /// The browser process could not be started.
  struct Start {
    std::string cause;
    bool operator==(const Start&) const = default;
  };
  /// The DevTools endpoint did not accept connections within the start-up time-out.
  struct NotReady {
    std::uint16_t port = 0;  ///< the port the browser was asked for (always 0: its own choice)
    std::chrono::milliseconds timeout{0};
    bool operator==(const NotReady&) const = default;
  };

  std::variant<Disabled, EmptyCommand, CommandNotFound, NotExecutable, ProfileDir, Start, NotReady> kind;

  bool operator==(const BrowserError&) const = default;

  /// The user's message, e.g. "browser did not become ready on port 0 within 1.5s".
  std::string display() const;
};

/// A browser running for one run with a fresh profile. Dropping it kills the browser's whole
/// process group (SIGKILL), waits for the browser and removes the session profile directory
/// with everything in it; the "sessions" directory and `profile_dir` stay.
class BrowserSidecar {
 public:
  /// Takes over a started browser and its session profile directory.
  BrowserSidecar(Child browser, std::filesystem::path session_dir, std::uint16_t port);

  /// The DevTools port the browser chose, as read from its profile (1 to 65535).
  std::uint16_t port() const { return port_; }
  /// The per-run profile directory "<profile_dir>/sessions/<pid>-<6 random>".
  const std::filesystem::path& session_dir() const { return session_dir_.path(); }
  /// The browser's process id.
  pid_t pid() const { return browser_.pid(); }

 private:
  friend std::expected<std::optional<BrowserSidecar>, BrowserError> start_browser_sidecar(bool requested,
                                                                                          const BrowserConfig& config);

  // Declared before the browser so that the browser is ended first and cannot write into the
  // profile while it is removed.
  OwnedDirectory session_dir_;
  Child browser_;
  std::uint16_t port_ = 0;
};

/// Starts the browser for a run. Not `requested`: nothing, at once. Otherwise validates the
/// `[browser]` settings, creates a new session profile directory under "sessions" of
/// `profile_dir`, starts the browser and waits up to `startup_timeout_ms` for its DevTools
/// endpoint. On any failure nothing remains: a started browser is killed and the session
/// profile directory removed before the error is returned.
std::expected<std::optional<BrowserSidecar>, BrowserError> start_browser_sidecar(bool requested,
                                                                                 const BrowserConfig& config);

/// The browser's arguments after the program: `command_args`, then the fixed DevTools,
/// profile, window-class and first-run switches, then "about:blank".
std::vector<std::string> browser_arguments(const BrowserConfig& config, const std::filesystem::path& session_dir);

/// Starts `command` (looked up on `PATH` when it has no "/") with `browser_arguments`, all
/// three standard streams on the null device, in a process group of its own so that ending
/// it also ends the helper processes it forks.
Result<Child> build_browser_command(const BrowserConfig& config, const std::filesystem::path& session_dir);

/// The port on the first line of a "DevToolsActivePort" text: decimal, an optional leading
/// "+", 1 to 65535, a trailing carriage return ignored. Nothing for anything else.
std::optional<std::uint16_t> parse_devtools_port(std::string_view text);

/// Polls every 200 ms until "DevToolsActivePort" in `session_dir` names a port that accepts
/// connections on 127.0.0.1, or `timeout` has passed (a zero time-out fails at once).
std::optional<std::uint16_t> wait_for_devtools_port(const std::filesystem::path& session_dir,
                                                    std::chrono::milliseconds timeout);

/// `wait_for_devtools_port` with the time-out turned into `NotReady` (port 0).
std::expected<std::uint16_t, BrowserError> wait_browser_ready(const std::filesystem::path& session_dir,
                                                              std::chrono::milliseconds timeout);

/// Whether a TCP connection to 127.0.0.1:`port` succeeds within one second; the connection
/// is closed at once.
bool browser_port_accepts(std::uint16_t port);

}  // namespace kiv
