#include "bridges/host_ui/host_ui_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/fake_host_ui.h"
#include "bridges/host_ui/host_ui_client.h"
#include "bridges/host_ui/host_ui_protocol.h"
#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/socket_io.h"

namespace kiv {
namespace {

using nlohmann::json;
using test_support::FakeHostUiBehaviour;
using test_support::TempDir;

class HostUiServiceTest : public ::testing::Test {
 protected:
  // The values set here turn up again as command line arguments in the first test, for example 250
  // as "--idle-timeout-ms", "250", so the two have to change together.
  HostUiConfig config(const std::filesystem::path& binary) const {
    HostUiConfig settings;
    settings.enabled = true;
    settings.binary = binary.string();
    settings.renderer = "stub";
    settings.idle_timeout_ms = 250;
    settings.log_level = "debug";
    return settings;
  }
  // Nothing in the fixture creates "runtime": the start has to make it, and one test puts a plain
  // file there to make that fail.
  std::filesystem::path session_dir() const { return dir_ / "runtime" / "kiv-host-ui-42"; }
  std::filesystem::path log_dir() const { return dir_ / "runtime" / "host-ui-logs"; }
  // Before the first start there is no log directory, and iterating over a missing one would
  // throw; an empty list lets callers count from zero.
  std::vector<std::filesystem::path> logs() const {
    std::vector<std::filesystem::path> found;
    if (std::filesystem::exists(log_dir())) {
      for (const auto& entry : std::filesystem::directory_iterator(log_dir())) found.push_back(entry.path());
    }
    return found;
  }

  // Has to stay above `tool_log_`, whose initialiser uses it: members are initialised in the order
  // of their declaration.
  TempDir dir_;
  std::filesystem::path tool_log_ = dir_ / "tool.log";
  // The stand-in is a python script, which a loaded machine can take most of a minute to start.
  HostUiStartTimings patient_{test_support::CONDITION_LIMIT};
};

TEST_F(HostUiServiceTest, StartsTheToolAndStopsItWithItsDirectory) {
  auto tool = test_support::write_fake_host_ui(dir_.path(), tool_log_, {});
  HostUiConfig settings = config(tool);
  settings.renderer_bin = "/opt/renderer";
  // The process id and the log path are kept outside the inner block, since they are checked after
  // the service has been dropped.
  pid_t pid = 0;
  std::filesystem::path log_path;
  // The iterator's own descriptor on /proc/self/fd is counted too, but equally in both calls, so
  // the comparison still holds.
  auto open_descriptors = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
  };
  std::size_t descriptors_before = open_descriptors();
  {
    auto started = start_host_ui_service(session_dir(), "kiv-pi-42", settings, patient_);
    ASSERT_TRUE(started) << started.error().display();
    // The group's id is also the process id of its leader, so it can be used to ask whether the
    // tool still runs.
    pid = started->endpoint().service_group;
    log_path = started->log_path();
    EXPECT_EQ(started->session_id(), "kiv-pi-42");
    EXPECT_EQ(started->socket_path(), session_dir() / "host-ui.sock");
    EXPECT_EQ(test_support::mode_of(session_dir()), 0700u);
    EXPECT_EQ(test_support::mode_of(log_dir()), 0700u);
    EXPECT_EQ(test_support::mode_of(log_path), 0600u);
    EXPECT_EQ(log_path.parent_path(), log_dir());
    EXPECT_TRUE(log_path.filename().string().starts_with("host-ui-"));
    // Only the length is compared, as the six characters between "host-ui-" and ".log" differ from
    // run to run.
    EXPECT_EQ(log_path.filename().string().size(), std::string("host-ui-XXXXXX.log").size());
    EXPECT_TRUE(test_support::process_running(pid));

    // A client reaches it and gets an answer.
    auto connection = HostUiConnection::connect(started->endpoint());
    ASSERT_TRUE(connection) << connection.error().message;
    auto result = connection->request("r1", "hello", json{{"client_name", "test"}});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->is_null());
  }
  // The end of the block dropped the connection first and then the service. The process must be
  // gone by now without any waiting, its directory removed and each descriptor it took closed
  // again.
  EXPECT_FALSE(test_support::process_running(pid));
  EXPECT_FALSE(std::filesystem::exists(session_dir()));
  EXPECT_EQ(open_descriptors(), descriptors_before);
  // The log outlives the run and holds what the tool wrote on standard error.
  EXPECT_EQ(test_support::read_text(log_path), "fake host UI starting\n");
  auto seen = test_support::read_fake_host_ui_log(tool_log_);
  // The first record holds the tool's arguments; the size is asserted before indexing, and at
  // least one further record must follow it.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0]["argv"], json({"--socket", (session_dir() / "host-ui.sock").string(), "--idle-timeout-ms", "250",
                                   "--renderer", "stub", "--log-level", "debug", "--renderer-bin", "/opt/renderer"}));
}

