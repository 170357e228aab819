/*
 * Runs the real bootstrap script with the host's python3 and checks what it passes on, what it
 * refuses and how its directory disappears. Items travel as JSON in memory files placed at
 * descriptors from 3 upwards; the script turns their fields into environment variables and then
 * starts the command after "--". The fixture writes the script once per test, and `run` starts it
 * and collects its output. Further tests follow the watchdog process, which has to remove the
 * directory even when the program is killed.
 */
#include "secrets/onepassword_bootstrap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/wait_for.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test_support::mode_of;
using test_support::process_running;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

/// A memory file holding `content`, at its start.
UniqueFd item_file(const std::string& content) {
  // Close-on-exec keeps this descriptor itself out of started programs; a child gets the item
  // through placed_fds.
  UniqueFd fd(memfd_create("item", MFD_CLOEXEC));
  if (!content.empty() && write(fd.get(), content.data(), content.size()) < 0) return UniqueFd();
  // Writing leaves the offset at the end, and duplicated descriptors share that offset, so without
  // the rewind the script would read nothing.
  lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

/// The bootstrap script as the run writes it, run with the host's python3 on memory files
/// placed at descriptors 3...
class OnePasswordBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so the tests may use bootstrap_
    // without checking it.
    auto written = write_onepassword_bootstrap(temp_.path());
    ASSERT_TRUE(written.has_value()) << written.error().display();
    bootstrap_.emplace(std::move(*written));
  }

  /// Runs the bootstrap with `arguments` and the items; the command's or bootstrap's output.
  CapturedOutput run(const std::vector<std::string>& arguments, const std::vector<std::string>& items) {
    std::vector<UniqueFd> files;
    for (const std::string& item : items) files.push_back(item_file(item));
    SpawnRequest request({bootstrap_->script_path().string()});
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    // Only numbers are passed on, so `files` must stay alive until the spawn is done. Their order
    // decides the numbering: the first item is placed at descriptor 3, the second at 4.
    for (const UniqueFd& file : files) request.placed_fds.push_back(file.get());
    // The test's own bin directory comes first, so "show" resolves to the script written by
    // `printing`. KEEP is a variable no item sets, which lets a test see that the existing
    // environment survives.
    request.environment = std::vector<std::string>{"PATH=" + (temp_ / "bin").string() + ":/usr/bin:/bin", "KEEP=1"};
    request.stdout_mode = Stdio::pipe;
    request.stderr_mode = Stdio::pipe;
    auto child = Child::spawn(request);
    if (!child) {
      ADD_FAILURE() << "cannot start the bootstrap: " << child.error().display();
      return {};
    }
    files.clear();
    CapturedOutput output;
    UniqueFd out = child->take_stdout();
    UniqueFd err = child->take_stderr();
    char buffer[4096];
    // Stdout is read to its end before stderr, so a command run here may write only as much to
    // stderr as a pipe can hold.
    for (ssize_t got; (got = read(out.get(), buffer, sizeof buffer)) > 0;)
      output.stdout_text.append(buffer, static_cast<std::size_t>(got));
    for (ssize_t got; (got = read(err.get(), buffer, sizeof buffer)) > 0;)
      output.stderr_text.append(buffer, static_cast<std::size_t>(got));
    // Waits only after both pipes are drained; a child blocked on a full pipe would never exit.
    output.status = child->wait().value();
    return output;
  }

  /// Arguments that print the named variables (and whether descriptor 3 is still open).
  std::vector<std::string> printing(int count, const std::string& names) {
    // Each name prints as NAME=value; and a variable that does not exist prints as "unset", while
    // an empty one prints nothing after the sign. The word fd3-open appears if descriptor 3
    // reached the command. The final exit 0 is needed because the descriptor test itself fails
    // when the descriptor is closed.
    write_text(temp_ / "bin/show",
               "#!/bin/sh\nfor name in " + names +
                   "; do eval \"value=\\${$name-unset}\"; printf '%s=%s;' \"$name\" \"$value\"; done\n"
                   "[ -e /proc/self/fd/3 ] && printf 'fd3-open'\nexit 0\n",
               0755);
    // `count` goes to the script as given and should equal the number of items passed to `run`, or
    // the script fails on an item it cannot read.
    return {"--fd-count", std::to_string(count), "--", "show"};
  }

  static std::string note(const std::string& fields) { return R"({"category":"SECURE_NOTE","fields":)" + fields + "}"; }

  // Declared before bootstrap_ and so destroyed after it: the bootstrap removes its own directory
  // while the parent still exists.
  TempDir temp_;
  // Optional so that a test can drop the guard early with reset().
  std::optional<OnePasswordBootstrap> bootstrap_;
};

