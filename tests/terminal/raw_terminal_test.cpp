// The raw terminal on a real pseudo-terminal: a child process takes the pty as its
// controlling terminal, enters raw mode and reads keys; the test checks the modes with
// `stty -a` from outside after every way the child can leave or stop.
#include "terminal/raw_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/wait_for.h"
#include "terminal/event_reader.h"
#include "util/unique_fd.h"

namespace kiv::terminal {
namespace {

/// What the child writes so the test knows it got that far.
constexpr std::string_view READY = "<ready>";

/// The child: raw mode, then one event at a time. "q" ends normally, "a" aborts, "s" raises
/// SIGSEGV, "t", "h" and "i" send SIGTERM, SIGHUP and SIGINT to the child and then end as "q"
/// does, reading nothing more; a resize prints the new size; other keys are echoed by name.
[[noreturn]] void run_child() {
  auto opened = RawTerminal::open();
  if (!opened) _exit(10);
  std::unique_ptr<RawTerminal> terminal = std::move(*opened);
  if (!terminal->enter_raw_mode()) _exit(11);
  (void)terminal->write(READY);
  EventReader reader(*terminal);
  for (;;) {
    auto event = reader.next();
    if (!event) break;
    if (std::holds_alternative<ResizeEvent>(*event)) {
      auto size = terminal->size();
      (void)terminal->write(fmt::format("<size {}x{}>", size->width, size->height));
      continue;
    }
    const auto* key = std::get_if<KeyEvent>(&*event);
    if (key == nullptr) continue;
    if (*key == KeyEvent::of(U'q')) break;
    if (*key == KeyEvent::of(U'a')) std::abort();
    if (*key == KeyEvent::of(U's')) std::raise(SIGSEGV);
    if (*key == KeyEvent::of(U't') || *key == KeyEvent::of(U'h') || *key == KeyEvent::of(U'i')) {
      std::raise(key->character == U't' ? SIGTERM : key->character == U'h' ? SIGHUP : SIGINT);
      break;
    }
    (void)terminal->write(fmt::format("<key {}>", describe_key(*key)));
  }
  terminal.reset();
  _exit(0);
}

/// A pty whose slave side a forked child runs `run_child` on.
class RawTerminalPty : public ::testing::Test {
 protected:
  void SetUp() override {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master_.valid());
    ASSERT_EQ(::grantpt(master_.get()), 0);
    ASSERT_EQ(::unlockpt(master_.get()), 0);
    slave_path_ = ::ptsname(master_.get());
    // Held open so the slave's modes live as long as the test.
    slave_.reset(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(slave_.valid());
    struct winsize size {};
    size.ws_col = 80;
    size.ws_row = 24;
    ASSERT_EQ(::ioctl(master_.get(), TIOCSWINSZ, &size), 0);
    original_modes_ = stty();
    ASSERT_NE(original_modes_.find("icanon"), std::string::npos);
  }

  void TearDown() override {
    if (program_ > 0) ::kill(program_, SIGKILL);
    if (leader_ > 0) ::waitpid(leader_, nullptr, 0);
  }

  /// Starts the program as a shell would run it: a session leader owns the pty as its
  /// controlling terminal and runs the program in its own foreground process group (so a
  /// stop signal is not discarded as it is for an orphaned group). The leader reports every
  /// change of the program's state on a pipe.
  void start_child() {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    leader_ = ::fork();
    ASSERT_GE(leader_, 0);
    if (leader_ == 0) {
      ::close(report[0]);
      ::setsid();
      const int tty = ::open(slave_path_.c_str(), O_RDWR);  // becomes the controlling terminal
      if (tty < 0) _exit(12);
      const pid_t program = ::fork();
      if (program == 0) {
        ::setpgid(0, 0);
        sigset_t quiet;
        sigemptyset(&quiet);
        sigaddset(&quiet, SIGTTOU);
        ::sigprocmask(SIG_BLOCK, &quiet, nullptr);
        ::tcsetpgrp(tty, ::getpid());
        ::sigprocmask(SIG_UNBLOCK, &quiet, nullptr);
        ::dup2(tty, 0);
        ::dup2(tty, 1);
        ::dup2(tty, 2);
        run_child();
      }
      (void)!::write(report[1], &program, sizeof program);
      for (;;) {
        int status = 0;
        if (::waitpid(program, &status, WUNTRACED | WCONTINUED) != program) _exit(13);
        (void)!::write(report[1], &status, sizeof status);
        if (WIFEXITED(status) || WIFSIGNALED(status)) _exit(0);
      }
    }
    ::close(report[1]);
    report_.reset(report[0]);
    ASSERT_EQ(::read(report_.get(), &program_, sizeof program_), static_cast<ssize_t>(sizeof program_));
    ASSERT_TRUE(wait_for_output(READY));
  }