TEST_F(HostUiServiceTest, FailedStartsSayWhyAndLeaveNoDirectoryBehind) {
  // The log's file name cannot be known beforehand, so a case gives only the text before it and
  // the text after it.
  struct Case {
    std::string name;
    FakeHostUiBehaviour behaviour;
    bool missing_program = false;
    std::chrono::milliseconds timeout;
    std::string expected_start;
    std::string expected_end;
  };
  FakeHostUiBehaviour exits;
  exits.exit_code = 2;
  FakeHostUiBehaviour silent;
  silent.never_listen = true;
  FakeHostUiBehaviour unused;
  // Only the tool that never listens gets a short limit, 300 ms, which the message shows as
  // "0.3s". The others get the long one, so that a slow start of the script is not mistaken for a
  // time-out.
  std::vector<Case> cases = {
      {"exits at once", exits, false, test_support::CONDITION_LIMIT,
       "host UI: service exited with exit status: 2; diagnostics: " + log_dir().string(), ".log"},
      {"never listens", silent, false, std::chrono::milliseconds(300),
       "host UI: socket " + (session_dir() / "host-ui.sock").string() + " was not ready within 0.3s; diagnostics: ",
       ".log"},
      {"missing program", unused, true, test_support::CONDITION_LIMIT,
       "host UI: failed to start service: " + (dir_ / "no-such-tool").string() + " does not exist", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool =
        c.missing_program ? dir_ / "no-such-tool" : test_support::write_fake_host_ui(dir_.path(), tool_log_, c.behaviour);
    // Logs pile up over the loop because failed starts keep theirs: 0, 1 and 2 exist before the
    // three cases, and each must add exactly one, even where the program is missing.
    std::size_t logs_before = logs().size();
    auto started = start_host_ui_service(session_dir(), "kiv-pi-42", config(tool), {c.timeout});
    ASSERT_FALSE(started);
    std::string text = started.error().display();
    EXPECT_TRUE(text.starts_with(c.expected_start)) << text;
    EXPECT_TRUE(text.ends_with(c.expected_end)) << text;
    // Besides being a promise of its own, this lets the next case start in the same session
    // directory.
    EXPECT_FALSE(std::filesystem::exists(session_dir()));
    EXPECT_EQ(logs().size(), logs_before + 1);  // each attempt has its own log, kept
  }
}

TEST(HostUiStartErrorText, NamesEveryCase) {
  EXPECT_EQ((HostUiStartError{HostUiStartError::CreateDir{"boom"}}.display()),
            "host UI: failed to create runtime dir: boom");
  EXPECT_EQ((HostUiStartError{HostUiStartError::CreateLog{"boom"}}.display()),
            "host UI: failed to create diagnostics log: boom");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside them would split the macro's arguments. 5000 ms are shown in seconds with one
  // decimal, "5.0s".
  EXPECT_EQ((HostUiStartError{HostUiStartError::NotReady{"/s", "/l", std::chrono::milliseconds(5000)}}.display()),
            "host UI: socket /s was not ready within 5.0s; diagnostics: /l");
  // The status is that of a process which did not exit by itself: the exit code 0 is left out of
  // the text and signal 9 is named.
  EXPECT_EQ((HostUiStartError{HostUiStartError::Exited{ExitStatus{false, 0, 9}, "/l"}}.display()),
            "host UI: service exited with signal: 9 (SIGKILL); diagnostics: /l");
}

TEST_F(HostUiServiceTest, ASessionDirectoryThatCannotBeCreatedIsReported) {
  // With a plain file in the place of the parent, no directory can be made below it. The start
  // fails before the program matters, so /bin/true and the default timings will do.
  test_support::write_text(dir_ / "runtime", "a file where the runtime directory should be");
  auto started = start_host_ui_service(session_dir(), "kiv-pi-42", config("/bin/true"));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().display().starts_with("host UI: failed to create runtime dir: "))
      << started.error().display();
}

