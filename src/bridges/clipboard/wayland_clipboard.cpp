/*
 * Moves clipboard content between this process and the Wayland session by running wl-paste to read
 * and wl-copy to write. Each operation looks its program up anew, runs it, and turns a missing
 * program, a failed start or a bad exit status into an error text. Reads go through
 * `run_captured`, while a write spawns the child itself, because it has to feed standard input and
 * then wait without relying on standard error to close. The lookup function is the only state,
 * shared by operations that run at once.
 */
#include "bridges/clipboard/wayland_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "bridges/clipboard/clipboard_protocol.h"
#include "process/child_process.h"
#include "util/output.h"
#include "util/sigpipe_blocked.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::string_view default_mime = "text/plain;charset=utf-8";
constexpr std::size_t max_error_output = 64 * 1024;

/// Reads what is available from a non-blocking descriptor, keeping at most `max_error_output`
/// bytes; false once it reached its end or failed.
bool drain_available(int fd, std::string& sink) {
  char buffer[4096];
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      // Once the sink is full, `room` is 0 and further bytes are dropped, but reading goes on so
      // that the pipe empties. With 65000 bytes kept and 4096 read, 536 are appended.
      std::size_t room = sink.size() < max_error_output ? max_error_output - sink.size() : 0;
      sink.append(buffer, std::min(room, static_cast<std::size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && errno == EAGAIN;
  }
}

/// Waits for `child` to exit while collecting its standard error from `errors`.
Result<ExitStatus> wait_collecting(Child& child, UniqueFd errors, std::string& standard_error) {
  bool open = true;
  // `drain_available` reads until EAGAIN, so on a blocking descriptor it would hang for as long as
  // a background copy keeps the pipe open.
  fcntl(errors.get(), F_SETFL, fcntl(errors.get(), F_GETFL) | O_NONBLOCK);
  while (true) {
    if (open) {
      pollfd watched{errors.get(), POLLIN, 0};
      // The 50 ms limit lets the loop notice the exit even while standard error stays open and
      // silent.
      if (poll(&watched, 1, 50) > 0) open = drain_available(errors.get(), standard_error);
    }
    auto exited = child.try_wait();
    if (!exited) return std::unexpected(exited.error());
    if (*exited) {
      // Picks up what the child wrote between the last poll and its exit.
      if (open) (void)drain_available(errors.get(), standard_error);
      return **exited;
    }
    // With standard error ended there is nothing left to poll, and looping on would spin.
    if (!open) return child.wait();
  }
}

}  // namespace

WaylandClipboard::WaylandClipboard(ProgramLookup find_program) : find_program_(std::move(find_program)) {}

Result<std::vector<std::string>> WaylandClipboard::list_types() {
  auto program = find_program_("wl-paste");
  if (!program) return fail("failed to run wl-paste --list-types: {}", os_error_text(ENOENT));
  CaptureOptions options;
  options.max_output_bytes = 4 * 1024 * 1024;
  auto ran = run_captured({program->string(), "--list-types"}, options);
  if (!ran) return fail("failed to run wl-paste --list-types: {}", ran.error().display());
  if (!ran->status.success()) return fail("{}", command_failure_message("wl-paste --list-types", ran->stderr_text));
  std::vector<std::string> types;
  std::string text = to_utf8_lossy(ran->stdout_text);
  for (std::string_view line : split_lines(text)) {
    std::string_view trimmed = trim_unicode_whitespace(line);
    if (!trimmed.empty()) types.emplace_back(trimmed);
  }
  return types;
}

Result<ClipboardContent> WaylandClipboard::read(const std::optional<std::string>& mime, std::uint64_t limit) {
  auto program = find_program_("wl-paste");
  if (!program) return fail("failed to run wl-paste: {}", os_error_text(ENOENT));
  std::vector<std::string> argv = {program->string()};
  if (mime) {
    argv.push_back("--type");
    argv.push_back(*mime);
  }
  CaptureOptions options;
  // One byte past the limit is enough to know the content is too large; standard error keeps
  // at least enough room for the tool's message.
  const std::uint64_t kept = std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max() - 1);
  // A limit of 10 keeps up to 65536 bytes, a limit of 1000000 up to 1000001. Capping `kept` one
  // below the maximum stops the addition from wrapping to 0.
  options.max_output_bytes = std::max<std::size_t>(static_cast<std::size_t>(kept) + 1, max_error_output);
  auto ran = run_captured(argv, options);
  if (!ran) return fail("failed to run wl-paste: {}", ran.error().display());
  if (!ran->status.success()) return fail("{}", command_failure_message("wl-paste", ran->stderr_text));
  // Small limits depend on this check: 100 bytes against a limit of 10 fit into the capture whole
  // and are refused only here.
  if (ran->stdout_size > limit) return fail("clipboard payload is {} bytes, above limit {}", ran->stdout_size, limit);
  return ClipboardContent{std::move(ran->stdout_text), mime.value_or(std::string(default_mime))};
}

Result<void> WaylandClipboard::write(const std::string& mime, std::string_view bytes) {
  auto program = find_program_("wl-copy");
  if (!program) return fail("failed to run wl-copy: {}", os_error_text(ENOENT));
  SpawnRequest request({program->string(), "--type", mime});
  request.stdin_mode = Stdio::pipe;
  // The copy that stays behind to serve the clipboard must not hold the user's terminal.
  request.stdout_mode = Stdio::null;
  request.stderr_mode = Stdio::pipe;
  auto child = Child::spawn(request);
  if (!child) return fail("failed to run wl-copy: {}", child.error().display());
  UniqueFd input = child->take_stdin();
  if (!input) return fail("failed to open wl-copy stdin");
  Result<void> written;
  {
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process;
    // with it blocked, the write fails with an error kept in `written`.
    SigpipeBlocked blocked;
    written = write_all(input.get(), bytes);
  }
  // Closing the pipe marks the end of the content; wl-copy reads until then, so waiting with it
  // open would not finish.
  input.reset();
  std::string standard_error;
  auto status = wait_collecting(*child, child->take_stderr(), standard_error);
  if (!status) return fail("failed to wait for wl-copy: {}", status.error().display());
  // A tool that failed before it read everything says why itself; its closed input is only
  // the consequence.
  if (!status->success()) return fail("{}", command_failure_message("wl-copy", standard_error));
  if (!written) return fail("failed to write wl-copy stdin: {}", written.error().display());
  return {};
}

}  // namespace kiv
