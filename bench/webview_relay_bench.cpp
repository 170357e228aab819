// Requests per second and MiB/s through the webview relay (host listener -> relay ->
// upstream.sock -> the python relay shim -> the application) against the same application
// reached directly on the loopback, for 1 KiB and 1 MiB response bodies. Not a test: it prints
// medians of several rounds and the ratios. Each round measures direct and relayed requests one
// right after the other, so that both see the same load of the machine.
//
//   build/bench/webview_relay_bench [requests per round=200] [rounds=5]   (--help says more)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bridges/webview_relay/relay_assets.h"
#include "bridges/webview_relay/webview_relay.h"
#include "process/child_process.h"
#include "util/path_search.h"
#include "util/socket_io.h"
#include "util/wait_ready.h"

using namespace kiv;

namespace {

// The application under test. It binds port 0, so the kernel picks a free port, and prints that
// port as its first output line, which main reads. The flush is needed because Python buffers
// output to a pipe. It closes each connection after one response, which is how fetch recognises
// the end, and it answers as HTTP/1.1, which fetch checks for.
constexpr const char* APP = R"(
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
BODIES = {"/small": b"s" * 1024, "/large": b"L" * (1024 * 1024)}
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        body = BODIES.get(self.path.split("?")[0], b"")
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

/// One GET on a new connection, read to the end; the body's size, or nothing on failure.
std::optional<std::size_t> fetch(std::uint16_t port, const std::string& path) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  // "Connection: close" matters here: the loop below reads until the peer closes and does not look
  // at Content-Length, so a connection kept open would leave it waiting.
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!send_all(fd.get(), request)) return std::nullopt;
  std::string response;
  // Holds 256 KiB per read. A 1 MiB response with its head needs at least five reads, while a
  // small one can arrive in a single read.
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    auto got = read_some(fd.get(), buffer.data(), buffer.size(), {});
    if (!got) return std::nullopt;
    if (*got == 0) break;
    response.append(buffer.data(), *got);
  }
  std::size_t head = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.1 200") || head == std::string::npos) return std::nullopt;
  // Skips the head and the four bytes of the blank line that ends it. If the separator starts at
  // byte 96 of 1124, the body is 1124 - 96 - 4 = 1024 bytes.
  return response.size() - head - 4;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Figures {
  double requests_per_second;
  double mib_per_second;
  double ms_per_request;
};

/// One round: `requests` requests to `port` one after the other; the seconds they took and the
/// body bytes they got.
std::pair<double, std::size_t> timed_round(std::uint16_t port, const std::string& path, int requests) {
  auto start = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < requests; ++i) {
    auto got = fetch(port, path);
    // A single failed request ends the whole run, because a round with fewer completed requests
    // could not be compared with the others.
    if (!got) {
      std::fprintf(stderr, "request to port %u failed\n", port);
      std::exit(1);
    }
    bytes += *got;
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), bytes};
}

// `seconds` holds one entry per round, but `bytes` and `requests` belong to a single round. For
// 200 requests of 1 KiB with a median of 0.1 s this gives 2000 requests/s, about 1.95 MiB/s and
// 0.5 ms per request.
Figures figures(const std::vector<double>& seconds, std::size_t bytes, int requests) {
  double s = median(seconds);
  return {requests / s, static_cast<double>(bytes) / (1024.0 * 1024.0) / s, 1000.0 * s / requests};
}

/// Direct and relayed figures of `rounds` rounds, each round direct first and relayed at once after.
std::pair<Figures, Figures> measure_side_by_side(std::uint16_t direct_port, std::uint16_t relay_port,
                                                 const std::string& path, int requests, int rounds) {
  std::vector<double> direct_seconds;
  std::vector<double> relay_seconds;
  std::size_t direct_bytes = 0;
  std::size_t relay_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    auto [direct, direct_got] = timed_round(direct_port, path, requests);
    auto [relayed, relay_got] = timed_round(relay_port, path, requests);
    direct_seconds.push_back(direct);
    relay_seconds.push_back(relayed);
    // Overwritten rather than summed, since figures divides the bytes of one round by the median
    // time of one round. The path and request count are the same in each round, so the last one
    // can stand for all.
    direct_bytes = direct_got;
    relay_bytes = relay_got;
  }
  return {figures(direct_seconds, direct_bytes, requests), figures(relay_seconds, relay_bytes, requests)};
}

constexpr const char* USAGE =
    "usage: webview_relay_bench [REQUESTS [ROUNDS]]\n"
    "\n"
    "Times requests through the webview relay against the same server reached directly, for 1 KiB\n"
    "and 1 MiB bodies, and prints medians of ROUNDS rounds (default 5) of REQUESTS requests\n"
    "(default 200; a quarter of them, at least 10, for 1 MiB bodies). Needs python3 on PATH.\n";

