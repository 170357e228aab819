// The sandbox side of the relay (the python shims from assets/) against the host side, with a
// real HTTP application behind the shim and curl in the browser's place.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridges/webview_relay/relay_assets.h"
#include "bridges/webview_relay/webview_relay.h"
#include "crypto/base64.h"
#include "process/child_process.h"
#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/path_search.h"
#include "util/socket_io.h"
#include "util/text.h"
#include "util/wait_ready.h"

namespace kiv {
namespace {

using nlohmann::json;
using test_support::TempDir;

/// A small application for the sandbox side: it answers GET with what it saw and POST with
/// the body it got, and prints its port first.
constexpr const char* APP = R"(
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def answer(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("X-App", "yes")
        self.send_header("Connection", "close")
        self.send_header("Keep-Alive", "timeout=5")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        seen = {"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
        self.answer(json.dumps(seen).encode(), "application/json")
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer(body, "application/octet-stream")
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// Gives each test its own relay in a temporary directory, with both python shims written beside
// its sockets. The shim and the application are started on demand, because some tests need
// neither. Members are destroyed in reverse order, so the processes and the relay go before the
// directory they use.
class RelayShimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = find_in_path("python3").value_or("/usr/bin/python3").string();
    auto relay = start_webview_relay(dir_ / "relay");
    ASSERT_TRUE(relay) << relay.error().display();
    relay_.emplace(std::move(*relay));
    // The assets go into the directory the running relay reports, so the relay has to start first;
    // start_shim and url_tool run the scripts from there.
    ASSERT_TRUE(write_webview_relay_assets(relay_->directory()));
  }

  // The order matters: callers replace the entry at index 1 to point the URL tool at another relay
  // socket.
  std::vector<std::string> environment() const {
    return {"PATH=/usr/bin:/bin", "KIV_WEBVIEW_RELAY_SOCKET=" + relay_->socket_path().string(),
            "KIV_WEBVIEW_RELAY_UPSTREAM_SOCKET=" + (relay_->directory() / "upstream.sock").string()};
  }

  /// Starts the relay shim and waits for its socket.
  void start_shim() {
    SpawnRequest request({python_, (relay_->directory() / "webview-relay-shim").string()});
    request.environment = environment();
    request.stdin_mode = Stdio::null;
    request.stderr_mode = Stdio::pipe;
    auto shim = Child::spawn(request);
    ASSERT_TRUE(shim);
    shim_.emplace(std::move(*shim));
    // An empty result means "not yet" and the probe runs again after 20 ms. Without this wait a
    // test could connect before the shim has bound its socket.
    std::function<std::optional<bool>()> probe = [&]() -> std::optional<bool> {
      if (unix_socket_accepts(relay_->directory() / "upstream.sock")) return true;
      return std::nullopt;
    };
    ASSERT_TRUE(wait_until_ready<bool>(test_support::CONDITION_LIMIT, std::chrono::milliseconds(20), probe));
  }

  /// Starts the application and returns its port.
  std::uint16_t start_app() {
    // The application binds port 0, so the kernel picks a free port and parallel runs do not
    // collide; the port is known only from the line it prints.
    test_support::write_text(dir_ / "app.py", APP);
    SpawnRequest request({python_, (dir_ / "app.py").string()});
    request.stdin_mode = Stdio::null;
    request.stdout_mode = Stdio::pipe;
    auto app = Child::spawn(request);
    EXPECT_TRUE(app);
    // The pipe is taken before the child moves into the fixture. It is then kept in app_output_,
    // so it stays open for the rest of the test.
    UniqueFd out = app->take_stdout();
    app_.emplace(std::move(*app));
    // A port has at most five digits, so 100 bytes are plenty for the line.
    LineReader reader(out.get(), 100);
    IoWait wait;
    wait.idle_timeout = test_support::CONDITION_LIMIT;
    auto line = reader.read_line(wait);
    app_output_ = std::move(out);
    EXPECT_TRUE(line && *line) << "the application never said its port";
    // A function that returns a value cannot use ASSERT, so a missing line is recorded above and
    // "0" keeps std::stoi from throwing.
    return static_cast<std::uint16_t>(std::stoi(line && *line ? **line : "0"));
  }

  // Runs the URL tool to its end and returns its output and status. Without with_socket the tool
  // is pointed at a path where nothing listens.
  CapturedOutput url_tool(const std::vector<std::string>& arguments, bool with_socket = true) {
    std::vector<std::string> argv = {python_, (relay_->directory() / "kiv-webview-url").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CaptureOptions options;
    options.environment = environment();
    if (!with_socket) {
      options.environment->at(1) = "KIV_WEBVIEW_RELAY_SOCKET=" + (dir_ / "missing.sock").string();
      // No relay will appear: two tries show the retry without waiting out all forty.
      options.environment->push_back("KIV_WEBVIEW_URL_CONNECT_ATTEMPTS=2");
    }
    options.timeout = std::chrono::seconds(60);
    auto result = run_captured(argv, options);
    EXPECT_TRUE(result);
    return result ? *result : CapturedOutput{};
  }

  CapturedOutput curl(const std::vector<std::string>& arguments) {
    // With -i the response head comes before the body in the output, so callers split at the first
    // empty line. -sS hides the progress display but keeps error messages on stderr.
    std::vector<std::string> argv = {find_in_path("curl").value_or("/usr/bin/curl").string(), "-sS", "-i", "--max-time",
                                     "60"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto result = run_captured(argv);
    EXPECT_TRUE(result);
    return result ? *result : CapturedOutput{};
  }

  /// One request line straight to the shim's socket, and its answer.
  json ask_shim(const std::string& line) {
    auto connection = connect_unix_socket(relay_->directory() / "upstream.sock", geteuid());
    EXPECT_TRUE(connection);
    if (!connection) return nullptr;
    // The line is sent from a thread of its own, because several megabytes do not fit in the
    // socket's buffer and the shim may answer before it has read them all. Closing the write side
    // afterwards marks the end of the input, which is how the empty request reaches the shim.
    std::thread writer([&] {
      (void)send_all(connection->get(), line);
      (void)shutdown(connection->get(), SHUT_WR);
    });
    LineReader reader(connection->get(), 64 << 20);
    IoWait wait;
    wait.idle_timeout = std::chrono::seconds(60);
    auto answer = reader.read_line(wait);
    (void)shutdown(connection->get(), SHUT_RDWR);
    // The shutdown of both directions makes a send that is still blocked fail, so the join returns
    // even when the shim has stopped reading.
    writer.join();
    // No answer becomes a JSON null, which differs from the expected objects and fails the
    // caller's comparison.
    return answer && *answer ? json::parse(**answer) : json(nullptr);
  }

  // Declared first and so destroyed last, after the members that use files in it.
  TempDir dir_;
  std::string python_;
  std::optional<WebviewRelayGuard> relay_;
  std::optional<Child> shim_;
  std::optional<Child> app_;
  UniqueFd app_output_;
};

TEST_F(RelayShimsTest, ABrowserReachesTheSandboxAppThroughTheRelayUrl) {
  start_shim();
  std::uint16_t app_port = start_app();
  auto registered = url_tool({std::to_string(app_port), "app"});
  ASSERT_EQ(registered.status.code, 0) << registered.stderr_text;
  std::string url(trim_ascii_whitespace(registered.stdout_text));
  // The newest registration is the last entry in host_ports, so back() is the port just handed
  // out.
  ASSERT_EQ(url, fmt::format("http://127.0.0.1:{}/app", relay_->host_ports().back()));

  // X-Test has to reach the application; Proxy-Connection concerns only the hop between curl and
  // the relay and has to be dropped.
  auto page = curl({url + "?q=1", "-H", "X-Test: 1", "-H", "Proxy-Connection: keep-alive"});
  ASSERT_EQ(page.status.code, 0) << page.stderr_text;
  std::size_t body_at = page.stdout_text.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << page.stdout_text;
  std::string head = page.stdout_text.substr(0, body_at);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nX-App: yes"), std::string::npos) << head;
  // The application does send Keep-Alive: timeout=5, so its absence here shows that the header was
  // removed on the way back.
  EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
  // The offset of 4 skips the "\r\n\r\n" that ends the head.
  json seen = json::parse(page.stdout_text.substr(body_at + 4));
  EXPECT_EQ(seen["path"], "/app?q=1");
  std::vector<std::string> names;
  // Header names are case-insensitive and may change case on the way, so they are compared in
  // lower case.
  for (const auto& header : seen["headers"]) names.push_back(ascii_lowercase(header[0].get<std::string>()));
  EXPECT_NE(std::find(names.begin(), names.end(), "x-test"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "proxy-connection"), names.end());
  // The application sees its own address as the host, not the relay's.
  for (const auto& header : seen["headers"]) {
    if (ascii_lowercase(header[0].get<std::string>()) == "host") {
      EXPECT_EQ(header[1], fmt::format("127.0.0.1:{}", app_port));
    }
  }

  // A large body both ways.
  std::string body(1024 * 1024, '\0');
  // 7919 is odd, so its products run through all 256 byte values before they repeat: 0, 239, 222
  // and so on. The body thus holds NULs, line breaks and bytes that are not UTF-8, which would
  // show damage by text handling.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) & 0xFF);
  test_support::write_text(dir_ / "body.bin", body);
  auto echoed =
      curl({url + "/upload", "--data-binary", "@" + (dir_ / "body.bin").string(), "-o", (dir_ / "echo.bin").string()});
  ASSERT_EQ(echoed.status.code, 0) << echoed.stderr_text;
  std::string echo = test_support::read_text(dir_ / "echo.bin");  // with the head, as -i asks
  ASSERT_NE(echo.find("\r\n\r\n"), std::string::npos);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of a megabyte each.
  EXPECT_TRUE(echo.substr(echo.find("\r\n\r\n") + 4) == body);

  // Without the application the browser gets the shim's error as 502.
  auto gone = url_tool({"1", "/"});
  // Registering succeeds although no application answers at port 1; the failure appears only when
  // curl makes a request.
  ASSERT_EQ(gone.status.code, 0) << gone.stderr_text;
  auto refused = curl({std::string(trim_ascii_whitespace(gone.stdout_text))});
  EXPECT_TRUE(refused.stdout_text.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << refused.stdout_text;
  // The shim's own error text travels through the relay into the body of the 502 page.
  EXPECT_NE(refused.stdout_text.find("Connection refused"), std::string::npos) << refused.stdout_text;
}

TEST_F(RelayShimsTest, TheShimAnswersFaultyRequestsWithItsErrors) {
  start_shim();
  struct Case {
    std::string line;
    std::string error;
  };
  // 65536 is one past the highest port, while "80" and false have the wrong JSON type. The request
  // without a type yields "None", Python's text for a missing value. The last line is 9,437,184
  // spaces and a newline, rejected for its length before its content matters.
  std::vector<Case> cases = {
      {R"({"type":"http_request","port":0,"method":"GET"})"
       "\n",
       "invalid port"},
      {R"({"type":"http_request","port":65536,"method":"GET"})"
       "\n",
       "invalid port"},
      {R"({"type":"http_request","port":"80","method":"GET"})"
       "\n",
       "invalid port"},
      {R"({"type":"http_request","port":false,"method":"GET"})"
       "\n",
       "invalid port"},
      {R"({"type":"http_request","port":80,"method":""})"
       "\n",
       "missing method"},
      {R"({"type":"http_request","port":80,"method":"GET","body_base64":"@@"})"
       "\n",
       "invalid body_base64"},
      {R"({"type":"other"})"
       "\n",
       "unknown request type: other"},
      {R"({"port":1})"
       "\n",
       "unknown request type: None"},
      {"", "empty request"},
      {std::string(9 * 1024 * 1024, ' ') + "\n", "message too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    json answer = ask_shim(c.line);
    // The whole object is compared, so an additional member in the answer would fail too.
    EXPECT_EQ(answer, json({{"ok", false}, {"error", c.error}}));
  }
  // A line just under the limit is read whole.
  std::string body(5 * 1024 * 1024, 'z');
  // The body of 5,242,880 bytes becomes 6,990,508 Base64 characters, which must pass where the 9
  // MiB line above did not.
  json answer =
      ask_shim(R"({"type":"http_request","port":1,"method":"POST","body_base64":")" + base64_encode(body) + "\"}\n");
  EXPECT_EQ(answer["ok"], false);
  // A refused connection shows that the shim accepted the line and got as far as contacting port
  // 1.
  EXPECT_NE(answer["error"].get<std::string>().find("refused"), std::string::npos) << answer;
}

TEST_F(RelayShimsTest, TheUrlToolReportsItsFailures) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // The first three cases fail with the tool's own messages. Ports 0 and 70000 are sent on, and
  // the relay's refusal comes back behind "relay error: ".
  std::vector<Case> cases = {
      {{}, "Usage: kiv-webview-url <port> [base_path]\n"},
      {{"1", "2", "3"}, "Usage: kiv-webview-url <port> [base_path]\n"},
      {{"abc"}, "invalid port: abc\n"},
      {{"0"}, "relay error: invalid port\n"},
      {{"70000"}, "relay error: invalid request: invalid value: integer `70000`, expected u16 at line 1 column 34\n"},
  };
  for (const Case& c : cases) {
    auto result = url_tool(c.arguments);
    EXPECT_EQ(result.status.code, 1);
    EXPECT_EQ(result.stderr_text, c.message);
  }
  // With false the tool gets a socket path that does not exist. The system's reason after the
  // colon is left out of the comparison.
  auto missing = url_tool({"80"}, false);
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_TRUE(missing.stderr_text.starts_with("could not connect to relay socket at " +
                                              (dir_ / "missing.sock").string() + ": "))
      << missing.stderr_text;
}

TEST_F(RelayShimsTest, IdleRegistrationConnectionsDelayARegistrationButNeverRefuseIt) {
  // Forty connections that never send a line: more than the relay serves at once.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 40; ++i) {
    auto connection = connect_unix_socket(relay_->socket_path(), geteuid());
    ASSERT_TRUE(connection) << connection.error().message;
    // The vector keeps the connections open; closing one would free its place at the relay.
    idle.push_back(std::move(*connection));
  }
  // A connection beyond the relay's capacity is told why it is turned away.
  LineReader refused(idle.back().get(), 64 * 1024);
  IoWait wait;
  wait.idle_timeout = std::chrono::seconds(30);
  auto answer = refused.read_line(wait);
  ASSERT_TRUE(answer) << answer.error().message;
  // This client has sent nothing, so the relay must answer "busy" without waiting for a line. The
  // text in value_or makes a silent close readable in the failure message.
  EXPECT_EQ(answer->value_or("(the relay closed the connection)"), R"({"ok":false,"error":"busy"})");

  // The URL tool is turned away too while the idle connections hold every worker, tries again,
  // and gets its URL once the relay has cut them off.
  std::uint16_t app_port = start_app();
  auto registered = url_tool({std::to_string(app_port)});
  ASSERT_EQ(registered.status.code, 0) << registered.stderr_text;
  EXPECT_EQ(std::string(trim_ascii_whitespace(registered.stdout_text)),
            fmt::format("http://127.0.0.1:{}/", relay_->host_ports().back()));
}

TEST_F(RelayShimsTest, TheUrlToolGivesUpOnARelayThatStaysBusy) {
  // A stand-in relay that is always busy.
  auto path = dir_ / "busy.sock";
  auto listener = listen_unix_socket(path, 16);
  ASSERT_TRUE(listener);
  // The thread captures the bare descriptor, so listener has to outlive it. It does, because
  // busy_relay is declared later: its destructor requests the stop and joins before the listener
  // closes.
  std::jthread busy_relay([fd = listener->get()](std::stop_token stop) {
    while (!stop.stop_requested()) {
      IoWait wait;
      // The short timeout brings the loop back to its stop check, so the join at the end of the
      // test waits about 200 ms at most for an idle accept.
      wait.idle_timeout = std::chrono::milliseconds(200);
      auto connection = accept_connection(fd, wait);
      if (!connection) continue;
      (void)send_all(connection->get(), "{\"ok\":false,\"error\":\"busy\"}\n");
      // Takes the request bytes that have arrived, without waiting for more. On Linux, closing a
      // Unix socket with unread data resets the peer's connection.
      char unread[4096];
      (void)!recv(connection->get(), unread, sizeof unread, MSG_DONTWAIT);
    }
  });
  std::vector<std::string> argv = {python_, (relay_->directory() / "kiv-webview-url").string(), "8080"};
  CaptureOptions options;
  options.environment = environment();
  options.environment->at(1) = "KIV_WEBVIEW_RELAY_SOCKET=" + path.string();
  // The number of tries is left at the tool's default here, so the whole series of retries has to
  // end within this minute.
  options.timeout = std::chrono::seconds(60);
  auto result = run_captured(argv, options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status.code, 1);
  // After its last try the tool reports the relay's own reason, not a failure to connect.
  EXPECT_EQ(result->stderr_text, "relay error: busy\n");
}

}  // namespace
}  // namespace kiv
