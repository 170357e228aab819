/*
 * Checks the path of a GitHub query: a request becomes a URL, curl fetches it, and the JSON body
 * becomes release records. The curl tests put a scripted program in place of the real one through
 * the host's curl_program. Its answers must be registered before the fetch, and it logs its
 * argument lists for comparison. The parsing tests hand literal JSON straight to the readers.
 * Results come back as a value or an error, and the error texts are compared in full, so rewording
 * a message breaks these tests.
 */
#include "sandbox_tools/github_release.h"

#include <gtest/gtest.h>

#include "support/fake_curl.h"

namespace kiv {
namespace {

using test_support::FakeCurl;

// Only the program to run is replaced; the other host settings keep their defaults.
GitHubReleaseHost host_for(const FakeCurl& curl) {
  GitHubReleaseHost host;
  host.curl_program = curl.program();
  return host;
}

TEST(GitHubRequestUrl, EachRequestKind) {
  // The page number joins a fixed page size of 100, so page 3 asks for releases 201 to 300.
  EXPECT_EQ(github_request_url("owner/tool", GitHubRequest{GitHubRequest::ReleasesPage{3}}),
            "https://api.github.com/repos/owner/tool/releases?per_page=100&page=3");
  EXPECT_EQ(github_request_url("my.org/tool_2", GitHubRequest{GitHubRequest::ReleaseByTag{"v2.0.3"}}),
            "https://api.github.com/repos/my.org/tool_2/releases/tags/v2.0.3");
  // Whatever the tag holds stays inside its one path segment.
  EXPECT_EQ(github_request_url("owner/tool", GitHubRequest{GitHubRequest::ReleaseByTag{"a/b#c?d%e f\\g"}}),
            "https://api.github.com/repos/owner/tool/releases/tags/a%2Fb%23c%3Fd%25e%20f%5Cg");
  // An asset request already carries its full URL, so the repository plays no part and the query
  // is not escaped again.
  EXPECT_EQ(github_request_url("owner/tool", GitHubRequest{GitHubRequest::Asset{"https://x.test/a?b=1"}}),
            "https://x.test/a?b=1");
}

TEST(FetchWithCurl, SendsExactlyTheFixedOptionsAndReturnsTheBodyUnchanged) {
  FakeCurl curl;
  // The blanks and the newline around the brackets prove that a body is passed on byte for byte,
  // without trimming.
  curl.serve("https://api.github.com/repos/owner/tool/releases?per_page=100&page=1", " [ ] \n");
  curl.serve("https://x.test/sums", "abc");
  auto page = fetch_github_release_data(host_for(curl), "owner/tool", GitHubRequest{GitHubRequest::ReleasesPage{1}});
  // The assertion has to stop the test here, because reading the value of a failed result below
  // would be undefined.
  ASSERT_TRUE(page.has_value()) << page.error().display();
  EXPECT_EQ(*page, " [ ] \n");
  auto asset = fetch_github_release_data(host_for(curl), "owner/tool",
                                         GitHubRequest{GitHubRequest::Asset{"https://x.test/sums"}});
  ASSERT_TRUE(asset.has_value()) << asset.error().display();
  EXPECT_EQ(*asset, "abc");
  // Both request kinds share this prefix, and the comparison pins the order of the options as well
  // as their values. The two protocol options hold the first request and any redirect to HTTPS,
  // and --globoff keeps curl from expanding brackets and braces in a URL.
  const std::string fixed =
      "--proto =https --proto-redir =https --tlsv1.2 -fsSL --connect-timeout 10 --max-time 30 --retry 2 "
      "--retry-delay 1 -H Accept: application/vnd.github+json -H User-Agent: kiv --globoff";
  // The size limit stands between the shared options and the URL, and only the asset request has
  // it; the release page is fetched without one.
  EXPECT_EQ(curl.calls(), (std::vector<std::string>{
                              fixed + " https://api.github.com/repos/owner/tool/releases?per_page=100&page=1",
                              fixed + " --max-filesize 1048576 https://x.test/sums",
                          }));
}

TEST(FetchWithCurl, FailuresSayHowCurlEnded) {
  FakeCurl curl;
  // With nothing on stderr the message ends after the exit status, without empty parentheses.
  curl.fail("https://x.test/quiet", 6, "");
  // The text from stderr is trimmed at both ends, and the byte \xff, which is not UTF-8, becomes
  // the replacement character \xef\xbf\xbd in the message.
  curl.fail("https://x.test/noisy", 7, "\n  curl: (7) Failed to connect\xff  \n");
  struct Case {
    std::string url;
    std::string message;
  };
  // The first URL was never registered with the fake, which answers such a URL as curl -f answers
  // a 404: exit status 22 and a line on stderr.
  const std::vector<Case> cases = {
      {"https://x.test/missing",
       "owner/tool: could not fetch GitHub release data: curl exited with exit status: 22 (curl: (22) The requested "
       "URL returned error: 404)"},
      {"https://x.test/quiet", "owner/tool: could not fetch GitHub release data: curl exited with exit status: 6"},
      {"https://x.test/noisy",
       "owner/tool: could not fetch GitHub release data: curl exited with exit status: 7 (curl: (7) Failed to "
       "connect\xef\xbf\xbd)"},
  };
  for (const Case& c : cases) {
    auto fetched = fetch_with_curl(host_for(curl), "owner/tool", c.url, false);
    ASSERT_FALSE(fetched.has_value()) << c.url;
    EXPECT_EQ(fetched.error().display(), c.message);
  }
  GitHubReleaseHost missing;
  // A program that cannot be found has no exit status to report, so the message names its path
  // instead.
  missing.curl_program = "/nonexistent/curl";
  auto fetched = fetch_with_curl(missing, "owner/tool", "https://x.test/a", false);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().display(),
            "owner/tool: could not fetch GitHub release data: /nonexistent/curl does not exist");
}

TEST(FetchWithCurl, AnAssetBeyondTheCapIsRefusedEvenWhenCurlDeliversIt) {
  FakeCurl curl;
  curl.serve("https://x.test/at-cap", std::string(RELEASE_ASSET_SIZE_CAP, 'a'));
  // The fake delivers this body despite the size option, so the refusal must come from a check on
  // the received length. The cap is 1048576 bytes and is itself allowed; 1048577 is the first
  // length refused.
  curl.serve("https://x.test/beyond", std::string(RELEASE_ASSET_SIZE_CAP + 1, 'a'));
  auto at_cap = fetch_with_curl(host_for(curl), "owner/tool", "https://x.test/at-cap", true);
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().display();
  EXPECT_EQ(*at_cap, std::string(RELEASE_ASSET_SIZE_CAP, 'a'));
  auto beyond = fetch_with_curl(host_for(curl), "owner/tool", "https://x.test/beyond", true);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().display(),
            "owner/tool: could not fetch GitHub release data: response larger than 1048576 bytes");
}

