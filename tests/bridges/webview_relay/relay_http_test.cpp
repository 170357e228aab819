/*
 * Runs the relay's handling of one browser connection between two scripted ends. The test plays
 * the browser on a socket pair, and a fake shim behind "upstream.sock" takes one JSON request line
 * and returns a fixed reply line. The relay runs on its own thread, and its result may be read
 * only after that thread is joined. The cases cover what is forwarded, how shim replies and
 * failures become HTTP responses, and which requests end without any response.
 */
#include "bridges/webview_relay/relay_http.h"

#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using nlohmann::json;
using test_support::TempDir;

/// The shim's side of "upstream.sock", scripted: it takes one request line, keeps it and
/// answers with a fixed line.
class FakeShim {
 public:
  // The socket is listening before the thread starts, so a relay that connects at once is not
  // refused.
  FakeShim(const std::filesystem::path& dir, std::string reply) {
    auto bound = listen_unix_socket(dir / "upstream.sock", 4);
    EXPECT_TRUE(bound);
    listener_ = std::move(*bound);
    thread_ = std::thread([this, reply = std::move(reply)] {
      // Fails when the destructor shuts the listener down, which lets the thread end in tests
      // where no connection came.
      auto connection = accept_connection(listener_.get(), {});
      if (!connection) return;
      LineReader reader(connection->get(), 64 * 1024 * 1024);
      auto line = reader.read_line({});
      if (line && *line) request_ = **line;
      (void)send_all(connection->get(), reply);
    });
  }
  ~FakeShim() {
    (void)shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  /// The request line it got (after the exchange ended).
  json request() {
    // The join comes first because the thread writes `request_` without a lock. It waits for an
    // exchange, so calling this before any connection was made would block.
    if (thread_.joinable()) thread_.join();
    return json::parse(request_);
  }

 private:
  UniqueFd listener_;
  std::thread thread_;
  std::string request_;
};

/// One browser connection handled by `relay_http_request` on a socket pair.
class RelayHttpTest : public ::testing::Test {
 protected:
  /// Sends `request` in the given pieces, closes the sending side when asked, and returns what
  /// the relay wrote back and its result.
  std::string exchange(const std::vector<std::string>& pieces, bool close_after = true,
                       const RelayTarget& target = {"/app", 5173}) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd browser(pair[0]);
    UniqueFd relay_side(pair[1]);
    // The thread owns the relay's end and hands it on; once that end is closed, the reading loop
    // below sees the end of the stream.
    std::thread relay([&, fd = std::move(relay_side)]() mutable {
      result_ = relay_http_request(std::move(fd), dir_.path(), target, limits_);
    });
    for (const std::string& piece : pieces) {
      EXPECT_TRUE(send_all(browser.get(), piece));
      // The pause makes it likely that the pieces reach the relay in separate reads, so a head
      // split in the middle is covered too.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Closes only the sending direction; the answer can still be read.
    if (close_after) (void)shutdown(browser.get(), SHUT_WR);
    std::string answer;
    char buffer[65536];
    for (;;) {
      auto got = read_some(browser.get(), buffer, sizeof buffer, {});
      if (!got || *got == 0) break;
      answer.append(buffer, *got);
    }
    // Only after this join may a test look at `result_`, which the thread assigns.
    relay.join();
    return answer;
  }

