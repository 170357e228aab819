// The in-sandbox shim, run by the host's python3 against scripted servers and against the real
// auth proxy.
#include "bridges/auth_proxy/auth_proxy_shim.h"

#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/embedded.h"
#include "bridges/auth_proxy/auth_proxy_server.h"
#include "bridges/auth_proxy/url_decisions.h"
#include "support/bridge_test_support.h"
#include "support/test_support.h"
#include "support/wait_for.h"

namespace kiv {
namespace {

using ::testing::HasSubstr;
using test_support::LineClient;
using test_support::read_text;
using ::testing::StartsWith;
using test_support::write_text;

// Fixture that gives each test a fresh temporary directory holding the shim script and the path of
// a Unix socket. Nothing listens on that socket until a test calls serve_once, so a test that
// skips the call sees an absent server. The usual order is serve_once, then run_shim, which blocks
// until the shim exits, then get() on the future for the line the shim sent first.
class AuthProxyShimTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test tries to start a script
  // that was not written.
  void SetUp() override { ASSERT_TRUE(write_auth_proxy_shim(temp_ / "proxy")); }

  std::filesystem::path shim() const { return temp_ / "proxy" / "auth-proxy-shim"; }
  std::filesystem::path socket() const { return temp_ / "auth-proxy.sock"; }

  CapturedOutput run_shim(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {shim().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CaptureOptions options;
    // The shim learns the socket path from KIV_AUTH_PROXY_SOCK. PATH is needed too, because the
    // script's first line has env look up python3 there.
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "KIV_AUTH_PROXY_SOCK=" + socket().string()};
    options.timeout = std::chrono::seconds(60);
    auto ran = run_captured(argv, options);
    // ASSERT macros work only in functions returning void, so this helper throws instead and
    // GoogleTest reports the exception as a failure of the running test.
    if (!ran) throw std::runtime_error(ran.error().display());
    return *ran;
  }

  /// A server that takes one connection, records the shim's first line, writes `script` and
  /// then hands the connection to `more` (if any) before closing it.
  std::future<std::string> serve_once(std::string script, std::function<void(LineClient&)> more = {}) {
    // The socket listens before the thread starts, so a shim run as soon as serve_once returns can
    // connect even if the thread has not reached accept yet.
    auto listener = listen_unix_socket(socket());
    if (!listener) throw std::runtime_error(listener.error().display());
    // The async policy matters: a deferred task would first run at get(), which the tests call
    // after run_shim, and the shim would wait for a server that never answers. The listener moves
    // into the task, which keeps it open while it accepts.
    return std::async(std::launch::async, [listener = std::move(*listener), script, more]() {
      auto connection = accept_connection(listener.get());
      // A failed accept is returned as text, so it turns up in the caller's comparison of the
      // first line.
      if (!connection) return std::string("<accept failed>");
      LineClient client(std::move(*connection));
      std::string first = client.line();
      // The whole script goes out at once, so several messages may already be waiting when the
      // shim has read only the first. The shim therefore has to split its input by lines and keep
      // the rest.
      client.send(script);
      // Runs while the connection is still open. The client closes it on return, which the shim
      // sees as a disconnect if it is still expecting a message.
      if (more) more(client);
      return first;
    });
  }

