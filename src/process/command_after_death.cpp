#include "process/command_after_death.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kiv {

namespace {

/// Reads standard input, which only ever ends, then runs the command in "$@" with nothing on
/// its input. A line of input, were one ever written, would not end the wait.
constexpr const char* watcher_script = "while read -r _; do :; done; exec \"$@\" </dev/null";

}  // namespace

Result<CommandAfterDeath> CommandAfterDeath::arm(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to run");
  auto program = resolve_program(argv.front());
  if (!program) return std::unexpected(program.error());
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return os_failure(errno);
  UniqueFd read_end(ends[0]);
  CommandAfterDeath guard;
  // Close-on-exec, so the watcher and every other child drop it once they run their program:
  // only this process keeps the pipe from ending.
  guard.alive_ = UniqueFd(ends[1]);

  SpawnRequest request({"/bin/sh", "-c", watcher_script, "kiv-after-death", *program});
  request.argv.insert(request.argv.end(), argv.begin() + 1, argv.end());
  request.stdin_mode = Stdio::file;
  request.stdin_file = read_end.get();
  request.stdout_mode = Stdio::null;
  request.stderr_mode = Stdio::null;
  request.new_session = true;
  request.close_other_descriptors = true;
  auto watcher = Child::spawn(request);
  if (!watcher) return std::unexpected(watcher.error());
  guard.watcher_ = std::move(*watcher);
  return guard;
}

CommandAfterDeath::CommandAfterDeath(CommandAfterDeath&& other) noexcept { *this = std::move(other); }

CommandAfterDeath& CommandAfterDeath::operator=(CommandAfterDeath&& other) noexcept {
  if (this != &other) {
    disarm();
    watcher_ = std::move(other.watcher_);
    other.watcher_.reset();
    alive_ = std::move(other.alive_);
  }
  return *this;
}

CommandAfterDeath::~CommandAfterDeath() { disarm(); }

void CommandAfterDeath::disarm() {
  // Killed and reaped before the pipe ends, so the command never runs.
  watcher_.reset();
  alive_.reset();
}

}  // namespace kiv
