#include "secrets/secret_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "process/child_process.h"
#include "util/paths.h"
#include "util/text.h"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<std::string, HelperError>;

/// The variables a helper may see of ours, in the order it gets them.
constexpr const char* HELPER_ENVIRONMENT[] = {
    "PATH", "HOME", "USER", "LOGNAME", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
};

/// How often the helper's exit is looked for while it runs.
constexpr std::chrono::milliseconds POLL_INTERVAL{10};

std::unexpected<HelperError> helper_failure(HelperError::Kind kind, int error_number = 0) {
  return std::unexpected(HelperError{kind, os_error_class(error_number), std::nullopt});
}

std::vector<std::string> helper_environment(const HostFacts& facts) {
  std::vector<std::string> environment;
  for (const char* name : HELPER_ENVIRONMENT) {
    if (auto value = facts.getenv(name)) environment.push_back(fmt::format("{}={}", name, *value));
  }
  return environment;
}

std::string helper_working_directory(const HostFacts& facts) {
  auto home = home_dir(facts);
  std::error_code error;
  // A home that does not exist would make the start fail as if the helper were missing.
  if (home && home->is_absolute() && std::filesystem::is_directory(*home, error)) return home->string();
  return "/";
}

/// What has come through the helper's standard output so far.
class OutputReader {
 public:
  explicit OutputReader(UniqueFd pipe) : pipe_(std::move(pipe)) {
    fcntl(pipe_.get(), F_SETFL, fcntl(pipe_.get(), F_GETFL) | O_NONBLOCK);
  }

  bool open() const { return pipe_.valid(); }
  bool too_large() const { return bytes_.size() > HELPER_OUTPUT_LIMIT; }

  /// Reads what is there without blocking. Stops one byte past the limit, so that an
  /// overlong output is told apart without holding more; the pipe is closed then, at its end
  /// and on a read error.
  void read_available() {
    char buffer[16384];
    while (pipe_ && !too_large()) {
      std::size_t room = HELPER_OUTPUT_LIMIT + 1 - bytes_.size();
      ssize_t got = read(pipe_.get(), buffer, std::min(room, sizeof buffer));
      if (got > 0) {
        bytes_.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        pipe_.reset();
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN) {
        return;
      } else {
        error_ = HelperError{HelperError::Kind::read_failed, os_error_class(errno), std::nullopt};
        pipe_.reset();
      }
    }
    if (too_large()) pipe_.reset();
  }

  /// Waits up to `wait` for more output (or the pipe's end); with the pipe closed, sleeps.
  void wait_for_output(Clock::duration wait) {
    auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Clock::duration::zero()));
    if (!pipe_) {
      std::this_thread::sleep_for(wait);
      return;
    }
    pollfd watched{pipe_.get(), POLLIN, 0};
    (void)poll(&watched, 1, static_cast<int>(milliseconds.count()));
  }

  /// The output as the helper's value, once the pipe has ended.
  Outcome result() const {
    if (error_) return std::unexpected(*error_);
    if (too_large()) return helper_failure(HelperError::Kind::too_large);
    return validate_helper_output(bytes_);
  }

 private:
  UniqueFd pipe_;
  std::string bytes_;
  std::optional<HelperError> error_;
};

Clock::duration until(Clock::time_point deadline) { return deadline - Clock::now(); }

/// After the helper has exited: reads the rest of its output, which ends once every process
/// of its (killed) group has let go of the pipe, but never past the deadline.
Outcome finish_reading(OutputReader& output, Clock::time_point deadline) {
  output.read_available();
  while (output.open()) {
    if (Clock::now() >= deadline) return helper_failure(HelperError::Kind::timed_out);
    output.wait_for_output(std::min<Clock::duration>(POLL_INTERVAL, until(deadline)));
    output.read_available();
  }
  return output.result();
}

}  // namespace