  /// `stty -a` of the pty, as another process sees it.
  std::string stty() const {
    std::string command = "stty -a -F " + slave_path_;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char chunk[512];
    while (pipe != nullptr && std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
    if (pipe != nullptr) ::pclose(pipe);
    return out;
  }

  /// Reads the child's output until `text` has appeared (after what was already consumed).
  bool wait_for_output(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::CONDITION_LIMIT;
    while (output_.find(text, consumed_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd readable {master_.get(), POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t count = ::read(master_.get(), chunk, sizeof chunk);
      if (count <= 0) return false;
      output_.append(chunk, static_cast<std::size_t>(count));
    }
    consumed_ = output_.find(text, consumed_) + text.size();
    return true;
  }

  void send(std::string_view bytes) { ASSERT_EQ(::write(master_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

  /// Waits for the program's next change of state (ended, stopped, continued); returns its
  /// wait status.
  int wait_child() {
    int status = 0;
    EXPECT_EQ(::read(report_.get(), &status, sizeof status), static_cast<ssize_t>(sizeof status));
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      ::waitpid(leader_, nullptr, 0);
      leader_ = -1;
      program_ = -1;
    }
    return status;
  }

  UniqueFd master_;
  UniqueFd slave_;
  std::string slave_path_;
  std::string original_modes_;
  std::string output_;
  std::size_t consumed_ = 0;
  UniqueFd report_;
  pid_t leader_ = -1;
  pid_t program_ = -1;
};

TEST_F(RawTerminalPty, EntersRawModeAndReadsKeys) {
  start_child();
  const std::string raw = stty();
  EXPECT_NE(raw.find("-icanon"), std::string::npos);
  EXPECT_NE(raw.find("-echo "), std::string::npos);
  EXPECT_NE(raw.find("-isig"), std::string::npos);
  EXPECT_NE(output_.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(output_.find("\x1b[?2004h"), std::string::npos);
  send("x\x1b[A\x03");
  EXPECT_TRUE(wait_for_output("<key x><key Up><key Ctrl+c>"));
  send("q");
  const int status = wait_child();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stty(), original_modes_);
  EXPECT_TRUE(wait_for_output("\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l"));
}

TEST_F(RawTerminalPty, TerminationSignalsRestoreAndEndTheProcessBySignal) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    start_child();
    ASSERT_NE(stty(), original_modes_);
    ::kill(program_, signal_number);
    const int status = wait_child();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(stty(), original_modes_);
    EXPECT_TRUE(wait_for_output("\x1b[?1049l"));
  }
}

// A signal that comes during the UI's last step, after its last read, still ends it.
TEST_F(RawTerminalPty, ATerminationSignalAfterTheLastReadStillEndsTheProcessBySignal) {
  for (auto [key, signal_number] : {std::pair{"t", SIGTERM}, std::pair{"h", SIGHUP}, std::pair{"i", SIGINT}}) {
    SCOPED_TRACE(signal_number);
    start_child();
    send(key);
    const int status = wait_child();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(stty(), original_modes_);
  }
}

TEST_F(RawTerminalPty, CrashesRestoreTheTerminalBeforeDying) {
  for (auto [key, signal_number] : {std::pair{"a", SIGABRT}, std::pair{"s", SIGSEGV}}) {
    SCOPED_TRACE(signal_number);
    start_child();
    send(key);
    const int status = wait_child();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(stty(), original_modes_);
    EXPECT_TRUE(wait_for_output("\x1b[?1049l"));
  }
}

TEST_F(RawTerminalPty, StopRestoresAndContinueEntersRawModeAgain) {
  start_child();
  ::kill(program_, SIGTSTP);
  const int stopped = wait_child();
  ASSERT_TRUE(WIFSTOPPED(stopped));
  EXPECT_EQ(stty(), original_modes_);
  EXPECT_TRUE(wait_for_output("\x1b[?1049l"));
  ::kill(program_, SIGCONT);
  EXPECT_TRUE(WIFCONTINUED(wait_child()));
  EXPECT_TRUE(wait_for_output("<size 80x24>"));
  EXPECT_NE(stty().find("-icanon"), std::string::npos);
  send("q");
  const int status = wait_child();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(stty(), original_modes_);
}

TEST_F(RawTerminalPty, ReportsAResizeWithTheNewSize) {
  start_child();
  struct winsize size {};
  size.ws_col = 120;
  size.ws_row = 40;
  ASSERT_EQ(::ioctl(master_.get(), TIOCSWINSZ, &size), 0);
  EXPECT_TRUE(wait_for_output("<size 120x40>"));
  send("q");
  EXPECT_TRUE(WIFEXITED(wait_child()));
}

TEST(RawTerminal, RefusesWhenStandardInputIsNotATerminal) {
  // The test runner's standard input may be a terminal; a child with /dev/null shows the refusal.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    auto opened = RawTerminal::open();
    _exit(!opened && opened.error().message == "failed to initialize terminal: standard input is not a terminal" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kiv::terminal
