/*
 * Drives auth proxy sessions from both ends and checks the JSON lines the sandbox side receives,
 * the bytes the browser side receives and the host operations requested. A session runs on its own
 * thread over a socket pair while the test thread writes and reads the shim's lines; in callback
 * tests a further thread connects to the loopback port as the browser. Host behaviour and limits
 * are plain shared fields, so they are set before a session starts or after it has finished. The
 * last group binds the real server on a socket path and covers its error printing, shutdown and
 * start-up failures.
 */
#include "bridges/auth_proxy/auth_proxy_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bridge_test_support.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using ::testing::HasSubstr;
using test_support::LineClient;

/// Host operations that answer as told and record what they were asked.
class FakeHost : public AuthProxyHost {
 public:
  UrlOpenDecision decide_url_open(std::string_view url, std::optional<std::uint16_t> callback_port,
                                  bool proxy_offered) override {
    record(fmt::format("decide {} callback={} proxy={}", url,
                       callback_port ? std::to_string(*callback_port) : std::string("none"), proxy_offered));
    if (decider) return decider->decide_url_open(url, callback_port, proxy_offered);
    return decision;
  }
  // Not recorded, unlike the other operations, so the exact call lists in the tests hold no entry
  // for it. Its answer still shows up as the `proxy=` part of the decide entry.
  bool can_proxy_url(std::string_view) override { return can_proxy; }
  Result<std::string> resolve_proxy_url(std::string_view url) override {
    record(fmt::format("resolve {}", url));
    return relay;
  }
  // Always succeeds; the proxy failures tested here come from `can_proxy` and `relay`, both of
  // which matter before a window is asked for.
  Result<void> open_url_in_host_window(std::string_view url) override {
    record(fmt::format("window {}", url));
    return {};
  }
  Result<void> open_url_externally(std::string_view url) override {
    record(fmt::format("browser {}", url));
    if (on_open) return on_open(url);
    return {};
  }
  // Returns a copy made under the lock, so a test can inspect it while the session thread goes on
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // This field and the other public ones have no lock. The session thread reads them, so change
  // them only while no session is running.
  UrlOpenDecision decision = UrlOpenDecision::open;
  /// Decides in place of `decision` when set.
  std::shared_ptr<AuthProxyHost> decider;
  bool can_proxy = false;
  // Holds either the relay URL or an error; assigning `fail(...)` makes resolving fail with that
  // text.
  Result<std::string> relay = std::string("http://127.0.0.1:40000/");
  // Runs on the session's thread, inside the open call. It has to return for the session to go on,
  // so anything that waits for a browser's answer belongs on another thread. Left empty, opening
  // succeeds and nothing connects.
  std::function<Result<void>(std::string_view)> on_open;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Guards `calls_` alone: the session thread appends while the test thread reads.
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

/// A session served on a socket pair: the test plays the shim on `shim`.
class SessionTest : public ::testing::Test {
 protected:
  // Can be called again once `finish()` has returned, which gives a fresh socket pair with the
  // same `host_` and `limits_`. Set those two up before the call, since the new thread reads them
  // without a lock.
  void start() {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    server_.reset(ends[0]);
    shim_.emplace(UniqueFd(ends[1]));
    // The lambda uses the fixture through `this`, so the fixture has to outlive the thread; the
    // order of the members below sees to that.
    session_ = std::async(std::launch::async, [this] {
      auto result = handle_auth_proxy_session(server_.get(), host_, limits_);
      // Closes the server's end as soon as the session returns. This is what the shim reads as
      // "<eof>"; without it a test waiting for the end of the stream would block.
      server_.reset();
      return result;
    });
  }
  // Waits for the session to return and hands over its result. `get()` empties the future, so call
  // it once for each `start()`.
  Result<void> finish() { return session_.get(); }

  // Builds one request line, with `null` for a missing port. The doubled braces are fmt's escape
  // for literal ones. The URL is inserted without JSON escaping, so it must not contain quotes or
  // backslashes.
  static std::string open_url(const std::string& url, std::optional<std::uint16_t> port = std::nullopt) {
    return fmt::format(R"({{"type":"open_url","session_id":"7-1","url":"{}","callback_port":{}}})", url,
                       port ? std::to_string(*port) : "null") +
           "\n";
  }

  FakeHost host_;
  AuthProxyLimits limits_;
  UniqueFd server_;
  std::optional<LineClient> shim_;
  // Keep this member last. Members are destroyed in reverse order, and destroying a future from
  // `std::async` waits for its thread, so a test that bails out early still keeps `host_`,
  // `limits_` and `server_` alive until the session is over.
  std::future<Result<void>> session_;
};

TEST_F(SessionTest, AConnectionClosedAtOnceIsNoError) {
  start();
  shim_->close();
  EXPECT_TRUE(finish());
  EXPECT_TRUE(host_.calls().empty());
}

// No session id has been accepted at this point, so the error carries "unknown" rather than the
// "x" that was sent. The session still counts as a success, because the shim was told what went
// wrong.
TEST_F(SessionTest, AFirstMessageOtherThanOpenUrlGetsAnError) {
  start();
  shim_->send(R"({"type":"callback_response","session_id":"x","request_id":"y","status":200,"headers":[],"body":""})"
              "\n");
  EXPECT_EQ(shim_->line(), R"({"type":"error","session_id":"unknown","message":"expected open_url as first message"})");
  EXPECT_EQ(shim_->line(), "<eof>");
  EXPECT_TRUE(finish());
}

// Here the failure goes the other way: the shim gets only the end of the stream, and the parse
// error comes back as the session's result.
TEST_F(SessionTest, AnUnreadableLineEndsTheSessionWithoutAReply) {
  start();
  shim_->send("   \n");
  EXPECT_EQ(shim_->line(), "<eof>");
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "EOF while parsing a value at line 1 column 1");
}

