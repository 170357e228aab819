#include "secrets/secret_command.h"

#include <signal.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/wait_for.h"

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

  /// Runs `body` as a helper; the limit is generous unless a test is about it, since a loaded
  /// machine can take seconds to start a shell.
  std::expected<std::string, HelperError> run(const std::string& body,
                                              std::chrono::nanoseconds limit = test_support::CONDITION_LIMIT) {
    return run_secret_command({helper("helper", body)}, limit, facts_);
  }

  /// What a run of `body` under a short limit gave, and how long the call took.
  struct LimitedRun {
    std::expected<std::string, HelperError> value;
    std::chrono::steady_clock::duration took;
    std::chrono::milliseconds limit;
  };

  /// Runs the helper `body(file)` under limits from `first` on, doubling the limit while the
  /// helper had not yet written a process id to `file` when its time ran out: a loaded
  /// machine may not start the helper's shell within a short limit, and a test of what a
  /// limit does to the helper's processes needs them started. Each try has a file of its
  /// own, in `written` at the end.
  LimitedRun run_until_it_wrote(const std::function<std::string(const std::string& file)>& body,
                                std::chrono::milliseconds first, std::string& written) {
    for (int attempt = 0;; ++attempt) {
      const std::chrono::milliseconds limit = first * (1 << attempt);
      written = "written-" + std::to_string(attempt);
      const auto start = std::chrono::steady_clock::now();
      auto value = run(body((temp_ / written).string()), limit);
      LimitedRun ran{std::move(value), std::chrono::steady_clock::now() - start, limit};
      if (pid_in(written) > 0 || limit >= test_support::CONDITION_LIMIT) return ran;
    }
  }

  /// The process id a helper wrote to `name`, 0 when none (or not yet whole).
  long pid_in(const std::string& name) {
    std::string text = read_text(temp_ / name);
    return text.empty() || text.back() != '\n' ? 0 : std::stol(text);
  }

  /// Whether `pid` ends (a killed process takes a moment to go).
  static bool ends(long pid) {
    return test_support::wait_for_condition([pid] { return !process_running(pid); });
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

  // One byte more fails at once, without waiting for the helper to end on its own: a helper
  // waited for would outlast the limit.
  auto over = run("head -c 65537 /dev/zero | tr '\\000' a; sleep 600");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "helper stdout exceeded the size limit");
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
  std::string written;
  auto ran = run_until_it_wrote([](const std::string& file) { return "sleep 600 & echo $! > " + file + "; sleep 600"; },
                                300ms, written);
  ASSERT_FALSE(ran.value.has_value());
  EXPECT_EQ(ran.value.error().display(), "lookup timed out");
  EXPECT_GE(ran.took, ran.limit);
  EXPECT_LT(ran.took, 600s);  // not waited for
  long background = pid_in(written);
  ASSERT_GT(background, 0);
  EXPECT_TRUE(ends(background));
}

TEST_F(SecretCommandTest, WhatAHelperLeavesInItsGroupIsKilledWhenItExits) {
  // The background process holds the output open and would print a second line once the
  // test lets it; it dies with the group first, and the call does not wait for it.
  const std::string release = (temp_ / "release").string();
  auto value = run("(while [ ! -e " + release + " ]; do sleep 0.01; done; echo more) & echo $! > " +
                   (temp_ / "background").string() + "; echo value");
  const long background = pid_in("background");
  const bool ended = background > 0 && ends(background);
  write_text(release, "");
  ASSERT_TRUE(value.has_value()) << value.error().display();
  EXPECT_EQ(*value, "value");
  ASSERT_GT(background, 0);
  EXPECT_TRUE(ended);
}

TEST_F(SecretCommandTest, AProcessThatLeftTheGroupCannotHoldTheCallPastTheDeadline) {
  // The helper ends only once the escaped process has left its group, holding the output
  // until the test releases it (ten minutes at most). One that a try started too late to
  // note itself ends on the release too.
  const std::string release = (temp_ / "release").string();
  std::string written;
  auto ran = run_until_it_wrote(
      [&](const std::string& file) {
        return "setsid sh -c 'echo $$ > " + file + "; i=0; while [ ! -e " + release +
               " ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done' & while [ ! -s " + file +
               " ]; do sleep 0.01; done; echo value";
      },
      500ms, written);
  write_text(release, "");
  // Each escaped process must see the release before the test's directory goes with it, or
  // it would poll on for its ten minutes after the test.
  for (int attempt = 0; std::filesystem::exists(temp_ / ("written-" + std::to_string(attempt))); ++attempt) {
    if (const long escaped = pid_in("written-" + std::to_string(attempt)); escaped > 0) {
      EXPECT_TRUE(ends(escaped));
    }
  }
  ASSERT_GT(pid_in(written), 0);
  ASSERT_FALSE(ran.value.has_value());
  EXPECT_EQ(ran.value.error().display(), "lookup timed out");
  EXPECT_LT(ran.took, 600s);  // the escaped process was not waited for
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
