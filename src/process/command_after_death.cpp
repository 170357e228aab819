#include "process/command_after_death.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "process/child_process.h"
#include "util/path_search.h"

extern char** environ;

namespace kiv {

namespace {

/// The watcher's side: only async-signal-safe calls, since other threads of the parent may
/// have held locks at the fork.
[[noreturn]] void watch_and_run(int alive, const char* program, char** argv) {
  reset_signals_after_fork();
  (void)setsid();
  // Keep nothing of the parent's open (a lock or a pipe held here would outlive its owner):
  // the pipe becomes standard input, the outputs go nowhere.
  if (dup2(alive, STDIN_FILENO) < 0) _exit(127);
  int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) _exit(127);
  (void)close_range(3, ~0U, 0);
  char byte;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  int input = open("/dev/null", O_RDONLY);
  if (input < 0 || dup2(input, STDIN_FILENO) < 0) _exit(127);
  if (input != STDIN_FILENO) close(input);
  execve(program, argv, environ);
  _exit(127);
}

}  // namespace

Result<CommandAfterDeath> CommandAfterDeath::arm(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to run");
  std::string program = argv.front();
  if (program.find('/') == std::string::npos) {
    auto found = find_in_path(program);
    if (!found) return os_failure(ENOENT);
    program = found->string();
  }
  std::vector<char*> pointers;
  for (const std::string& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return os_failure(errno);
  UniqueFd read_end(ends[0]);
  CommandAfterDeath guard;
  guard.alive_ = UniqueFd(ends[1]);
  const pid_t pid = fork();
  if (pid < 0) return os_failure(errno);
  if (pid == 0) {
    // The watcher's own copy of the write end would keep the pipe from ever ending.
    close(guard.alive_.get());
    watch_and_run(read_end.get(), program.c_str(), pointers.data());
  }
  guard.watcher_ = pid;
  return guard;
}

CommandAfterDeath::CommandAfterDeath(CommandAfterDeath&& other) noexcept { *this = std::move(other); }

CommandAfterDeath& CommandAfterDeath::operator=(CommandAfterDeath&& other) noexcept {
  if (this != &other) {
    disarm();
    watcher_ = std::exchange(other.watcher_, -1);
    alive_ = std::move(other.alive_);
  }
  return *this;
}

CommandAfterDeath::~CommandAfterDeath() { disarm(); }

void CommandAfterDeath::disarm() {
  if (watcher_ > 0) {
    // Killed before the pipe ends, so the command never runs.
    (void)kill(watcher_, SIGKILL);
    int status = 0;
    while (waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
    }
    watcher_ = -1;
  }
  alive_.reset();
}

}  // namespace kiv