  test_support::TempDir temp_;
};

TEST_F(AuthProxyShimTest, IsTheEmbeddedScript) {
  EXPECT_EQ(read_text(shim()), embedded_asset("bridges/auth-proxy-shim"));
  // run_shim starts the file directly as a program, so the executable bits are needed as well as
  // the right content.
  EXPECT_EQ(test_support::mode_of(shim()), 0755u);
  EXPECT_EQ(read_text(shim()).substr(0, 23), "#!/usr/bin/env python3\n");
}

TEST_F(AuthProxyShimTest, DetectsTheLoopbackCallbackPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://a.example/auth?redirect_uri=http%3A%2F%2Flocalhost%3A8976%2Fcallback", "8976"},
      {"https://a.example/auth?redirect_uri=http%3A%2F%2F127.0.0.1%2Fcb", "80"},
      {"https://a.example/auth?redirect_uri=https%3A%2F%2Flocalhost%2Fcb", "80"},
      {"https://a.example/auth?redirect_uri=http%3A%2F%2FLOCALHOST%3A7000%2F", "7000"},
      {"https://a.example/auth?redirect_uri=http%3A%2F%2F%5B%3A%3A1%5D%3A9000%2F", "9000"},
      {"https://a.example/?return_url=http://localhost:1111/&redirect_uri=http://localhost:2222/", "2222"},
      {"https://a.example/?callback_url=http://localhost:3333/", "3333"},
      {"https://a.example/?redirect_uri=http%3A%2F%2Fexample.com%3A8976%2F", "null"},
      {"https://a.example/?redirect_uri=http%3A%2F%2Flocalhost%3A99999%2F", "null"},
      {"https://a.example/?redirect_uri=", "null"},
      {"https://a.example/no-query", "null"},
      {"https://a.example/?redirect_uri=https%3A%2F%2Flocalhost%3A443%2F", "443"},
      {"https://a.example/?redirect_uri=http%3A%2F%2Flocalhost%3A0%2F", "80"},
      {"https://a.example/?redirect_uri=%2F%2Flocalhost%3A5000%2Fcb", "5000"},
      {"https://a.example/?redirect_uri=http%3A%2F%2Fuser%40localhost%3A5001%2F", "5001"},
      {"https://a.example/?redirect_uri=http%3A%2F%2Flocalhost%3A%2B80%2F&redirect_uri=http://127.0.0.1:5002/", "5002"},
      {"https://a.example/?redirect_uri=localhost%3A8976%2Fcb", "null"},
      {"https://a.example/?redirect_uri=http%3A%2F%2Flocalhost.example%3A8976%2F", "null"},
  };
  // The script has no .py suffix, so a plain import would not find it and a source loader is given
  // its path. Loading it under the name shim, not __main__, makes its functions callable from
  // here. With -c, sys.argv[1] is the script and the URLs start at sys.argv[2].
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import importlib.machinery, importlib.util, json, sys\n"
                                   "loader = importlib.machinery.SourceFileLoader('shim', sys.argv[1])\n"
                                   "spec = importlib.util.spec_from_loader('shim', loader)\n"
                                   "shim = importlib.util.module_from_spec(spec)\n"
                                   "loader.exec_module(shim)\n"
                                   "for url in sys.argv[2:]: print(json.dumps(shim.detect_callback_port(url)))\n",
                                   shim().string()};
  // One Python process handles all the URLs and prints one line for each, so the arguments must
  // keep the order of the table for the joined text below to match.
  for (const auto& [url, port] : cases) argv.push_back(url);
  auto ran = run_captured(argv);
  ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_text : ran.error().display());
  std::string expected;
  for (const auto& [url, port] : cases) expected += port + "\n";
  EXPECT_EQ(ran->stdout_text, expected);
  // The host derives the port it may listen on by the same rule.
  for (const auto& [url, port] : cases) {
    auto redirect = find_loopback_redirect(url);
    // An empty result is spelled null, as json.dumps prints None, so one table checks both the
    // Python and the C++ rule. A change to either one has to be made in both.
    EXPECT_EQ(redirect ? std::to_string(redirect->port) : "null", port) << url;
  }
}

// No server is started here. If the shim tried to connect before checking its argument, it would
// print the unavailable message instead of these.
TEST_F(AuthProxyShimTest, RefusalsBeforeAnyConnection) {
  auto no_argument = run_shim({});
  EXPECT_EQ(no_argument.status.code, 1);
  EXPECT_EQ(no_argument.stderr_text, "Usage: kiv-auth-proxy-shim <url>\n");
  auto mail = run_shim({"mailto:someone@example.com"});
  EXPECT_EQ(mail.status.code, 1);
  EXPECT_EQ(mail.stderr_text, "[kiv] auth proxy: non-HTTP URL, cannot open: mailto:someone@example.com\n");
  auto file = run_shim({"file:///etc/passwd"});
  EXPECT_EQ(file.stderr_text, "[kiv] auth proxy: non-HTTP URL, cannot open: file:///etc/passwd\n");
  EXPECT_EQ(mail.stdout_text + file.stdout_text, "");
}

TEST_F(AuthProxyShimTest, GivesUpAfterTenAttempts) {
  // The socket path does not exist in this test, so each attempt fails. All ten, with any pauses
  // between them, must fit in the 60 seconds run_shim allows.
  auto unreachable = run_shim({"https://a.example/"});
  EXPECT_EQ(unreachable.status.code, 1);
  EXPECT_EQ(unreachable.stderr_text, "[kiv] auth proxy unavailable at " + socket().string() + " after 10 attempts\n");
}