TEST_F(SessionTest, AnOversizedFirstLineIsRefused) {
  // The URL alone is 18 + 100 = 118 characters, so the line passes the limit of 64 well before its
  // newline.
  limits_.max_request_line = 64;
  start();
  shim_->send(open_url("https://a.example/" + std::string(100, 'a')));
  // Cut off with its line unread, the shim sees the end or a reset.
  std::string answer = shim_->line();
  EXPECT_TRUE(answer == "<eof>" || answer.starts_with("<error: Connection reset by peer")) << answer;
  EXPECT_EQ(finish().error().display(), "line longer than 64 bytes");
}

// A denial is an ordinary outcome: `prompt_result` with false, then `session_complete`, and a
// successful result. The single recorded call proves that nothing was opened.
TEST_F(SessionTest, DeniedUrl) {
  host_.decision = UrlOpenDecision::deny;
  start();
  shim_->send(open_url("https://a.example/x"));
  EXPECT_EQ(shim_->line(), R"({"type":"prompt_result","session_id":"7-1","allowed":false})");
  EXPECT_EQ(shim_->line(), R"({"type":"session_complete","session_id":"7-1"})");
  EXPECT_EQ(shim_->line(), "<eof>");
  EXPECT_TRUE(finish());
  EXPECT_EQ(host_.calls(), (std::vector<std::string>{"decide https://a.example/x callback=none proxy=false"}));
}

// The empty call list is the point: the scheme is checked before the host is asked, so no dialog
// could ever offer to open a file URL.
TEST_F(SessionTest, UrlsThatAreNotHttpAreRefusedBeforeAnyDecision) {
  start();
  shim_->send(open_url("file:///etc/passwd"));
  EXPECT_EQ(
      shim_->line(),
      R"({"type":"error","session_id":"7-1","message":"refusing to open URL: only http and https URLs can be opened"})");
  EXPECT_TRUE(finish());
  EXPECT_TRUE(host_.calls().empty());
}

TEST_F(SessionTest, OpenWithoutCallback) {
  start();
  shim_->send(open_url("https://a.example/"));
  EXPECT_EQ(shim_->line(), R"({"type":"prompt_result","session_id":"7-1","allowed":true})");
  EXPECT_EQ(shim_->line(), R"({"type":"session_complete","session_id":"7-1"})");
  EXPECT_TRUE(finish());
  EXPECT_EQ(host_.calls().back(), "browser https://a.example/");
}

// The user's permission is reported before the opening is tried, so the shim sees `allowed: true`
// and then the error. The error takes the place of `session_complete`, and the session result
// stays a success.
TEST_F(SessionTest, OpeningThatFailsIsReported) {
  host_.on_open = [](std::string_view) -> Result<void> { return fail("xdg-open exited with exit status: 3"); };
  start();
  shim_->send(open_url("https://a.example/"));
  EXPECT_EQ(shim_->line(), R"({"type":"prompt_result","session_id":"7-1","allowed":true})");
  EXPECT_EQ(
      shim_->line(),
      R"({"type":"error","session_id":"7-1","message":"failed to open target URL: xdg-open exited with exit status: 3"})");
  EXPECT_TRUE(finish());
}

// The decision is asked about the original URL, and so is the resolving; only the window gets the
// relay URL. The order of the three calls is part of the check.
TEST_F(SessionTest, ProxyOpensTheRelayUrlInAWindow) {
  host_.decision = UrlOpenDecision::proxy;
  host_.can_proxy = true;
  start();
  shim_->send(open_url("http://localhost:5173/"));
  EXPECT_EQ(shim_->line(), R"({"type":"prompt_result","session_id":"7-1","allowed":true})");
  EXPECT_EQ(shim_->line(), R"({"type":"session_complete","session_id":"7-1"})");
  EXPECT_TRUE(finish());
  EXPECT_EQ(host_.calls(),
            (std::vector<std::string>{"decide http://localhost:5173/ callback=none proxy=true",
                                      "resolve http://localhost:5173/", "window http://127.0.0.1:40000/"}));
}

// Runs two sessions on one fixture. In the first the host decides for the proxy although
// `can_proxy` is false, so the session itself has to reject that answer instead of resolving the
// URL.
TEST_F(SessionTest, ProxyFailures) {
  host_.decision = UrlOpenDecision::proxy;
  start();
  shim_->send(open_url("http://localhost:5173/"));
  shim_->line();
  EXPECT_EQ(shim_->line(),
            R"({"type":"error","session_id":"7-1","message":"proxy option is unavailable for this URL"})");
  EXPECT_TRUE(finish());

  // Safe to change here because `finish()` above has joined the first session's thread.
  host_.can_proxy = true;
  host_.relay = fail("relay registration failed: gone");
  start();
  shim_->send(open_url("http://localhost:5173/"));
  shim_->line();
  EXPECT_EQ(
      shim_->line(),
      R"({"type":"error","session_id":"7-1","message":"failed to resolve proxied URL: relay registration failed: gone"})");
  EXPECT_TRUE(finish());
}