std::string HelperError::display() const {
  switch (kind) {
    case Kind::empty_argv: return "empty command argv";
    case Kind::not_found: return "executable not found";
    case Kind::spawn_failed: return fmt::format("could not start helper ({})", os_error_class_name(os_class));
    case Kind::wait_failed: return fmt::format("could not wait for helper ({})", os_error_class_name(os_class));
    case Kind::timed_out: return "lookup timed out";
    case Kind::exited:
      if (exit_code) return fmt::format("helper exited with status {}", *exit_code);
      return "helper terminated without an exit status";
    case Kind::read_failed: return fmt::format("could not read helper stdout ({})", os_error_class_name(os_class));
    case Kind::too_large: return "helper stdout exceeded the size limit";
    case Kind::empty: return "helper stdout was empty";
    case Kind::not_utf8: return "helper stdout was not valid UTF-8";
    case Kind::contains_nul: return "helper stdout contained a NUL byte";
    case Kind::embedded_newline: return "helper stdout contained an embedded newline";
  }
  return "unknown helper failure";
}

std::expected<std::string, HelperError> validate_helper_output(std::string_view bytes) {
  if (bytes.ends_with("\r\n")) {
    bytes.remove_suffix(2);
  } else if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
  }
  if (bytes.empty()) return helper_failure(HelperError::Kind::empty);
  if (bytes.find('\0') != std::string_view::npos) return helper_failure(HelperError::Kind::contains_nul);
  if (bytes.find_first_of("\r\n") != std::string_view::npos) {
    return helper_failure(HelperError::Kind::embedded_newline);
  }
  if (!is_valid_utf8(bytes)) return helper_failure(HelperError::Kind::not_utf8);
  return std::string(bytes);
}

std::expected<std::string, HelperError> run_secret_command(const std::vector<std::string>& argv,
                                                           std::chrono::nanoseconds limit, const HostFacts& facts,
                                                           LookupSession session) {
  if (argv.empty()) return helper_failure(HelperError::Kind::empty_argv);
  SpawnRequest request(argv);
  request.environment = helper_environment(facts);
  request.working_directory = helper_working_directory(facts);
  request.stdin_mode = Stdio::null;
  request.stdout_mode = Stdio::pipe;
  request.stderr_mode = Stdio::null;
  request.new_process_group = true;
  request.new_session = session == LookupSession::detached;
  auto spawned = Child::spawn(request);
  if (!spawned) {
    int code = spawned.error().os_code;
    if (code == ENOENT) return helper_failure(HelperError::Kind::not_found);
    // A refusal of our own (an argument holding a NUL byte) carries no system error.
    return helper_failure(HelperError::Kind::spawn_failed, code == 0 ? EINVAL : code);
  }
  // Dropping the child on any early return kills its whole group and reaps it.
  Child& helper = *spawned;
  OutputReader output(helper.take_stdout());
  const Clock::time_point deadline = Clock::now() + limit;

  for (;;) {
    output.read_available();
    if (output.too_large()) {
      helper.kill_and_wait();
      return helper_failure(HelperError::Kind::too_large);
    }
    auto exited = helper.has_exited();
    if (!exited) {
      int code = exited.error().os_code;
      helper.kill_and_wait();
      return helper_failure(HelperError::Kind::wait_failed, code);
    }
    if (*exited) break;
    if (Clock::now() >= deadline) {
      helper.kill_and_wait();
      return helper_failure(HelperError::Kind::timed_out);
    }
    output.wait_for_output(std::min<Clock::duration>(POLL_INTERVAL, until(deadline)));
  }

  // The helper is a zombie that still holds its group's id: the group can be killed without
  // reaching anyone else, and is, so that nothing it left behind keeps the output open.
  helper.signal(SIGKILL);
  auto status = helper.wait();
  if (!status) return helper_failure(HelperError::Kind::wait_failed, status.error().os_code);
  if (!status->success()) {
    std::optional<int> code;
    if (status->exited) code = status->code;
    return std::unexpected(HelperError{HelperError::Kind::exited, OsErrorClass::uncategorized, code});
  }
  return finish_reading(output, deadline);
}

const SecretCommandRunner& SecretCommandRunner::production() {
  static const SecretCommandRunner runner{
      [](const std::vector<std::string>& argv, std::chrono::nanoseconds limit) {
        return kiv::run_secret_command(argv, limit, HostFacts::real());
      },
  };
  return runner;
}

}  // namespace kiv
