#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/wait_for.h"
#include "util/output.h"
#include "util/unique_fd.h"

namespace kiv::test_support {

/// kiv started on a fresh pseudo-terminal that is its controlling terminal (standard input,
/// output and error), in `directory`, with exactly `environment`.
class KivOnTerminal {
 public:
  KivOnTerminal(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                const std::filesystem::path& directory) {
    std::vector<std::string> argv_text = {KIV_BINARY};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argv_text) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment_text = environment;
    std::vector<char*> envp;
    for (std::string& variable : environment_text) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int controller = -1;
    pid_ = forkpty(&controller, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (chdir(directory.c_str()) == 0) execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    controller_ = UniqueFd(controller);
  }
  ~KivOnTerminal() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  KivOnTerminal(const KivOnTerminal&) = delete;
  KivOnTerminal& operator=(const KivOnTerminal&) = delete;

  /// Reads what kiv writes until `text` has appeared after what was seen before; false when
  /// kiv closed the terminal first or the limit passed.
  bool wait_for(std::string_view text) {
    const std::size_t from = seen_;
    const auto deadline = std::chrono::steady_clock::now() + CONDITION_LIMIT;
    while (output_.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !read_some(deadline)) return false;
    }
    seen_ = output_.find(text, from) + text.size();
    return true;
  }

  void signal(int signal_number) const { kill(pid_, signal_number); }

  /// Types `text` at the terminal (a "\x03" is the interrupt key).
  bool type(std::string_view text) const { return write_all(controller_.get(), text).has_value(); }

  /// Waits for kiv to end, reading what it writes meanwhile; its exit code, -1 when a signal
  /// ended it, -2 when it still runs at the limit (it is killed when the value is dropped).
  int exit_code() {
    int status = 0;
    const bool ended = wait_for_condition([&] {
      while (read_some(std::chrono::steady_clock::now())) {
      }
      return waitpid(pid_, &status, WNOHANG) == pid_;
    });
    if (!ended) return -2;
    status_ = status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }

 private:
  /// Appends what is there to read, waiting until `deadline` for something; false when
  /// nothing came or the terminal's other side was closed.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd wait {
      controller_.get(), POLLIN, 0
    };
    if (poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(controller_.get(), buffer, sizeof buffer);
    if (got <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  UniqueFd controller_;
  std::string output_;
  std::size_t seen_ = 0;
  std::optional<int> status_;
};

}  // namespace kiv::test_support
