/*
 * Checks the update notice of kiv: a cached answer is read, judged fresh or stale, refreshed
 * through curl and shown on a terminal. The state lives in two files in one directory,
 * update-check with a time stamp and a version, and update-check-failed with the time of the last
 * failure. begin_update_check reads them and reports whether a refresh is due, and
 * update_check_thread does the refresh. Time, curl program and thread start come from an
 * UpdateCheckEnvironment, so most tests need neither the real clock nor a thread.
 */
#include "sandbox_tools/release_check.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>


#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

constexpr std::uint64_t NOW = 1'800'000'000;

/// The world at NOW. No refresh is started, only reported as due: a detached refresh thread
/// would go on into the tests after this one, and a child it starts keeps a copy of their open
/// files (a script being written cannot be run while that copy lives).
UpdateCheckEnvironment at_now(std::string curl = "/nonexistent/curl") {
  // The default curl path does not exist, so a test that needs an answer has to pass a program of
  // its own.
  UpdateCheckEnvironment environment;
  environment.now_seconds = NOW;
  environment.curl_program = std::move(curl);
  environment.start_refresh = false;
  return environment;
}

// A cache is fresh up to and including an age of 86400 seconds, and one second more makes a
// refresh due. The old version is still returned then, so being stale and having no version are
// separate results.
TEST(BeginUpdateCheck, FreshnessBoundary) {
  struct Case {
    std::string content;
    bool refresh;
    std::optional<std::string> version;
  };
  // Lines after the second are ignored, and CRLF ends and a plus sign before the number are
  // accepted. A leading blank, a negative number, a byte that is not UTF-8 or a missing version
  // makes the file unusable: no version, and a refresh is due even when the stamp is current.
  std::vector<Case> cases = {
      {fmt::format("{}\n0.25.0\n", NOW - 86400), false, "0.25.0"},
      {fmt::format("{}\n0.25.0\n", NOW - 86401), true, "0.25.0"},
      {fmt::format("{}\r\n0.25.0\r\nextra\n", NOW), false, "0.25.0"},
      {fmt::format("{}\n0.25.0\n", NOW + 5000), false, "0.25.0"},  // from the future: fresh
      {fmt::format("+{}\n0.25.0\n", NOW), false, "0.25.0"},
      {fmt::format("{}\n", NOW), true, std::nullopt},
      {fmt::format("{}\n\n", NOW), true, std::nullopt},
      {fmt::format(" {}\n0.25.0\n", NOW), true, std::nullopt},
      {"-5\n0.25.0\n", true, std::nullopt},
      {"\xff\n0.25.0\n", true, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir cache;
    write_text(cache / "update-check", c.content);
    bool refreshed = false;
    UpdateCheckState state = begin_update_check(cache.path(), at_now(), &refreshed);
    EXPECT_EQ(refreshed, c.refresh) << c.content;
    EXPECT_EQ(state.latest_version, c.version) << c.content;
  }
}

TEST(BeginUpdateCheck, MissingFileStartsARefreshAndAPreEpochClockCountsAsFresh) {
  TempDir cache;
  bool refreshed = false;
  EXPECT_EQ(begin_update_check(cache.path(), at_now(), &refreshed).latest_version, std::nullopt);
  EXPECT_TRUE(refreshed);

  write_text(cache / "update-check", "5\n1.0.0\n");
  UpdateCheckEnvironment before_epoch = at_now();
  // No value stands for a clock before the epoch. The stamp 5 would be far too old at NOW, so only
  // the missing time can make this cache count as fresh.
  before_epoch.now_seconds = std::nullopt;
  // The flag is still true from the first call, so this also shows that it is written when no
  // refresh is due.
  begin_update_check(cache.path(), before_epoch, &refreshed);
  EXPECT_FALSE(refreshed);
}

TEST(BeginUpdateCheck, IgnoresASharedTemporaryDirectoryThatIsNotPrivate) {
  TempDir temp;
  std::filesystem::path directory = temp / "kiv-uid-1";
  write_text(directory / "update-check", fmt::format("{}\n9.9.9\n", NOW));
  // The mode is set explicitly after the directory exists, so the umask of the test run cannot
  // remove the bits that make it open to others.
  std::filesystem::permissions(directory, std::filesystem::perms(0777));
  UpdateCheckEnvironment environment = at_now();
  environment.private_directory = true;
  EXPECT_EQ(begin_update_check(directory, environment).latest_version, std::nullopt);
  std::filesystem::permissions(directory, std::filesystem::perms(0700));
  // The same file is accepted once only the owner has access, which shows that the mode alone
  // caused the refusal.
  EXPECT_EQ(begin_update_check(directory, environment).latest_version, "9.9.9");
}

TEST(UpdateCheckThread, StoresTheTagFromTheApiAnswer) {
  TempDir temp;
  std::filesystem::path fake_curl = temp / "curl";
  // The fake records its arguments and answers like the API.
  write_text(fake_curl,
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
             "printf '{\"url\":\"x\",\"tag_name\": \"vv1.2.3\",\"name\":\"n\"}'\n",
             0755);
  // The directories cache and kiv do not exist yet, so the refresh has to create them.
  std::filesystem::path cache_file = temp / "cache/kiv/update-check";
  update_check_thread(cache_file, fake_curl.string(), false);
  std::string content = read_text(cache_file);
  // Only the end is compared, because the stamp before it is not under the test's control. Both
  // leading v's of the tag are dropped.
  EXPECT_TRUE(content.ends_with("\n1.2.3\n")) << content;
  // The fake writes one argument to a line, so this pins their order and the limit of 5 seconds
  // for the request.
  EXPECT_EQ(read_text(temp / "args"),
            "-sf\n--max-time\n5\nhttps://api.github.com/repos/tovernast/harrowmere/releases/latest\n");
}

TEST(UpdateCheckThread, FailuresLeaveTheCacheAlone) {
  TempDir temp;
  std::filesystem::path cache_file = temp / "update-check";
  write_text(cache_file, "1\n0.1.0\n");
  // The three programs fail in different ways: one exits with an error, one succeeds but its
  // answer has no tag, and one does not exist.
  write_text(temp / "failing-curl", "#!/bin/sh\nexit 22\n", 0755);
  write_text(temp / "no-tag-curl", "#!/bin/sh\necho '{}'\n", 0755);
  update_check_thread(cache_file, (temp / "failing-curl").string(), false);
  update_check_thread(cache_file, (temp / "no-tag-curl").string(), false);
  update_check_thread(cache_file, (temp / "missing-curl").string(), false);
  EXPECT_EQ(read_text(cache_file), "1\n0.1.0\n");
  // The failure is recorded next to the cache file, where the next begin_update_check finds it.
  EXPECT_TRUE(std::filesystem::exists(temp / "update-check-failed"));
}

TEST(UpdateCheckFailure, IsRetriedAtMostOnceAnHourAndClearedBySuccess) {
  TempDir cache;
  write_text(cache / "update-check", "1\n0.1.0\n");  // stale
  struct Case {
    std::string failure;
    bool refresh;
  };
  // A failure holds back the refresh for less than 3600 seconds: an age of 3599 still blocks it,
  // 3600 does not. A stamp in the future blocks nothing, the opposite of the cache file, since it
  // could otherwise stop refreshes for a long time.
  std::vector<Case> cases = {
      {fmt::format("{}\n", NOW - 60), false},
      {fmt::format("{}\n", NOW - 3599), false},
      {fmt::format("{}\n", NOW - 3600), true},
      {fmt::format("{}\n", NOW + 60), true},  // from the future: not trusted
      {"garbage\n", true},
  };
  for (const Case& c : cases) {
    write_text(cache / "update-check-failed", c.failure);
    bool refreshed = false;
    UpdateCheckState state = begin_update_check(cache.path(), at_now(), &refreshed);
    EXPECT_EQ(refreshed, c.refresh) << c.failure;
    EXPECT_EQ(state.latest_version, "0.1.0") << c.failure;  // the cache file is read as before
  }

  TempDir other;
  write_text(other / "update-check", "1\n0.1.0\n");
  write_text(other / "update-check-failed", fmt::format("{}\n", NOW - 60));
  write_text(other / "curl", "#!/bin/sh\necho '\"tag_name\":\"v7.0.0\"'\n", 0755);
  // The thread function is called directly, so the failure of a minute ago does not hold it back;
  // that limit is applied in begin_update_check.
  update_check_thread(other / "update-check", (other / "curl").string(), false);
  EXPECT_FALSE(std::filesystem::exists(other / "update-check-failed"));
  EXPECT_TRUE(read_text(other / "update-check").ends_with("\n7.0.0\n"));
}

TEST(UpdateCheckThread, RunsDetachedThroughBeginUpdateCheck) {
  TempDir temp;
  write_text(temp / "curl", "#!/bin/sh\necho '\"tag_name\":\"v7.0.0\"'\n", 0755);
  bool refreshed = false;
  UpdateCheckEnvironment environment = at_now((temp / "curl").string());
  // This test really starts the thread, so it must wait for the result below. Returning early
  // would delete the directory while the refresh still uses it.
  environment.start_refresh = true;
  begin_update_check(temp / "cache", environment, &refreshed);
  ASSERT_TRUE(refreshed);
  // The refresh writes the cache last; its child has ended by then.
  ASSERT_TRUE(test_support::wait_for_condition([&] { return !read_text(temp / "cache/update-check").empty(); }));
  EXPECT_TRUE(read_text(temp / "cache/update-check").ends_with("\n7.0.0\n"));
}

// The scan takes the first tag_name whose value is a quoted string and drops leading v's. It does
// not parse JSON, which is why the fake answers above can be bare fragments.
TEST(ExtractTagVersion, IsAPlainTextScan) {
  EXPECT_EQ(extract_tag_version(R"({"tag_name":"v1.2.3"})"), "1.2.3");
  EXPECT_EQ(extract_tag_version(R"({"tag_name": "0.30.0", "tag_name": "9"})"), "0.30.0");
  EXPECT_EQ(extract_tag_version(R"({"tag_name": 5})"), std::nullopt);
  EXPECT_EQ(extract_tag_version(R"({"name":"x"})"), std::nullopt);
  EXPECT_EQ(extract_tag_version("{\"tag_name\":\"v2"), "2");  // no closing quote: up to the end
}

TEST(ParseDottedVersion, Table) {
  using V = std::array<std::uint32_t, 3>;
  EXPECT_EQ(parse_dotted_version("0.24.1"), (V{0, 24, 1}));
  // Leading v's and a plus sign before a number are accepted.
  EXPECT_EQ(parse_dotted_version("vv1.+2.3"), (V{1, 2, 3}));
  EXPECT_EQ(parse_dotted_version("4294967295.0.0"), (V{4294967295u, 0, 0}));
  // There must be exactly three numbers that fit 32 bits: 4294967295 is the largest, and
  // 4294967296 is refused instead of wrapping to 0.
  for (std::string_view bad : {"1.2", "1.2.3.4", "1.0.0-beta", "4294967296.0.0", "1..3", "", "a.b.c", "1.2. 3"}) {
    EXPECT_EQ(parse_dotted_version(bad), std::nullopt) << bad;
  }
}

TEST(NewReleaseNotice, OnlyForANewerVersion) {
  auto notice = [](std::optional<std::string> version) { return new_release_notice_text({std::move(version)}); };
  EXPECT_EQ(notice("0.25.0"),
            "\n\x1b[2mA new release of kiv is available: v0.24.1 \u2192 v0.25.0\n"
            "https://github.com/tovernast/harrowmere/releases/tag/v0.25.0\x1b[0m\n");
  // The parts are compared as numbers, so 10 is newer than 1. For the same reason 0.9.9 below is
  // older than 0.24.1, though it would sort after it as text.
  EXPECT_TRUE(notice("0.24.10").has_value());
  // The beta would be higher but does not parse as a version, so it gives no notice, just like an
  // absent one.
  for (std::optional<std::string> quiet : {std::optional<std::string>("0.24.1"), std::optional<std::string>("0.9.9"),
                                           std::optional<std::string>("1.0.0-beta"), std::optional<std::string>()}) {
    EXPECT_EQ(notice(quiet), std::nullopt);
  }
}

TEST(NewReleaseNotice, PrintsOnATerminalOnly) {
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  // The descriptors are handed to owners at once, so they are closed even when an assertion ends
  // the test early.
  UniqueFd controller_fd(controller);
  UniqueFd terminal_fd(terminal);
  print_new_release_notice({"0.25.0"}, terminal_fd.get());
  char buffer[512] = {};
  // The notice has to be written before this read, which would otherwise block. One byte is left
  // free so that the zeroed buffer stays terminated.
  ssize_t got = read(controller_fd.get(), buffer, sizeof buffer - 1);
  ASSERT_GT(got, 0);
  // Only a phrase is searched for, because a terminal may turn each newline into a carriage return
  // and a newline.
  EXPECT_NE(std::string(buffer).find("A new release of kiv is available"), std::string::npos);

  TempDir temp;
  UniqueFd file(open((temp / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // A regular file is not a terminal, so nothing may be written to it.
  print_new_release_notice({"0.25.0"}, file.get());
  EXPECT_EQ(read_text(temp / "stderr"), "");
}

TEST(CachedReleaseNotice, ShowsEvenAStaleCacheOnATerminalAndNothingElsewhere) {
  TempDir cache;
  write_text(cache / "update-check", "1\n0.25.0\n");  // stale: only a release check would refresh it
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  UniqueFd controller_fd(controller);
  UniqueFd terminal_fd(terminal);
  print_cached_release_notice(cache.path(), at_now(), terminal_fd.get());
  char buffer[512] = {};
  ssize_t got = read(controller_fd.get(), buffer, sizeof buffer - 1);
  ASSERT_GT(got, 0);
  EXPECT_NE(std::string(buffer).find("v0.24.1 \u2192 v0.25.0"), std::string::npos) << buffer;

  UniqueFd file(open((cache / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  print_cached_release_notice(cache.path(), at_now(), file.get());
  EXPECT_EQ(read_text(cache / "stderr"), "");

  // The shared-temporary fallback is read only when it is private, as at start-up.
  UpdateCheckEnvironment shared = at_now();
  shared.private_directory = true;
  std::filesystem::permissions(cache.path(), std::filesystem::perms(0777));
  // This call must stay silent. The next one reads the same open directory without asking for
  // privacy and prints.
  print_cached_release_notice(cache.path(), shared, terminal_fd.get());
  print_cached_release_notice(cache.path(), at_now(), terminal_fd.get());
  char second[512] = {};
  got = read(controller_fd.get(), second, sizeof second - 1);
  ASSERT_GT(got, 0);
  // Both calls wrote before this read, so a notice from the first would show up as extra text.
  // Equality with the earlier output proves that just one was printed.
  EXPECT_EQ(std::string(second), std::string(buffer));
}

}  // namespace
}  // namespace kiv
