/*
 * Runs the host side of the relay inside the test process and talks to it over real sockets, with
 * the tests playing sandbox, shim and browser. A registration on relay.sock yields a loopback TCP
 * port; a request to that port is forwarded to upstream.sock, and the JSON answer returns to the
 * browser as HTTP. Both sockets lie in one runtime directory, which the guard removes when it
 * drops. A test therefore starts the relay first, then registers, and listens on upstream.sock
 * before it sends a browser request. Further tests cover limits, the log, the client's checks of
 * replies and the installed scripts.
 */
#include "bridges/webview_relay/webview_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/embedded.h"
#include "crypto/base64.h"
#include "bridges/webview_relay/relay_assets.h"
#include "process/child_process.h"
#include "support/test_support.h"
#include "util/path_search.h"
#include "util/socket_io.h"

namespace kiv {
namespace {

using nlohmann::json;
using test_support::TempDir;

// For /proc/self/fd the count includes the descriptor the iterator itself holds open. Both
// measurements include it, so they can still be compared.
std::size_t count_entries(const char* directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

/// One registration line sent on a fresh connection, and the reply line ("" when none came).
std::string register_raw(const std::filesystem::path& socket_path, const std::string& line) {
  auto connection = connect_unix_socket(socket_path, geteuid());
  // EXPECT is used because ASSERT cannot leave a function that returns a string; the early return
  // below keeps the failed connection from being used.
  EXPECT_TRUE(connection) << (connection ? "" : connection.error().message);
  if (!connection) return "";
  EXPECT_TRUE(send_all(connection->get(), line));
  (void)shutdown(connection->get(), SHUT_WR);
  // The write side is closed by now, which tells the relay that no more input follows, while the
  // reply can still be read.
  LineReader reader(connection->get(), 1 << 20);
  IoWait wait;
  wait.idle_timeout = std::chrono::seconds(30);
  auto reply = reader.read_line(wait);
  // An error, a timeout and a close without a line all become "", so a caller that expects ""
  // cannot tell them apart.
  return reply && *reply ? **reply : "";
}

// A completed connect shows only that something listens on the loopback port; no request is sent,
// and the connection closes on return.
bool accepts_tcp(std::uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

class WebviewRelayTest : public ::testing::Test {
 protected:
  // The parent "runtime" does not exist in a fresh temporary directory, so a test that does not
  // create it also checks that the start makes both levels.
  std::filesystem::path relay_dir() const { return dir_ / "runtime" / "kiv-webview-relay-7"; }
  TempDir dir_;
};

TEST_F(WebviewRelayTest, RegistrationsGetListenersAndTheirUrls) {
  // A stale socket of an earlier run does not stop the start.
  std::filesystem::create_directories(relay_dir());
  // The old listener stays open during the start, so its socket file is really there when the
  // relay binds the same path.
  auto stale = listen_unix_socket(relay_dir() / "relay.sock", 1);
  ASSERT_TRUE(stale);
  // With a umask of 0 nothing is masked out, so the 0700 checked below has to come from the relay.
  // The umask belongs to the whole process and is therefore restored before the first ASSERT can
  // leave the test.
  mode_t old_mask = umask(0);
  auto relay = start_webview_relay(relay_dir());
  umask(old_mask);
  ASSERT_TRUE(relay) << relay.error().display();
  EXPECT_EQ(test_support::mode_of(relay_dir()), 0700u);

  struct Case {
    std::string name;
    std::string line;
    std::string expected;  // with {port} for the host port handed out
  };
  // Base paths are trimmed and brought into one form: " docs/ " becomes "/docs" and "///" becomes
  // "/". Port 0 parses but is refused as invalid, while 65536 already fails as a u16, at column
  // 31, its last digit. The raw strings hold JSON escapes, so the control characters appear only
  // after parsing. U+0085 takes two bytes in UTF-8, so a check for bytes below 0x20 would miss it.
  std::vector<Case> cases = {
      {"no base path", R"({"type":"register","port":80})",
       R"({"ok":true,"host_port":{port},"base_path":"/","url":"http://127.0.0.1:{port}/"})"},
      {"base path trimmed", "  {\"port\": 80, \"base_path\": \" docs/ \", \"type\": \"register\", \"x\": [1]}\n",
       R"({"ok":true,"host_port":{port},"base_path":"/docs","url":"http://127.0.0.1:{port}/docs"})"},
      {"only slashes", R"({"type":"register","port":3000,"base_path":"///"})",
       R"({"ok":true,"host_port":{port},"base_path":"/","url":"http://127.0.0.1:{port}/"})"},
      {"no leading slash", R"({"type":"register","port":3000,"base_path":"app"})",
       R"({"ok":true,"host_port":{port},"base_path":"/app","url":"http://127.0.0.1:{port}/app"})"},
      {"port zero", R"({"type":"register","port":0})", R"({"ok":false,"error":"invalid port"})"},
      {"CR LF in the base path", R"({"type":"register","port":80,"base_path":"/app\r\nX-Injected: 1"})",
       R"({"ok":false,"error":"invalid base_path: it holds a control character"})"},
      {"NUL in the base path", R"({"type":"register","port":80,"base_path":"/app\u0000"})",
       R"({"ok":false,"error":"invalid base_path: it holds a control character"})"},
      {"C1 control in the base path", R"({"type":"register","port":80,"base_path":"/app\u0085x"})",
       R"({"ok":false,"error":"invalid base_path: it holds a control character"})"},
      {"port missing", R"({"type":"register"})",
       R"({"ok":false,"error":"invalid request: missing field `port` at line 1 column 19"})"},
      {"port too large", R"({"type":"register","port":65536})",
       R"({"ok":false,"error":"invalid request: invalid value: integer `65536`, expected u16 at line 1 column 31"})"},
      {"port given twice", R"({"type":"register","port":1,"port":2})",
       R"({"ok":false,"error":"invalid request: duplicate field `port` at line 1 column 34"})"},
      {"other type", R"({"type":"open","port":1})",
       R"({"ok":false,"error":"invalid request: unknown variant `open`, expected `register` at line 1 column 14"})"},
      {"trailing text", R"({"type":"register","port":1} x)",
       R"({"ok":false,"error":"invalid request: trailing characters at line 1 column 30"})"},
  };
  // Counts the listeners handed out so far. A refused line must leave host_ports at this count.
  std::size_t granted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = register_raw(relay->socket_path(), c.line + "\n");
    // Read after the reply has arrived; the test relies on a new port being listed by then.
    std::vector<std::uint16_t> ports = relay->host_ports();
    std::string expected = c.expected;
    if (expected.find("{port}") != std::string::npos) {
      ASSERT_EQ(ports.size(), granted + 1);
      std::string port = std::to_string(ports.back());
      // The placeholder is six characters long and appears twice in a granted reply, as host_port
      // and inside the URL. The loop ends because the digits put in its place do not contain it.
      for (std::size_t at; (at = expected.find("{port}")) != std::string::npos;) expected.replace(at, 6, port);
      ++granted;
      EXPECT_TRUE(accepts_tcp(ports.back()));
    }
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(ports.size(), granted);
  }
  // Two registrations of one port get two listeners.
  std::vector<std::uint16_t> ports = relay->host_ports();
  // The first two cases both registered port 80.
  EXPECT_NE(ports[0], ports[1]);

  auto url = register_relay_port(relay->socket_path(), 5173, "/");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(*url, fmt::format("http://127.0.0.1:{}/", relay->host_ports().back()));

  // Dropping the guard closes every listener and removes the directory.
  { auto dropped = std::move(*relay); }
  // ports was copied before the registration of 5173, so it holds the four ports granted by the
  // table.
  for (std::uint16_t port : ports) EXPECT_FALSE(accepts_tcp(port)) << port;
  EXPECT_FALSE(std::filesystem::exists(relay_dir()));
}

/// One GET on a new connection to the relay's host port, read to the end.
std::string browser_get(std::uint16_t port, const std::string& path) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The request carries no headers at all; the relay has to serve it even without Host.
  EXPECT_TRUE(send_all(fd.get(), "GET " + path + " HTTP/1.1\r\n\r\n"));
  std::string response;
  std::vector<char> buffer(64 * 1024);
  IoWait wait;
  wait.idle_timeout = std::chrono::seconds(30);
  for (;;) {
    auto got = read_some(fd.get(), buffer.data(), buffer.size(), wait);
    // The end of the stream, an error and a timeout all stop the loop. What has arrived so far is
    // returned, so a response that was cut short fails the caller's comparison.
    if (!got || *got == 0) break;
    response.append(buffer.data(), *got);
  }
  return response;
}

TEST_F(WebviewRelayTest, ManyRequestsOneAfterTheOtherEachGetTheirOwnAnswer) {
  WebviewRelayLimits limits;
  // The limit is 524,288 bytes for the whole answer line. A body of 390,000 bytes still fits:
  // 520,000 Base64 characters and 46 of JSON around them.
  limits.http.max_reply = 512 * 1024;
  auto relay = start_webview_relay(relay_dir(), limits);
  ASSERT_TRUE(relay);
  ASSERT_TRUE(register_relay_port(relay->socket_path(), 8000, "/"));
  // The shim answers with a body named by the request's path: its size and its byte. Large
  // and small answers take turns, so a small one follows a large one in the same buffer; one
  // answer is longer than the relay takes.
  auto upstream = listen_unix_socket(relay_dir() / "upstream.sock", 16);
  ASSERT_TRUE(upstream);
  // Serves one connection after the other until a request for /end arrives. An accept that fails
  // or times out also ends the thread, so the join below does not wait forever on a missing
  // request.
  std::thread shim([&] {
    IoWait wait;
    wait.idle_timeout = std::chrono::seconds(30);
    for (;;) {
      auto connection = accept_connection(upstream->get(), wait);
      if (!connection) return;
      LineReader reader(connection->get(), 1 << 20);
      auto line = reader.read_line(wait);
      if (!line || !*line) return;
      std::string path = json::parse(**line)["path"];
      // Returning closes the connection without an answer; the browser side ignores what it gets
      // for /end.
      if (path == "/end") return;
      // Dropping the slash leaves the size: "/100001" gives 100,001 bytes of 'f', since 100,001 %
      // 26 is 5. The test computes the same body for itself below.
      const std::size_t size = std::stoul(path.substr(1));
      const std::string body(size, static_cast<char>('a' + size % 26));
      (void)send_all(connection->get(), R"({"ok": true, "status": 200, "body_base64": ")" + base64_encode(body) +
                                            "\"}\n");
    }
  });
  // 300,000 bytes of 'm' are followed by 7 of 'h', so remains of the earlier answer would show
  // both in the length and in the letters.
  const std::vector<std::size_t> sizes = {300'000, 7, 0, 100'001, 1, 390'000, 2, 65'536, 12, 200'000};
  const std::size_t too_large = 400'000;  // 533,336 Base64 characters
  // Each round ends with the answer that is too long, so the next round shows that the relay still
  // works after refusing one. The checks are EXPECT, because leaving the test before the join
  // would destroy a running thread and end the process.
  for (int round = 0; round < 4; ++round) {
    for (std::size_t size : sizes) {
      SCOPED_TRACE(fmt::format("round {}, {} bytes", round, size));
      const std::string body(size, static_cast<char>('a' + size % 26));
      EXPECT_EQ(browser_get(relay->host_ports()[0], fmt::format("/{}", size)),
                fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", size, body));
    }
    // The browser gets a complete 502 page instead of a truncated body.
    EXPECT_EQ(browser_get(relay->host_ports()[0], fmt::format("/{}", too_large)),
              plain_http_response(502, "Bad Gateway", "Sandbox relay unavailable: line longer than 524288 bytes\n"));
  }
  (void)browser_get(relay->host_ports()[0], "/end");
  shim.join();
}

TEST_F(WebviewRelayTest, NothingIsLeftRunningAfterTheGuardDrops) {
  // Both counts are taken before the relay exists, so they are the values to return to.
  std::size_t threads_before = count_entries("/proc/self/task");
  std::size_t fds_before = count_entries("/proc/self/fd");
  {
    WebviewRelayLimits limits;
    // A short limit for the registration that stays silent, so its worker is not held up for long.
    limits.registration_timeout = std::chrono::milliseconds(200);
    auto relay = start_webview_relay(relay_dir(), limits);
    ASSERT_TRUE(relay);
    // Three listeners, so the cleanup has to cover more than the one that is used below.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(register_relay_port(relay->socket_path(), 8000, "/"));
    // Connections in the middle of their work: a registration that says nothing, a browser
    // request whose shim never answers.
    auto idle = connect_unix_socket(relay->socket_path(), geteuid());
    ASSERT_TRUE(idle);
    auto shim = listen_unix_socket(relay_dir() / "upstream.sock", 4);
    ASSERT_TRUE(shim);
    UniqueFd browser(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(relay->host_ports()[0]);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(browser.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(send_all(browser.get(), "GET / HTTP/1.1\r\n\r\n"));
    // Waiting for the forwarded request makes sure that a relay worker is busy with it before the
    // block ends.
    auto forwarded = accept_connection(shim->get(), {});  // the request reached the "shim"
    ASSERT_TRUE(forwarded);
    // Shows that the count does see the relay's threads; without this the equality below would
    // prove little.
    EXPECT_GT(count_entries("/proc/self/task"), threads_before);
  }
  // The end of the block has closed the test's own sockets as well, so the counts have to match
  // exactly and not just come close.
  EXPECT_EQ(count_entries("/proc/self/task"), threads_before);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
  EXPECT_FALSE(std::filesystem::exists(relay_dir()));
}

TEST_F(WebviewRelayTest, ASandboxReconnectingInALoopPrintsAFewLines) {
  // Each connection sends a line that is not UTF-8: one fault per connection. A
  // clock that moves 100 ms at each line makes 200 of them last 20 s of the log's time.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  // Each reading moves the shared time on by 100 ms, so the result depends on the number of log
  // lines and not on the speed of the machine.
  auto clock = [now] { return *now += std::chrono::milliseconds(100); };
  WebviewRelayLimits limits;
  limits.max_registration_connections = 200;  // none turned away as busy, which prints nothing
  std::string printed = test_support::capture_stderr([&] {
    // The relay lives inside the captured function, so it is gone before the capture ends and the
    // closing summary is part of the text.
    auto relay = start_webview_relay(relay_dir(), limits, std::make_shared<BridgeLog>(clock));
    ASSERT_TRUE(relay);
    for (int round = 0; round < 200; ++round) {
      auto connection = connect_unix_socket(relay->socket_path(), geteuid());
      ASSERT_TRUE(connection) << connection.error().message;
      // The byte 0xFF does not occur in valid UTF-8.
      ASSERT_TRUE(send_all(connection->get(), "\xff\n"));
      // The relay hangs up once it has dealt with the line.
      char byte;
      IoWait wait;
      wait.idle_timeout = std::chrono::seconds(30);
      // Zero bytes means that the relay has closed the connection. Waiting for that in each round
      // has the faults dealt with one after the other.
      EXPECT_EQ(read_some(connection->get(), &byte, 1, wait), 0u);
    }
  });
  // The lines shown are the 1st, 51st, 101st and 151st, which are 50 steps of 100 ms or 5 s apart.
  // The 49 between two of them are counted in the next line shown, and the last 49 in the closing
  // summary: 4 shown and 4 times 49 hidden make 200.
  EXPECT_EQ(printed,
            "[kiv webview-relay] register client error: line is not valid UTF-8\n"
            "[kiv webview-relay] register client error: line is not valid UTF-8 (49 more like this were not shown)\n"
            "[kiv webview-relay] register client error: line is not valid UTF-8 (49 more like this were not shown)\n"
            "[kiv webview-relay] register client error: line is not valid UTF-8 (49 more like this were not shown)\n"
            "[kiv webview-relay] register client error: 49 more like this were not shown\n");
}

TEST_F(WebviewRelayTest, HostileRegistrationsAreRefusedCleanly) {
  WebviewRelayLimits limits;
  // Short enough that the unfinished line below is cut off quickly.
  limits.registration_timeout = std::chrono::milliseconds(300);
  // Every line is printed, so each fault shows its own.
  auto relay = start_webview_relay(
      relay_dir(), limits, std::make_shared<BridgeLog>(std::chrono::steady_clock::now, std::chrono::milliseconds(0)));
  ASSERT_TRUE(relay);
  // The first line is 71,680 spaces, above the limit of 65,536 bytes that the log message names.
  std::string printed = test_support::capture_stderr([&] {
    // An oversized line gets no answer.
    EXPECT_EQ(register_raw(relay->socket_path(), std::string(70 * 1024, ' ') + "\n"), "");
    // A client that never finishes its line is cut off.
    auto slow = connect_unix_socket(relay->socket_path(), geteuid());
    ASSERT_TRUE(slow);
    // There is no newline, so the relay keeps waiting for the rest until its 300 ms are over.
    ASSERT_TRUE(send_all(slow->get(), "{\"type\":"));
    char byte;
    IoWait wait;
    // Far longer than the relay's own limit, so the end of the stream seen here is the relay's
    // doing. Running into this timeout instead would make got an error and fail the check.
    wait.idle_timeout = std::chrono::seconds(10);
    auto got = read_some(slow->get(), &byte, 1, wait);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
    // Bytes that are not UTF-8 get no answer either.
    EXPECT_EQ(register_raw(relay->socket_path(), "{\"type\":\"register\",\"port\":1,\"base_path\":\"\xff\"}\n"), "");
  });
  EXPECT_NE(printed.find("[kiv webview-relay] register client error: line longer than 65536 bytes\n"),
            std::string::npos)
      << printed;
  // Error 110 is ETIMEDOUT on Linux; the unfinished line is logged with the system's text for it.
  EXPECT_NE(printed.find("[kiv webview-relay] register client error: Connection timed out (os error 110)\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[kiv webview-relay] register client error: line is not valid UTF-8\n"), std::string::npos)
      << printed;
  // None of the three faulty lines may have opened a listener.
  EXPECT_TRUE(relay->host_ports().empty());

  // At most 256 listeners per run.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(register_relay_port(relay->socket_path(), 9000, "/")) << i;
  // Refusals are repeated to show that they do not use up or free a place: after 300 attempts
  // there are still 256 listeners.
  for (int i = 0; i < 44; ++i) {
    auto refused = register_relay_port(relay->socket_path(), 9000, "/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "too many relay listeners (at most 256 per run)");
  }
  EXPECT_EQ(relay->host_ports().size(), 256u);
}

TEST_F(WebviewRelayTest, AReplacedRegistrationSocketIsNotTrustedAndDoesNotHangTheStop) {
  auto relay = start_webview_relay(relay_dir());
  ASSERT_TRUE(relay);
  std::filesystem::path socket_path = relay->socket_path();
  // This removes only the name. The running relay keeps its listening socket, but a client that
  // connects by path now reaches whatever is bound there next.
  std::filesystem::remove(socket_path);

  // The sandbox's own socket with a full backlog, never accepting.
  UniqueFd impostor(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts out zeroed and its last byte is left alone, so the path stays terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(impostor.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(impostor.get(), 0), 0);
  // In the sandbox's answer's place there is this process's impostor, which a client in this
  // process would accept by its peer check; the URL check still refuses what it returns.
  std::thread fake([&] {
    auto connection = accept_connection(impostor.get(), {});
    if (!connection) return;
    LineReader reader(connection->get(), 1024);
    (void)reader.read_line({});
    (void)send_all(connection->get(), R"({"ok":true,"url":"http://127.0.0.1:1/phish"})"
                                      "\n");
  });
  // The reply is well formed and points at loopback, but its path is /phish where "/" was
  // requested. The client must refuse it instead of passing it on.
  auto url = register_relay_port(socket_path, 80, "/");
  // Joined before the assertions, since a failing ASSERT would otherwise destroy a thread that is
  // still joinable and end the process.
  fake.join();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message, "relay returned an unexpected URL: http://127.0.0.1:1/phish");

  // A link to elsewhere is refused before connecting.
  std::filesystem::remove(socket_path);
  // The message below names the symbolic link itself, so the check looks at the link and does not
  // follow it; the target need not exist.
  std::filesystem::create_symlink("/run/some-other.sock", socket_path);
  url = register_relay_port(socket_path, 80, "/");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message, "not a socket (a symbolic link)");
  // The guard's drop returns although "relay.sock" is no longer the relay's.
}

TEST_F(WebviewRelayTest, TheClientReadsTheRelaysRefusals) {
  struct Case {
    std::string reply;
    std::string error;
  };
  // The replies are valid JSON that a client could misread: a success without a URL, a refusal
  // without a reason, a refusal with one, and an object without ok. The last is reported at column
  // 11, its closing brace.
  for (const Case& c : std::vector<Case>{{R"({"ok":true})", "relay response omitted url"},
                                         {R"({"ok":false})", "unknown relay registration error"},
                                         {R"({"ok":false,"error":"invalid port"})", "invalid port"},
                                         {R"({"url":"x"})", "missing field `ok` at line 1 column 11"}}) {
    SCOPED_TRACE(c.reply);
    std::filesystem::path socket_path = dir_ / "relay.sock";
    // The rounds share one path, and a socket file left by the round before would make the bind
    // fail. Removing a file that does not exist is no error, so the first round passes too.
    std::filesystem::remove(socket_path);
    auto listener = listen_unix_socket(socket_path, 1);
    ASSERT_TRUE(listener);
    // Written by the thread and read only after the join, so it needs no lock.
    std::string request;
    std::thread fake([&] {
      auto connection = accept_connection(listener->get(), {});
      if (!connection) return;
      LineReader reader(connection->get(), 1024);
      auto line = reader.read_line({});
      if (line && *line) request = **line;
      (void)send_all(connection->get(), c.reply + "\n");
    });
    auto url = register_relay_port(socket_path, 80, "docs/");
    fake.join();
    // The client sends the base path as it was given, with the slash at the end; bringing it into
    // form is left to the relay.
    EXPECT_EQ(request, R"({"base_path":"docs/","port":80,"type":"register"})");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message, c.error);
    EXPECT_EQ(relay_registration_error(url.error()), "relay registration failed: " + c.error);
  }
}

TEST(WebviewRelayStart, AStartThatCannotCreateItsDirectorySaysSo) {
  TempDir dir;
  // A regular file in the parent's place makes creating the directory fail even for root, whom
  // missing permissions would not stop.
  test_support::write_text(dir / "file", "x");
  auto relay = start_webview_relay(dir / "file" / "kiv-webview-relay-1");
  ASSERT_FALSE(relay);
  EXPECT_TRUE(relay.error().display().starts_with("webview relay: failed to create runtime dir: "))
      << relay.error().display();
  // Built by hand, so this checks the wording without having to provoke a failed bind.
  EXPECT_EQ((WebviewRelayError{WebviewRelayError::BindRegisterSocket{"e"}}.display()),
            "webview relay: failed to bind register socket: e");
}

TEST(WebviewRelayAssets, WritesBothShimsExecutable) {
  TempDir dir;
  // The directory does not exist yet, so the function has to create it.
  ASSERT_TRUE(write_webview_relay_assets(dir / "relay"));
  for (std::string name : {"webview-relay-shim", "kiv-webview-url"}) {
    // The installed text is compared with the script in the source tree, so a stale or altered
    // embedded copy fails here.
    EXPECT_EQ(test_support::read_text(dir / "relay" / name),
              test_support::read_text(std::filesystem::path(KIV_SOURCE_DIR) / "assets/bridges/webview_relay" / name));
    // Both scripts must be executable by others than their owner as well, whatever the umask of
    // the test run.
    EXPECT_EQ(test_support::mode_of(dir / "relay" / name), 0755u);
  }
  test_support::write_text(dir / "blocker", "x");
  // The target is a regular file, so nothing can be written beneath it; error 20 is ENOTDIR,
  // passed on with the system's own text.
  auto failed = write_webview_relay_assets(dir / "blocker");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace kiv