TEST_F(OnePasswordBootstrapTest, WritesAnExecutableScriptInAPrivateDirectory) {
  EXPECT_EQ(bootstrap_->directory().parent_path(), temp_.path());
  EXPECT_TRUE(bootstrap_->directory().filename().string().starts_with("kiv-onepassword-"));
  // The prefix is followed by exactly six more characters.
  EXPECT_EQ(bootstrap_->directory().filename().string().size(), std::string("kiv-onepassword-").size() + 6);
  EXPECT_EQ(mode_of(bootstrap_->script_path()), 0755u);
  EXPECT_EQ(read_text(bootstrap_->script_path()),
            read_text(std::filesystem::path(KIV_SOURCE_DIR) / "assets/secrets/onepassword-bootstrap"));
}

TEST_F(OnePasswordBootstrapTest, ItemFieldsBecomeTheCommandsEnvironment) {
  // B is in both items and the later one wins. "not-a-name" has no value and is skipped, although
  // a label with a dash is refused once it has one. The expected output has no fd3-open, so the
  // item descriptors must be closed before the command starts.
  auto output = run(printing(2, "A B C KEEP"),
                    {note(R"([{"label":"A","value":"one"},{"label":"B","value":"two"},{"label":"not-a-name"},
                              {"id":"notes","value":"x","label":"C"}])"),
                     note(R"([{"label":"B","value":"later wins"}])")});
  EXPECT_EQ(output.stderr_text, "");
  EXPECT_EQ(output.stdout_text, "A=one;B=later wins;C=x;KEEP=1;");
  EXPECT_TRUE(output.status.success());
}

TEST_F(OnePasswordBootstrapTest, MalformedInvocationsAndItemsStopBeforeTheCommand) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> items;
    std::string reason;
  };
  const std::string item = note(R"([{"label":"A","value":"one"}])");
  for (const Case& c : {
           Case{{"--fd-count", "0", "--", "show"}, {item}, "invalid descriptor count"},
           Case{{"--fd-count", "x", "--", "show"}, {item}, "invalid descriptor count"},
           Case{{"--fd-count", "1", "show", "--"}, {item}, "invalid bootstrap invocation"},
           Case{{"--fd-count", "1", "--"}, {item}, "invalid bootstrap invocation"},
           Case{{"--fd-count", "2", "--", "show"}, {item}, "could not read item 2"},
           Case{{"--fd-count", "1", "--", "show"}, {"{not json"}, "invalid JSON in item 1"},
           Case{{"--fd-count", "1", "--", "show"}, {"\xff"}, "invalid JSON in item 1"},
           Case{{"--fd-count", "1", "--", "show"},
                {R"({"category":"LOGIN","fields":[]})"},
                "item 1 is not a Secure Note"},
           Case{{"--fd-count", "2", "--", "show"}, {item, "[]"}, "item 2 is not a Secure Note"},
           Case{{"--fd-count", "1", "--", "show"}, {note(R"({"A":"x"})")}, "item 1 has invalid fields"},
           Case{{"--fd-count", "1", "--", "show"}, {note(R"(["A"])")}, "field in item 1"},
           Case{{"--fd-count", "1", "--", "show"},
                {note(R"([{"label":"MY-VAR","value":"x"}])")},
                "field 'MY-VAR' in item 1"},
           Case{{"--fd-count", "1", "--", "show"}, {note(R"([{"label":"A=B","value":"x"}])")}, "field in item 1"},
           Case{{"--fd-count", "1", "--", "show"}, {note(R"([{"label":"A","value":5}])")}, "field 'A' in item 1"},
           Case{{"--fd-count", "1", "--", "show"},
                {note(R"([{"label":"A","value":"a\u0000b"}])")},
                "field 'A' in item 1"},
           Case{{"--fd-count", "1", "--", "no-such-command"}, {item}, "could not start final command"},
       }) {
    auto output = run(c.arguments, c.items);
    // Exactly one line on stderr, nothing on stdout and status 1: the command must not have run,
    // not even partly.
    EXPECT_EQ(output.stderr_text, "[kiv] 1Password bootstrap failed: " + c.reason + "\n") << c.reason;
    EXPECT_EQ(output.stdout_text, "") << c.reason;
    EXPECT_EQ(output.status.code, 1) << c.reason;
  }
}