TEST_F(AuthProxyShimTest, AnnouncesTheUrlAndReportsADenial) {
  auto first = serve_once(
      "{\"type\":\"prompt_result\",\"session_id\":\"x\",\"allowed\":false}\n"
      "{\"type\":\"session_complete\",\"session_id\":\"x\"}\n");
  // The URL holds a raw two-byte UTF-8 character to show how it is encoded on the wire, and the
  // second argument must have no effect.
  auto ran = run_shim({"https://a.example/\xc3\xa9?x=1", "ignored"});
  EXPECT_EQ(ran.status.code, 1);
  EXPECT_EQ(ran.stderr_text, "[kiv] URL open denied by user\n");
  EXPECT_EQ(ran.stdout_text, "");
  std::string line = first.get();
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"type":"open_url","session_id":"[0-9]+-[0-9]+","url":)"
                                                R"("https://a.example/\\u00e9\?x=1","callback_port":null\})")))
      << line;
}

// One scripted conversation and its outcome. The url decides whether the shim expects a callback,
// script is all the server sends after the first line, and printed must equal the shim's whole
// stderr.
struct ScriptCase {
  std::string description;
  std::string url;
  std::string script;
  int status;
  std::string printed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScriptCase. Without it, failures would show the parameter as raw bytes.
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.description; }

// TestWithParam would bring in a second testing::Test base, so the parameter interface is added to
// the existing fixture instead.
class ShimAnswers : public AuthProxyShimTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ShimAnswers, EndAsTheServerSays) {
  auto first = serve_once(GetParam().script);
  auto ran = run_shim({GetParam().url});
  EXPECT_EQ(ran.status.code, GetParam().status);
  EXPECT_EQ(ran.stderr_text, GetParam().printed);
  EXPECT_THAT(first.get(), HasSubstr("\"type\":\"open_url\""));
}

const std::string plain_url = "https://a.example/";
// The encoded redirect yields port 8976, which makes the shim wait for a callback after approval,
// whereas plain_url makes it wait only for the end of the session.
const std::string callback_url = "https://a.example/?redirect_uri=http%3A%2F%2Flocalhost%3A8976%2Fcallback";
const std::string allowed = "{\"type\":\"prompt_result\",\"session_id\":\"x\",\"allowed\":true}\n";
const std::string boom = "{\"type\":\"error\",\"session_id\":\"x\",\"message\":\"boom\"}\n";

// The same script, allowed followed by boom, is reported as a session error for plain_url and as a
// callback error for callback_url, so the prefix tells which wait was interrupted. In the last
// case the server closes straight after the approval. The descriptions become test names and so
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ShimAnswers,
    ::testing::Values(
        ScriptCase{"Opened", plain_url, allowed + "{\"type\":\"session_complete\",\"session_id\":\"x\"}\n", 0, ""},
        ScriptCase{"FirstReplyIsAnError", plain_url, boom, 1, "[kiv] auth proxy error: boom\n"},
        ScriptCase{"FirstReplyOfAnotherKind", plain_url, "{\"type\":\"session_complete\",\"session_id\":\"x\"}\n", 1,
                   "[kiv] unexpected message: session_complete\n"},
        ScriptCase{"ErrorRightAfterThePromptResult", plain_url, allowed + boom, 1, "[kiv] session error: boom\n"},
        ScriptCase{"ErrorWhileWaitingForTheCallback", callback_url, allowed + boom, 1, "[kiv] callback error: boom\n"},
        ScriptCase{"OtherKindWhileWaitingForTheCallback", callback_url,
                   allowed + "{\"type\":\"prompt_result\",\"session_id\":\"x\",\"allowed\":true}\n", 1,
                   "[kiv] unexpected: prompt_result\n"},
        ScriptCase{"ClosedAfterThePrompt", plain_url, allowed, 1,
                   "[kiv] auth proxy disconnected: auth proxy closed the connection\n"}),
    [](const auto& test) { return test.param.description; });

TEST_F(AuthProxyShimTest, SendsTheCallbackPortItFound) {
  auto first = serve_once(allowed + "{\"type\":\"session_complete\",\"session_id\":\"x\"}\n");
  EXPECT_EQ(run_shim({callback_url}).status.code, 0);
  // The port goes out as a JSON number and as the last member, so the closing brace is part of the
  // match.
  EXPECT_THAT(first.get(), HasSubstr(",\"callback_port\":8976}"));
}

