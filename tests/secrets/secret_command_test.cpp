#include "secrets/secret_command.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test_support::process_running;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

/// Helper scripts written into a temporary directory and run under the contract.
class SecretCommandTest : public ::testing::Test {
 protected:
  std::string helper(const std::string& name, const std::string& body) {
    std::filesystem::path path = temp_ / name;
    write_text(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path.string();
  }

  std::expected<std::string, HelperError> run(const std::string& body,
                                              std::chrono::nanoseconds limit = std::chrono::seconds(5)) {
    return run_secret_command({helper("helper", body)}, limit, facts_);
  }

  /// The process id a helper wrote to `name`, 0 when none.
  long pid_in(const std::string& name) {
    for (int i = 0; i < 200 && read_text(temp_ / name).empty(); ++i) std::this_thread::sleep_for(10ms);
    std::string text = read_text(temp_ / name);
    return text.empty() ? 0 : std::stol(text);
  }

  /// Whether `pid` has ended within a second (a killed process takes a moment to go).
  static bool ends_soon(long pid) {
    for (int i = 0; i < 100 && process_running(pid); ++i) std::this_thread::sleep_for(10ms);
    return !process_running(pid);
  }

  TempDir temp_;
  HostFacts facts_ = test_support::fake_host({{"PATH", "/usr/bin:/bin"}, {"HOME", temp_.path().string()}});
};

TEST_F(SecretCommandTest, GivesTheOneLineAHelperPrints) {
  struct Case {
    std::string body;
    std::string value;
  };
  for (const Case& c : {
           Case{"printf 'abc\\n'", "abc"},
           Case{"printf 'abc\\r\\n'", "abc"},
           Case{"printf 'abc'", "abc"},
           Case{"printf '  spaced value \\n'", "  spaced value "},
           Case{"printf 'caf\\303\\251\\n'", "caf\xc3\xa9"},
       }) {
    auto value = run(c.body);
    ASSERT_TRUE(value.has_value()) << c.body << ": " << value.error().display();
    EXPECT_EQ(*value, c.value) << c.body;
  }
}

TEST_F(SecretCommandTest, RefusesOutputThatIsNotOneLineOfText) {
  struct Case {
    std::string body;
    std::string error;
  };
  for (const Case& c : {
           Case{"true", "helper stdout was empty"},
           Case{"printf '\\n'", "helper stdout was empty"},
           Case{"printf 'abc\\n\\n'", "helper stdout contained an embedded newline"},
           Case{"printf 'a\\rb\\n'", "helper stdout contained an embedded newline"},
           Case{"printf 'a\\000b\\n'", "helper stdout contained a NUL byte"},
           Case{"printf '\\377\\n'", "helper stdout was not valid UTF-8"},
           Case{"printf 'abc\\n'; exit 3", "helper exited with status 3"},
           Case{"printf 'abc\\n'; kill -TERM $$", "helper terminated without an exit status"},
       }) {
    auto value = run(c.body);
    ASSERT_FALSE(value.has_value()) << c.body;
    EXPECT_EQ(value.error().display(), c.error) << c.body;
  }
}

TEST_F(SecretCommandTest, BoundsTheOutputAtTheLimit) {
  auto exact = run("head -c 65536 /dev/zero | tr '\\000' a");
  ASSERT_TRUE(exact.has_value()) << exact.error().display();
  EXPECT_EQ(exact->size(), HELPER_OUTPUT_LIMIT);

  // One byte more fails at once, without waiting for the helper to end on its own.
  auto start = std::chrono::steady_clock::now();
  auto over = run("head -c 65537 /dev/zero | tr '\\000' a; sleep 30");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "helper stdout exceeded the size limit");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(SecretCommandTest, ReportsHelpersThatCannotStart) {
  auto empty = run_secret_command({}, 5s, facts_);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "empty command argv");

  auto missing = run_secret_command({(temp_ / "missing").string()}, 5s, facts_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "executable not found");