  TempDir dir_;
  // Tests lower these before calling `exchange`; the relay's thread uses them by reference.
  RelayHttpLimits limits_;
  Result<void> result_;
};

TEST_F(RelayHttpTest, ForwardsOneRequestAndWritesTheShimsAnswer) {
  std::string reply =
      json{{"ok", true},
           {"status", 201},
           {"headers",
            json::array({json::array({"Content-Type", "text/html"}), json::array({"Transfer-Encoding", "chunked"}),
                         json::array({"CONNECTION", "keep-alive"}), json::array({"Keep-Alive", "5"}),
                         json::array({"content-length", "999"}), json::array({"X-Evil", "a\r\nSet-Cookie: stolen=1"}),
                         json::array({"Bad Name", "x"}), json::array({"Set-Cookie", "a=1"}),
                         json::array({"Set-Cookie", "b=2"})})},
           {"body_base64", base64_encode("hello")},
           {"extra", "ignored"}}
          .dump() +
      "\n";
  FakeShim shim(dir_.path(), reply);
  // "+10" is read as ten, so only ten of the twenty body bytes are forwarded. The line without a
  // colon is dropped and the spaces around the value of X-A are trimmed.
  std::string answer = exchange({"POST /app/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                 "Content-Length: +10\r\nUpgrade: "
                                 "websocket, h2c\r\nno colon here\r\nX-A:  spaced  \r\n\r\n0123456789ABCDEFGHIJ"});
  EXPECT_TRUE(result_) << result_.error().message;
  // The length is that of the decoded "hello", 5, and not the shim's 999. Hop-by-hop headers are
  // dropped whatever their case, as are the value with a line break, which would have added a
  // header of its own, and the name with a space. Repeated cookies both stay, in order.
  EXPECT_EQ(answer,
            "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nhello");
  // Headers travel as a list of pairs, which keeps their order, and "+10" is passed on as it was
  // written.
  EXPECT_EQ(
      shim.request().dump(),
      R"({"base_path":"/app","body_base64":")" + base64_encode("0123456789") +
          R"(","headers":[["Host","127.0.0.1"],["Content-Length","+10"],["Upgrade","websocket, h2c"],["X-A","spaced"]],)"
          R"("method":"POST","path":"/app/x?q=1","port":5173,"type":"http_request"})");
}