TEST_F(HostUiServiceTest, AToolStartedThroughAWrapperThatDoesNotExecIsReady) {
  auto tool = test_support::write_fake_host_ui(dir_.path(), tool_log_, {});
  // The wrapper stays the group's leader; the tool that listens is its child.
  test_support::write_text(dir_ / "wrapper", "#!/bin/sh\n'" + tool.string() + "' \"$@\"\necho \"wrapper ends $?\"\n", 0755);
  // Here the process that listens is not the group's leader. Readiness and the client's check of
  // who answers therefore have to go by process group; comparing with the leader's process id
  // would refuse the real tool.
  auto started = start_host_ui_service(session_dir(), "kiv-pi-42", config(dir_ / "wrapper"), patient_);
  ASSERT_TRUE(started) << started.error().display();
  auto connection = HostUiConnection::connect(started->endpoint());
  ASSERT_TRUE(connection) << connection.error().message;
  auto result = connection->request("r1", "hello", json{{"client_name", "test"}});
  EXPECT_TRUE(result) << result.error().message;
}

/// A socket in the session directory that the sandbox put there in place of the tool's.
TEST_F(HostUiServiceTest, ClientsRefuseASocketTheToolDoesNotAnswer) {
  auto tool = test_support::write_fake_host_ui(dir_.path(), tool_log_, {});
  auto started = start_host_ui_service(session_dir(), "kiv-pi-42", config(tool), patient_);
  ASSERT_TRUE(started) << started.error().display();
  std::filesystem::path socket_path = started->socket_path();

  // The tool keeps listening on its socket, but the name is free for another one to be bound
  // there.
  std::filesystem::remove(socket_path);
  auto impostor = listen_unix_socket(socket_path, 4);
  ASSERT_TRUE(impostor);
  // The kernel completes a connection to a listening socket before anyone accepts it, so the
  // refusal cannot come from the connect call. It comes from asking which process is at the other
  // end: this test, whose group is not the service's.
  auto connection = HostUiConnection::connect(started->endpoint());
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message,
            fmt::format("failed to connect to host UI socket {}: answered by process {} instead of the host UI service "
                        "(process group {})",
                        socket_path.string(), getpid(), started->endpoint().service_group));

  // A link to some other socket of the user is not followed at all.
  impostor->reset();
  // Closing a Unix socket leaves its name in the file system, and the link can be made only once
  // that name is gone.
  std::filesystem::remove(socket_path);
  auto elsewhere = listen_unix_socket(dir_ / "elsewhere.sock", 4);
  ASSERT_TRUE(elsewhere);
  std::filesystem::create_symlink(dir_ / "elsewhere.sock", socket_path);
  // The link's target is listening, so following it would reach a process and give the earlier
  // message about who answered. The different text shows that the kind of file was checked.
  connection = HostUiConnection::connect(started->endpoint());
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message,
            "failed to connect to host UI socket " + socket_path.string() + ": not a socket (a symbolic link)");
}