/// A tool in the "sandbox" waiting for its login callback on `address` (127.0.0.1 unless
/// told): takes one request and answers it.
std::future<std::string> tool_answers_once(std::uint16_t port, std::string answer,
                                           LoopbackAddress address = LoopbackAddress::ipv4) {
  // Listening starts before the function returns, as in serve_once, so the shim cannot arrive too
  // early and be refused.
  auto listener = listen_loopback_tcp(address, port, 1);
  if (!listener) throw std::runtime_error(listener.error().display());
  return std::async(std::launch::async, [listener = std::move(*listener), answer]() {
    auto connection = accept_connection(listener.get());
    if (!connection) return std::string("<accept failed>");
    std::string request;
    char byte = 0;
    // Reads byte by byte up to the blank line that ends the head and takes no body, which is
    // enough for the GET requests used here. If the stream ends or ten seconds pass without data,
    // the partial request is returned and the caller's checks show what arrived.
    while (!request.ends_with("\r\n\r\n")) {
      auto got = read_some(connection->get(), &byte, 1, IoWait{std::chrono::seconds(10), std::nullopt, nullptr});
      if (!got || *got == 0) break;
      request.push_back(byte);
    }
    (void)send_all(connection->get(), answer);
    return request;
  });
}

// Follows one callback through the shim: the server sends callback_request, the shim repeats it as
// an HTTP request to the tool, and the tool's reply travels back as callback_response. Only then
// does the server send session_complete, which lets the shim exit with 0.
TEST_F(AuthProxyShimTest, ReplaysTheCallbackAndReturnsTheToolsAnswer) {
  const std::uint16_t port = test_support::free_loopback_port();
  auto tool = tool_answers_once(
      port, "HTTP/1.1 201 Created\r\nX-Tool: yes\r\nContent-Length: 9\r\nConnection: close\r\n\r\nLogged in");
  std::string answer;
  // Doubled braces are fmt escapes for single ones. The newline is added separately because a raw
  // string would keep the backslash and the n as two characters, leaving the message without its
  // line end.
  auto first = serve_once(
      allowed +
          fmt::format(R"({{"type":"callback_request","session_id":"x","request_id":"x-cb","method":"GET",)"
                      R"("path":"/cb?code=1","headers":[["Host","localhost:{}"],["X-Rep","1"],["X-Rep","2"]],)"
                      R"("body":""}})",
                      port) +
          "\n",
      [&answer](LineClient& client) {
        answer = client.line();
        client.send("{\"type\":\"session_complete\",\"session_id\":\"x\"}\n");
      });
  auto ran = run_shim({fmt::format("https://a.example/?redirect_uri=http%3A%2F%2Flocalhost%3A{}%2Fcb", port)});
  EXPECT_EQ(ran.status.code, 0) << ran.stderr_text;
  // Waits for the server thread to finish. This makes its write to answer visible here, so the
  // call must come before answer is read, even though the returned line is not used.
  first.get();
  std::string request = tool.get();
  EXPECT_THAT(request, StartsWith("GET /cb?code=1 HTTP/1.1\r\n"));
  EXPECT_THAT(request, HasSubstr(fmt::format("\r\nHost: localhost:{}\r\n", port)));
  EXPECT_THAT(request, HasSubstr("\r\nX-Rep: 2\r\n"));
  // A repeated request header is not sent twice: the later value replaces the earlier, so X-Rep
  // arrives once, as 2.
  EXPECT_THAT(request, ::testing::Not(HasSubstr("X-Rep: 1")));
  // An empty body must not add a length header to the replayed GET.
  EXPECT_THAT(request, ::testing::Not(HasSubstr("Content-Length")));
  // The tool's headers come back in their order, as name and value pairs, with nothing added.
  EXPECT_EQ(answer,
            R"({"type":"callback_response","session_id":"x","request_id":"x-cb","status":201,)"
            R"("headers":[["X-Tool","yes"],["Content-Length","9"],["Connection","close"]],"body":"Logged in"})");
}

TEST_F(AuthProxyShimTest, ALocalhostRedirectReachesAToolListeningOnTheIpv6LoopbackOnly) {
  const std::uint16_t port = test_support::free_loopback_port();
  // Tries the bind first, so that a machine without IPv6 loopback skips the test. Otherwise
  // tool_answers_once would throw and the test would fail.
  auto probe = listen_loopback_tcp(LoopbackAddress::ipv6, port, 1);
  if (!probe) GTEST_SKIP() << "no IPv6 loopback here: " << probe.error().display();
  // Frees the port again, since tool_answers_once binds the same address and port next.
  probe->reset();
  auto tool = tool_answers_once(port, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
                                LoopbackAddress::ipv6);
  std::string answer;
  auto first = serve_once(allowed + R"({"type":"callback_request","session_id":"x","request_id":"x-cb","method":"GET",)"
                                    R"("path":"/cb","headers":[],"body":""})"
                                    "\n",
                          [&answer](LineClient& client) {
                            answer = client.line();
                            client.send("{\"type\":\"session_complete\",\"session_id\":\"x\"}\n");
                          });
  auto ran = run_shim({fmt::format("https://a.example/?redirect_uri=http://localhost:{}/cb", port)});
  EXPECT_EQ(ran.status.code, 0) << ran.stderr_text;
  first.get();
  EXPECT_THAT(tool.get(), StartsWith("GET /cb HTTP/1.1\r\n"));
  EXPECT_THAT(answer, HasSubstr(R"("status":200,)"));
  EXPECT_THAT(answer, HasSubstr(R"("body":"ok"})"));
}

