#include "podman/container_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "podman/podman_output.h"
#include "util/directory_fd.h"
#include "util/paths.h"
#include "util/stale_run_entries.h"

namespace kiv {

namespace {

/// Set once by the program's entry point, before any thread starts.
std::atomic<bool> removal_entry_available{false};

constexpr int STOP_TIMEOUT_SECONDS = 3;
constexpr std::chrono::seconds REMOVAL_LIMIT{30};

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

}  // namespace

void killed_run_removal_entry_available() { removal_entry_available = true; }

std::filesystem::path container_files_directory(const std::filesystem::path& runtime_directory,
                                                std::uint32_t process_id) {
  return runtime_directory / fmt::format("{}{}", CONTAINER_FILES_PREFIX, process_id);
}

std::vector<std::string> remove_container_words(const std::string& name) {
  return {"rm", "--force", "--ignore", "--time", std::to_string(STOP_TIMEOUT_SECONDS), name};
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
  remove_stale_run_entries(parent->get(), {CONTAINER_FILES_PREFIX}, RunEntryKind::directory, process_id);
  const std::string directory_name = fmt::format("{}{}", CONTAINER_FILES_PREFIX, process_id);
  // podman refuses an ID file that exists: one left by an earlier container goes first.
  if (entry_status(parent->get(), directory_name.c_str())) {
    if (auto removed = remove_tree_at(parent->get(), directory_name.c_str()); !removed) {
      return std::unexpected(removed.error());
    }
  }
  if (mkdirat(parent->get(), directory_name.c_str(), 0700) != 0) return os_failure(errno);
  ContainerWatch watch;
  watch.files_ = OwnedDirectory(runtime_directory / directory_name);
  // A program without the entry would take its arguments for something else entirely.
  std::error_code error = std::make_error_code(std::errc::function_not_supported);
  std::filesystem::path self;
  if (program) {
    self = *program;
    error.clear();
  } else if (removal_entry_available) {
    error.clear();
    self = std::filesystem::read_symlink("/proc/self/exe", error);
  }
  auto removal = !error ? CommandAfterDeath::arm({self.string(), std::string(KILLED_RUN_REMOVAL_ENTRY), *podman, name,
                                                  watch.files_.path().string(), runtime_directory.string(),
                                                  std::to_string(process_id)})
                        : CommandAfterDeath::arm({"/bin/sh", "-c", REMOVAL_SCRIPT, "kiv-container-removal", *podman,
                                                  name, watch.files_.path().string()});
  if (!removal) return std::unexpected(removal.error());
  watch.removal_ = std::move(*removal);
  return watch;
}

void ContainerWatch::add_run_options(std::vector<std::string>& words) const {
  auto at = std::find(words.begin(), words.end(), "--name");
  if (at == words.end() || at + 1 == words.end()) {
    at = words.empty() ? words.end() : words.begin() + 1;
  } else {
    at += 2;
  }
  words.insert(at, {"--cidfile", (files_.path() / CONTAINER_ID_FILE).string(), "--conmon-pidfile",
                    (files_.path() / CONMON_PID_FILE).string()});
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
