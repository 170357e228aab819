/*
 * Runs the built shim binary as a child process against a scripted Unix-socket service, then
 * checks its exit code, its output and the requests it sent. The service binds and listens in its
 * constructor, so it has to be created before the shim is started. Its script talks through a
 * Conversation on the service's own thread, one JSON document per line in each direction, while
 * the test thread waits for the child. What a script stores by reference may be read only after
 * the service's destructor has joined that thread. Two further tests tie the embedded shim sources
 * to the files on disk.
 */
#include "assets/window_shim.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "process/child_process.h"
#include "support/test_support.h"
#include "util/path_search.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using nlohmann::ordered_json;
using test_support::TempDir;

/// One accepted connection of the fake host-UI service.
class Conversation {
 public:
  // Borrows the descriptor; the UniqueFd in the service's thread owns it and closes it after the
  // script returns.
  explicit Conversation(int fd) : fd_(fd) {}

  /// The next request line as JSON; a null value when the shim closed the socket.
  ordered_json read_request() {
    // The buffer is searched before each read, because one read may bring several lines. With
    // `A\nB\n` buffered, the first call returns A and leaves `B\n`, which the next call returns
    // without touching the socket.
    for (;;) {
      std::size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return ordered_json::parse(line);
      }
      char chunk[4096];
      ssize_t got = read(fd_, chunk, sizeof chunk);
      // A read error ends the conversation just as a closed socket does, and an unfinished line
      // still in the buffer is dropped.
      if (got <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void send(const ordered_json& message) {
    // dump() without an indent escapes line breaks inside strings, so the appended newline is the
    // only one and marks the end of the message. MSG_NOSIGNAL keeps a shim that has already exited
    // from killing the test process with SIGPIPE.
    std::string line = message.dump() + "\n";
    (void)::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
  }

  // Echoes the request's id, which pairs the answer with its request. The request must be an
  // object that has an id, since operator[] on a const value cannot add a missing key.
  void respond(const ordered_json& request, const ordered_json& result) {
    send({{"v", 1}, {"kind", "response"}, {"id", request["id"]}, {"ok", true}, {"result", result}});
  }

  void event(const std::string& name, const ordered_json& data) {
    send({{"v", 1}, {"kind", "event"}, {"event", name}, {"data", data}});
  }

 private:
  int fd_;
  // Bytes received beyond the last line returned; they have to survive from one read_request call
  // to the next.
  std::string buffer_;
};

/// A Unix socket served by a thread that runs `script` on the first connection.
class FakeHostUiService {
 public:
  FakeHostUiService(const std::filesystem::path& socket_path, std::function<void(Conversation&)> script)
      : listener_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroed first, and strncpy stops one byte short of the array, so sun_path stays
    // null-terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_.get(), 1), 0);
    // Started last, when the socket already listens: a shim that connects before accept4 runs
    // waits in the backlog instead of being refused.
    thread_ = std::thread([this, script = std::move(script)] {
      // One connection is served. It closes when the script returns, which the shim sees as the
      // end of the stream.
      UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      Conversation conversation(connection.get());
      script(conversation);
    });
  }
  ~FakeHostUiService() {
    // Wakes an accept4 that is still waiting because no client ever connected; without it join()
    // would block forever.
    shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  UniqueFd listener_;
  std::thread thread_;
};

/// Runs the shim that the build compiled from assets/window_shim with the compiler and flags
/// the image uses.
class WindowShim : public ::testing::Test {
 protected:
  // A shim that cannot be run is recorded as a test failure and yields an empty output, so callers
  // can go on without checking. Passing false for the last parameter leaves the socket variable
  // out, which makes the shim use its built-in path.
  CapturedOutput run_shim(const std::vector<std::string>& arguments, const std::string& stdin_text,
                          bool with_socket_variable = true) {
    std::vector<std::string> argv = {binary_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CaptureOptions options;
    options.stdin_text = stdin_text;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    if (with_socket_variable) options.environment->push_back("KIV_HOST_UI_SOCK=" + socket_path().string());
    // A safety net against a hung shim, not a timing assertion.
    options.timeout = std::chrono::seconds(60);
    auto result = run_captured(argv, options);
    EXPECT_TRUE(result);
    return result ? *result : CapturedOutput{};
  }

  std::filesystem::path socket_path() const { return dir_ / "host-ui.sock"; }

  // Parses each newline-terminated line. Text after the last newline is ignored, so tests that
  // care about the number of lines check the size too.
  static std::vector<ordered_json> stdout_lines(const std::string& text) {
    std::vector<ordered_json> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(ordered_json::parse(text.substr(start, end - start)));
    }
    return lines;
  }

  const std::filesystem::path binary_ = KIV_WINDOW_SHIM_BINARY;
  TempDir dir_;
};

TEST(WindowShimSources, ManifestFirstThenEntrySocketBridge) {
  std::vector<WindowShimSource> sources = window_shim_sources();
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[0].file_name, "Makefile");
  EXPECT_NE(sources[0].content.find("PACKAGE := vistrel-shim\nVERSION := 0.1.0\n"), std::string_view::npos);
  EXPECT_EQ(sources[1].file_name, "main.cpp");
  EXPECT_EQ(sources[2].file_name, "socket_connection.hpp");
  EXPECT_EQ(sources[3].file_name, "bridge.hpp");
}

// The tests run a binary compiled from the files on disk, so their results hold for the embedded
// sources only while both are byte for byte the same.
TEST(WindowShimSources, AreTheFilesTheTestsCompile) {
  for (const WindowShimSource& source : window_shim_sources()) {
    std::string file(source.file_name);
    EXPECT_EQ(std::string(source.content),
              test_support::read_text(std::filesystem::path(KIV_SOURCE_DIR) / "assets" / "window_shim" / file))
        << file;
  }
}

TEST_F(WindowShim, ForwardsTheWholeWindowLifecycle) {
  std::vector<ordered_json> requests;
  // C3 A9 is a valid UTF-8 character and has to arrive unchanged; the lone FF is not valid and is
  // expected as U+FFFD, the bytes EF BF BD.
  std::string page = base64_encode("<p>h\xC3\xA9</p>\xFF");
  // Blank lines and `not json` are skipped, and the file message leaves only a line on stderr.
  // After the page has opened the window, six messages become updates: two shows, follow-cursor,
  // eval, url and the second html.
  std::string input = "\n{\"type\":\"get-info\"}\n{\"type\":\"html\",\"html\":\"" + page +
                      "\"}\n\nnot json\n{\"type\":\"show\"}\n{\"type\":\"show\",\"title\":\"T\"}\n"
                      "{\"type\":\"follow-cursor\",\"enabled\":false}\n{\"type\":\"eval\",\"js\":\"1+1\"}\n"
                      "{\"type\":\"url\"}\n{\"type\":\"html\",\"html\":\"not base64!\"}\n{\"type\":\"file\"}\n";
  CapturedOutput result;
  {
    FakeHostUiService service(socket_path(), [&](Conversation& conversation) {
      ordered_json hello = conversation.read_request();
      requests.push_back(hello);
      conversation.event("window.ready", {{"screen", {{"w", 1}}}});  // before the response: skipped
      conversation.respond(hello, {{"protocol", 1}});
      ordered_json open = conversation.read_request();
      requests.push_back(open);
      conversation.respond(open, {{"window_id", "w-1"}});
      // Collects updates until the shim asks to close, which it does once its input has ended. The
      // null check lets the thread finish if the shim hangs up early.
      for (;;) {
        ordered_json request = conversation.read_request();
        if (request.is_null()) return;
        requests.push_back(request);
        if (request["method"] == "close") break;
      }
      // The close request gets no response; the shim keeps printing events until window.closed
      // arrives and then exits with 0. window.other has no counterpart in the output.
      conversation.event("window.ready", {{"screen", {{"w", 1920}}}, {"cursor_tip", "tip"}});
      conversation.event("window.message", {{"clicked", true}});
      conversation.event("window.other", {});
      conversation.event("window.closed", nullptr);
    });
    result = run_shim({"--width", "640", "--floating", "--cursor-offset-x", "1.5"}, input);
  }  // the service's thread is joined here, so `requests` is complete

  EXPECT_EQ(result.status.code, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "[vistrel-shim] file transport not supported over socket\n");
  std::vector<ordered_json> printed = stdout_lines(result.stdout_text);
  ASSERT_EQ(printed.size(), 4u) << result.stdout_text;
  // The width of 1 from the early window.ready must not show up here: this line carries defaults
  // only.
  EXPECT_EQ(printed[0].dump(),
            R"({"type":"ready","screen":{},"screens":[],"appearance":{},"cursor":{"x":0,"y":0},"cursorTip":null})");
  EXPECT_EQ(
      printed[1].dump(),
      R"({"type":"ready","screen":{"w":1920},"screens":[],"appearance":{},"cursor":{"x":0,"y":0},"cursorTip":"tip"})");
  EXPECT_EQ(printed[2].dump(), R"({"type":"message","data":{"clicked":true}})");
  EXPECT_EQ(printed[3].dump(), R"({"type":"closed"})");

  // One hello, one open, six updates and one close.
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[0].dump(),
            R"({"v":1,"kind":"request","id":"req_1","method":"hello","params":{"client_name":"vistrel-shim",)"
            R"("client_version":"0.1.0","protocol_min":1,"protocol_max":1}})");
  EXPECT_EQ(requests[1]["id"], "req_2");
  // Height and title were not given and take defaults; the y offset is null because only the x
  // offset was passed.
  EXPECT_EQ(requests[1]["params"].dump(),
            "{\"source\":{\"kind\":\"html\",\"html\":\"<p>h\xC3\xA9</p>\xEF\xBF\xBD\"},\"options\":{\"width\":640,"
            "\"height\":600,\"title\":\"Vistrel\",\"floating\":true,\"follow_mode\":\"snap\",\"cursor_offset\":"
            "{\"x\":1.5,\"y\":null}}}");
  std::vector<std::string> patches;
  for (std::size_t i = 2; i < 8; ++i) {
    EXPECT_EQ(requests[i]["method"], "update");
    EXPECT_EQ(requests[i]["params"]["window_id"], "w-1");
    patches.push_back(requests[i]["params"]["patch"].dump());
  }
  // Missing fields are sent as null for follow_cursor and as an empty string for url; html that
  // does not decode also becomes an empty string.
  EXPECT_EQ(patches, (std::vector<std::string>{R"({"show":{}})", R"({"show":{"title":"T"}})",
                                               R"({"follow_cursor":{"enabled":false,"anchor":null,"mode":null}})",
                                               R"({"js":"1+1"})", R"({"url":""})", R"({"html":""})"}));
  // The id shows that one counter runs through all kinds of request.
  EXPECT_EQ(requests[8].dump(),
            R"({"v":1,"kind":"request","id":"req_9","method":"close","params":{"window_id":"w-1"}})");
}

