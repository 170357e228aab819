#include "process/command_after_death.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kiv {

namespace {

/// The highest descriptor `raise_descriptor` moves to.
constexpr int HIGHEST_DESCRIPTOR = 1023;

/// Reads standard input, which only ever ends, then runs the command in "$@" with nothing on
/// its input. A line of input, were one ever written, would not end the wait.
constexpr const char* watcher_script = "while read -r _; do :; done; exec \"$@\" </dev/null";

}  // namespace

UniqueFd raise_descriptor(UniqueFd fd) {
  rlimit limit{};
  int highest = HIGHEST_DESCRIPTOR;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur <= static_cast<rlim_t>(highest)) {
    highest = static_cast<int>(limit.rlim_cur) - 1;
  }
  for (int at = highest; at > fd.get(); --at) {
    if (fcntl(at, F_GETFD) != -1 || errno != EBADF) continue;
    UniqueFd moved(fcntl(fd.get(), F_DUPFD_CLOEXEC, at));
    if (moved && moved.get() == at) return moved;
    break;
  }
  return fd;
}

Result<CommandAfterDeath> CommandAfterDeath::arm(const std::vector<std::string>& argv, AfterDeathStart start,
                                                 const std::vector<int>& held) {
  if (argv.empty()) return fail("no program to run");
  auto program = resolve_program(argv.front());
  if (!program) return std::unexpected(program.error());
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return os_failure(errno);
  UniqueFd read_end(ends[0]);
  CommandAfterDeath guard;
  // Close-on-exec, so the watcher and every other child drop it once they run their program:
  // only this process keeps the pipe from ending.
  guard.alive_ = raise_descriptor(UniqueFd(ends[1]));

  SpawnRequest request;
  if (start == AfterDeathStart::after_death) request.argv = {"/bin/sh", "-c", watcher_script, "kiv-after-death"};
  request.argv.push_back(*program);
  request.argv.insert(request.argv.end(), argv.begin() + 1, argv.end());
  request.stdin_mode = Stdio::file;
  request.stdin_file = read_end.get();
  request.stdout_mode = Stdio::null;
  request.stderr_mode = Stdio::null;
  request.new_session = true;
  request.placed_fds = held;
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

void wait_until_owner_ended(int fd, const std::function<bool()>& prepare, std::chrono::milliseconds interval) {
  bool preparing = static_cast<bool>(prepare);
  char ignored[256];
  for (;;) {
    pollfd input{fd, POLLIN, 0};
    const int ready = poll(&input, 1, preparing ? static_cast<int>(interval.count()) : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      preparing = !prepare();
      continue;
    }
    const ssize_t got = ready < 0 ? -1 : read(fd, ignored, sizeof ignored);
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    return;
  }
}

}  // namespace kiv
