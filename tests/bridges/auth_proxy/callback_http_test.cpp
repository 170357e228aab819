/*
 * Checks how the HTTP request of a login callback is read from a socket and how the answer to it
 * is formatted. Head parsing, response formatting and the token check are tested directly on
 * strings. Reading is tested over a connected socket pair: a thread writes the bytes and closes
 * its sending side while the reader works on the other end. Faults are compared by their exact
 * text, so a reworded message in the code needs a change here as well.
 */
#include "bridges/auth_proxy/callback_http.h"

#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "util/socket_io.h"

namespace kiv {
namespace {

/// A connected pair: what the test writes to `browser` is what the code reads from `server`.
struct SocketPair {
  // Each descriptor goes straight into a UniqueFd, so both ends are closed when the pair goes out
  // of scope.
  SocketPair() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    server.reset(ends[0]);
    browser.reset(ends[1]);
  }
  UniqueFd server;
  UniqueFd browser;
};

/// Reads a request after `bytes` were sent and the sending side closed.
Result<CallbackHttpRequest> read_after_sending(const std::string& bytes) {
  SocketPair pair;
  // Writing needs its own thread: the larger requests here exceed 65,000 bytes, and a send that
  // fills the socket buffer would block forever if the reader had not started.
  std::thread writer([&] {
    (void)send_all(pair.browser.get(), bytes);
    // Closes only the sending direction, so the reader meets the end of the stream after the last
    // byte instead of waiting for more.
    shutdown(pair.browser.get(), SHUT_WR);
  });
  auto request = read_callback_request(pair.server.get());
  // The thread uses bytes and pair by reference, so it must end before this function returns.
  writer.join();
  return request;
}

TEST(CallbackRequestHead, MethodPathAndHeadersInOrder) {
  // The line without a colon is dropped without failing the request. Names and values lose their
  // surrounding blanks, and a repeated name keeps both entries.
  auto request = parse_callback_request_head(
      "GET /cb?code=abc&state=xyz HTTP/1.1\r\nHost: localhost:8976\r\nno colon here\r\n  X-Trim :  v  \r\n"
      "X-Trim: again\r\n\r\n");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->path, "/cb?code=abc&state=xyz");
  EXPECT_EQ(request->headers,
            (std::vector<CallbackHeader>{{"Host", "localhost:8976"}, {"X-Trim", "v"}, {"X-Trim", "again"}}));
}

TEST(CallbackRequestHead, ContentLengthRules) {
  auto length = [](const std::string& headers) {
    // Dereferences the result unchecked, so headers passed here must form a head that parses.
    return parse_callback_request_head("POST / HTTP/1.1\r\n" + headers + "\r\n")->content_length;
  };
  EXPECT_EQ(length("content-LENGTH: 12\r\n"), 12u);
  EXPECT_EQ(length("Content-Length: +7\r\n"), 7u);
  EXPECT_EQ(length("Content-Length: abc\r\n"), 0u);
  // The last length wins: 3 followed by 5 gives 5. A value that is not a number counts as 0, as
  // the line above shows.
  EXPECT_EQ(length("Content-Length: 3\r\nContent-Length: 5\r\n"), 5u);
}

TEST(CallbackRequestHead, Faults) {
  EXPECT_EQ(parse_callback_request_head("\r\n\r\n").error().display(), "missing HTTP method");
  EXPECT_EQ(parse_callback_request_head("GET\r\n\r\n").error().display(), "missing HTTP path");
  EXPECT_EQ(parse_callback_request_head("").error().display(), "empty HTTP request");
}

TEST(ReadCallbackRequest, ReadsExactlyTheAnnouncedBody) {
  auto request = read_after_sending("POST /cb HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello and more");
  ASSERT_TRUE(request.has_value()) << request.error().display();
  EXPECT_EQ(request->body, "hello");
}

TEST(ReadCallbackRequest, HeadOfExactlyTheLimitIsAcceptedOneMoreIsNot) {
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  std::string fitting = start + std::string(max_callback_head_bytes - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fitting.size(), 65537u);
  auto accepted = read_after_sending(fitting);
  EXPECT_TRUE(accepted.has_value()) << accepted.error().display();

  // This head never ends: its 23 + 65537 = 65560 bytes contain no blank line, so the reader has to
  // give up at the limit.
  std::string endless = start + std::string(max_callback_head_bytes, 'a');
  auto refused = read_after_sending(endless);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "HTTP request headers too large");
}

TEST(ReadCallbackRequest, RefusesAnOversizedBodyBeforeReadingIt) {
  // The length is one more than 2 * 1024 * 1024, and no body follows. Had the code tried to read
  // it first, the error would have been about the stream ending.
  auto refused = read_after_sending("POST / HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "HTTP request body too large");
}

TEST(ReadCallbackRequest, StreamEndingEarlyFails) {
  EXPECT_FALSE(read_after_sending("GET / HTTP/1.1\r\nHost: x\r\n").has_value());
  auto short_body = read_after_sending("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  ASSERT_FALSE(short_body.has_value());
  EXPECT_EQ(short_body.error().display(), "stream ended after 3 of 10 bytes");
}

TEST(CallbackResponse, StatusLineLengthAndConnection) {
  EXPECT_EQ(format_callback_http_response(200, {}, "ok"),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_EQ(format_callback_http_response(404, {}, ""),
            "HTTP/1.1 404 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // A Connection header from the caller, in any letter case, replaces the default close, while the
  // length is still added.
  EXPECT_EQ(format_callback_http_response(302, {{"Location", "/done"}, {"connection", "keep-alive"}}, ""),
            "HTTP/1.1 302 Found\r\nLocation: /done\r\nconnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(format_callback_http_response(502, {}, "x").substr(0, 26), "HTTP/1.1 502 Bad Gateway\r\n");
}

TEST(CallbackResponse, HeadersThatCouldAddLinesAreLeftOut) {
  // A faulty header is dropped whole, not repaired. The caller's length of 999 gives way to the
  // real 4, and Transfer-Encoding goes because it would contradict that length. The NUL value
  // needs its explicit size of 3, or the string would stop after the a.
  std::string response = format_callback_http_response(200,
                                                       {{"Set-Cookie", "a=1\r\nX-Injected: yes"},
                                                        {"Bad Name", "v"},
                                                        {"", "v"},
                                                        {"X-Nul", std::string("a\0b", 3)},
                                                        {"X-Fine", "value with spaces"},
                                                        {"Content-Length", "999"},
                                                        {"Transfer-Encoding", "chunked"}},
                                                       "body");
  EXPECT_EQ(response,
            "HTTP/1.1 200 OK\r\nX-Fine: value with spaces\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
}

TEST(HttpToken, Characters) {
  EXPECT_TRUE(is_http_token("X-Custom_Header.1!#$%&'*+^`|~"));
  EXPECT_FALSE(is_http_token(""));
  EXPECT_FALSE(is_http_token("a:b"));
  EXPECT_FALSE(is_http_token("a\xc3\xa9"));
}

}  // namespace
}  // namespace kiv
