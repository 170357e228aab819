#include "podman/container_kill.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "podman/container_watch.h"
#include "podman/podman_output.h"
#include "process/child_process.h"
#include "util/directory_fd.h"
#include "util/file_io.h"
#include "util/stale_run_entries.h"

namespace kiv {

namespace {

constexpr std::chrono::seconds KILL_WAIT{30};
/// An ID or a process id with its line end; anything longer is not what podman or conmon wrote.
constexpr std::size_t MAX_ID_FILE_BYTES = 256;
/// conmon's argument list is a few dozen words.
constexpr std::size_t MAX_COMMAND_LINE_BYTES = 256 * 1024;
/// "pid (comm) state ppid …": the name is at most 16 bytes, the rest a few hundred.
constexpr std::size_t MAX_STAT_BYTES = 4096;
/// A thread's list of children: a process id and a blank each.
constexpr std::size_t MAX_CHILDREN_BYTES = 1024 * 1024;
/// The container's processes signalled one by one before the kernel is left to do the rest.
constexpr std::size_t MAX_WALKED_PROCESSES = 100000;
/// How often what killed processes may still do is looked at while they end.
constexpr std::chrono::microseconds MEANWHILE_INTERVAL{500};

std::string_view without_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool is_container_id(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

/// The parent of the process whose "stat" is `text`: the field after the state, which comes
/// after the last ')' (the command's name may hold any byte).
std::optional<pid_t> parent_in_stat(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 4 >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(close + 4);
  pid_t parent = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (error != std::errc() || end == rest.data()) return std::nullopt;
  return parent;
}

struct Namespace {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Namespace&) const = default;
};

std::optional<Namespace> pid_namespace_of(int proc_fd, pid_t pid) {
  struct stat status {};
  const std::string name = fmt::format("{}/ns/pid", pid);
  if (fstatat(proc_fd, name.c_str(), &status, 0) != 0) return std::nullopt;
  return Namespace{status.st_dev, status.st_ino};
}

/// Sends SIGKILL to `pid` through a pidfd once it is seen, through that pidfd's process, to
/// be in `space` still; returns that pidfd, an invalid one when nothing was sent.
UniqueFd killed_in_namespace(int proc_fd, pid_t pid, const Namespace& space) {
  UniqueFd pidfd = open_pidfd(pid);
  if (!pidfd) return pidfd;
  // Looked at after the pidfd is open: a process id taken by another process since the scan
  // shows that process's namespace, not the container's.
  if (pid_namespace_of(proc_fd, pid) != space) return UniqueFd();
  if (syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) return UniqueFd();
  return pidfd;
}

bool kill_in_namespace(int proc_fd, pid_t pid, const Namespace& space) {
  return static_cast<bool>(killed_in_namespace(proc_fd, pid, space));
}

/// Waits until every process of `pidfds` has ended, or `deadline` has passed, calling `meanwhile`
/// (when given) every `MEANWHILE_INTERVAL`; whether they all ended.
bool all_ended(const std::vector<UniqueFd>& pidfds, std::chrono::steady_clock::time_point deadline,
               const std::function<void()>& meanwhile) {
  std::vector<pollfd> waiting;
  for (const UniqueFd& pidfd : pidfds) waiting.push_back({pidfd.get(), POLLIN, 0});
  while (!waiting.empty()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto step = std::min<std::chrono::nanoseconds>(left, meanwhile ? MEANWHILE_INTERVAL : left);
    const timespec timeout{static_cast<time_t>(step.count() / 1'000'000'000),
                           static_cast<long>(step.count() % 1'000'000'000)};
    const int ready = ppoll(waiting.data(), waiting.size(), &timeout, nullptr);
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0 && meanwhile) meanwhile();
    if (ready > 0) std::erase_if(waiting, [](const pollfd& entry) { return entry.revents != 0; });
  }
  return true;
}

/// Whether `notes.conmon` runs with the container's ID as one of its arguments.
bool runs_as_conmon_of(int proc_fd, const ContainerNotes& notes) {
  auto command_line = read_regular_file_at(proc_fd, fmt::format("{}/cmdline", notes.conmon), MAX_COMMAND_LINE_BYTES);
  if (!command_line) return false;
  for (std::string_view rest = *command_line; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    if (rest.substr(0, end) == notes.id) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

/// The first child the kernel lists for `pid`, where it keeps such a list.
std::optional<pid_t> first_child(int proc_fd, pid_t pid) {
  auto children = read_regular_file_at(proc_fd, fmt::format("{}/task/{}/children", pid, pid), MAX_STAT_BYTES);
  if (!children) return std::nullopt;
  pid_t child = 0;
  auto [end, error] = std::from_chars(children->data(), children->data() + children->size(), child);
  if (error != std::errc() || end == children->data() || child <= 0) return std::nullopt;
  return child;
}

/// The children the kernel lists for each thread of `pid`, where it keeps such lists.
std::vector<pid_t> children_of(int proc_fd, pid_t pid) {
  std::vector<pid_t> children;
  auto tasks = open_directory_at(proc_fd, fmt::format("{}/task", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!tasks) return children;
  auto threads = list_directory(tasks->get());
  if (!threads) return children;
  for (const std::string& thread : *threads) {
    auto listed = read_regular_file_at(tasks->get(), thread + "/children", MAX_CHILDREN_BYTES);
    if (!listed) continue;
    std::string_view rest = *listed;
    while (!rest.empty()) {
      pid_t child = 0;
      auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), child);
      if (error != std::errc() || end == rest.data()) break;
      if (child > 0) children.push_back(child);
      rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
  }
  return children;
}

}  // namespace

Result<void> kill_container(const PodmanHost& host, const std::string& container_name) {
  CaptureOptions options;
  options.max_output_bytes = 64 * 1024;
  options.timeout = KILL_WAIT;
  auto killed = host.capture({"kill", "--signal", "KILL", container_name}, options);
  if (!killed) return std::unexpected(killed.error());
  if (killed->status.success()) return {};
  if (killed->timed_out) return fail("podman kill did not end within {} s", KILL_WAIT.count());
  std::string reason = podman_error_text(killed->stderr_text);
  if (reason.empty()) reason = "podman kill ended with " + killed->status.display();
  return std::unexpected(Error(reason));
}

Result<ContainerNotes> read_container_notes(const std::filesystem::path& container_files) {
  auto files = open_directory_at(AT_FDCWD, container_files.c_str());
  if (!files) return fail("the container's files cannot be read: {}", files.error().display());
  auto id_text = read_regular_file_at(files->get(), CONTAINER_ID_FILE, MAX_ID_FILE_BYTES);
  auto conmon_text = read_regular_file_at(files->get(), CONMON_PID_FILE, MAX_ID_FILE_BYTES);
  if (!id_text || !conmon_text) return fail("podman has not noted the container's processes yet");
  const std::string_view id = without_line_end(*id_text);
  const auto conmon = process_id_after_prefix(without_line_end(*conmon_text), "");
  if (!is_container_id(id) || !conmon) return fail("podman's notes of the container do not read");
  return ContainerNotes{std::string(id), *conmon};
}

Result<std::size_t> kill_container_processes(const std::filesystem::path& container_files) {
  auto notes = read_container_notes(container_files);
  if (!notes) return std::unexpected(notes.error());
  return kill_container_processes(*notes);
}

Result<std::size_t> kill_container_processes(const ContainerNotes& notes, const std::filesystem::path& proc) {
  auto proc_directory = open_directory_at(AT_FDCWD, proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!proc_directory) return fail("{} cannot be read: {}", proc.native(), proc_directory.error().display());
  const int proc_fd = proc_directory->get();
  if (!runs_as_conmon_of(proc_fd, notes)) return fail("the container's conmon no longer runs");
  // The init first, found through conmon's own list of children where the kernel keeps one:
  // once it is killed, nothing new starts in its namespace.
  std::vector<pid_t> processes;
  std::optional<pid_t> init = first_child(proc_fd, notes.conmon);
  std::optional<Namespace> space = init ? pid_namespace_of(proc_fd, *init) : std::nullopt;
  std::size_t signalled = 0;
  const auto conmon_space = pid_namespace_of(proc_fd, notes.conmon);
  const bool init_killed = space && space != conmon_space && kill_in_namespace(proc_fd, *init, *space);
  if (init_killed) ++signalled;
  auto names = list_directory(proc_fd);
  if (!names) return fail("{} cannot be read: {}", proc.native(), names.error().display());
  for (const std::string& name : *names) {
    auto pid = process_id_after_prefix(name, "");
    if (!pid) continue;
    processes.push_back(*pid);
    if (init) continue;
    auto stat = read_regular_file_at(proc_fd, name + "/stat", MAX_STAT_BYTES);
    if (stat && parent_in_stat(*stat) == notes.conmon) init = *pid;
  }
  if (!init) return fail("the container's init is gone");
  if (!space) space = pid_namespace_of(proc_fd, *init);
  if (!space || space == conmon_space) return fail("the container's processes cannot be told apart");
  for (pid_t pid : processes) {
    if ((init_killed && pid == *init) || pid_namespace_of(proc_fd, pid) != space) continue;
    if (kill_in_namespace(proc_fd, pid, *space)) ++signalled;
  }
  if (signalled == 0) return fail("none of the container's processes could be signalled");
  return signalled;
}

Result<ContainerProcesses> ContainerProcesses::find(const ContainerNotes& notes, const std::filesystem::path& proc) {
  ContainerProcesses found;
  found.notes_ = notes;
  found.proc_ = proc;
  auto proc_directory = open_directory_at(AT_FDCWD, proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!proc_directory) return fail("{} cannot be read: {}", proc.native(), proc_directory.error().display());
  found.proc_fd_ = std::move(*proc_directory);
  const int proc_fd = found.proc_fd_.get();
  if (!runs_as_conmon_of(proc_fd, notes)) return fail("the container's conmon no longer runs");
  // Through conmon's own list of children: a look through every process of the machine would
  // cost more than all the rest.
  const std::optional<pid_t> init = first_child(proc_fd, notes.conmon);
  if (!init) return fail("the container's init is not there");
  found.init_ = *init;
  found.init_fd_ = open_pidfd(*init);
  const std::optional<Namespace> space = pid_namespace_of(proc_fd, *init);
  // Looked at once its pidfd is open, so that it is the namespace of the process held.
  if (!found.init_fd_ || !space || space != pid_namespace_of(proc_fd, *init) ||
      space == pid_namespace_of(proc_fd, notes.conmon)) {
    return fail("the container's processes cannot be told apart");
  }
  found.space_device_ = space->device;
  found.space_inode_ = space->inode;
  return found;
}

bool ContainerProcesses::init_ended() const {
  pollfd ended{init_fd_.get(), POLLIN, 0};
  return poll(&ended, 1, 0) != 0;
}

Result<bool> ContainerProcesses::end(std::chrono::milliseconds wait, const std::function<void()>& while_ending) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const Namespace space{space_device_, space_inode_};
  const int proc_fd = proc_fd_.get();
  const bool init_killed = syscall(SYS_pidfd_send_signal, init_fd_.get(), SIGKILL, nullptr, 0) == 0;
  // The kernel ends the rest of the namespace only once the init has gone through most of its
  // own end: each process below it is signalled now. One started since the walk began, or one
  // whose parent lies outside, is left to the kernel.
  std::vector<UniqueFd> signalled;
  if (init_killed) {
    std::vector<pid_t> walk = {init_};
    std::set<pid_t> seen = {init_};
    while (!walk.empty() && seen.size() < MAX_WALKED_PROCESSES) {
      const pid_t parent = walk.back();
      walk.pop_back();
      for (pid_t child : children_of(proc_fd, parent)) {
        if (!seen.insert(child).second) continue;
        if (UniqueFd pidfd = killed_in_namespace(proc_fd, child, space)) signalled.push_back(std::move(pidfd));
        walk.push_back(child);
      }
    }
    if (while_ending) while_ending();
    // A process in the middle of a call finishes it before it ends, and one that waits for a
    // processor may take a while to: what they do meanwhile is looked at again and again
    // until they have ended, while their namespace is still on its way out.
    if (all_ended(signalled, deadline, while_ending) && while_ending) while_ending();
    // The init of a PID namespace ends only once every other process there has.
    pollfd ended{init_fd_.get(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == 1) return true;
  }
  auto killed = kill_container_processes(notes_, proc_);
  if (!init_killed) {
    if (!killed) return std::unexpected(killed.error());
    if (while_ending) while_ending();
  }
  return false;
}

Result<bool> end_container_processes(const ContainerNotes& notes, std::chrono::milliseconds wait,
                                     const std::function<void()>& while_ending, const std::filesystem::path& proc) {
  auto found = ContainerProcesses::find(notes, proc);
  if (found) return found->end(wait, while_ending);
  auto killed = kill_container_processes(notes, proc);
  if (!killed) return std::unexpected(killed.error());
  if (while_ending) while_ending();
  return false;
}

bool end_leftover_conmon(const ContainerNotes& notes, std::chrono::milliseconds wait) {
  auto proc_directory = open_directory_at(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!proc_directory) return false;
  const int proc_fd = proc_directory->get();
  const UniqueFd conmon = open_pidfd(notes.conmon);
  // Checked once its pidfd is open: the pidfd then stands for the process that was checked.
  if (!conmon || !runs_as_conmon_of(proc_fd, notes)) return true;
  if (auto names = list_directory(proc_fd)) {
    for (const std::string& name : *names) {
      auto pid = process_id_after_prefix(name, "");
      if (!pid) continue;
      auto stat = read_regular_file_at(proc_fd, name + "/stat", MAX_STAT_BYTES);
      if (!stat || parent_in_stat(*stat) != notes.conmon) continue;
      const UniqueFd child = open_pidfd(*pid);
      auto again = read_regular_file_at(proc_fd, name + "/stat", MAX_STAT_BYTES);
      if (child && again && parent_in_stat(*again) == notes.conmon) {
        syscall(SYS_pidfd_send_signal, child.get(), SIGKILL, nullptr, 0);
      }
    }
  }
  syscall(SYS_pidfd_send_signal, conmon.get(), SIGKILL, nullptr, 0);
  pollfd ended{conmon.get(), POLLIN, 0};
  return poll(&ended, 1, static_cast<int>(wait.count())) == 1;
}

}  // namespace kiv