/// The browser's side of a callback: connects to the port, sends `request`, reads the answer.
std::future<std::string> browser_calls_back(std::uint16_t port, std::string request) {
  // Port and request are captured by value, since the thread outlives this call. Destroying or
  // overwriting the returned future waits for the thread, so a dropped browser still runs to its
  // end.
  return std::async(std::launch::async, [port, request] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return std::string("<connect failed>");
    }
    (void)send_all(fd, request);
    // Reads until the server closes the connection, so an empty string means it was closed without
    // an answer, as distinct from "<connect failed>", where nothing was listening.
    std::string answer = test_support::read_to_end(fd);
    ::close(fd);
    return answer;
  });
}

/// Whether anything accepts connections on 127.0.0.1 at `port`.
bool something_listens_on(std::uint16_t port) {
  // The probe is a real connection, which a waiting listener would receive as a client. The tests
  // therefore use it only after the session has finished.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class CallbackTest : public SessionTest {
 protected:
  // Makes opening the URL start a browser that calls back at once with `request_`. Tests can still
  // replace `request_` or `on_open` before `start()`, because the lambda reads the fields when it
  // runs.
  void SetUp() override {
    port_ = test_support::free_loopback_port();
    host_.on_open = [this](std::string_view) -> Result<void> {
      // Assigned on the session thread and read by the test thread, so a test must first read a
      // shim line, or the end of the stream, that comes after the opening. The call returns
      // immediately; waiting here for the answer would stall the session that has to give it.
      browser_ = browser_calls_back(port_, request_);
      return {};
    };
  }
  /// A login URL whose loopback redirect names the callback port.
  std::string login_url() const {
    return fmt::format("https://a.example/?redirect_uri=http%3A%2F%2Flocalhost%3A{}%2Fcb", port_);
  }
  std::uint16_t port_ = 0;
  std::string request_ = "GET /cb?code=abc HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::future<std::string> browser_;
};

