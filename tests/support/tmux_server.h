#pragma once

// A real terminal for the full-screen UIs' end-to-end tests: a tmux server of its own (its
// socket in the test's directory) with one session, into which keys are sent as a user types
// them and whose pane is read back.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "process/child_process.h"
#include "support/wait_for.h"

namespace kiv::test_support {

/// A tmux server whose session is named `session`; the server ends with this value.
class TmuxServer {
 public:
  TmuxServer(std::filesystem::path socket, std::string session)
      : socket_(std::move(socket)), session_(std::move(session)) {}
  ~TmuxServer() { (void)tmux({"kill-server"}); }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  /// Runs tmux with `arguments` on this server; its standard output.
  std::string tmux(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"tmux", "-S", socket_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CaptureOptions options;
    options.timeout = std::chrono::seconds(20);
    auto ran = run_captured(argv, options);
    if (!ran) return {};
    return ran->stdout_text;
  }

  /// The session's pane as shown now.
  std::string pane() const { return tmux({"capture-pane", "-p", "-J", "-t", session_}); }

  /// Waits until the pane shows `text`; false when it does not within the time limit.
  bool wait_for_pane(const std::string& text) const {
    return wait_for_condition([&] { return pane().find(text) != std::string::npos; });
  }

  /// Sends the keys named as tmux names them ("Enter", "C-s", "j").
  void keys(const std::vector<std::string>& names) const {
    std::vector<std::string> argv = {"send-keys", "-t", session_};
    argv.insert(argv.end(), names.begin(), names.end());
    (void)tmux(argv);
  }

  /// Types `typed` literally.
  void text(const std::string& typed) const { (void)tmux({"send-keys", "-t", session_, "-l", typed}); }

 private:
  std::filesystem::path socket_;
  std::string session_;
};

}  // namespace kiv::test_support
