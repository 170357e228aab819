#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/os_error_class.h"
#include "util/host_facts.h"

namespace kiv {

/// The most a secret helper may print, in bytes.
inline constexpr std::size_t HELPER_OUTPUT_LIMIT = 65536;

/// Why a secret helper command gave no value. `display()` is the text every warning shows.
struct HelperError {
  enum class Kind {
    empty_argv,       ///< "empty command argv"
    not_found,        ///< "executable not found"
    spawn_failed,     ///< "could not start helper ({class})"
    wait_failed,      ///< "could not wait for helper ({class})"
    timed_out,        ///< "lookup timed out"
    exited,           ///< "helper exited with status {c}", or without `exit_code` "... without an exit status"
    read_failed,      ///< "could not read helper stdout ({class})"
    too_large,        ///< "helper stdout exceeded the size limit"
    empty,            ///< "helper stdout was empty"
    not_utf8,         ///< "helper stdout was not valid UTF-8"
    contains_nul,     ///< "helper stdout contained a NUL byte"
    embedded_newline  ///< "helper stdout contained an embedded newline"
  };
  Kind kind;
  /// The class of the operating-system error, for the three kinds that show one.
  OsErrorClass os_class = OsErrorClass::uncategorized;
  /// For `exited`: the exit code, absent when a signal ended the helper.
  std::optional<int> exit_code;

  bool operator==(const HelperError&) const = default;
  std::string display() const;
};

/// Where the child of a secret lookup stands towards our terminal.
enum class LookupSession {
  /// In our session, as a run's lookups are.
  shared,
  /// In a session of its own without a controlling terminal, so nothing it starts can open
  /// /dev/tty: the doctor's lookups, which may run under a full-screen UI.
  detached,
};

/// The display of a `HelperError`.
inline std::string format_helper_error(const HelperError& error) { return error.display(); }

/// Runs a secret helper under its contract and returns the one line it printed. The helper
/// gets a cleared environment holding only PATH, HOME, USER, LOGNAME, DBUS_SESSION_BUS_ADDRESS
/// and XDG_RUNTIME_DIR as `facts` has them; the home directory (when absolute and a
/// directory) or "/" as its working directory; /dev/null as standard input and error; a
/// process group of its own (in a session of its own when `session` is `detached`). It must
/// exit 0 within `limit` after printing exactly one non-empty line of UTF-8 (one trailing line
/// ending allowed) of at most `HELPER_OUTPUT_LIMIT` bytes. Its whole group is killed with
/// SIGKILL when it exits (so a process it left behind there cannot hold the output open), when
/// it prints too much and when the limit passes; the group's id stays reserved until the helper
/// is reaped after that. Every wait is bounded by `limit`: a process that left the group and
/// keeps the output open ends the call with "lookup timed out" at the deadline. Never prints.
std::expected<std::string, HelperError> run_secret_command(const std::vector<std::string>& argv,
                                                           std::chrono::nanoseconds limit,
                                                           const HostFacts& facts = HostFacts::real(),
                                                           LookupSession session = LookupSession::shared);

/// The helper's output as its value: at most one trailing "\r\n" or "\n" removed, then it
/// must be non-empty, hold no NUL, no "\r" or "\n", and be valid UTF-8 (checked in this
/// order). Spaces are kept.
std::expected<std::string, HelperError> validate_helper_output(std::string_view bytes);

/// How secrets are taken from helper commands; tests give their own.
struct SecretCommandRunner {
  std::function<std::expected<std::string, HelperError>(const std::vector<std::string>& argv,
                                                        std::chrono::nanoseconds limit)>
      run_secret_command;

  /// `run_secret_command` on this host.
  static const SecretCommandRunner& production();
};

}  // namespace kiv