// Follows one callback through all its steps: the browser's POST becomes a `callback_request`
// line, the shim's `callback_response` becomes the HTTP answer, and only then does the session
// complete.
TEST_F(CallbackTest, RelaysTheBrowsersRequestAndTheSandboxsAnswer) {
  request_ = "POST /cb HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n\r\ncode=1";
  start();
  shim_->send(open_url(login_url(), port_));
  EXPECT_EQ(shim_->line(), R"({"type":"prompt_result","session_id":"7-1","allowed":true})");
  EXPECT_EQ(shim_->line(),
            "{\"type\":\"callback_request\",\"session_id\":\"7-1\",\"request_id\":\"7-1-cb\",\"method\":"
            "\"POST\",\"path\":\"/cb\",\"headers\":[[\"Host\",\"localhost\"],[\"Content-Length\",\"6\"]],"
            "\"body\":\"code=1\"}");
  // Later connections to the port find nobody listening.
  EXPECT_EQ(browser_calls_back(port_, "GET / HTTP/1.1\r\n\r\n").get(), "<connect failed>");
  // Sends just a content type; the length (16 bytes for the body here) and `Connection: close` in
  // the browser's answer below are added by the proxy.
  shim_->send(R"({"type":"callback_response","session_id":"7-1","request_id":"7-1-cb","status":200,)"
              R"("headers":[["Content-Type","text/html"]],"body":"<p>Logged in</p>"})"
              "\n");
  EXPECT_EQ(shim_->line(), R"({"type":"session_complete","session_id":"7-1"})");
  EXPECT_EQ(browser_.get(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
            "<p>Logged in</p>");
  EXPECT_TRUE(finish());
}

TEST_F(CallbackTest, ARequestOnAnotherPathIsAnswered404AndTheListenerWaitsForTheCallback) {
  // Replaces the fixture's browser with two requests in sequence. The first must be fully answered
  // before the second starts, so the test would hang on its first `.get()` if the listener left
  // strays unanswered.
  host_.on_open = [this](std::string_view) -> Result<void> {
    browser_ = std::async(std::launch::async, [this] {
      // A local program probes the port first; then the browser comes back from the login.
      std::string stray = browser_calls_back(port_, "GET /admin?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n").get();
      std::string real = browser_calls_back(port_, request_).get();
      return stray + "|" + real;
    });
    return {};
  };
  start();
  shim_->send(open_url(login_url(), port_));
  EXPECT_EQ(shim_->line(), R"({"type":"prompt_result","session_id":"7-1","allowed":true})");
  // Only the callback reaches the sandbox, and after it the port is closed.
  EXPECT_THAT(shim_->line(), HasSubstr(R"("method":"GET","path":"/cb?code=abc")"));
  EXPECT_EQ(browser_calls_back(port_, request_).get(), "<connect failed>");
  shim_->send(
      R"({"type":"callback_response","session_id":"7-1","request_id":"7-1-cb","status":200,"headers":[],"body":"ok"})"
      "\n");
  EXPECT_EQ(shim_->line(), R"({"type":"session_complete","session_id":"7-1"})");
  // The text before "|" is the stray's answer and the text after it the real browser's. The 404
  // body is 39 characters and a newline, hence the length of 40.
  EXPECT_EQ(browser_.get(),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 40\r\nConnection: close\r\ncontent-type: text/plain; "
            "charset=utf-8\r\n\r\nNot the login callback of this sandbox.\n|"
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_TRUE(finish());
}

TEST_F(CallbackTest, AConnectionThatSendsNothingDoesNotKeepThePortOpenPastTheWait) {
  // Short, because the test has to sit through the whole wait.
  limits_.callback_wait = std::chrono::milliseconds(300);
  // Declared outside the lambda so that the connection stays open after `on_open` returns. Closed
  // earlier, it would give the server an end of stream instead of silence.
  UniqueFd silent;
  host_.on_open = [this, &silent](std::string_view) -> Result<void> {
    silent.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting directly inside `on_open` works only if the port is already listening when the
    // browser is opened, so this also checks that order.
    if (connect(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("no listener");
    return {};
  };
  start();
  shim_->send(open_url(login_url(), port_));
  shim_->line();
  // With a client connected but silent, the session ends with a timeout and no error line, unlike
  // the "no login callback arrived" message that the shim gets when the wait runs out between
  // requests.
  EXPECT_EQ(shim_->line(), "<eof>");
  EXPECT_EQ(finish().error().display(), "Connection timed out (os error 110)");
  EXPECT_FALSE(something_listens_on(port_));
}

TEST_F(CallbackTest, OnlyTheRedirectsPathIsTheCallback) {
  struct Case {
    std::string redirect;  ///< form-encoded in the login URL
    std::string callback;  ///< the request target the browser sends
    bool relayed;
  };
  // The query is left out of the comparison, while case and a trailing slash count: "/cb?code=1"
  // matches "/cb", but "/CB" and "/cb/" do not. A redirect without a path stands for "/", so
  // "/?code=1" matches it and "/cb" does not.
  for (const Case& c : std::vector<Case>{{"%2Fcb", "/cb", true},
                                         {"%2Fcb", "/cb?code=1", true},
                                         {"", "/?code=1", true},
                                         {"%2Fcb", "/cb/", false},
                                         {"%2Fcb", "/CB", false},
                                         {"%2Fcb", "/", false},
                                         {"", "/cb", false}}) {
    SCOPED_TRACE(c.redirect + " " + c.callback);
    // A relayed case ends as soon as the callback arrives, so a long limit costs nothing and
    // tolerates a slow machine. A rejected case runs the whole wait, so it is kept short; its
    // value also appears in the expected message.
    limits_.callback_wait = std::chrono::milliseconds(c.relayed ? 60'000 : 300);
    request_ = "GET " + c.callback + " HTTP/1.1\r\n\r\n";
    // Each round uses the same `port_`, so the previous round's listener must be gone by now. Both
    // branches call `finish()` to make sure of it.
    start();
    shim_->send(open_url(
        fmt::format("https://a.example/?redirect_uri=http%3A%2F%2Flocalhost%3A{}{}", port_, c.redirect), port_));
    shim_->line();
    std::string next = shim_->line();
    if (c.relayed) {
      EXPECT_THAT(next, HasSubstr("\"type\":\"callback_request\""));
      shim_->send(R"({"type":"callback_response","session_id":"7-1","request_id":"7-1-cb","status":204,)"
                  R"("headers":[],"body":""})"
                  "\n");
      EXPECT_EQ(shim_->line(), R"({"type":"session_complete","session_id":"7-1"})");
      EXPECT_THAT(browser_.get(), ::testing::StartsWith("HTTP/1.1 204 OK\r\n"));
      EXPECT_TRUE(finish());
    } else {
      EXPECT_EQ(next,
                R"({"type":"error","session_id":"7-1","message":"no login callback arrived within 300 milliseconds"})");
      EXPECT_THAT(browser_.get(), ::testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));
      EXPECT_FALSE(finish());
    }
  }
}

// The browser is already waiting when the shim sends the wrong kind of message, so it gets a 502
// rather than a dropped connection. The second URL is not opened, and the session completes
// normally.
TEST_F(CallbackTest, AnOpenUrlInsteadOfAnAnswerGivesTheBrowserA502) {
  start();
  shim_->send(open_url(login_url(), port_));
  shim_->line();
  shim_->line();
  shim_->send(open_url("https://b.example/"));
  EXPECT_EQ(shim_->line(), R"({"type":"session_complete","session_id":"7-1"})");
  EXPECT_EQ(browser_.get(),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 46\r\nConnection: close\r\n\r\n"
            "auth proxy: unexpected response from container");
  EXPECT_TRUE(finish());
}

TEST_F(CallbackTest, ASandboxThatDoesNotAnswerLeavesTheBrowserUnanswered) {
  // This limit covers the sandbox's answer after the callback has been relayed; `callback_wait`
  // covers the time before it. When it runs out, the browser's connection closes without a byte
  // and the session fails.
  limits_.callback_answer_timeout = std::chrono::milliseconds(200);
  start();
  shim_->send(open_url(login_url(), port_));
  shim_->line();
  EXPECT_THAT(shim_->line(), HasSubstr("\"type\":\"callback_request\""));
  EXPECT_EQ(browser_.get(), "");
  EXPECT_EQ(finish().error().display(), "Connection timed out (os error 110)");
}

TEST_F(CallbackTest, ABrowserRequestThatIsTooLargeIsNotRelayed) {
  // The headers have no blank line to end them, so the reader would go on collecting if it had no
  // size limit.
  request_ = "GET / HTTP/1.1\r\n" + std::string(70000, 'a');
  start();
  shim_->send(open_url(login_url(), port_));
  shim_->line();
  EXPECT_EQ(shim_->line(), "<eof>");
  EXPECT_EQ(finish().error().display(), "HTTP request headers too large");
  EXPECT_EQ(browser_.get(), "");
}

TEST_F(CallbackTest, OpeningTheBrowserThatFailsIsReported) {
  // With a callback the message says "failed to open browser", whereas a plain opening says
  // "failed to open target URL". Shims see both texts, so they are pinned separately.
  host_.on_open = [](std::string_view) -> Result<void> { return fail("xdg-open exited with exit status: 1"); };
  start();
  shim_->send(open_url(login_url(), port_));
  shim_->line();
  EXPECT_EQ(
      shim_->line(),
      R"({"type":"error","session_id":"7-1","message":"failed to open browser: xdg-open exited with exit status: 1"})");
  EXPECT_TRUE(finish());
}

TEST_F(CallbackTest, NoCallbackWithinTheWait) {
  // An empty `on_open` still reports success, so the session believes a browser was opened and
  // waits for it.
  host_.on_open = nullptr;
  // One second checks the singular wording; the path test above checks "300 milliseconds". The
  // failure both reaches the shim and is the session's result.
  limits_.callback_wait = std::chrono::seconds(1);
  start();
  shim_->send(open_url(login_url(), port_));
  shim_->line();
  EXPECT_EQ(shim_->line(),
            R"({"type":"error","session_id":"7-1","message":"no login callback arrived within 1 second"})");
  EXPECT_EQ(finish().error().display(), "no login callback arrived within 1 second");
}

/// The desktop's own decision, with dialog tools found on a PATH of fake programs: under
/// auto-allow a login callback is still asked about before anything listens on the host.
class AutoAllowedCallbackTest : public CallbackTest {
 protected:
  /// A zenity that notes whether something listened on the callback port while it asked,
  /// and answers with `exit_code`.
  void install_zenity(int exit_code) {
    // `connect_ex` gives 0 when the connection succeeds, so the file holds "listening" if the port
    // was already open during the question and "free" if it was not.
    test_support::write_text(temp_ / "probe.py",
                             "import socket, sys\n"
                             "listening = socket.socket().connect_ex(('127.0.0.1', int(sys.argv[1]))) == 0\n"
                             "open(sys.argv[2], 'w').write('listening' if listening else 'free')\n");
    // The probe runs before the exit, so its file is complete by the time the answer counts.
    // Python is named by its full path because the PATH these tests set up holds only the fake
    // tools. Exit code 0 allows and 1 cancels.
    test_support::write_text(
        temp_ / "bin" / "zenity",
        fmt::format("#!/bin/sh\n/usr/bin/python3 '{}' {} '{}'\nexit {}\n", (temp_ / "probe.py").string(), port_,
                    (temp_ / "port-while-asked").string(), exit_code),
        0755);
  }
  // Hands the decision to the real desktop host while opening stays with `FakeHost`, so no real
  // browser is started. Its PATH is the temporary `bin` alone, which keeps dialog tools installed
  // on the machine out of the test.
  void use_desktop_decisions() {
    std::filesystem::create_directories(temp_ / "bin");
    DesktopOperations operations =
        DesktopOperations::available(test_support::fake_host({{"PATH", (temp_ / "bin").string()}}));
    // The URLs from `login_url()` are on a.example, so the opening itself is allowed automatically
    // and any question that appears is about the callback.
    host_.decider = std::make_shared<DesktopAuthProxyHost>(std::vector<std::string>{"a.example"}, std::nullopt,
                                                           std::nullopt, std::move(operations));
  }
  std::string port_while_asked() const {
    // A missing file means the fake zenity was not run, since its probe writes the file before it
    // answers.
    auto path = temp_ / "port-while-asked";
    return std::filesystem::exists(path) ? test_support::read_text(path) : "<not asked>";
  }
  /// Runs a session that is allowed, playing the sandbox's side of its relayed callback to
  /// the end; gives what was printed meanwhile.
  std::string log_in() {
    // The session is finished inside the capture, so whatever its thread prints to stderr is in
    // the returned text.
    return test_support::capture_stderr([&] {
      start();
      shim_->send(open_url(login_url(), port_));
      EXPECT_EQ(shim_->line(), R"({"type":"prompt_result","session_id":"7-1","allowed":true})");
      EXPECT_THAT(shim_->line(), HasSubstr(R"("path":"/cb?code=abc")"));
      shim_->send(R"({"type":"callback_response","session_id":"7-1","request_id":"7-1-cb","status":200,)"
                  R"("headers":[],"body":"ok"})"
                  "\n");
      EXPECT_EQ(shim_->line(), R"({"type":"session_complete","session_id":"7-1"})");
      EXPECT_THAT(browser_.get(), HasSubstr("\r\n\r\nok"));
      EXPECT_TRUE(finish());
    });
  }
  test_support::TempDir temp_;
};

TEST_F(AutoAllowedCallbackTest, TheUserIsAskedBeforeTheListenerOpens) {
  use_desktop_decisions();
  // Installed after the desktop host was built and still expected to be asked, so the tool has to
  // be found when the question comes up, not when the host is made.
  install_zenity(0);
  std::string printed = log_in();
  EXPECT_EQ(port_while_asked(), "free");
  EXPECT_EQ(printed, "");
}

TEST_F(AutoAllowedCallbackTest, ACancelledListenerDeniesTheWholeOpening) {
  use_desktop_decisions();
  // Exit code 1 is the user pressing cancel. It denies the URL as a whole: the browser is not
  // opened without its callback, because the login could not come back.
  install_zenity(1);
  start();
  shim_->send(open_url(login_url(), port_));
  EXPECT_EQ(shim_->line(), R"({"type":"prompt_result","session_id":"7-1","allowed":false})");
  EXPECT_EQ(shim_->line(), R"({"type":"session_complete","session_id":"7-1"})");
  EXPECT_TRUE(finish());
  EXPECT_EQ(port_while_asked(), "free");
  EXPECT_EQ(host_.calls().size(), 1u);  // decided, never opened
  EXPECT_FALSE(something_listens_on(port_));
}

// Only the complete absence of a dialog tool leads here. A tool that is present but cannot run
// leads to a denial, as the `ZenityNotExecutable` row below shows.
TEST_F(AutoAllowedCallbackTest, WithoutADialogToolTheOneCallbackIsRelayedAsConfigured) {
  use_desktop_decisions();  // no zenity, no kdialog
  std::string printed = log_in();
  EXPECT_EQ(port_while_asked(), "<not asked>");
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(something_listens_on(port_));
}

// `not_executable` means the file exists on the PATH without execute permission, which has to be
// told apart from there being no file at all.
enum class ZenityHere { no, answering_ok, not_executable };
// `denied` comes after a decision and is reported as `prompt_result` with false; `refused` comes
// before any decision and is reported as an error.
enum class Outcome { asked_then_relayed, relayed_without_asking, denied, refused };

struct DialogRow {
  std::string description;
  ZenityHere zenity;
  bool huge_host;  ///< a host name of 70 KB under the auto-allowed domain
  Outcome outcome;
  std::string printed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `DialogRow`. It makes failures show the row's name instead of a dump of its bytes.
void PrintTo(const DialogRow& row, std::ostream* out) { *out << row.description; }

class AutoAllowedDialogs : public AutoAllowedCallbackTest, public ::testing::WithParamInterface<DialogRow> {};

TEST_P(AutoAllowedDialogs, NeverListenWithoutADialogUnlessNoDialogToolIsInstalled) {
  const DialogRow& row = GetParam();
  use_desktop_decisions();
  if (row.zenity == ZenityHere::answering_ok) install_zenity(0);
  if (row.zenity == ZenityHere::not_executable) {
    // Would allow the request if it ran, so the expected denial also shows that the script was not
    // started by some other route.
    test_support::write_text(temp_ / "bin" / "zenity", "#!/bin/sh\nexit 0\n", 0644);
  }
  std::string url = login_url();
  if (row.huge_host) {
    // Each round adds a label of 63 characters, the longest DNS permits, and a dot: 64 bytes. The
    // loop stops after 1094 rounds at 70,016 bytes. The trailing dot joins the labels to
    // a.example, so the host remains under the allowed domain and only its length can be the
    // reason for refusal.
    std::string host;
    while (host.size() < 70'000) host += std::string(63, 'h') + ".";
    url = fmt::format("https://{}a.example/?redirect_uri=http%3A%2F%2Flocalhost%3A{}%2Fcb", host, port_);
  }
  if (row.outcome == Outcome::asked_then_relayed || row.outcome == Outcome::relayed_without_asking) {
    // `log_in()` builds its own URL and would ignore the huge one, so a row combining the two
    // would pass without testing its host.
    ASSERT_FALSE(row.huge_host);
    EXPECT_EQ(log_in(), row.printed);
    EXPECT_EQ(port_while_asked(), row.outcome == Outcome::asked_then_relayed ? "free" : "<not asked>");
    EXPECT_FALSE(something_listens_on(port_));
    return;
  }
  std::string printed = test_support::capture_stderr([&] {
    start();
    shim_->send(open_url(url, port_));
    if (row.outcome == Outcome::refused) {
      EXPECT_EQ(shim_->line(), R"({"type":"error","session_id":"7-1","message":"refusing to open URL: the URL is )"
                               R"(longer than 8 KiB"})");
    } else {
      EXPECT_EQ(shim_->line(), R"({"type":"prompt_result","session_id":"7-1","allowed":false})");
      EXPECT_EQ(shim_->line(), R"({"type":"session_complete","session_id":"7-1"})");
    }
    EXPECT_EQ(shim_->line(), "<eof>");
    EXPECT_TRUE(finish());
  });
  std::string expected = row.printed;
  // The path of the temporary directory is known only at run time, so the table holds a marker,
  // and its 8 characters are replaced here.
  if (auto at = expected.find("{zenity}"); at != std::string::npos) {
    expected.replace(at, 8, (temp_ / "bin" / "zenity").string());
  }
  EXPECT_EQ(printed, expected);
  EXPECT_EQ(port_while_asked(), "<not asked>");
  // Refused before any decision; denied after one, and never opened.
  EXPECT_EQ(host_.calls().size(), row.outcome == Outcome::refused ? 0u : 1u);
  EXPECT_FALSE(something_listens_on(port_));
}

// The descriptions become part of the test names, so they must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Rows, AutoAllowedDialogs,
    ::testing::Values(
        DialogRow{"ZenityAsks", ZenityHere::answering_ok, false, Outcome::asked_then_relayed, ""},
        DialogRow{"SeventyKilobyteHost", ZenityHere::answering_ok, true, Outcome::refused, ""},
        DialogRow{"SeventyKilobyteHostWithoutATool", ZenityHere::no, true, Outcome::refused, ""},
        DialogRow{"ZenityNotExecutable", ZenityHere::not_executable, false, Outcome::denied,
                  "[kiv dialog] zenity failed to start, so the request is denied: {zenity} is not executable\n"},
        DialogRow{"NoDialogTool", ZenityHere::no, false, Outcome::relayed_without_asking, ""}),
    [](const auto& test) { return test.param.description; });

TEST(AuthProxyLimits, ACallbackListenerWaitsAtMostFiveMinutes) {
  // Pins the default, since the callback tests either override this limit or finish long before
  // it.
  EXPECT_EQ(AuthProxyLimits{}.callback_wait, std::chrono::minutes(5));
}

TEST_F(CallbackTest, ABusyPortIsReportedToTheShim) {
  // Held until the test ends, so the session's own attempt to listen on the same port fails.
  auto taken = listen_loopback_tcp(LoopbackAddress::ipv4, port_, 1);
  ASSERT_TRUE(taken);
  start();
  shim_->send(open_url(login_url(), port_));
  shim_->line();
  // The shim gets this text behind "cannot receive the login callback: ", while the session's
  // result carries it bare. The `prompt_result` line read above shows that listening comes after
  // the decision.
  std::string expected = fmt::format("failed to listen on 127.0.0.1:{}: Address already in use (os error 98)", port_);
  EXPECT_EQ(shim_->line(), fmt::format(R"({{"type":"error","session_id":"7-1","message":"cannot receive the login )"
                                       R"(callback: {}"}})",
                                       expected));
  EXPECT_EQ(finish().error().display(), expected);
  EXPECT_TRUE(host_.calls().size() == 1);  // decided, never opened
}

