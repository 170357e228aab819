#include "podman/container_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "podman/container_kill.h"
#include "podman/podman_output.h"
#include "util/atomic_file.h"
#include "util/directory_fd.h"
#include "util/file_io.h"
#include "util/paths.h"
#include "util/stale_run_entries.h"
#include "util/text.h"

namespace kiv {

namespace {

/// Set once by the program's entry point, before any thread starts.
std::atomic<bool> removal_entry_available{false};

constexpr int STOP_TIMEOUT_SECONDS = 3;
constexpr std::chrono::seconds REMOVAL_LIMIT{30};
/// How long the end of the container's processes is waited for before each is killed by name.
constexpr std::chrono::seconds PROCESSES_END_WAIT{2};
/// How long a conmon that was killed is waited for.
constexpr std::chrono::seconds CONMON_END_WAIT{10};
/// A record names a program, a container and a process id.
constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;
/// A removal's argument list is a handful of paths.
constexpr std::size_t MAX_COMMAND_LINE_BYTES = 256 * 1024;

/// Run by the watcher once kiv is gone, with the podman program, the container's name and the
/// directory of its files. A removal cut short may have dropped the container from podman's
/// store with its processes still running: conmon stays their parent (the container's init
/// is its child, and killing that init ends every process of the container's PID
/// namespace). A conmon is only taken for this container's when its arguments hold the ID
/// podman wrote, so a process id given to another process since is left alone.
/// The files are read before the removal: once this program is gone, the next kiv may remove
/// the directory as a dead process's while the removal runs.
constexpr const char* REMOVAL_SCRIPT = R"(podman=$1 name=$2 files=$3
cid=$(cat "$files/cid" 2>/dev/null) || cid=
conmon=$(cat "$files/conmon.pid" 2>/dev/null) || conmon=
"$podman" rm --force --ignore --time 3 "$name" >/dev/null 2>&1
case $cid in ''|*[!0-9a-f]*) cid= ;; esac
case $conmon in ''|*[!0-9]*) conmon= ;; esac
if [ -n "$cid" ] && [ -n "$conmon" ]; then
  arguments=$(tr '\0' ' ' <"/proc/$conmon/cmdline" 2>/dev/null) || arguments=
  case " $arguments " in
    *" $cid "*)
      for stat in /proc/[0-9]*/stat; do
        line=
        read -r line <"$stat" 2>/dev/null || [ -n "$line" ] || continue
        set -- ${line##*\) }
        if [ "${2-}" = "$conmon" ]; then
          child=${stat#/proc/}
          kill -KILL "${child%/stat}" 2>/dev/null
        fi
      done
      kill -KILL "$conmon" 2>/dev/null
      ;;
  esac
fi
rm -rf "$files"
)";

/// The process `pid` held through a pidfd, when it runs as the removal of the watched directory
/// `files`: it is held while its command line is read, and must still run after.
UniqueFd held_as_removal(int proc_fd, pid_t pid, const std::string& files) {
  UniqueFd held = open_pidfd(pid);
  if (!held) return held;
  auto command_line = read_regular_file_at(proc_fd, fmt::format("{}/cmdline", pid), MAX_COMMAND_LINE_BYTES);
  if (!command_line) return UniqueFd();
  bool entry = false;
  bool directory = false;
  for (std::string_view rest = *command_line; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view word = rest.substr(0, end);
    entry = entry || word == KILLED_RUN_REMOVAL_ENTRY || word == RUN_WARDEN_ENTRY;
    directory = directory || word == files;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (!entry || !directory) return UniqueFd();
  // Still running, so the command line read was this process's own.
  pollfd ended{held.get(), POLLIN, 0};
  if (poll(&ended, 1, 0) != 0) return UniqueFd();
  return held;
}

bool runs_as_removal(int proc_fd, pid_t pid, const std::string& files) {
  return held_as_removal(proc_fd, pid, files).valid();
}

}  // namespace

void killed_run_removal_entry_available() { removal_entry_available = true; }

std::optional<std::filesystem::path> hidden_entry_program() {
  if (!removal_entry_available) return std::nullopt;
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return self;
}

std::filesystem::path container_files_directory(const std::filesystem::path& runtime_directory,
                                                std::uint32_t process_id) {
  return runtime_directory / fmt::format("{}{}", CONTAINER_FILES_PREFIX, process_id);
}

std::vector<std::string> remove_container_words(const std::string& name) {
  return {"rm", "--force", "--ignore", "--time", std::to_string(STOP_TIMEOUT_SECONDS), name};
}

std::string format_container_watch_record(const ContainerWatchRecord& record) {
  std::string text;
  for (const std::string& field : {record.podman, record.container, std::to_string(record.removal)}) {
    text += field;
    text.push_back('\0');
  }
  return text;
}

Result<ContainerWatchRecord> parse_container_watch_record(std::string_view text) {
  const auto [fields, cut] = nul_ended_fields(text);
  if (!cut.empty()) return fail("the record of a watched container is cut short");
  if (fields.size() != 3) return fail("the record of a watched container has {} fields, not 3", fields.size());
  ContainerWatchRecord record{std::string(fields[0]), std::string(fields[1]), 0};
  if (!record.podman.starts_with('/')) return fail("the record of a watched container names no podman program");
  if (record.container.empty()) return fail("the record of a watched container names no container");
  auto removal = process_id_after_prefix(fields[2], "");
  if (!removal) return fail("the record of a watched container names no removal");
  record.removal = *removal;
  return record;
}

Result<ContainerWatchRecord> read_container_watch_record(int files_directory) {
  auto text = read_regular_file_at(files_directory, WATCH_RECORD_FILE, MAX_RECORD_BYTES);
  if (!text) return std::unexpected(text.error());
  return parse_container_watch_record(*text);
}

bool removal_running(std::optional<pid_t> removal, const std::filesystem::path& files) {
  auto proc = open_directory_at(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // What cannot be looked at is taken for running: it is left alone.
  if (!proc) return true;
  if (removal) return runs_as_removal(proc->get(), *removal, files.string());
  auto names = list_directory(proc->get());
  if (!names) return true;
  return std::any_of(names->begin(), names->end(), [&](const std::string& name) {
    auto pid = process_id_after_prefix(name, "");
    return pid && runs_as_removal(proc->get(), *pid, files.string());
  });
}

UniqueFd hold_running_removal(pid_t removal, const std::filesystem::path& files) {
  auto proc = open_directory_at(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!proc) return UniqueFd();
  return held_as_removal(proc->get(), removal, files.string());
}

Result<UniqueFd> lock_container_files(int runtime_directory, const std::string& name, bool wait) {
  auto files = open_directory_at(runtime_directory, name.c_str());
  if (!files) return std::unexpected(files.error());
  struct stat held {};
  if (fstat(files->get(), &held) != 0) return os_failure(errno);
  if (held.st_uid != geteuid()) return os_failure(EPERM);
  while (flock(files->get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  // Whoever held the lock before may have removed the directory meanwhile.
  auto now = entry_status(runtime_directory, name.c_str());
  if (!now || now->st_dev != held.st_dev || now->st_ino != held.st_ino) return os_failure(ENOENT);
  return std::move(*files);
}

ContainerEnd end_watched_container(const PodmanHost& host, const std::filesystem::path& files,
                                   const std::optional<ContainerWatchRecord>& record,
                                   const std::function<void()>& while_ending,
                                   const std::optional<ContainerProcesses>& found,
                                   const std::function<void(bool processes_ended)>& before_podman) {
  ContainerEnd end;
  auto notes = read_container_notes(files);
  bool processes_ended = false;
  if (found) {
    auto ended = found->end(PROCESSES_END_WAIT, while_ending);
    end.was_running = ended.has_value();
    processes_ended = ended.value_or(false);
  } else if (notes) {
    auto ended = end_container_processes(*notes, PROCESSES_END_WAIT, while_ending);
    end.was_running = ended.has_value();
    processes_ended = ended.value_or(false);
  }
  // Once more now that they have all ended (or at once, when there was nothing to signal).
  if (while_ending) while_ending();
  if (before_podman) before_podman(processes_ended);
  PodmanHost podman = host;
  std::string container;
  if (record) {
    podman.program = record->podman;
    container = record->container;
  } else if (notes) {
    container = notes->id;
  }
  if (!container.empty()) (void)remove_container(podman, container);
  if (notes) end.gone = end_leftover_conmon(*notes, CONMON_END_WAIT);
  return end;
}

Result<ContainerWatch> ContainerWatch::arm(const PodmanHost& host, const std::string& name,
                                           const std::filesystem::path& runtime_directory, std::uint32_t process_id,
                                           const std::optional<std::filesystem::path>& program) {
  auto podman = resolve_program(host.program);
  if (!podman) return std::unexpected(podman.error());
  if (auto ready = ensure_private_directory(runtime_directory, geteuid()); !ready) {
    return std::unexpected(ready.error());
  }
  auto parent = open_directory_at(AT_FDCWD, runtime_directory.c_str());
  if (!parent) return std::unexpected(parent.error());
  const std::string directory_name = fmt::format("{}{}", CONTAINER_FILES_PREFIX, process_id);
  const std::filesystem::path files_path = runtime_directory / directory_name;
  ContainerWatch watch;
  watch.files_path_ = files_path;
  if (host.run_removal > 0 && entry_status(parent->get(), directory_name.c_str())) {
    // The run's own directory, from an earlier start of its container: its removal (which has
    // held it since) removes it once the run is done. Only podman's notes of that start go:
    // podman refuses an ID file that exists.
    auto files = open_directory_at(parent->get(), directory_name.c_str());
    if (!files) return std::unexpected(files.error());
    for (const char* note : {CONTAINER_ID_FILE, CONMON_PID_FILE}) unlinkat(files->get(), note, 0);
  } else {
    // podman refuses an ID file that exists. One there is a gone process's of the same id,
    // whose container may still run; whoever is at work on it is waited for.
    if (entry_status(parent->get(), directory_name.c_str())) {
      auto left = lock_container_files(parent->get(), directory_name, true);
      if (left) {
        auto record = read_container_watch_record(left->get());
        (void)end_watched_container(host, files_path, record ? std::optional(*record) : std::nullopt);
        if (auto removed = remove_tree_at(parent->get(), directory_name.c_str()); !removed) {
          return std::unexpected(removed.error());
        }
      } else if (left.error().os_code != ENOENT) {
        return std::unexpected(left.error());
      }
    }
    if (mkdirat(parent->get(), directory_name.c_str(), 0700) != 0) return os_failure(errno);
  }
  auto files = open_directory_at(parent->get(), directory_name.c_str());
  if (!files) return std::unexpected(files.error());
  // The run's removal outlives this watch and removes the directory last; any other is the
  // watch's own.
  if (host.run_removal <= 0) watch.files_ = OwnedDirectory(files_path);
  if (host.run_removal > 0) {
    watch.removal_pid_ = host.run_removal;
  } else {
    // A program without the entry would take its arguments for something else entirely.
    std::error_code error = std::make_error_code(std::errc::function_not_supported);
    std::filesystem::path self;
    if (program) {
      self = *program;
      error.clear();
    } else if (auto entry = hidden_entry_program()) {
      error.clear();
      self = *entry;
    }
    const std::vector<UniqueFd> sockets = host.sockets_to_hold ? host.sockets_to_hold() : std::vector<UniqueFd>();
    std::vector<int> held;
    for (const UniqueFd& socket : sockets) held.push_back(socket.get());
    // The shell's name is the entry's, so that the shell is known for this container's removal.
    auto removal =
        !error ? CommandAfterDeath::arm({self.string(), std::string(KILLED_RUN_REMOVAL_ENTRY), *podman, name,
                                         files_path.string(), runtime_directory.string(), std::to_string(process_id)},
                                        AfterDeathStart::ahead, held)
               : CommandAfterDeath::arm({"/bin/sh", "-c", REMOVAL_SCRIPT, std::string(KILLED_RUN_REMOVAL_ENTRY),
                                         *podman, name, files_path.string()});
    if (!removal) return std::unexpected(removal.error());
    watch.removal_ = std::move(*removal);
    watch.removal_pid_ = watch.removal_.watcher();
  }
  // Without the record a later kiv still finds the removal and the container, by a longer way.
  (void)atomic_write_file_at(files->get(), WATCH_RECORD_FILE,
                             format_container_watch_record({*podman, name, watch.removal_pid_}), 0600,
                             Durability::none);
  return watch;
}

void ContainerWatch::add_run_options(std::vector<std::string>& words) const {
  auto at = std::find(words.begin(), words.end(), "--name");
  if (at == words.end() || at + 1 == words.end()) {
    at = words.empty() ? words.end() : words.begin() + 1;
  } else {
    at += 2;
  }
  words.insert(at, {"--cidfile", (files_path_ / CONTAINER_ID_FILE).string(), "--conmon-pidfile",
                    (files_path_ / CONMON_PID_FILE).string()});
}

Result<void> remove_container(const PodmanHost& host, const std::string& name) {
  CaptureOptions options;
  options.max_output_bytes = 64 * 1024;
  options.timeout = REMOVAL_LIMIT;
  auto removed = host.capture_to_completion(remove_container_words(name), options);
  if (!removed) return std::unexpected(removed.error());
  if (removed->status.success()) return {};
  if (removed->timed_out) return fail("podman rm did not end within {} s", REMOVAL_LIMIT.count());
  std::string reason = podman_error_text(removed->stderr_text);
  if (reason.empty()) reason = "podman rm ended with " + removed->status.display();
  return fail("{}", reason);
}

}  // namespace kiv