  write_text(temp_ / "not-executable", "#!/bin/sh\necho x\n", 0644);
  auto refused = run_secret_command({(temp_ / "not-executable").string()}, 5s, facts_);
  ASSERT_FALSE(refused.has_value());
  // Not even root may run a file without an execute bit.
  EXPECT_EQ(refused.error().display(), "could not start helper (PermissionDenied)");
}

TEST_F(SecretCommandTest, ASlowHelperTimesOutAndItsGroupIsKilled) {
  auto start = std::chrono::steady_clock::now();
  auto value = run("sleep 30 & echo $! > " + (temp_ / "background").string() + "; sleep 30", 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().display(), "lookup timed out");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  long background = pid_in("background");
  ASSERT_GT(background, 0);
  EXPECT_TRUE(ends_soon(background));
}

TEST_F(SecretCommandTest, WhatAHelperLeavesInItsGroupIsKilledWhenItExits) {
  // The background process would print a second line later; it dies with the group first.
  auto value = run("(sleep 0.5; while :; do echo more; sleep 0.01; done) & echo $! > " +
                   (temp_ / "background").string() + "; echo value");
  ASSERT_TRUE(value.has_value()) << value.error().display();
  EXPECT_EQ(*value, "value");
  long background = pid_in("background");
  ASSERT_GT(background, 0);
  EXPECT_TRUE(ends_soon(background));
}

TEST_F(SecretCommandTest, AProcessThatLeftTheGroupCannotHoldTheCallPastTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  std::string escaped_file = (temp_ / "escaped").string();
  // The helper ends only once the escaped process has left its group, holding the output.
  auto value = run("setsid sh -c 'echo $$ > " + escaped_file + "; exec sleep 30' & while [ ! -s " + escaped_file +
                       " ]; do sleep 0.01; done; echo value",
                   500ms);
  long escaped = pid_in("escaped");
  if (escaped > 0) kill(static_cast<pid_t>(escaped), SIGKILL);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().display(), "lookup timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(SecretCommandTest, HelpersSeeOnlyTheAllowedVariablesAndStartInTheHome) {
  facts_ = test_support::fake_host({{"PATH", "/usr/bin:/bin"},
                               {"HOME", temp_.path().string()},
                               {"USER", "someone"},
                               {"XDG_RUNTIME_DIR", "/run/user/1"},
                               {"SECRET_OF_OURS", "must not leak"},
                               {"LD_PRELOAD", "/nope.so"}});
  std::string out = (temp_ / "environment").string();
  auto value = run("/usr/bin/env | grep -v '^PWD=' | sort > " + out + "; pwd > " + out + ".cwd; echo ok");
  ASSERT_TRUE(value.has_value()) << value.error().display();
  EXPECT_EQ(read_text(out),
            "HOME=" + temp_.path().string() + "\nPATH=/usr/bin:/bin\nUSER=someone\n" + "XDG_RUNTIME_DIR=/run/user/1\n");
  EXPECT_EQ(read_text(out + ".cwd"), temp_.path().string() + "\n");

  facts_ = test_support::fake_host({{"HOME", "relative/home"}});
  ASSERT_TRUE(run("pwd > " + out + ".cwd; echo ok").has_value());
  EXPECT_EQ(read_text(out + ".cwd"), "/\n");
}

TEST(ValidateHelperOutput, RemovesOneLineEndingAndChecksInOrder) {
  EXPECT_EQ(validate_helper_output("x\r\n").value(), "x");
  EXPECT_EQ(validate_helper_output("x\n").value(), "x");
  EXPECT_EQ(validate_helper_output("\r\n").error().display(), "helper stdout was empty");
  // A NUL is found before a line break, and both before broken UTF-8.
  EXPECT_EQ(validate_helper_output(std::string("\xff\n\0", 3)).error().display(), "helper stdout contained a NUL byte");
  EXPECT_EQ(validate_helper_output("\xff\r").error().display(), "helper stdout contained an embedded newline");
}

}  // namespace
}  // namespace kiv