struct RefusedCallbackCase {
  std::string description;
  std::string url;  ///< "{port}" stands for the announced port
  bool announce_privileged_port;
  std::string message;  ///< likewise
};

void PrintTo(const RefusedCallbackCase& c, std::ostream* out) { *out << c.description; }

class RefusedCallbacks : public CallbackTest, public ::testing::WithParamInterface<RefusedCallbackCase> {};

TEST_P(RefusedCallbacks, AreRefusedBeforeAnyDecisionAndListenNowhere) {
  const RefusedCallbackCase& c = GetParam();
  // Port 80 goes with a redirect that names no port, because 80 is the default for http. The ports
  // therefore agree, and the refusal can only be due to the limit of 1024.
  const std::uint16_t announced = c.announce_privileged_port ? std::uint16_t{80} : port_;
  // Replaces the first marker only, which is enough for these rows: each text has at most one.
  // With port 4000, "localhost:{port}" becomes "localhost:4000".
  auto fill = [&](std::string text) {
    std::size_t at = text.find("{port}");
    if (at != std::string::npos) text.replace(at, 6, std::to_string(announced));
    return text;
  };
  // These URLs must not be opened at all, so no browser thread is prepared.
  host_.on_open = nullptr;
  start();
  shim_->send(open_url(fill(c.url), announced));
  EXPECT_EQ(shim_->line(), fmt::format(R"({{"type":"error","session_id":"7-1","message":"{}"}})", fill(c.message)));
  EXPECT_EQ(shim_->line(), "<eof>");
  EXPECT_TRUE(finish());
  EXPECT_TRUE(host_.calls().empty());
  EXPECT_FALSE(something_listens_on(port_));
}

