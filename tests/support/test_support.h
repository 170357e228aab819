#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process/child_process.h"
#include "util/paths.h"

namespace kiv::test_support {

/// The entries of a run's runtime directory `directory` that a run must not leave behind:
/// all but what runs keep for the next ones, the census of git repositories
/// ("kiv-git-census-cache-…") and the place of git's system configuration
/// ("kiv-git-system-config").
inline std::vector<std::filesystem::path> run_files_left(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("kiv-git-census-cache-") && name != "kiv-git-system-config") left.push_back(entry.path());
  }
  return left;
}

/// A fresh directory under the system's temporary directory, removed with everything in it
/// when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Host facts made of a fixed environment map and password-database home.
HostFacts fake_host(std::map<std::string, std::string> environment,
                    std::optional<std::string> password_home = std::nullopt);

/// Writes `content` to `path`, creating parent directories; sets `mode`.
void write_text(const std::filesystem::path& path, const std::string& content, unsigned mode = 0644);

/// The permission bits of `path` (0 when it cannot be inspected).
unsigned mode_of(const std::filesystem::path& path);

/// Whether `pid` names a process that still runs (a zombie, or one being reaped, counts as ended).
bool process_running(long pid);

/// Ends the dedicated ssh-agent that runs recorded in `cache_dir`, and one that still listens
/// on its socket unrecorded: runs leave it running for later runs, but a test's HOME goes away
/// with the test. Waits (10 s at most) until the agent has ended, since it removes its socket
/// as it goes, which would otherwise race with the removal of the HOME.
void stop_dedicated_ssh_agent(const std::filesystem::path& cache_dir);

/// Stops the dedicated ssh-agent of `cache_dir` when it goes out of scope, however the test
/// left its body; declare it after the directory it lies in, so that it goes first.
class DedicatedSshAgentStop {
 public:
  explicit DedicatedSshAgentStop(std::filesystem::path cache_dir) : cache_dir_(std::move(cache_dir)) {}
  DedicatedSshAgentStop(const DedicatedSshAgentStop&) = delete;
  DedicatedSshAgentStop& operator=(const DedicatedSshAgentStop&) = delete;
  ~DedicatedSshAgentStop() { stop_dedicated_ssh_agent(cache_dir_); }

 private:
  std::filesystem::path cache_dir_;
};

/// The id of a process that has ended and was reaped: a run that was killed, as far as
/// anything looking for its process can tell.
pid_t ended_process_id();

/// The file's whole content ("" when it cannot be read).
std::string read_text(const std::filesystem::path& path);

/// The content of the file at `relative` under the source tree's assets/ directory, as the
/// build embeds it.
std::string asset_source_text(const std::string& relative);

/// Runs the built kiv binary with `arguments` and exactly `environment` (NAME=VALUE).
CapturedOutput run_kiv(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                       const std::optional<std::string>& stdin_text = std::nullopt);

/// What `action` wrote to standard error (file descriptor 2) while it ran.
std::string capture_stderr(const std::function<void()>& action);

/// What `action` wrote to standard output (file descriptor 1) while it ran.
std::string capture_stdout(const std::function<void()>& action);

/// A minimal environment for running kiv as a user would: HOME, PATH and the XDG cache
/// directory inside `home` (so the release check stays inside the test's directory), and
/// XDG_RUNTIME_DIR at "run" inside `home`, which is created private (mode 0700).
std::vector<std::string> user_environment(const std::filesystem::path& home);

}  // namespace kiv::test_support