TEST_F(OnePasswordBootstrapTest, ItemsCannotSetVariablesThatSteerTheSandbox) {
  for (std::string name : {"PATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "KIV_GUARDS", "BASH_ENV", "ENV"}) {
    // Creates "show" as well, so the refusal cannot be confused with a command that does not
    // exist.
    auto output = run(printing(1, "A"), {note(R"([{"label":")" + name + R"(","value":"/tmp/evil"}])")});
    EXPECT_EQ(output.stderr_text,
              "[kiv] 1Password bootstrap failed: field '" + name + "' in item 1 names a reserved variable\n");
    EXPECT_EQ(output.status.code, 1) << name;
  }
  // Names that merely resemble them are fine.
  auto output = run(printing(1, "path ENVIRONMENT"),
                    {note(R"([{"label":"path","value":"p"},{"label":"ENVIRONMENT","value":"e"}])")});
  // Reserved names are matched whole and by case: "path" is not PATH, and ENVIRONMENT merely
  // begins with ENV.
  EXPECT_EQ(output.stdout_text, "path=p;ENVIRONMENT=e;") << output.stderr_text;
}

TEST_F(OnePasswordBootstrapTest, DroppingTheGuardEndsTheWatchdogAndRemovesTheDirectory) {
  // Pid and path are copied first, since bootstrap_ is empty after the reset.
  pid_t watchdog = bootstrap_->watchdog_pid();
  std::filesystem::path directory = bootstrap_->directory();
  EXPECT_TRUE(process_running(watchdog));
  bootstrap_.reset();
  // Checked at once, without polling, so dropping the guard must itself finish both jobs before it
  // returns.
  EXPECT_FALSE(process_running(watchdog));
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST(OnePasswordBootstrapWatchdog, RemovesTheDirectoryWhenTheProgramIsKilled) {
  TempDir temp;
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The "program": prepares a bootstrap, says where, and waits to be killed.
    auto bootstrap = write_onepassword_bootstrap(temp.path());
    // Pid, a space, then the path. After a failure the text is empty, and the parent's check on
    // the number of bytes read fails.
    std::string said =
        bootstrap ? std::to_string(bootstrap->watchdog_pid()) + " " + bootstrap->directory().string() : std::string();
    (void)!write(report[1], said.data(), said.size());
    close(report[1]);
    // The child must not return into GoogleTest, where it would run the rest of the test a second
    // time.
    for (;;) pause();
  }
  // Without this the parent would hold a write end itself, and its read would block forever if the
  // child sent nothing.
  close(report[1]);
  char buffer[4096];
  ssize_t got = read(report[0], buffer, sizeof buffer);
  close(report[0]);
  ASSERT_GT(got, 0);
  std::string said(buffer, static_cast<std::size_t>(got));
  // Splits at the first space only, so a directory path that contains spaces stays whole.
  long watchdog = std::stol(said.substr(0, said.find(' ')));
  std::filesystem::path directory(said.substr(said.find(' ') + 1));
  ASSERT_TRUE(std::filesystem::exists(directory / "onepassword-bootstrap"));
  // Wait until the interpreter itself runs (python3 may be reached through a wrapper script),
  // as it would during a run.
  ASSERT_TRUE(test_support::wait_for_condition(
      [&] { return read_text("/proc/" + std::to_string(watchdog) + "/comm").rfind("python", 0) == 0; }));
  // The process name shows that python has started, not that it has reached the watchdog's loop,
  // so it gets a little more time. The next check confirms that the directory is still there,
  // which ties its later removal to the kill.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::exists(directory));
  // SIGKILL cannot be caught, so no destructor runs in the child and only the watchdog is left to
  // clean up.
  kill(program, SIGKILL);
  waitpid(program, nullptr, 0);
  // It checks ten times a second; how soon it notices is for the benchmark, not for a test.
  EXPECT_TRUE(test_support::wait_for_condition([&] { return !std::filesystem::exists(directory); }));
}

TEST(WriteOnePasswordBootstrap, AWatchdogThatCannotStartLeavesNothingBehind) {
  TempDir temp;
  // The second argument replaces the interpreter with a path that does not exist, so the failure
  // comes at the start of the watchdog. The directory made for the script must be gone again,
  // which the empty parent shows.
  auto written = write_onepassword_bootstrap(temp.path(), (temp / "no-python3").string());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "could not start the watchdog " + (temp / "no-python3").string() +
                                           ": " + (temp / "no-python3").string() + " does not exist");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
}  // namespace kiv