TEST_F(RelayHttpTest, ShimAnswersBecomeResponsesOr502) {
  struct Case {
    std::string name;
    std::string reply;
    std::string expected;
  };
  auto plain = [](int status, std::string reason, std::string body) {
    return plain_http_response(static_cast<std::uint16_t>(status), reason, body);
  };
  // With "ok" true, flaws in the reply are smoothed over: no status becomes 500, an unlisted code
  // gets the reason "OK", a reason with a line break gives way to the standard one, and an
  // unreadable body is left empty. Everything else becomes a 502. The parse errors give positions:
  // "nope" starts like null and fails at column 2, and the object without "ok" ends at column 14.
  std::vector<Case> cases = {
      {"no status",
       R"({"ok":true})"
       "\n",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"teapot",
       R"({"ok":true,"status":418,"reason":null})"
       "\n",
       "HTTP/1.1 418 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"reason with a line break", "{\"ok\":true,\"status\":404,\"reason\":\"x\\r\\nSet-Cookie: a\"}\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"body not Base64",
       R"({"ok":true,"status":200,"body_base64":"%%%"})"
       "\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"refused with an error",
       R"({"ok":false,"error":"connection refused"})"
       "\n",
       plain(502, "Bad Gateway", "connection refused\n")},
      {"refused without an error",
       R"({"ok":false})"
       "\n",
       plain(502, "Bad Gateway", "sandbox relay error\n")},
      {"closed without a line", "",
       plain(502, "Bad Gateway", "Sandbox relay unavailable: sandbox relay closed without a response\n")},
      {"not JSON", "nope\n",
       plain(502, "Bad Gateway", "Sandbox relay unavailable: expected ident at line 1 column 2\n")},
      {"ok missing",
       R"({"status":200})"
       "\n",
       plain(502, "Bad Gateway", "Sandbox relay unavailable: missing field `ok` at line 1 column 14\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShim shim(dir_.path(), c.reply);
    EXPECT_EQ(exchange({"GET / HTTP/1.1\r\n\r\n"}), c.expected);
    // A 502 counts as success too: the browser got its response.
    EXPECT_TRUE(result_);
    // The next shim binds the same path, which is still taken after the old listener has closed.
    std::filesystem::remove(dir_ / "upstream.sock");
  }
}

TEST_F(RelayHttpTest, TheShimsSocketMustBeARealSocketOfTheUser) {
  // No shim runs in this test, so the name does not exist yet.
  std::string answer = exchange({"GET / HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(answer, plain_http_response(502, "Bad Gateway",
                                        "Sandbox relay unavailable: No such file or directory (os error 2)\n"));
  // The sandbox links the name to another socket of the host: it is not followed.
  auto elsewhere = listen_unix_socket(dir_ / "host-agent.sock", 4);
  ASSERT_TRUE(elsewhere);
  std::filesystem::create_symlink(dir_ / "host-agent.sock", dir_ / "upstream.sock");
  answer = exchange({"GET / HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(answer,
            plain_http_response(502, "Bad Gateway", "Sandbox relay unavailable: not a socket (a symbolic link)\n"));
}

TEST_F(RelayHttpTest, WebSocketUpgradesAreRefused) {
  // Without a shim, an attempt to forward would have given a 502; the 501 shows that the upgrade
  // is refused before that. The value matches whatever its case.
  std::string answer = exchange({"GET /ws HTTP/1.1\r\nUpgrade: WebSocket\r\n\r\n"});
  EXPECT_EQ(answer, plain_http_response(501, "Not Implemented", "WebSocket relay is not implemented yet\n"));
}

TEST_F(RelayHttpTest, FaultyRequestsEndWithoutAResponse) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string error;
  };
  // Small limits keep the inputs short: a head of 1100 bytes passes 1024, and 4000 body bytes pass
  // 2048.
  limits_.max_head = 1024;
  limits_.max_body = 2048;
  std::vector<Case> cases = {
      {"ended early", {"GET / HTTP/1.1\r\n"}, "request ended early"},
      {"head too large", {std::string(1100, 'a')}, "request too large"},
      {"no method", {"\r\n\r\n"}, "missing method"},
      {"no target", {" GET \r\n\r\n"}, "missing target"},
      {"body too large", {"POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", std::string(4000, 'b')}, "body too large"},
      // Read at once with its head, the body still counts as body.
      {"body too large in one piece",
       {"POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(4000, 'b')},
       "body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The browser sees the connection close without a single byte; the reason is found only in the
    // result.
    EXPECT_EQ(exchange(c.pieces), "");
    ASSERT_FALSE(result_);
    EXPECT_EQ(result_.error().message, c.error);
  }
}

TEST_F(RelayHttpTest, ASilentBrowserTimesOut) {
  limits_.browser_read_timeout = std::chrono::milliseconds(100);
  // The sending side stays open here: closing it would end the request early instead of leaving
  // the relay to wait.
  EXPECT_EQ(exchange({"GET / HTTP/1.1\r\n"}, false), "");
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().message, "Connection timed out (os error 110)");
}

TEST(RelayHttpHead, ParsesTheRequestLineHeadersAndLength) {
  // Tabs and repeated spaces separate the parts of the request line. Parsing does not stop at the
  // blank line, so "X: y" counts as the third header; a caller has to pass the head alone.
  auto head = parse_request_head("GET\t/a?b  HTTP/1.1\r\nContent-Length: 12\r\ncontent-length: abc\r\n\r\nX: y");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/a?b");
  EXPECT_EQ(head->content_length, 0u);  // the last one wins, and it is unreadable
  EXPECT_EQ(head->headers.size(), 3u);
  EXPECT_EQ(parse_request_head("").error(), "missing method");
  EXPECT_TRUE(is_hop_by_hop_header("TE"));
  // The length is not a hop-by-hop header by this function, so replacing it in a response has to
  // happen separately.
  EXPECT_FALSE(is_hop_by_hop_header("content-length"));
  EXPECT_TRUE(is_http_token("X-Custom_1"));
  EXPECT_FALSE(is_http_token("X Custom"));
  EXPECT_FALSE(is_http_token(""));
}

}  // namespace
}  // namespace kiv
