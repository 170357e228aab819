#pragma once

// Helpers of the bridge tests: a line client for bridge sockets, a free loopback port,
// file-backed wl-paste and wl-copy.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bridges/desktop_operations.h"
#include "process/child_process.h"
#include "support/test_support.h"
#include "util/file_io.h"
#include "util/socket_io.h"
#include "util/text.h"

namespace kiv::test_support {

/// One client connection with a line reader; every read waits at most 10 s, so that a
/// fault shows as a failed test rather than a hang.
class LineClient {
 public:
  explicit LineClient(UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get(), 64 * 1024 * 1024) {}
  static LineClient connect(const std::filesystem::path& socket) {
    auto fd = connect_unix_socket(socket, geteuid());
    if (!fd) throw std::runtime_error("cannot connect to " + socket.string() + ": " + fd.error().display());
    return LineClient(std::move(*fd));
  }
  void send(const std::string& text) {
    if (!send_all(fd_.get(), text)) throw std::runtime_error("send failed");
  }
  /// The next line without its line feed; "<eof>" at the end of the stream, "<error: ...>".
  std::string line() {
    auto line = reader_.read_line(IoWait{std::chrono::seconds(10), std::nullopt, nullptr});
    if (!line) return "<error: " + line.error().display() + ">";
    if (!*line) return "<eof>";
    return std::move(**line);
  }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  LineReader reader_;
};

/// A loopback port that was free a moment ago, for a listener the code under test opens
/// itself. It is taken below the kernel's ephemeral range: a port the kernel handed out for
/// port 0 is the very kind it also hands to the next outgoing connection of any process,
/// which on a busy machine took such a port before the test could listen on it again.
inline std::uint16_t free_loopback_port() {
  unsigned ephemeral_low = 32768;
  if (auto range = read_file("/proc/sys/net/ipv4/ip_local_port_range")) {
    ephemeral_low = static_cast<unsigned>(std::strtoul(range->c_str(), nullptr, 10));
  }
  constexpr unsigned lowest = 10000;
  if (ephemeral_low > lowest + 1000) {
    std::random_device seed;
    std::minstd_rand pick(seed());
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<std::uint16_t>(lowest + pick() % (ephemeral_low - lowest));
      if (listen_loopback_tcp(LoopbackAddress::ipv4, port, 1)) return port;
    }
  }
  auto listener = listen_loopback_tcp(LoopbackAddress::ipv4, 0, 1);
  if (!listener) throw std::runtime_error("cannot bind a loopback port");
  return *bound_port(listener->get());
}

/// Everything a peer sends until it closes (at most 10 s).
inline std::string read_to_end(int fd) {
  std::string all;
  char buffer[4096];
  while (true) {
    auto got = read_some(fd, buffer, sizeof buffer, IoWait{std::chrono::seconds(10), std::nullopt, nullptr});
    if (!got || *got == 0) return all;
    all.append(buffer, *got);
  }
}

}  // namespace kiv::test_support

namespace kiv::test_support {

/// File-backed stand-ins for wl-paste and wl-copy in `directory`: the clipboard is the file
/// "clipboard" with its type in "type"; every call appends its arguments to "calls". "fail"
/// makes them exit 1 with its content on standard error. wl-copy leaves a process behind that
/// holds its standard error open for two minutes, as the real one serves the clipboard after
/// it returned; its process id goes to "leftover".
inline void install_fake_wayland_tools(const std::filesystem::path& directory) {
  const std::string dir = directory.string();
  write_text(
      directory / "wl-paste",
      "#!/bin/sh\nd='" + dir +
          "'\necho \"wl-paste $*\" >> \"$d/calls\"\n"
          "if [ -f \"$d/fail\" ]; then cat \"$d/fail\" >&2; exit 1; fi\n"
          "if [ \"$1\" = --list-types ]; then [ -f \"$d/type\" ] && { cat \"$d/type\"; echo; echo TEXT; }; exit 0; "
          "fi\n"
          "if [ -n \"$2\" ] && [ \"$2\" != \"$(cat \"$d/type\" 2>/dev/null)\" ]; then echo 'No suitable type of "
          "content copied' >&2; exit 1; fi\n"
          "cat \"$d/clipboard\"\n",
      0755);
  write_text(directory / "wl-copy",
             "#!/bin/sh\nd='" + dir +
                 "'\necho \"wl-copy $*\" >> \"$d/calls\"\n"
                 "if [ -f \"$d/fail\" ]; then cat \"$d/fail\" >&2; exit 1; fi\n"
                 "cat > \"$d/clipboard\"\nprintf '%s' \"$2\" > \"$d/type\"\n"
                 "sleep 120 >/dev/null </dev/null &\necho $! > \"$d/leftover\"\n",
             0755);
}

/// A program lookup that finds only what lies in `directory`.
inline std::function<std::optional<std::filesystem::path>(std::string_view)> programs_in(
    const std::filesystem::path& directory) {
  return [directory](std::string_view name) -> std::optional<std::filesystem::path> {
    auto path = directory / std::string(name);
    if (std::filesystem::exists(path)) return path;
    return std::nullopt;
  };
}

}  // namespace kiv::test_support