/// The exchange against a scripted service: which lines are skipped, what ends it.
TEST_F(HostUiServiceTest, ExchangesSkipOtherLinesAndReportFailures) {
  struct Case {
    std::string name;
    json answer;
    std::string expected;  // the result's JSON, or "error: " and the failure text
  };
  // Each line sent ahead in the first case misses in one way: an event, a response with another
  // id, an array, and a request with the right id. Such lines are skipped, whereas a blank line is
  // a parse failure that ends the exchange. Only a boolean true counts as success, so the text
  // "true" gives the general failure message.
  std::vector<Case> cases = {
      {"events and other ids first",
       {{"lines_before",
         {R"({"kind":"event","event":"window.ready","data":{}})", R"({"kind":"response","id":"other","ok":false})",
          "[1]", R"({"kind":"request","id":"m","ok":false})"}},
        {"ok", true},
        {"result", {{"value", {{"choice", "open"}}}}}},
       R"({"value":{"choice":"open"}})"},
      {"ok without result", {{"ok", true}}, "null"},
      {"error with a message", {{"ok", false}, {"error", {{"message", "no renderer"}}}}, "error: no renderer"},
      {"error without a message", {{"ok", false}, {"error", {{"code", 3}}}}, "error: host UI request failed"},
      {"ok given as text", {{"ok", "true"}, {"result", 1}}, "error: host UI request failed"},
      {"blank line",
       {{"lines_before", {""}}, {"ok", true}},
       "error: invalid host UI response: EOF while parsing a value at line 1 column 1"},
      {"closed", {{"close", true}}, "error: host UI closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHostUiBehaviour behaviour;
    behaviour.answers = {{"m", c.answer}};
    auto tool = test_support::write_fake_host_ui(dir_.path(), tool_log_, behaviour);
    // Every case starts afresh in the same session directory, which works because the service of
    // the previous round was dropped at the end of the loop body.
    auto started = start_host_ui_service(session_dir(), "kiv-pi-42", config(tool), patient_);
    ASSERT_TRUE(started) << started.error().display();
    auto connection = HostUiConnection::connect(started->endpoint());
    ASSERT_TRUE(connection) << connection.error().message;
    // The id has to be "m", or the scripted request line with that id would be skipped for its id
    // and not for its kind.
    auto result = connection->request("m", "m", json::object());
    EXPECT_EQ(result ? result->dump() : "error: " + result.error().message, c.expected);
  }
}

TEST(HostUiProtocol, RequestsAreCompactWithSortedKeys) {
  // The parameters are given with session_id first and come out with client_name first, since the
  // JSON library keeps object keys sorted. A null value is written and not dropped, and the line
  // break that ends the request is part of the result.
  EXPECT_EQ(
      host_ui_request_line("kiv_dialog_hello", "hello", json{{"session_id", nullptr}, {"client_name", "x"}}),
      R"({"id":"kiv_dialog_hello","kind":"request","method":"hello","params":{"client_name":"x","session_id":null},"v":1})"
      "\n");
}

TEST(HostUiClient, ASilentServiceTimesOutAndAnOversizedLineIsRefused) {
  TempDir dir;
  auto listener = listen_unix_socket(dir / "host-ui.sock", 4);
  ASSERT_TRUE(listener);
  // This process answers itself here, so the expected service is this process's group.
  HostUiEndpoint endpoint{dir / "host-ui.sock", getpgrp()};
  // Connecting before accepting works on a single thread because the listener's queue holds the
  // finished connection.
  auto connection = HostUiConnection::connect(endpoint);
  ASSERT_TRUE(connection) << connection.error().message;
  auto accepted = accept_connection(listener->get(), {});
  ASSERT_TRUE(accepted);
  // The accepted side sends nothing at all, so the request can end only through this limit.
  connection->set_read_timeout(std::chrono::milliseconds(100));
  auto result = connection->request("a", "hello", json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "failed to read host UI response: Connection timed out (os error 110)");

  // The writer thread may start late and send slowly on a loaded machine: only the silence
  // above is meant to outlast the time-out.
  connection->set_read_timeout(test_support::CONDITION_LIMIT);
  // Ten bytes over the limit and without a line break: the reader has to give up on the length
  // alone, as no end of line ever comes.
  std::string huge(HOST_UI_MAX_LINE + 10, 'x');
  // Sent from a second thread because a socket buffers far less than 16 MiB: the send blocks until
  // the request below reads.
  std::thread writer([&] { (void)send_all(accepted->get(), huge); });
  result = connection->request("b", "hello", json::object());
  (void)shutdown(connection->fd(), SHUT_RDWR);
  // The reader may stop with bytes still unsent; the shutdown makes a blocked send fail, so the
  // join returns. The assertion comes after it because returning early with an unjoined thread
  // would terminate the process.
  writer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "failed to read host UI response: line longer than 16777216 bytes");
}

}  // namespace
}  // namespace kiv