/// A positive count given on the command line, or nothing.
std::optional<int> positive_count(const char* text) {
  int value = 0;
  std::string_view view(text);
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  // The whole text must be a number: "20x" stops at the x and is refused, as are an empty text, a
  // value too large for int, "0" and "-3". from_chars also takes no leading plus sign or space.
  if (error != std::errc() || end != view.data() + view.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  // Help is looked for before the counts are parsed, so "--help" prints the usage with status 0 in
  // whatever position it stands, instead of failing as a bad count.
  if (std::any_of(arguments.begin(), arguments.end(), [](std::string_view a) { return a == "-h" || a == "--help"; })) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  std::optional<int> requests = argc > 1 ? positive_count(argv[1]) : 200;
  std::optional<int> rounds = argc > 2 ? positive_count(argv[2]) : 5;
  // Wrong arguments end with status 2, while a failure during setup or a request ends with status
  // 1.
  if (argc > 3 || !requests || !rounds) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  // A writable array and not a pointer to a literal, because mkdtemp replaces the six X characters
  // in place.
  char dir_template[] = "/tmp/kiv-relay-bench.XXXXXX";
  std::filesystem::path dir = mkdtemp(dir_template);
  std::string python = find_in_path("python3").value_or("/usr/bin/python3").string();
  {
    // The relay, both children and the pipe's descriptor are locals of this inner block, so their
    // destructors run before remove_all deletes the directory that holds their files.
    auto relay = start_webview_relay(dir / "relay");
    if (!relay || !write_webview_relay_assets(relay->directory())) return 1;
    std::filesystem::path upstream = relay->directory() / "upstream.sock";

    SpawnRequest shim_request({python, (relay->directory() / "webview-relay-shim").string()});
    // The shim learns the socket path from this variable. It has to be the same path that the
    // probe below connects to.
    shim_request.environment = std::vector<std::string>{"KIV_WEBVIEW_RELAY_UPSTREAM_SOCKET=" + upstream.string()};
    shim_request.stdin_mode = Stdio::null;
    shim_request.stderr_mode = Stdio::null;
    auto shim = Child::spawn(shim_request);

    std::filesystem::path app_path = dir / "app.py";
    FILE* file = std::fopen(app_path.c_str(), "w");
    std::fputs(APP, file);
    std::fclose(file);
    SpawnRequest app_request({python, app_path.string()});
    app_request.stdin_mode = Stdio::null;
    // Only the application gets a pipe for its output, since its port number has to come back to
    // this process.
    app_request.stdout_mode = Stdio::pipe;
    auto app = Child::spawn(app_request);
    if (!shim || !app) return 1;
    UniqueFd app_out = app->take_stdout();
    LineReader reader(app_out.get(), 64);
    // Waits for the port line. The Python server binds and listens in its constructor, before it
    // prints, so once the line is here the application can be connected to without further
    // polling.
    auto line = reader.read_line({});
    std::uint16_t app_port = static_cast<std::uint16_t>(std::stoi(line && *line ? **line : "0"));

    // The shim reports nothing back, so its readiness is found out by connecting to its socket; an
    // empty result stands for "not yet".
    std::function<std::optional<bool>()> probe = [&]() -> std::optional<bool> {
      if (unix_socket_accepts(upstream)) return true;
      return std::nullopt;
    };
    if (!wait_until_ready<bool>(std::chrono::seconds(20), std::chrono::milliseconds(20), probe)) return 1;
    auto url = register_relay_port(relay->socket_path(), app_port, "/");
    if (!url) return 1;
    // This bench registers a single port, and the last entry of the list is taken as the host port
    // that leads to it.
    std::uint16_t relay_port = relay->host_ports().back();

    std::printf("webview relay: %d requests per round, median of %d rounds, one request per connection\n", *requests,
                *rounds);
    std::printf("%-6s %-7s %12s %10s %12s\n", "body", "path", "requests/s", "MiB/s", "ms/request");
    // Large bodies use a quarter of the requests but at least 10: 200 gives 50, and 20 gives 10
    // rather than 5.
    for (const auto& [label, path, count] :
         {std::tuple{"1 KiB", "/small", *requests}, std::tuple{"1 MiB", "/large", std::max(*requests / 4, 10)}}) {
      auto [direct, relayed] = measure_side_by_side(app_port, relay_port, path, count, *rounds);
      std::printf("%-6s %-7s %12.0f %10.1f %12.3f\n", label, "direct", direct.requests_per_second,
                  direct.mib_per_second, direct.ms_per_request);
      std::printf("%-6s %-7s %12.0f %10.1f %12.3f\n", label, "relay", relayed.requests_per_second,
                  relayed.mib_per_second, relayed.ms_per_request);
      // Both paths carry the same number of bytes per round, so the throughput ratio equals the
      // inverse time ratio. With 0.5 ms direct and 1.0 ms relayed, this prints 0.500 ms added and
      // 50%.
      std::printf("%-6s added %.3f ms per request; relay throughput %.0f%% of direct\n", label,
                  relayed.ms_per_request - direct.ms_per_request,
                  100.0 * relayed.mib_per_second / direct.mib_per_second);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