TEST_F(WindowShim, FailuresBeforeTheWindowOpens) {
  struct Case {
    std::function<void(Conversation&)> script;
    std::string input;
    std::string stderr_text;
  };
  std::vector<Case> cases = {
      {[](Conversation& c) {
         ordered_json hello = c.read_request();
         c.send({{"kind", "response"}, {"id", hello["id"]}, {"ok", false}, {"error", {{"message", "nope"}}}});
       },
       "", "[vistrel-shim] nope\n"},
      {[](Conversation& c) {
         ordered_json hello = c.read_request();
         c.send({{"kind", "response"}, {"id", hello["id"]}, {"ok", false}});
       },
       "", "[vistrel-shim] unknown error\n"},
      {[](Conversation& c) { c.read_request(); }, "", "[vistrel-shim] socket closed\n"},
      {[](Conversation& c) {
         c.respond(c.read_request(), nullptr);
         // Holds the connection open until the shim hangs up. Returning at once would close the
         // socket, and the shim could report that instead of the missing source.
         c.read_request();
       },
       "", "[vistrel-shim] stdin closed before source was received\n"},
      {[](Conversation& c) {
         c.respond(c.read_request(), nullptr);
         c.respond(c.read_request(), {{"other", 1}});
       },
       "{\"type\":\"url\",\"url\":\"https://x.test\"}\n", "[vistrel-shim] missing window_id in open response\n"},
  };
  // Each case gets its own directory and socket. The service is declared after the directory, so
  // its thread is joined before the directory goes.
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::path socket = dir / "host-ui.sock";
    FakeHostUiService service(socket, c.script);
    std::vector<std::string> argv = {binary_.string()};
    CaptureOptions options;
    options.stdin_text = c.input;
    options.environment = std::vector<std::string>{"KIV_HOST_UI_SOCK=" + socket.string()};
    options.timeout = std::chrono::seconds(60);
    auto result = run_captured(argv, options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status.code, 1) << c.stderr_text;
    EXPECT_EQ(result->stderr_text, c.stderr_text);
  }
}

// Exit code 1 stands for a failure while running, 2 for bad arguments. No service listens in the
// second half, so a 2 there shows that arguments are rejected before the shim tries to connect.
TEST_F(WindowShim, DefaultSocketPathAndUsageErrors) {
  CapturedOutput unreachable = run_shim({}, "", false);
  EXPECT_EQ(unreachable.status.code, 1);
  EXPECT_TRUE(
      unreachable.stderr_text.starts_with("[vistrel-shim] failed to connect to /run/kiv-host-ui/host-ui.sock: "))
      << unreachable.stderr_text;

  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--width", "wide"}, {"--height"}, {"--x", "99999999999"}, {"--cursor-offset-y", "up"}, {"--bogus"}}) {
    CapturedOutput result = run_shim(arguments, "");
    EXPECT_EQ(result.status.code, 2) << arguments[0];
    EXPECT_TRUE(result.stderr_text.starts_with("error: ")) << result.stderr_text;
  }
}

}  // namespace
}  // namespace kiv
