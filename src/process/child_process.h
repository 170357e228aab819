#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// How one standard stream of a child is connected.
enum class Stdio {
  inherit,  ///< the child shares the parent's stream
  null,     ///< /dev/null
  pipe,     ///< a pipe whose parent end the `Child` holds
  file,     ///< a descriptor of the parent's (`SpawnRequest::stdin_file` and the like), e.g. a log
};

/// How a child ended: with an exit code or by a signal.
struct ExitStatus {
  bool exited = true;  ///< true: ended through exit with `code`; false: killed by `signal`
  int code = 0;
  int signal = 0;
  bool core_dumped = false;  ///< the signal left a core file

  bool success() const { return exited && code == 0; }
  /// "exit status: 3", "signal: 9 (SIGKILL)" or "signal: 6 (SIGABRT) (core dumped)".
  std::string display() const;
  static ExitStatus from_wait_status(int wait_status);
};

/// What to start. The program is looked up on PATH when it has no '/'; it is never run
/// through a shell.
struct SpawnRequest {
  SpawnRequest() = default;
  explicit SpawnRequest(std::vector<std::string> program_argv) : argv(std::move(program_argv)) {}

  std::vector<std::string> argv;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  /// With `Stdio::file`: the parent's descriptor the stream is connected to (it stays open in
  /// the parent).
  int stdin_file = -1;
  int stdout_file = -1;
  int stderr_file = -1;
  /// Descriptors (opened close-on-exec by us) that the child receives at the same number.
  std::vector<int> inherited_fds;
  /// Descriptors the child receives at 3, 4, ... in this order, whatever their numbers here.
  /// Not to be combined with `inherited_fds` at those numbers.
  std::vector<int> placed_fds;
  /// The child keeps no descriptor above its standard streams and `placed_fds`, not even one
  /// this process got open from its own parent: for a child meant to outlive us, which must
  /// hold nothing it was not given. Not to be combined with `inherited_fds`.
  bool close_other_descriptors = false;
  /// The child's whole environment as NAME=VALUE entries; nothing means the parent's.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::string> working_directory;
  /// Start the child as the leader of a new process group, so the group can be signalled.
  bool new_process_group = false;
  /// Start the child in a session of its own (and so as a group leader) without a controlling
  /// terminal: a daemon that is meant to outlive us sees no signal from our terminal, and a
  /// probe run under a full-screen UI cannot reach the terminal through /dev/tty.
  bool new_session = false;
  /// When not 0, the child gets this signal should the thread that spawned it end (this
  /// process killed included), and a child whose parent is already gone by the time it is set
  /// up ends at once. The spawning thread must live as long as the child is meant to.
  int parent_death_signal = 0;
};

/// A started child process. Dropping a child that was not waited for stops it (`stop`: its
/// process group when it leads one) and reaps it, so no child outlives its owner unnoticed.
class Child {
 public:
  /// Starts the child, without copying this program's memory, with every signal at its
  /// default action and none blocked. A candidate on PATH that cannot start gives way to the
  /// next, as with execvp. When none starts, the failure names each candidate and why, joined
  /// by "; ": "PATH is a directory", "PATH is not executable" (os_code EACCES), "PATH: its
  /// interpreter INTERPRETER does not exist" (ENOENT); a program found nowhere is the
  /// operating system's ENOENT, as is a step of setting the child up that failed (a working
  /// directory that does not exist); an argument or environment entry
  /// holding a NUL byte is refused before anything starts (it would silently cut the text
  /// short). While an interruptible wait would give way (process/interruptible_waits.h),
  /// nothing starts: the failure is `interruption_error`.
  static Result<Child> spawn(const SpawnRequest& request);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  /// The parent ends of the pipes asked for with `Stdio::pipe`; each can be taken once.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  /// Blocks until the child ends (retrying on EINTR). While waits are interruptible
  /// (process/interruptible_waits.h) and this program is asked to end, the child is stopped
  /// within `CHILD_STOP_GRACE` instead and the wait fails with `interruption_error`.
  Result<ExitStatus> wait();
  /// The status when the child has ended, nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  /// Whether the child has ended, without reaping it: until `wait`, its process id (and the
  /// id of the group it leads) stays reserved, so signalling the group cannot reach a
  /// stranger that was given the id again.
  Result<bool> has_exited();
  /// Sends `signal` to the child, or to its process group when it leads one. Harmless after
  /// the child was reaped.
  void signal(int signal);
  /// Kills the child and waits for it.
  void kill_and_wait();
  /// Stops the child: with a stop grace, SIGTERM first and SIGKILL only when it has not ended
  /// within the grace; without one, SIGKILL at once. Then reaps it.
  void stop();
  /// Gives the child up: it keeps running, and is neither stopped nor waited for by us.
  void release();
  /// How long `stop` (and dropping the child) waits after SIGTERM; zero kills at once.
  void set_stop_grace(std::chrono::milliseconds grace) { stop_grace_ = grace; }