TEST(ReadRelease, IgnoresUnknownKeysAndReadsOptionalOnes) {
  auto release = read_release("owner/tool", R"({
    "url": "https://api.github.com/x", "author": {"login": "someone", "id": 1},
    "tag_name": "v1.2.3", "draft": false, "prerelease": true, "published_at": null,
    "assets": [
      {"name": "a.tar.gz", "state": "uploaded", "size": 5, "browser_download_url": "https://x.test/a",
       "digest": "sha256:00", "uploader": {"login": "bot"}},
      {"name": "b", "state": "new", "size": 0, "digest": null}
    ],
    "body": "notes"})");
  ASSERT_TRUE(release.has_value()) << release.error().display();
  // Fields not set here must match by their defaults: draft is false, and the null published_at
  // counts as no date. The second asset has no browser_download_url, which reads as an empty
  // string, while its null digest reads as no digest.
  GitHubRelease expected;
  expected.tag_name = "v1.2.3";
  expected.prerelease = true;
  expected.assets = {{"a.tar.gz", "uploaded", 5, "https://x.test/a", "sha256:00"}, {"b", "new", 0, "", std::nullopt}};
  EXPECT_EQ(*release, expected);

  auto dated = read_release(
      "owner/tool",
      R"({"tag_name":"v1","draft":true,"prerelease":false,"published_at":"2024-01-02T03:04:05Z","assets":[]})");
  ASSERT_TRUE(dated.has_value()) << dated.error().display();
  EXPECT_EQ(dated->published_at, "2024-01-02T03:04:05Z");
  EXPECT_TRUE(dated->draft);
}

