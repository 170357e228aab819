/*
 * Gives tests directories that remove themselves, fixed host facts, process checks, captured
 * output and runs of the built kiv binary. The helpers build on each other: a capture writes into
 * a TempDir and returns through read_text, and stopping the ssh-agent polls process_running, which
 * reads /proc through read_text too. A failed mkdtemp, spawn or run throws std::runtime_error,
 * while removing a TempDir ignores errors. A capture swaps a descriptor of the whole process, so
 * what other threads write to it meanwhile is captured as well.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "secrets/ssh_agent.h"
#include "util/file_io.h"
#include "util/text.h"

namespace kiv::test_support {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string, and path_ is set
  // only once the real name is there.
  std::string pattern = (std::filesystem::temp_directory_path() / "kiv-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overloads report failures here instead of throwing, because an exception that
  // leaves a destructor ends the process.
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows symlinks, and so would permissions: without the second check a link to
    // a directory outside the tree would have its target's mode changed.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

HostFacts fake_host(std::map<std::string, std::string> environment, std::optional<std::string> password_home) {
  HostFacts facts;
  // The map is captured by value, so the facts may outlive the caller's map. A variable set to ""
  // is found and returned as "", while an absent one gives nullopt.
  facts.getenv = [environment](const char* name) -> std::optional<std::string> {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
  facts.password_home = [password_home] { return password_home; };
  facts.effective_uid = geteuid();
  facts.process_id = static_cast<std::uint32_t>(getpid());
  return facts;
}

void write_text(const std::filesystem::path& path, const std::string& content, unsigned mode) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is written before
  // the mode is set; a new file can thus end as 0444. chmod also sets the bits regardless of the
  // umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0;
  // The mask drops the file type and keeps set-uid, set-gid and sticky next to the rwx bits:
  // 0100644 becomes 0644.
  return status.st_mode & 07777;
}

bool process_running(long pid) {
  // read_text gives "" when the /proc entry is gone, which the next line takes as ended.
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' ends
  // it: in "42 (a) b) S 1" the state is the S two characters after it.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  // A zombie, or a process whose parent is reaping it at this moment ('X'), has ended.
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

void stop_dedicated_ssh_agent(const std::filesystem::path& cache_dir) {
  // An agent a killed run left unrecorded listens on the socket without being named in the
  // state file.
  SshAgentOps::production().kill_socket_holders(cache_dir / "ssh-agent.sock");
  auto text = read_regular_file(cache_dir / "ssh-agent.env", 64 * 1024);
  if (!text) return;
  for (std::string_view line : split_lines(*text)) {
    unsigned long long pid = 0;
    // The prefix is 14 characters long. The limit is the largest 32-bit pid_t, and 0 is refused
    // because kill(0, …) would signal the test's own process group.
    if (line.starts_with("SSH_AGENT_PID=") && parse_unsigned(line.substr(14), 0x7FFFFFFF, pid) && pid > 0) {
      // When no signal could be sent, for instance because the process is already gone, there is
      // nothing to wait for.
      if (kill(static_cast<pid_t>(pid), SIGTERM) != 0) continue;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (process_running(static_cast<long>(pid)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
}

pid_t ended_process_id() {
  auto child = Child::spawn(SpawnRequest({"true"}));
  if (!child) throw std::runtime_error(child.error().message);
  const pid_t pid = child->pid();
  (void)child->wait();
  return pid;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // For a file that did not open this inserts nothing and only sets the stream's fail bit, so the
  // result is "".
  content << in.rdbuf();
  return content.str();
}

std::string asset_source_text(const std::string& relative) {
  return read_text(std::filesystem::path(KIV_SOURCE_DIR) / "assets" / relative);
}

namespace {

// Redirects the descriptor itself rather than a C++ stream, so child processes that inherit it are
// captured too: the copy dup2 makes does not carry O_CLOEXEC. A regular file takes the output, so
// a long one cannot block as it would on a full pipe nobody reads.
std::string capture_descriptor(int fd, const std::function<void()>& action) {
  TempDir temp;
  std::filesystem::path file = temp / "captured";
  int sink = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (sink < 0) throw std::runtime_error("cannot open the capture file");
  int saved = ::dup(fd);
  ::dup2(sink, fd);
  ::close(sink);
  action();
  ::dup2(saved, fd);
  ::close(saved);
  // Opens the file anew, so reading starts at its beginning; the string is complete before temp
  // removes the directory.
  return read_text(file);
}

}  // namespace

std::string capture_stderr(const std::function<void()>& action) { return capture_descriptor(2, action); }

std::string capture_stdout(const std::function<void()>& action) { return capture_descriptor(1, action); }

CapturedOutput run_kiv(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                       const std::optional<std::string>& stdin_text) {
  std::vector<std::string> argv = {KIV_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  CaptureOptions options;
  options.environment = environment;
  options.stdin_text = stdin_text;
  auto result = run_captured(argv, options);
  if (!result) throw std::runtime_error("could not run kiv: " + result.error().display());
  return *result;
}

std::vector<std::string> user_environment(const std::filesystem::path& home) {
  const char* path = std::getenv("PATH");
  // kiv uses XDG_RUNTIME_DIR only when it is an existing private directory of the user's.
  std::filesystem::create_directories(home / "run");
  // Replaces whatever mode the umask left, or an existing directory had, with exactly 0700.
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  return {"HOME=" + home.string(), "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
          "XDG_CACHE_HOME=" + (home / ".cache").string(), "XDG_RUNTIME_DIR=" + (home / "run").string()};
}

}  // namespace kiv::test_support