 private:
  Child() = default;
  void cleanup();
  Result<ExitStatus> wait_to_the_end();
  Result<ExitStatus> wait_unless_interrupted();
  /// SIGTERM, up to `grace` for the child to end, then SIGKILL; reaps it.
  void stop_within(std::chrono::milliseconds grace);

  pid_t pid_ = -1;
  bool reaped_ = true;
  bool group_leader_ = false;
  std::chrono::milliseconds stop_grace_{0};
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

/// The program `Child::spawn` tries first for `program`: `program` itself when it holds a '/',
/// else the first candidate on this process's PATH that exec may run ("/bin:/usr/bin" when
/// PATH is unset). Fails with ENOENT ("NAME was not found on PATH") when PATH holds nothing of
/// that name, and with EACCES and the candidates that exec refuses ("PATH is a directory",
/// "PATH is not executable", joined by "; ") when there is no other, so a program that is there
/// is never reported missing.
Result<std::string> resolve_program(const std::string& program);

/// What a captured run produced.
struct CapturedOutput {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;  ///< more than `max_output_bytes` arrived; the rest was discarded
  std::size_t stdout_size = 0;    ///< how many bytes standard output delivered, kept or discarded
  bool stderr_truncated = false;
  bool timed_out = false;  ///< the deadline passed and the child was killed
  /// `CaptureOptions::stdout_consumer` refused a piece and the child was killed.
  bool stdout_refused = false;
};

/// Options of `run_captured`.
struct CaptureOptions {
  /// Text written to the child's standard input, which is then closed; nothing connects
  /// /dev/null.
  std::optional<std::string> stdin_text;
  std::optional<std::vector<std::string>> environment;
  std::optional<std::string> working_directory;
  std::vector<int> inherited_fds;
  bool new_process_group = false;
  /// As `SpawnRequest::new_session`: no controlling terminal, so nothing the child starts can
  /// open /dev/tty.
  bool new_session = false;
  /// As `SpawnRequest::parent_death_signal`.
  int parent_death_signal = 0;
  /// At most this many bytes of each stream are kept; the rest is read and dropped so the
  /// child never blocks on a full pipe.
  std::size_t max_output_bytes = 64 * 1024 * 1024;
  /// When set, the child (its group when it leads one) is killed once this much time passed.
  std::optional<std::chrono::milliseconds> timeout;
  /// When set, standard output goes to it piece by piece as it arrives, never into
  /// `stdout_text` (`stdout_size` still counts it), so that the caller keeps only what it
  /// needs of an output of any size. It returns false to end the run: the child is killed at
  /// once and `stdout_refused` set.
  std::function<bool(std::string_view piece)> stdout_consumer;
};

/// A pidfd of `pid`, which becomes readable once the process ends; nothing when the kernel
/// has none to give.
UniqueFd open_pidfd(pid_t pid);

/// Sends `signal` to the process the pidfd `pidfd` holds, never to another that took its id;
/// false when it could not (the process is gone, or `pidfd` is none).
bool signal_through_pidfd(int pidfd, int signal);

/// Whether the process the pidfd `pidfd` holds has ended, waiting at most `wait` for it.
bool pidfd_ended(int pidfd, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

/// Runs `argv` to its end with standard output and standard error captured. Both pipes and
/// the standard input text are served together, so a child that fills one pipe while we
/// wait on another cannot deadlock. Gives way as `Child::wait` does.
Result<CapturedOutput> run_captured(const std::vector<std::string>& argv, const CaptureOptions& options = {});

}  // namespace kiv