// The first three rows give the same message for different reasons: no redirect, a loopback
// redirect with a different port, and the right port on a host that is not loopback. Matching the
// port alone is therefore not enough.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedCallbacks,
    ::testing::Values(RefusedCallbackCase{"NoRedirectParameter", "https://a.example/authorize", false,
                                          "callback port {port} is not the port of the URL's loopback redirect"},
                      RefusedCallbackCase{"RedirectToAnotherPort",
                                          "https://a.example/?redirect_uri=http://localhost:1/cb", false,
                                          "callback port {port} is not the port of the URL's loopback redirect"},
                      RefusedCallbackCase{"RedirectToAnotherHost",
                                          "https://a.example/?redirect_uri=http://example.com:{port}/cb", false,
                                          "callback port {port} is not the port of the URL's loopback redirect"},
                      RefusedCallbackCase{"PrivilegedPort", "https://a.example/?redirect_uri=http://127.0.0.1/cb", true,
                                          "callback port {port} is below 1024"}),
    [](const auto& test) { return test.param.description; });

// The port has to reach the decision because the host may treat an opening with a callback
// differently, as the dialog tests above do. Denying keeps the session short: nothing listens and
// nothing is opened.
TEST_F(CallbackTest, TheDecisionKnowsTheCallbackPort) {
  host_.decision = UrlOpenDecision::deny;
  start();
  shim_->send(open_url(login_url(), port_));
  shim_->line();
  shim_->line();
  EXPECT_TRUE(finish());
  EXPECT_EQ(host_.calls(),
            (std::vector<std::string>{fmt::format("decide {} callback={} proxy=false", login_url(), port_)}));
}

