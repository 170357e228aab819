/*
 * Starts the window tool as a child process and returns only once it answers on its socket or the
 * start has failed. The steps run in a fixed order: session directory, log file, child process,
 * then a polling wait, and each failure becomes its own alternative of the start error. Ownership
 * grows along the way: first the directory alone is held, then the guard takes directory and child
 * together, so an early return cleans up what exists by then.
 */
#include "bridges/host_ui/host_ui_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "util/paths.h"
#include "util/random_name.h"
#include "util/wait_ready.h"

namespace kiv {

namespace {

// Merges several lambdas into one callable for std::visit; an alternative that no lambda accepts
// is a compile error, so a new error kind must get its text in `display`.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

using Failure = std::unexpected<HostUiStartError>;

Failure start_error(auto kind) { return Failure(HostUiStartError{std::move(kind)}); }

struct LogFile {
  UniqueFd fd;
  std::filesystem::path path;
};

/// Created with its parents, a real directory of ours, mode 0700.
Result<void> create_private_directory(const std::filesystem::path& directory) {
  return ensure_private_directory(directory, geteuid());
}

/// A new "host-ui-XXXXXX.log" in `log_dir`; an existing name is never reused.
Result<LogFile> create_log_file(const std::filesystem::path& log_dir) {
  if (auto made = create_private_directory(log_dir); !made) return std::unexpected(made.error());
  // O_EXCL turns a taken name into EEXIST, which leads to a fresh random name; attempts 0 to 100
  // allow 101 tries. Another errno ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = log_dir / fmt::format("host-ui-{}.log", random_alphanumeric(6));
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return LogFile{std::move(fd), std::move(path)};
    if (errno != EEXIST || attempt >= 100) return os_failure(errno);
  }
}

std::vector<std::string> tool_arguments(const HostUiConfig& config, const std::filesystem::path& socket_path) {
  std::vector<std::string> argv = {
      config.binary, "--socket",      socket_path.string(), "--idle-timeout-ms", std::to_string(config.idle_timeout_ms),
      "--renderer",  config.renderer, "--log-level",        config.log_level};
  if (config.renderer_bin) {
    argv.push_back("--renderer-bin");
    argv.push_back(config.renderer_bin->string());
  }
  return argv;
}

struct SocketReady {};
using ReadyOutcome = std::variant<SocketReady, ExitStatus>;

/// Ready only when the tool, or a process it started in its group, answers at the socket:
/// whatever else listens there (a stale socket of an earlier run) does not count.
bool tool_answers(const std::filesystem::path& socket_path, pid_t tool_group) {
  auto connection = connect_unix_socket(socket_path, geteuid(), std::chrono::milliseconds(100));
  if (!connection) return false;
  // A peer that cannot be determined counts like a wrong one: not ready yet, so the polling goes
  // on.
  return check_host_ui_peer(connection->get(), tool_group).has_value();
}

std::optional<ReadyOutcome> wait_for_tool(Child& tool, const std::filesystem::path& socket_path,
                                          const HostUiStartTimings& timings) {
  std::function<std::optional<ReadyOutcome>()> probe = [&]() -> std::optional<ReadyOutcome> {
    // The exit is looked at before the socket, so a tool that has ended is reported with its
    // status instead of being polled until the time-out. When the status cannot be read, the
    // socket check still decides.
    auto exited = tool.try_wait();
    if (exited && *exited) return ReadyOutcome(**exited);
    if (tool_answers(socket_path, tool.pid())) return ReadyOutcome(SocketReady{});
    return std::nullopt;
  };
  return wait_until_ready<ReadyOutcome>(timings.ready_timeout, timings.poll_interval, probe);
}

}  // namespace

std::string format_timeout_seconds(std::chrono::milliseconds timeout) {
  // Rounds to the nearest tenth, halves upward: 5000 ms gives 5050 / 100 = 50, shown as "5.0", and
  // 1250 ms gives 13, shown as "1.3".
  auto tenths = (timeout.count() + 50) / 100;
  return fmt::format("{}.{}", tenths / 10, tenths % 10);
}

std::string HostUiStartError::display() const {
  return std::visit(
      Overloaded{
          [](const CreateDir& e) { return fmt::format("host UI: failed to create runtime dir: {}", e.cause); },
          [](const CreateLog& e) { return fmt::format("host UI: failed to create diagnostics log: {}", e.cause); },
          [](const Start& e) { return fmt::format("host UI: failed to start service: {}", e.cause); },
          [](const Exited& e) {
            return fmt::format("host UI: service exited with {}; diagnostics: {}", e.status.display(),
                               e.log_path.string());
          },
          [](const NotReady& e) {
            return fmt::format("host UI: socket {} was not ready within {}s; diagnostics: {}", e.socket_path.string(),
                               format_timeout_seconds(e.timeout), e.log_path.string());
          },
      },
      kind);
}

std::expected<HostUiServiceGuard, HostUiStartError> start_host_ui_service(const std::filesystem::path& session_dir,
                                                                          const std::string& session_id,
                                                                          const HostUiConfig& config,
                                                                          const HostUiStartTimings& timings) {
  if (auto made = create_private_directory(session_dir); !made) {
    return start_error(HostUiStartError::CreateDir{made.error().message});
  }
  // From here a failure removes the session directory again: a failed start leaves nothing
  // behind but its log.
  OwnedDirectory owned_session_dir(session_dir);
  // The guard's `socket_path()` builds this name again for the clients; the two must stay equal,
  // or clients would look where the tool does not listen.
  const std::filesystem::path socket_path = session_dir / "host-ui.sock";
  std::filesystem::path runtime = session_dir.parent_path();
  // A bare relative name such as "session" has an empty parent path; the logs then go to
  // "./host-ui-logs".
  if (runtime.empty()) runtime = ".";
  auto log = create_log_file(runtime / "host-ui-logs");
  if (!log) return start_error(HostUiStartError::CreateLog{log.error().message});

  SpawnRequest request(tool_arguments(config, socket_path));
  request.stdin_mode = Stdio::null;
  request.stdout_mode = Stdio::null;
  request.stderr_mode = Stdio::file;
  // Only borrowed: `log` keeps owning the descriptor until this function returns, so it stays open
  // across the spawn.
  request.stderr_file = log->fd.get();
  // Its own group: the terminal's job-control signals stay away from it, and the release
  // kills whatever renderer it started along with it.
  request.new_process_group = true;
  auto tool = Child::spawn(request);
  if (!tool) return start_error(HostUiStartError::Start{tool.error().message});

  // From here the guard owns the child as well, so the error returns below stop the tool and
  // remove the directory just by leaving the scope. The log path is copied, not moved, because
  // those errors still name it.
  HostUiServiceGuard guard(std::move(owned_session_dir), std::move(*tool), session_id, log->path);
  auto outcome = wait_for_tool(guard.tool_, socket_path, timings);
  if (!outcome) {
    return start_error(HostUiStartError::NotReady{socket_path, log->path, timings.ready_timeout});
  }
  if (const ExitStatus* status = std::get_if<ExitStatus>(&*outcome)) {
    return start_error(HostUiStartError::Exited{*status, log->path});
  }
  return guard;
}

}  // namespace kiv
