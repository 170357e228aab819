#include "process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "process/interruptible_waits.h"
#include "util/path_search.h"
#include "util/sigpipe_blocked.h"

extern char** environ;

namespace kiv {

std::string ExitStatus::display() const {
  if (exited) return fmt::format("exit status: {}", code);
  const char* name = sigabbrev_np(signal);
  std::string text =
      name == nullptr ? fmt::format("signal: {}", signal) : fmt::format("signal: {} (SIG{})", signal, name);
  if (core_dumped) text += " (core dumped)";
  return text;
}

ExitStatus ExitStatus::from_wait_status(int wait_status) {
  if (WIFSIGNALED(wait_status)) return ExitStatus{false, 0, WTERMSIG(wait_status), WCOREDUMP(wait_status) != 0};
  return ExitStatus{true, WEXITSTATUS(wait_status), 0};
}

namespace {

/// One step that prepares a child's descriptors or directory before it runs its program. The
/// same steps are handed to posix_spawn or carried out by a cloned child, in their order.
struct ChildStep {
  enum class Kind { duplicate, open_null, change_directory, close_from };
  Kind kind = Kind::duplicate;
  int source = -1;             ///< duplicate: the parent's descriptor
  int target = -1;             ///< duplicate, open_null: the child's descriptor; close_from: the lowest closed
  int flags = 0;               ///< open_null: O_RDONLY or O_WRONLY
  const char* path = nullptr;  ///< change_directory
};

std::vector<char*> to_c_strings(const std::vector<std::string>& items) {
  std::vector<char*> pointers;
  pointers.reserve(items.size() + 1);
  for (const std::string& item : items) pointers.push_back(const_cast<char*>(item.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

/// Connects child descriptor `target` as `mode` asks; for a pipe, returns the parent's end.
/// The child's end of a pipe goes into `child_ends`, which must live until the spawn is done.
Result<UniqueFd> connect_stream(std::vector<ChildStep>& steps, int target, Stdio mode, int file,
                                std::vector<UniqueFd>& child_ends) {
  switch (mode) {
    case Stdio::inherit: return UniqueFd();
    case Stdio::file: {
      if (file < 0) return fail("no descriptor given for a child's stream");
      steps.push_back(ChildStep{ChildStep::Kind::duplicate, file, target});
      return UniqueFd();
    }
    case Stdio::null: {
      int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      steps.push_back(ChildStep{ChildStep::Kind::open_null, -1, target, flags});
      return UniqueFd();
    }
    case Stdio::pipe: break;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return os_failure(errno);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  UniqueFd& child_end = target == STDIN_FILENO ? read_end : write_end;
  // dup2 onto 0/1/2 clears close-on-exec for the child's copy only.
  steps.push_back(ChildStep{ChildStep::Kind::duplicate, child_end.get(), target});
  child_ends.push_back(std::move(child_end));
  return target == STDIN_FILENO ? std::move(write_end) : std::move(read_end);
}

bool holds_nul(const std::vector<std::string>& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const std::string& item) { return item.find('\0') != std::string::npos; });
}

/// Places `fds` at 3.. in the child. Each is first duplicated above the target range, so
/// placing one never overwrites another that is still to be placed; the duplicates are
/// close-on-exec and go into `keep`, which must live until the spawn is done.
Result<void> place_descriptors(std::vector<ChildStep>& steps, const std::vector<int>& fds,
                               std::vector<UniqueFd>& keep) {
  if (fds.size() > 65536) return fail("too many descriptors to pass on");
  const int count = static_cast<int>(fds.size());
  for (int index = 0; index < count; ++index) {
    UniqueFd duplicate(fcntl(fds[static_cast<std::size_t>(index)], F_DUPFD_CLOEXEC, count + 3));
    if (!duplicate) return os_failure(errno);
    steps.push_back(ChildStep{ChildStep::Kind::duplicate, duplicate.get(), 3 + index});
    keep.push_back(std::move(duplicate));
  }
  return {};
}

/// Owns the posix_spawn attribute and file-action objects for one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<pid_t> launch_with_posix_spawn(const SpawnRequest& request, const std::string& program,
                                      const std::vector<ChildStep>& steps, char** argv, char** environment) {
  SpawnSetup setup;
  // Children start with default signal dispositions (SIGPIPE included, which we ignore)
  // and an empty signal mask. The set is filled by hand: sigfillset leaves out the C
  // library's internal signals, which posix_spawn would then leave ignored in the child.
  sigset_t all_signals;
  std::memset(&all_signals, 0xff, sizeof all_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  if (request.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (request.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  posix_spawnattr_setflags(&setup.attributes, flags);
  for (const ChildStep& step : steps) {
    int code = 0;
    switch (step.kind) {
      // Duplicating a descriptor onto itself clears its close-on-exec flag in the child.
      case ChildStep::Kind::duplicate:
        code = posix_spawn_file_actions_adddup2(&setup.actions, step.source, step.target);
        break;
      case ChildStep::Kind::open_null:
        code = posix_spawn_file_actions_addopen(&setup.actions, step.target, "/dev/null", step.flags, 0);
        break;
      case ChildStep::Kind::change_directory:
        code = posix_spawn_file_actions_addchdir_np(&setup.actions, step.path);
        break;
      case ChildStep::Kind::close_from:
        code = posix_spawn_file_actions_addclosefrom_np(&setup.actions, step.target);
        break;
    }
    if (code != 0) return os_failure(code);
  }
  pid_t pid = -1;
  if (int code = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, environment)) {
    return os_failure(code);
  }
  return pid;
}

/// What the child of `launch_with_clone` works from. It runs in our memory until its program
/// replaces it, so it reads this in place and leaves the errno of a failed step in `error`.
struct ClonedChild {
  const ChildStep* steps = nullptr;
  std::size_t step_count = 0;
  const char* program = nullptr;
  char** argv = nullptr;
  char** environment = nullptr;
  bool new_session = false;
  bool new_process_group = false;
  int parent_death_signal = 0;
  pid_t parent = -1;
  int error = 0;
};

/// The kernel's size of a signal set, which its signal calls are given.
constexpr long kernel_sigset_size = _NSIG / 8;
/// The kernel's sigaction for the default action, no flags and an empty mask is all zero bytes
/// whatever the architecture's layout; this is larger than any layout.
constexpr unsigned long default_disposition[8] = {};
/// An empty signal set as the kernel takes it.
constexpr unsigned long kernel_empty_set[2] = {};

/// Sets this thread's signal mask through the kernel: the C library's calls keep its own
/// internal signals out of a mask, and a handler of those must not run in a cloned child either.
void set_signal_mask(const sigset_t& mask, sigset_t* previous) {
  (void)syscall(SYS_rt_sigprocmask, long{SIG_SETMASK}, &mask, previous, kernel_sigset_size);
}

/// The cloned child's set-up: returns the errno of the step that failed, or runs the program.
/// The child shares our memory, our thread's errno included, while our other threads go on,
/// so only system calls happen here: through syscall(2), so that no wrapper a sanitizer
/// interposes runs, and with no sanitizer bookkeeping of this stack, which is not a thread's.
[[gnu::no_sanitize("address", "undefined")]] int set_up_and_run(const ClonedChild& child) {
  // Every signal is blocked since before the clone: until the dispositions are back to the
  // default, none can run one of our handlers here.
  for (long number = 1; number < _NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) {
      (void)syscall(SYS_rt_sigaction, number, default_disposition, nullptr, kernel_sigset_size);
    }
  }
  if (syscall(SYS_rt_sigprocmask, long{SIG_SETMASK}, kernel_empty_set, nullptr, kernel_sigset_size) != 0) return errno;
  if (child.new_session) {
    if (syscall(SYS_setsid) < 0) return errno;
  } else if (child.new_process_group) {
    if (syscall(SYS_setpgid, 0L, 0L) != 0) return errno;
  }
  if (syscall(SYS_prctl, long{PR_SET_PDEATHSIG}, long{child.parent_death_signal}) != 0) return errno;
  // The parent may have died before the signal was asked for: then nobody sends it.
  if (syscall(SYS_getppid) != child.parent) {
    (void)syscall(SYS_kill, syscall(SYS_getpid), long{child.parent_death_signal});
    return ESRCH;
  }
  for (std::size_t index = 0; index < child.step_count; ++index) {
    const ChildStep& step = child.steps[index];
    switch (step.kind) {
      case ChildStep::Kind::duplicate:
        if (step.source == step.target) {
          if (syscall(SYS_fcntl, long{step.target}, long{F_SETFD}, 0L) != 0) return errno;
        } else if (syscall(SYS_dup3, long{step.source}, long{step.target}, 0L) < 0) {
          return errno;
        }
        break;
      case ChildStep::Kind::open_null: {
        const long fd = syscall(SYS_openat, long{AT_FDCWD}, "/dev/null", long{step.flags}, 0L);
        if (fd < 0) return errno;
        if (fd != step.target) {
          if (syscall(SYS_dup3, fd, long{step.target}, 0L) < 0) return errno;
          (void)syscall(SYS_close, fd);
        }
        break;
      }
      case ChildStep::Kind::change_directory:
        if (syscall(SYS_chdir, step.path) != 0) return errno;
        break;
      case ChildStep::Kind::close_from:
        if (syscall(SYS_close_range, long{step.target}, long{~0U}, 0L) != 0) return errno;
        break;
    }
  }
  (void)syscall(SYS_execve, child.program, child.argv, child.environment);
  return errno;
}

/// The cloned child's entry; what it returns is its exit status when its program did not run.
[[gnu::no_sanitize("address", "undefined")]] int run_cloned_child(void* data) {
  auto* child = static_cast<ClonedChild*>(data);
  child->error = set_up_and_run(*child);
  return 127;
}

/// The cloned child's own stack, unmapped when dropped, with an inaccessible page below it.
class ChildStack {
 public:
  ChildStack() {
    void* mapped =
        mmap(nullptr, guard + usable, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return;
    base_ = static_cast<char*>(mapped);
    if (mprotect(base_, guard, PROT_NONE) != 0) {
      munmap(base_, guard + usable);
      base_ = nullptr;
    }
  }
  ~ChildStack() {
    if (base_ != nullptr) munmap(base_, guard + usable);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  bool mapped() const { return base_ != nullptr; }
  /// Where the stack starts: it grows down from here.
  void* top() const { return base_ + guard + usable; }

 private:
  static constexpr std::size_t guard = 4096;
  static constexpr std::size_t usable = 64 * 1024;
  char* base_ = nullptr;
};

/// Starts the child for what posix_spawn cannot set up: the parent-death signal, which only
/// the child itself can ask for, between its start and its program. Like posix_spawn, the
/// child is a clone that shares our memory while we wait for its program to replace it
/// (CLONE_VM | CLONE_VFORK): copying the program's address space instead would cost page
/// tables and then copy-on-write faults, and would leave every page of ours write-protected
/// meanwhile, for a child that keeps none of it. Every signal is blocked around the clone so
/// that no handler of ours runs in the child on our memory.
Result<pid_t> launch_with_clone(const SpawnRequest& request, const std::string& program,
                                const std::vector<ChildStep>& steps, char** argv, char** environment) {
  ChildStack stack;
  if (!stack.mapped()) return os_failure(errno);
  ClonedChild child{.steps = steps.data(),
                    .step_count = steps.size(),
                    .program = program.c_str(),
                    .argv = argv,
                    .environment = environment,
                    .new_session = request.new_session,
                    .new_process_group = request.new_process_group,
                    .parent_death_signal = request.parent_death_signal,
                    .parent = getpid()};
  sigset_t all_signals;
  std::memset(&all_signals, 0xff, sizeof all_signals);
  sigset_t previous{};
  set_signal_mask(all_signals, &previous);
  const pid_t pid = clone(run_cloned_child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  const int clone_error = errno;
  set_signal_mask(previous, nullptr);
  if (pid < 0) return os_failure(clone_error);
  if (child.error != 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return os_failure(child.error);
  }
  return pid;
}

}  // namespace

namespace {

/// What exec may meet for `program`, in the order to try: `program` itself when it holds a '/',
/// else every candidate on `PATH` (execvp's search path where PATH is unset).
std::vector<ProgramOnPath> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {ProgramOnPath{program, ProgramOnPath::Kind::runnable}};
  const char* path_value = std::getenv("PATH");
  return programs_on_path(program, path_value != nullptr ? path_value : "/bin:/usr/bin");
}

/// Why a candidate that is no program to run cannot start.
std::string refusal_reason(const ProgramOnPath& candidate) {
  return candidate.path.string() +
         (candidate.kind == ProgramOnPath::Kind::directory ? " is a directory" : " is not executable");
}

/// The failure of a program that PATH does not hold at all.
Error not_on_path(const std::string& program) {
  return Error(fmt::format("{} was not found on PATH", program), ENOENT);
}

/// The failure of a program that nothing could start, saying why of each candidate.
Error cannot_start(const std::vector<std::string>& reasons, int error_number) {
  return Error(fmt::format("{}", fmt::join(reasons, "; ")), error_number);
}

/// The interpreter a script's first line names ("#!" and a path); nothing for any other file.
std::optional<std::string> script_interpreter(const std::string& path) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return std::nullopt;
  char head[256];
  ssize_t got;
  while ((got = read(file.get(), head, sizeof head)) < 0 && errno == EINTR) {
  }
  if (got < 3 || head[0] != '#' || head[1] != '!') return std::nullopt;
  std::string_view line(head + 2, static_cast<std::size_t>(got) - 2);
  line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  line = line.substr(0, line.find_first_of(" \t\n\r\0", 0, 5));
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

/// Why exec could not run the program at `path` when it failed with `error_number`, naming the
/// file: "is a directory", "is not executable", or a script's interpreter that does not exist
/// (exec says only ENOENT, as if the program itself were missing). Nothing when the file tells
/// nothing more than the operating system's text.
std::optional<std::string> start_failure_reason(const std::string& path, int error_number) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT && error_number == ENOENT) return path + " does not exist";
    return std::nullopt;
  }
  if (error_number == EACCES) {
    if (S_ISDIR(status.st_mode)) return path + " is a directory";
    if (!S_ISREG(status.st_mode) || faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
      return path + " is not executable";
    }
    return std::nullopt;
  }
  if (error_number != ENOENT || !S_ISREG(status.st_mode)) return std::nullopt;
  auto interpreter = script_interpreter(path);
  struct stat interpreter_status {};
  if (!interpreter || stat(interpreter->c_str(), &interpreter_status) == 0 || errno != ENOENT) return std::nullopt;
  return fmt::format("{}: its interpreter {} does not exist", path, *interpreter);
}

}  // namespace

Result<std::string> resolve_program(const std::string& program) {
  std::vector<std::string> reasons;
  for (const ProgramOnPath& candidate : program_candidates(program)) {
    if (candidate.kind == ProgramOnPath::Kind::runnable) return candidate.path.string();
    reasons.push_back(refusal_reason(candidate));
  }
  if (reasons.empty()) return std::unexpected(not_on_path(program));
  return std::unexpected(cannot_start(reasons, EACCES));
}

Result<Child> Child::spawn(const SpawnRequest& request) {
  if (request.argv.empty()) return fail("no program to run");
  // Asked to end: nothing new starts, so nothing new has to be stopped.
  if (const int signal_number = pending_interruption(); signal_number != 0) {
    return std::unexpected(interruption_error(signal_number));
  }
  if (holds_nul(request.argv) || (request.environment && holds_nul(*request.environment))) {
    return fail("refusing to start a program with an argument that holds a NUL byte");
  }
  if (request.close_other_descriptors && !request.inherited_fds.empty()) {
    return fail("a child that keeps only its placed descriptors cannot inherit others");
  }
  std::vector<ChildStep> steps;

  // The child's pipe ends are closed in the parent when this scope ends, after the spawn;
  // the parent's ends move into the Child.
  std::vector<UniqueFd> child_ends;
  Child child;
  auto in = connect_stream(steps, STDIN_FILENO, request.stdin_mode, request.stdin_file, child_ends);
  if (!in) return std::unexpected(in.error());
  auto out = connect_stream(steps, STDOUT_FILENO, request.stdout_mode, request.stdout_file, child_ends);
  if (!out) return std::unexpected(out.error());
  auto err = connect_stream(steps, STDERR_FILENO, request.stderr_mode, request.stderr_file, child_ends);
  if (!err) return std::unexpected(err.error());

  for (int fd : request.inherited_fds) steps.push_back(ChildStep{ChildStep::Kind::duplicate, fd, fd});
  std::vector<UniqueFd> placed;
  if (auto done = place_descriptors(steps, request.placed_fds, placed); !done) return std::unexpected(done.error());
  if (request.working_directory) {
    steps.push_back(ChildStep{ChildStep::Kind::change_directory, -1, -1, 0, request.working_directory->c_str()});
  }
  if (request.close_other_descriptors) {
    steps.push_back(ChildStep{ChildStep::Kind::close_from, -1, 3 + static_cast<int>(request.placed_fds.size())});
  }

  std::vector<char*> argv = to_c_strings(request.argv);
  std::vector<char*> envp;
  char** environment = environ;
  if (request.environment) {
    envp = to_c_strings(*request.environment);
    environment = envp.data();
  }
  // As execvp does, a candidate that cannot start gives way to the next one on PATH, and only
  // when none starts is the failure told, saying why of each.
  std::vector<std::string> reasons;
  Result<pid_t> pid = std::unexpected(not_on_path(request.argv.front()));
  for (const ProgramOnPath& candidate : program_candidates(request.argv.front())) {
    const std::string program = candidate.path.string();
    if (candidate.kind != ProgramOnPath::Kind::runnable) {
      reasons.push_back(refusal_reason(candidate));
      pid = os_failure(EACCES);
      continue;
    }
    pid = request.parent_death_signal != 0 ? launch_with_clone(request, program, steps, argv.data(), environment)
                                           : launch_with_posix_spawn(request, program, steps, argv.data(), environment);
    if (pid) break;
    auto reason = start_failure_reason(program, pid.error().os_code);
    // Any other failure (a working directory that does not exist) would meet every candidate.
    if (!reason) return std::unexpected(pid.error());
    reasons.push_back(std::move(*reason));
  }
  if (!pid) return std::unexpected(reasons.empty() ? pid.error() : cannot_start(reasons, pid.error().os_code));

  child.pid_ = *pid;
  child.reaped_ = false;
  child.group_leader_ = request.new_process_group || request.new_session;
  child.stdin_ = std::move(*in);
  child.stdout_ = std::move(*out);
  child.stderr_ = std::move(*err);
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    cleanup();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    group_leader_ = other.group_leader_;
    stop_grace_ = other.stop_grace_;
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { cleanup(); }

void Child::cleanup() {
  stdin_.reset();
  if (!reaped_) stop();
  stdout_.reset();
  stderr_.reset();
}

// glibc 2.36 declares the pidfd calls without C linkage, so they are reached directly.
UniqueFd open_pidfd(pid_t pid) {
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? UniqueFd() : UniqueFd(static_cast<int>(fd));
}

bool signal_through_pidfd(int pidfd, int signal) {
  return pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

bool pidfd_ended(int pidfd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    pollfd ended{pidfd, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

namespace {

/// Without a pidfd, how often a waiting loop looks whether the child ended.
constexpr int CHILD_CHECK_MS = 20;

}  // namespace

Result<ExitStatus> Child::wait() {
  if (reaped_) {
    if (status_) return *status_;
    return fail("no child process to wait for");
  }
  if (interruption_wake_descriptor() >= 0) return wait_unless_interrupted();
  return wait_to_the_end();
}

Result<ExitStatus> Child::wait_unless_interrupted() {
  const UniqueFd pidfd = open_pidfd(pid_);
  for (;;) {
    if (const int signal_number = pending_interruption(); signal_number != 0) {
      stop_within(CHILD_STOP_GRACE);
      return std::unexpected(interruption_error(signal_number));
    }
    const int wake = interruption_wake_descriptor();
    if (wake < 0) return wait_to_the_end();
    pollfd watched[2] = {{wake, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    (void)poll(watched, pidfd ? 2 : 1, pidfd ? -1 : CHILD_CHECK_MS);
    auto ended = try_wait();
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return **ended;
  }
}

Result<ExitStatus> Child::wait_to_the_end() {
  if (reaped_) {
    if (status_) return *status_;
    return fail("no child process to wait for");
  }
  int wait_status = 0;
  while (waitpid(pid_, &wait_status, 0) < 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  reaped_ = true;
  status_ = ExitStatus::from_wait_status(wait_status);
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (reaped_) return status_;
  int wait_status = 0;
  pid_t result;
  while ((result = waitpid(pid_, &wait_status, WNOHANG)) < 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  if (result == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  status_ = ExitStatus::from_wait_status(wait_status);
  return status_;
}

Result<bool> Child::has_exited() {
  if (reaped_) return true;
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  // With WNOHANG, a child that still runs leaves si_pid zero.
  return info.si_pid != 0;
}

void Child::release() {
  pid_ = -1;
  reaped_ = true;
  status_.reset();
}

void Child::signal(int signal_number) {
  if (reaped_ || pid_ <= 0) return;
  if (group_leader_) {
    ::kill(-pid_, signal_number);
  } else {
    ::kill(pid_, signal_number);
  }
}

void Child::kill_and_wait() {
  signal(SIGKILL);
  (void)wait_to_the_end();
}

void Child::stop() { stop_within(stop_grace_); }

void Child::stop_within(std::chrono::milliseconds grace) {
  if (reaped_) return;
  if (grace.count() > 0) {
    signal(SIGTERM);
    const UniqueFd pidfd = open_pidfd(pid_);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      auto exited = try_wait();
      if (!exited || *exited) return;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (pidfd) {
        pollfd ended{pidfd.get(), POLLIN, 0};
        (void)poll(&ended, 1, static_cast<int>(left.count()) + 1);
      } else {
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(CHILD_CHECK_MS)));
      }
    }
  }
  kill_and_wait();
}

namespace {

/// Appends `data` to `sink` up to `limit` bytes; reports whether anything was dropped.
void append_bounded(std::string& sink, const char* data, std::size_t size, std::size_t limit, bool& truncated) {
  std::size_t room = sink.size() < limit ? limit - sink.size() : 0;
  if (size > room) truncated = true;
  sink.append(data, std::min(size, room));
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Result<CapturedOutput> run_captured(const std::vector<std::string>& argv, const CaptureOptions& options) {
  SpawnRequest request;
  request.argv = argv;
  request.stdin_mode = options.stdin_text ? Stdio::pipe : Stdio::null;
  request.stdout_mode = Stdio::pipe;
  request.stderr_mode = Stdio::pipe;
  request.environment = options.environment;
  request.working_directory = options.working_directory;
  request.inherited_fds = options.inherited_fds;
  request.new_process_group = options.new_process_group;
  request.new_session = options.new_session;
  request.parent_death_signal = options.parent_death_signal;
  auto spawned = Child::spawn(request);
  if (!spawned) return std::unexpected(spawned.error());
  Child& child = *spawned;

  UniqueFd input = child.take_stdin();
  UniqueFd output = child.take_stdout();
  UniqueFd errors = child.take_stderr();
  std::string_view pending_input = options.stdin_text ? std::string_view(*options.stdin_text) : std::string_view();
  if (input) {
    set_nonblocking(input.get());
    if (pending_input.empty()) input.reset();
  }
  set_nonblocking(output.get());
  set_nonblocking(errors.get());

  CapturedOutput result;
  auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout) : std::nullopt;
  char buffer[16384];
  int interrupted_by = 0;
  while (output || errors) {
    if ((interrupted_by = pending_interruption()) != 0) break;
    pollfd fds[4];
    nfds_t count = 0;
    auto watch = [&](const UniqueFd& fd, short events) {
      if (fd) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch(input, POLLOUT);
    watch(output, POLLIN);
    watch(errors, POLLIN);
    // Woken when this program is asked to end; its own entry is never read.
    const nfds_t streams = count;
    if (const int wake = interruption_wake_descriptor(); wake >= 0) fds[count++] = pollfd{wake, POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1000 * 60));
    }
    int ready = poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    for (nfds_t i = 0; i < streams; ++i) {
      if (fds[i].revents == 0) continue;
      if (input && fds[i].fd == input.get()) {
        ssize_t written = 0;
        {
          SigpipeBlocked blocked;
          written = write(input.get(), pending_input.data(), pending_input.size());
        }
        if (written > 0) pending_input.remove_prefix(static_cast<std::size_t>(written));
        // A child that closed its input early (EPIPE) simply does not get the rest.
        if ((written < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty()) input.reset();
        continue;
      }
      bool is_stdout = output && fds[i].fd == output.get();
      UniqueFd& stream = is_stdout ? output : errors;
      ssize_t got = read(stream.get(), buffer, sizeof buffer);
      if (got > 0) {
        if (is_stdout && options.stdout_consumer) {
          result.stdout_size += static_cast<std::size_t>(got);
          if (!options.stdout_consumer(std::string_view(buffer, static_cast<std::size_t>(got)))) {
            result.stdout_refused = true;
            break;
          }
        } else if (is_stdout) {
          result.stdout_size += static_cast<std::size_t>(got);
          append_bounded(result.stdout_text, buffer, static_cast<std::size_t>(got), options.max_output_bytes,
                         result.stdout_truncated);
        } else {
          append_bounded(result.stderr_text, buffer, static_cast<std::size_t>(got), options.max_output_bytes,
                         result.stderr_truncated);
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        stream.reset();
      }
    }
    if (result.stdout_refused) break;
  }
  input.reset();
  if (interrupted_by != 0) {
    child.set_stop_grace(CHILD_STOP_GRACE);
    child.stop();
    return std::unexpected(interruption_error(interrupted_by));
  }
  if (result.timed_out || result.stdout_refused) {
    child.kill_and_wait();
  }
  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace kiv