// One bad release spoils the page: the reader returns an error and no partial list, even when an
// earlier entry was valid. The messages carry the position at which the parser noticed the fault.
TEST(ReadRelease, FaultsMakeTheWholeDocumentUnreadable) {
  struct Case {
    std::string body;
    std::string message;
  };
  // This text is 62 characters long. In the first case the bracket, this release, a comma and the
  // 48 characters of the second object add up to 1 + 62 + 1 + 48 = 112, so a missing field is
  // reported at the closing brace of its object.
  const std::string release = R"({"tag_name":"v1","draft":false,"prerelease":false,"assets":[]})";
  // The other faults are reported where they are read: a duplicate at the end of the second key, a
  // wrong value at its last character. A browser_download_url may be left out, but an explicit
  // null is an error, unlike for digest and published_at.
  const std::vector<Case> cases = {
      {"[" + release + R"(,{"tag_name":"v2","prerelease":false,"assets":[]}])",
       "owner/tool: could not parse GitHub release data: missing field `draft` at line 1 column 112"},
      {R"([{"tag_name":"v1","draft":false,"draft":true,"prerelease":false,"assets":[]}])",
       "owner/tool: could not parse GitHub release data: duplicate field `draft` at line 1 column 39"},
      {R"([{"tag_name":"v1","draft":false,"prerelease":false,"assets":[{"name":"a","state":"uploaded","size":-1}]}])",
       "owner/tool: could not parse GitHub release data: invalid value: integer `-1`, expected u64 at line 1 column "
       "101"},
      {R"([{"tag_name":"v1","draft":false,"prerelease":false,"assets":[{"name":"a","state":"uploaded","size":1,"browser_download_url":null}]}])",
       "owner/tool: could not parse GitHub release data: invalid type: null, expected a string at line 1 column "
       "128"},
      {"[1]",
       "owner/tool: could not parse GitHub release data: invalid type: integer `1`, expected struct "
       "GitHubRelease at line 1 column 2"},
      {"", "owner/tool: could not parse GitHub release data: EOF while parsing a value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto page = read_release_page("owner/tool", c.body);
    ASSERT_FALSE(page.has_value()) << c.body;
    EXPECT_EQ(page.error().display(), c.message) << c.body;
  }
}

TEST(GitHubReleaseErrorDisplay, EachVariant) {
  using E = GitHubReleaseError;
  EXPECT_EQ((E{E::InvalidSource{"github_release.member …"}}).display(),
            "invalid GitHub release source: github_release.member …");
  EXPECT_EQ((E{E::Parse{"o/r", "m"}}).display(), "o/r: could not parse GitHub release data: m");
  // With no rejected releases the message stops after the age, without the list.
  EXPECT_EQ((E{E::NoCompatibleRelease{"o/r", 1440, {}}}).display(),
            "o/r: no compatible stable release published at least 1440 minutes ago");
  // An age of 0 minutes is still spelled out, and the reasons for rejection are joined with
  // semicolons in the order given.
  EXPECT_EQ((E{E::NoCompatibleRelease{"o/r", 0, {"v2.0.0 (release is immature)", "v1.0.0 (x)"}}}).display(),
            "o/r: no compatible stable release published at least 0 minutes ago; rejected v2.0.0 (release is "
            "immature); v1.0.0 (x)");
  EXPECT_EQ((E{E::RequestedReleaseIncompatible{"o/r", "v2.0.3", "release is a draft"}}).display(),
            "o/r: requested release v2.0.3 is incompatible: release is a draft");
}

}  // namespace
}  // namespace kiv