TEST_F(CallbackTest, AnIpv6RedirectIsAlsoServedOnTheIpv6Loopback) {
  // Port 0 lets the system choose, so a failure here points to missing IPv6 loopback rather than a
  // busy port, and the test is skipped instead of failing.
  auto probe = listen_loopback_tcp(LoopbackAddress::ipv6, 0, 1);
  if (!probe) GTEST_SKIP() << "no IPv6 loopback here: " << probe.error().display();
  host_.on_open = [this](std::string_view) -> Result<void> {
    // The shared helper connects over IPv4 only, so the browser's side is written out here with an
    // IPv6 address. It runs on its own thread for the same reason as there: the answer comes only
    // after `on_open` has returned.
    browser_ = std::async(std::launch::async, [this] {
      int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port_);
      address.sin6_addr = in6addr_loopback;
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::string("<connect failed>");
      }
      (void)send_all(fd, request_);
      std::string answer = test_support::read_to_end(fd);
      ::close(fd);
      return answer;
    });
    return {};
  };
  start();
  // The encoded host `%5B%3A%3A1%5D` decodes to `[::1]`, the IPv6 loopback in the brackets a URL
  // needs.
  shim_->send(
      open_url(fmt::format("https://a.example/?redirect_uri=http%3A%2F%2F%5B%3A%3A1%5D%3A{}%2Fcb", port_), port_));
  shim_->line();
  EXPECT_THAT(shim_->line(), HasSubstr("\"path\":\"/cb?code=abc\""));
  shim_->send(
      R"({"type":"callback_response","session_id":"7-1","request_id":"7-1-cb","status":200,"headers":[],"body":"ok"})"
      "\n");
  EXPECT_EQ(shim_->line(), R"({"type":"session_complete","session_id":"7-1"})");
  EXPECT_THAT(browser_.get(), HasSubstr("\r\n\r\nok"));
  EXPECT_TRUE(finish());
}

class AuthProxyServerTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

// Uses one guard for two clients in turn, so it also shows that a failed session does not stop the
// server from accepting the next.
TEST_F(AuthProxyServerTest, ServesSessionsAndPrintsTheirErrors) {
  auto directory = temp_ / "run" / "kiv-auth-proxy-1";
  auto guard = bind_auth_proxy_server(directory, host_);
  ASSERT_TRUE(guard) << guard.error().display();
  // Owner-only access to the directory keeps other users from reaching the socket inside it.
  EXPECT_EQ(test_support::mode_of(directory), 0700u);
  EXPECT_EQ(guard->socket_path(), directory / "auth-proxy.sock");
  std::string printed = test_support::capture_stderr([&] {
    auto client = LineClient::connect(guard->socket_path());
    client.send("{\"type\":\"bogus\"}\n");
    // The capture ends once the client sees the end of the stream, so the server has to print the
    // error before it closes the connection; the other order could lose the text.
    EXPECT_EQ(client.line(), "<eof>");
  });
  // Column 15 is the closing quote of "bogus": the brace is column 1, "type" with its quotes 2 to
  // 7, the colon 8 and the value 9 to 15.
  EXPECT_EQ(
      printed,
      "[kiv auth-proxy] session error: unknown variant `bogus`, expected `open_url` or `callback_response` at line "
      "1 column 15\n");
  auto client = LineClient::connect(guard->socket_path());
  // Leaves out `callback_port` altogether, which is accepted like the explicit `null` the session
  // tests send.
  client.send(fmt::format(R"({{"type":"open_url","session_id":"s","url":"https://a.example/"}})") + "\n");
  EXPECT_EQ(client.line(), R"({"type":"prompt_result","session_id":"s","allowed":true})");
  EXPECT_EQ(client.line(), R"({"type":"session_complete","session_id":"s"})");
}

TEST_F(AuthProxyServerTest, SandboxTextInSessionErrorsIsEscaped) {
  auto guard = bind_auth_proxy_server(temp_ / "proxy", host_);
  ASSERT_TRUE(guard);
  std::string printed = test_support::capture_stderr([&] {
    auto client = LineClient::connect(guard->socket_path());
    // A right-to-left override would turn the rest of the line around on the terminal.
    client.send("{\"type\":\"\xe2\x80\xaex\"}\n");
    EXPECT_EQ(client.line(), "<eof>");
  });
  // The three bytes are U+202E in UTF-8. The test demands both that they are absent from the
  // output and that their escaped form is there, so simply dropping the character would fail.
  EXPECT_EQ(printed.find("\xe2\x80\xae"), std::string::npos) << printed;
  EXPECT_THAT(printed, HasSubstr("[kiv auth-proxy] session error: \"unknown variant `\\u{202e}x`"));
}

// Stopping therefore cannot rely on connecting to the path to wake the accept thread: in one round
// the path is gone, in the other it belongs to a different socket.
TEST_F(AuthProxyServerTest, StoppingNeverDependsOnTheSocketPath) {
  // The sandbox may delete or replace the socket; dropping the guard must still end the
  // accept thread and remove the directory.
  for (bool replace : {false, true}) {
    auto directory = temp_ / (replace ? "replaced" : "deleted");
    {
      auto guard = bind_auth_proxy_server(directory, host_);
      ASSERT_TRUE(guard);
      std::filesystem::remove(guard->socket_path());
      if (replace) {
        auto other = listen_unix_socket(guard->socket_path());
        ASSERT_TRUE(other);
        // Closing a Unix socket does not remove its file, so the path still exists when the guard
        // is dropped but leads to no listener.
        other->reset();
      }
    }
    // Reached only if the guard's destructor returned; an accept thread that did not stop would
    // show up as a hang at the closing brace above.
    EXPECT_FALSE(std::filesystem::exists(directory));
  }
}

TEST_F(AuthProxyServerTest, AStaleSocketIsReplacedAndFailuresAreNamed) {
  auto directory = temp_ / "proxy";
  // An ordinary file, not a socket, sits where the socket should go; binding would fail with
  // "address in use" if it were not removed first.
  test_support::write_text(directory / "auth-proxy.sock", "stale");
  auto guard = bind_auth_proxy_server(directory, host_);
  ASSERT_TRUE(guard) << guard.error().display();

  test_support::write_text(temp_ / "file", "x");
  // The parent is a regular file, so creating the directory fails before any socket is involved.
  auto not_a_directory = bind_auth_proxy_server(temp_ / "file" / "sub", host_);
  ASSERT_FALSE(not_a_directory);
  EXPECT_EQ(not_a_directory.error().display(),
            "auth proxy: failed to create runtime dir: Not a directory (os error 20)");
  // A name of 120 characters is valid for a directory, but a Unix socket address on Linux holds
  // only 108 bytes of path. The directory step therefore passes and the bind step fails, which the
  // message has to tell apart.
  auto too_long = bind_auth_proxy_server(temp_ / std::string(120, 'd'), host_);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "auth proxy: failed to bind socket: File name too long (os error 36)");
}

}  // namespace
}  // namespace kiv