TEST_F(AuthProxyShimTest, AToolThatIsNotListeningGivesTheBrowserA502) {
  const std::uint16_t port = test_support::free_loopback_port();
  std::string answer;
  auto first = serve_once(allowed + R"({"type":"callback_request","session_id":"x","request_id":"x-cb","method":"GET",)"
                                    R"("path":"/cb","headers":[],"body":""})"
                                    "\n",
                          [&answer](LineClient& client) {
                            answer = client.line();
                            client.send("{\"type\":\"session_complete\",\"session_id\":\"x\"}\n");
                          });
  auto ran = run_shim({fmt::format("https://a.example/?redirect_uri=http://localhost:{}/cb", port)});
  // A replay that fails is still an answer: the shim reports it to the proxy, the session
  // completes normally and the exit code is 0.
  EXPECT_EQ(ran.status.code, 0) << ran.stderr_text;
  first.get();
  // Only the start of the answer is compared, because the end of the body is the system's reason
  // for the failure.
  EXPECT_THAT(answer, StartsWith(R"({"type":"callback_response","session_id":"x","request_id":"x-cb","status":502,)"
                                 R"("headers":[["Content-Type","text/plain"]],)"
                                 R"("body":"auth proxy: callback replay failed: )"));
}

/// The whole road of a login: the shim in a network namespace of its own (as in the
/// container) with the tool that waits for the callback, the real auth proxy on the host
/// asking a fake zenity, and a fake xdg-open that plays the browser calling back.
TEST_F(AuthProxyShimTest, LoginCallbackFromTheHostBrowserReachesTheSandboxTool) {
  // A missing unshare tool fails the test, while a system that has it but forbids new namespaces
  // only skips it.
  if (!std::filesystem::exists("/usr/bin/unshare")) GTEST_FAIL() << "the test needs unshare (util-linux)";
  // Uses the same flags as the real run below. Mapping to root in the new user namespace gives the
  // script the right to bring up the loopback interface.
  auto probe = run_captured({"/usr/bin/unshare", "--user", "--map-root-user", "--net", "true"});
  if (!probe || !probe->status.success()) GTEST_SKIP() << "no user and network namespaces here";

  const std::filesystem::path bin = temp_ / "bin";
  // The proxy on the host and the tool in the sandbox can both listen on this port, because each
  // network namespace has its own loopback.
  const std::uint16_t port = test_support::free_loopback_port();
  // Stores its arguments one per line for the checks below, and exits with 0, which is how zenity
  // reports that the user pressed OK.
  write_text(bin / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (temp_ / "zenity-args").string() + "'\nexit 0\n",
             0755);
  // The browser: opens the authorization page (here: nothing) and, as the user logs in, the
  // provider sends it to the redirect URI on the host's loopback.
  write_text(temp_ / "browser.py",
             "import http.client, sys, urllib.parse\n"
             "redirect = urllib.parse.parse_qs(urllib.parse.urlsplit(sys.argv[1]).query)['redirect_uri'][0]\n"
             "target = urllib.parse.urlsplit(redirect)\n"
             "connection = http.client.HTTPConnection('127.0.0.1', target.port, timeout=30)\n"
             "connection.request('GET', target.path + '?code=abc123&state=s1', headers={'Host': target.netloc})\n"
             "response = connection.getresponse()\n"
             "with open(sys.argv[2] + '.tmp', 'w') as out:\n"
             "    out.write(f'{response.status} {response.getheader(\"X-Sandbox\")} {response.read().decode()}')\n"
             "import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n");
  // Starts the browser in the background with its output detached, so xdg-open returns at once
  // while the browser's request stays open until the tool's answer comes back.
  write_text(bin / "xdg-open",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (temp_ / "opened").string() + "'\n/usr/bin/python3 '" +
                 (temp_ / "browser.py").string() + "' \"$1\" '" + (temp_ / "browser-saw").string() +
                 "' >/dev/null 2>&1 &\n",
             0755);
  // The sandbox: loopback up in a fresh network namespace, the tool listening on the callback
  // port, and the shim run as xdg-open would be.
  write_text(temp_ / "sandbox.py",
             "import fcntl, http.server, socket, struct, subprocess, sys, threading\n"
             "s = socket.socket()\n"
             "flags = struct.unpack('16sH', fcntl.ioctl(s, 0x8913, struct.pack('16sH', b'lo', 0)))[1]\n"
             "fcntl.ioctl(s, 0x8914, struct.pack('16sH', b'lo', flags | 1))\n"
             "seen = []\n"
             "class Tool(http.server.BaseHTTPRequestHandler):\n"
             "    def do_GET(self):\n"
             "        seen.append(self.path)\n"
             "        body = b'Logged in, you may close this page'\n"
             "        self.send_response(200)\n"
             "        self.send_header('X-Sandbox', 'yes')\n"
             "        self.send_header('Content-Length', str(len(body)))\n"
             "        self.end_headers()\n"
             "        self.wfile.write(body)\n"
             "    def log_message(self, *args):\n"
             "        pass\n"
             "server = http.server.HTTPServer(('127.0.0.1', int(sys.argv[2])), Tool)\n"
             "threading.Thread(target=server.handle_request, daemon=True).start()\n"
             "code = subprocess.run([sys.argv[1], sys.argv[3]]).returncode\n"
             "print('tool saw ' + ' '.join(seen))\n"
             "sys.exit(code)\n");

  // The desktop as the run has it, with the fake tools as its only programs.
  DesktopOperations operations = DesktopOperations::available(test_support::fake_host({{"PATH", bin.string()}}));
  // The URL's host, login.example, differs from the host given here, and the checks below expect
  // the user to be asked about it.
  auto proxy =
      start_auth_proxy(temp_ / "kiv-auth-proxy-1", {"unrelated.example"}, std::nullopt, std::nullopt, operations);
  ASSERT_TRUE(proxy) << proxy.error().display();

  const std::string url = fmt::format(
      "https://login.example/authorize?client_id=kiv&redirect_uri=http%3A%2F%2Flocalhost%3A{}%2Fcallback&state=s1",
      port);
  CaptureOptions options;
  options.environment =
      std::vector<std::string>{"PATH=/usr/bin:/bin", "KIV_AUTH_PROXY_SOCK=" + proxy->socket_path().string()};
  options.timeout = std::chrono::seconds(60);
  // A Unix socket with a file path can be reached from another network namespace, so the shim
  // still finds the proxy although it shares no loopback with the host.
  auto sandbox = run_captured({"/usr/bin/unshare", "--user", "--map-root-user", "--net", "/usr/bin/python3",
                               (temp_ / "sandbox.py").string(), shim().string(), std::to_string(port), url},
                              options);
  ASSERT_TRUE(sandbox);
  EXPECT_EQ(sandbox->status.code, 0) << sandbox->stderr_text;
  EXPECT_EQ(sandbox->stdout_text, "tool saw /callback?code=abc123&state=s1\n");
  EXPECT_EQ(sandbox->stderr_text, "");

  // The user was asked, with the URL's query hidden; the browser opened the parsed URL.
  std::string asked = read_text(temp_ / "zenity-args");
  EXPECT_THAT(
      asked,
      HasSubstr("--question\n--title\nKIV Auth Proxy\n--width\n560\n--no-wrap\n--no-markup\n--ok-label\nOpen\n"));
  EXPECT_THAT(asked, HasSubstr("Requested host: login.example\n\nURL: https://login.example/authorize?...\n"));
  EXPECT_THAT(asked, ::testing::Not(HasSubstr("client_id")));
  // Unlike the dialog, xdg-open gets the complete URL, query included, as its single argument.
  EXPECT_EQ(read_text(temp_ / "opened"), url + "\n");
  // The browser runs in the background and may still be saving its result after the shim has
  // exited, so the file has to be waited for.
  EXPECT_TRUE(test_support::wait_for_file(temp_ / "browser-saw"));
  // The X-Sandbox value and the text are produced only by the tool, which shows that status,
  // headers and body made the whole way back.
  EXPECT_EQ(read_text(temp_ / "browser-saw"), "200 yes Logged in, you may close this page");
}

}  // namespace
}  // namespace kiv
