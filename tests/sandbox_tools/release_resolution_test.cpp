/*
 * Checks how a GitHub release is resolved to a pinned version, with curl replaced by a fake and
 * the clock held still, so neither the network nor the date plays a part. Fixtures describe
 * releases, the JSON helpers turn them into response bodies, and a case's serve function loads
 * those into the fake before the resolver runs. run_case flattens the result to one string, a
 * version or an error text. The tests compare that string and, where it matters, the requests
 * made, which show how far a lookup went before it stopped.
 */
#include "sandbox_tools/release_resolution.h"

#include <time.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_curl.h"

namespace kiv {
namespace {

using test_support::FakeCurl;

// Ages below are counted from this instant, 2027-01-15T08:00:00Z, which run_case hands to the
// resolver as its clock. Fixture dates are offsets from it.
constexpr std::int64_t NOW = 1'800'000'000;
constexpr std::int64_t DAY = 86400;
// Parentheses pick the constructor that repeats a character 64 times, the length of a SHA-256 in
// hex; braces would build the two-character string "@a".
const std::string sha_a(64, 'a');
const std::string sha_b(64, 'b');
const std::string api = "https://api.github.com/repos/owner/tool";

// Serves both as the key for a fake response and as the expected request, so the query must match
// the resolver's character for character, parameter order included.
std::string page_url(int page) { return fmt::format("{}/releases?per_page=100&page={}", api, page); }

// Formats in UTC, which is what the trailing Z states. The result has 20 characters for a
// four-digit year, so it fits the buffer with its terminator.
std::string rfc3339(std::int64_t seconds) {
  time_t time = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

/// One release of a fixture page.
struct Fixture {
  std::string tag;
  // Pasted into the release unquoted, so a date has to bring its own quotes; the default is the
  // bare JSON null of a release without a date.
  std::string published = "null";  // JSON
  bool draft = false;
  bool prerelease = false;
  bool digests = true;  // both archives carry a sha256 digest; otherwise only a checksum file
};

// Adds the JSON quotes around the date and leaves the other members at their defaults: stable, not
// a draft, with digests.
Fixture published(std::string tag, std::int64_t at) { return Fixture{std::move(tag), "\"" + rfc3339(at) + "\""}; }

std::string asset_json(const std::string& tag, const std::string& name, const std::string& digest) {
  return fmt::format(R"({{"name":"{}","state":"uploaded","size":10,"browser_download_url":"https://x.test/{}/{}",)"
                     R"("digest":{},"id":1}})",
                     name, tag, name, digest);
}

std::string release_json(const Fixture& f) {
  // Drops the first character whatever it is: "v1.1.0" gives "1.1.0", but "1.8.0" gives ".8.0". A
  // tag of one character is kept whole, so the archive name still has a version part.
  std::string version = f.tag.size() > 1 ? f.tag.substr(1) : f.tag;
  std::string digest_a = f.digests ? "\"sha256:" + sha_a + "\"" : "null";
  std::string digest_b = f.digests ? "\"sha256:" + sha_b + "\"" : "null";
  // The checksum file itself carries no digest in any fixture. Booleans come out of fmt as true
  // and false, which is already valid JSON.
  return fmt::format(
      R"({{"tag_name":"{}","name":"Release","draft":{},"prerelease":{},"published_at":{},"assets":[{},{},{}]}})", f.tag,
      f.draft, f.prerelease, f.published, asset_json(f.tag, "tool-" + version + "-x86_64.tar.gz", digest_a),
      asset_json(f.tag, "tool-" + version + "-aarch64.tar.gz", digest_b), asset_json(f.tag, "SHA256SUMS", "null"));
}

// Keeps the order given, so a case can list releases out of version order and show that the
// position on the page does not decide.
std::string page_json(const std::vector<Fixture>& releases) {
  std::vector<std::string> objects;
  for (const Fixture& f : releases) objects.push_back(release_json(f));
  return fmt::format("[{}]", fmt::join(objects, ","));
}

GitHubReleaseSource latest_source() {
  GitHubReleaseSource source;
  source.repository = "owner/tool";
  source.archive = ToolArchiveKind::tar_gz;
  source.member = "tool";
  source.install_as = "tool";
  // The patterns are anchored at both ends, and {version} stands for the version under test: for
  // 1.1.0 the first one matches tool-1.1.0-x86_64.tar.gz. The second pattern names the checksum
  // file used when an archive has no digest.
  source.assets.x86_64 = {"^tool-{version}-x86_64\\.tar\\.gz$", "^SHA256SUMS$"};
  source.assets.aarch64 = {"^tool-{version}-aarch64\\.tar\\.gz$", "^SHA256SUMS$"};
  return source;
}

// Differs from latest_source only in the release part, so a different outcome comes from the mode
// and not from the asset patterns.
GitHubReleaseSource version_source(std::string version) {
  GitHubReleaseSource source = latest_source();
  source.release.mode = GitHubReleaseMode::version;
  source.release.version = std::move(version);
  return source;
}

struct Case {
  std::string name;
  GitHubReleaseSource source;
  // In minutes: 60 asks for a release at least 3600 seconds old.
  std::uint32_t minimum_age = 60;
  std::function<void(FakeCurl&)> serve;
  /// The pinned version, or the error's display.
  std::string outcome;
  // Compared as a whole list, so an extra, missing or reordered request fails the case too.
  std::vector<std::string> requests;
};

// Returns version and error through the same string, so a case needs a single expected text. The
// fake belongs to the caller, who can inspect its requests afterwards.
std::string run_case(const Case& c, FakeCurl& curl, std::uint64_t max_pages = MAX_RELEASE_PAGES) {
  c.serve(curl);
  GitHubReleaseHost host;
  host.curl_program = curl.program();
  host.facts.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(NOW)); };
  host.max_release_pages = max_pages;
  auto pinned = resolve_github_release(c.source, c.minimum_age, host);
  return pinned ? pinned->version : pinned.error().display();
}

// v0.0.0 to v0.99.0, exactly as many as one page can hold. A full page cannot show that it is the
// last, so the resolver has to ask for the next one.
std::vector<Fixture> hundred_old_releases() {
  std::vector<Fixture> releases;
  for (int i = 0; i < 100; ++i) releases.push_back(published(fmt::format("v0.{}.0", i), NOW - 10 * DAY));
  return releases;
}

TEST(ResolveGitHubRelease, Cases) {
  const std::string sums = "https://x.test/v3.0.0/SHA256SUMS";
  std::vector<Case> cases = {
      {"newest old-enough stable release",
       latest_source(),
       60,
       [](FakeCurl& curl) {
         // v1.2.0 is only 30 seconds old and fails the 60 minutes. Of the two that pass, v1.1.0
         // beats v1.0.0 although it comes later on the page.
         curl.serve(page_url(1), page_json({published("v1.0.0", NOW - 10 * DAY), published("v1.1.0", NOW - 2 * DAY),
                                            published("v1.2.0", NOW - 30)}));
       },
       "1.1.0",
       {page_url(1)}},
      {"exactly 100 releases need a second, empty page",
       latest_source(),
       60,
       [](FakeCurl& curl) {
         curl.serve(page_url(1), page_json(hundred_old_releases()));
         curl.serve(page_url(2), "[]");
       },
       "0.99.0",
       {page_url(1), page_url(2)}},
      {"only prereleases, drafts and unstable tags",
       latest_source(),
       0,
       [](FakeCurl& curl) {
         // Each of these is a day old and the minimum age is 0, so age rules out none of them. The
         // last three fail on the tag: no leading v, a prerelease suffix, and a leading zero in
         // 01. The expected message names no rejected release, unlike the one for immature
         // releases.
         Fixture pre = published("v2.0.0", NOW - DAY);
         pre.prerelease = true;
         Fixture draft = published("v1.9.0", NOW - DAY);
         draft.draft = true;
         curl.serve(page_url(1), page_json({pre, draft, published("1.8.0", NOW - DAY),
                                            published("v1.7.0-rc.1", NOW - DAY), published("v01.7.0", NOW - DAY)}));
       },
       "owner/tool: no compatible stable release published at least 0 minutes ago",
       {page_url(1)}},
      {"age 0 takes a release of this very second",
       latest_source(),
       0,
       [](FakeCurl& curl) { curl.serve(page_url(1), page_json({published("v1.0.0", NOW)})); },
       "1.0.0",
       {page_url(1)}},
      {"age 0 refuses a release of the next second",
       latest_source(),
       0,
       [](FakeCurl& curl) { curl.serve(page_url(1), page_json({published("v1.0.0", NOW + 1)})); },
       "owner/tool: no compatible stable release published at least 0 minutes ago; rejected v1.0.0 (release is "
       "immature)",
       {page_url(1)}},
      {"the age boundary is whole minutes",
       latest_source(),
       60,
       [](FakeCurl& curl) {
         // 3599 seconds fall one short of 60 minutes and 3600 meet them, so the lower version
         // wins.
         curl.serve(page_url(1), page_json({published("v1.1.0", NOW - 3599), published("v1.0.0", NOW - 3600)}));
       },
       "1.0.0",
       {page_url(1)}},
      {"no date or no RFC 3339 date is immature",
       latest_source(),
       0,
       [](FakeCurl& curl) {
         // Even at age 0 a release needs a readable date: the first has null, the second an hour
         // of 25.
         Fixture undated{"v1.1.0"};
         Fixture odd{"v1.0.0", "\"2020-01-01 25:00:00Z\""};
         curl.serve(page_url(1), page_json({undated, odd}));
       },
       "owner/tool: no compatible stable release published at least 0 minutes ago; rejected v1.1.0 (release is "
       "immature); v1.0.0 (release is immature)",
       {page_url(1)}},
      {"versions compare numerically",
       latest_source(),
       60 * 24 * 365,
       [](FakeCurl& curl) {
         // Nothing published now can be a year old, so the message lists all three and reveals
         // their order. Compared as text, v1.9.0 would come before v1.10.0.
         curl.serve(page_url(1),
                    page_json({published("v1.2.10", NOW), published("v1.10.0", NOW), published("v1.9.0", NOW)}));
       },
       "owner/tool: no compatible stable release published at least 525600 minutes ago; rejected v1.10.0 (release "
       "is immature); v1.9.0 (release is immature); v1.2.10 (release is immature)",
       {page_url(1)}},
      {"an unfit newest release is passed over",
       latest_source(),
       60,
       [](FakeCurl& curl) {
         // Without digests the checksum file decides, and it covers only the x86_64 archive. The
         // release is therefore skipped; v1.0.0 has digests and costs no further request.
         Fixture unfit = published("v2.0.0", NOW - DAY);
         unfit.digests = false;
         curl.serve(page_url(1), page_json({unfit, published("v1.0.0", NOW - DAY)}));
         curl.serve("https://x.test/v2.0.0/SHA256SUMS", sha_a + "  tool-2.0.0-x86_64.tar.gz\n");
       },
       "1.0.0",
       {page_url(1), "https://x.test/v2.0.0/SHA256SUMS"}},
      {"a failed checksum download ends the lookup",
       latest_source(),
       60,
       [&](FakeCurl& curl) {
         // Contrast with the unfit release above: here the fitness of v3.0.0 stays unknown because
         // the download failed, so the lookup ends instead of falling back to v1.0.0.
         Fixture newest = published("v3.0.0", NOW - DAY);
         newest.digests = false;
         curl.serve(page_url(1), page_json({published("v1.0.0", NOW - DAY), newest}));
         curl.fail(sums, 28, "curl: (28) Operation timed out\n");
       },
       "owner/tool: could not fetch GitHub release data: curl exited with exit status: 28 (curl: (28) Operation "
       "timed out)",
       {page_url(1), sums}},
      {"a failed page ends the lookup",
       latest_source(),
       60,
       [](FakeCurl& curl) { curl.serve(page_url(1), page_json(hundred_old_releases())); },
       "owner/tool: could not fetch GitHub release data: curl exited with exit status: 22 (curl: (22) The "
       "requested URL returned error: 404)",
       {page_url(1), page_url(2)}},
      {"an unreadable page ends the lookup",
       latest_source(),
       60,
       [](FakeCurl& curl) { curl.serve(page_url(1), R"([{"tag_name":"v1.0.0","prerelease":false,"assets":[]}])"); },
       "owner/tool: could not parse GitHub release data: missing field `draft` at line 1 column 53",
       {page_url(1)}},
      {"version mode asks for the expanded tag and takes a prerelease",
       version_source("2.0.3"),
       60,
       [](FakeCurl& curl) {
         // Published this very second and marked as a prerelease, yet accepted with a minimum age
         // of 60: neither filter applies to a version asked for by name.
         Fixture pre = published("v2.0.3", NOW);
         pre.prerelease = true;
         curl.serve(api + "/releases/tags/v2.0.3", release_json(pre));
       },
       "2.0.3",
       {api + "/releases/tags/v2.0.3"}},
      {"version mode refuses another tag",
       version_source("2.0.3"),
       60,
       [](FakeCurl& curl) { curl.serve(api + "/releases/tags/v2.0.3", release_json(published("v2.0.4", NOW))); },
       "owner/tool: requested release v2.0.3 is incompatible: GitHub returned tag 'v2.0.4'",
       {api + "/releases/tags/v2.0.3"}},
      {"version mode refuses a draft",
       version_source("2.0.3"),
       60,
       [](FakeCurl& curl) {
         Fixture draft = published("v2.0.3", NOW);
         draft.draft = true;
         curl.serve(api + "/releases/tags/v2.0.3", release_json(draft));
       },
       "owner/tool: requested release v2.0.3 is incompatible: release is a draft",
       {api + "/releases/tags/v2.0.3"}},
      {"version mode reports unfit assets",
       version_source("2.0.3"),
       60,
       [](FakeCurl& curl) {
         // With a named version there is no other release to turn to, so the missing hash becomes
         // the error itself.
         Fixture unfit = published("v2.0.3", NOW);
         unfit.digests = false;
         curl.serve(api + "/releases/tags/v2.0.3", release_json(unfit));
         curl.serve("https://x.test/v2.0.3/SHA256SUMS", "");
       },
       "owner/tool: requested release v2.0.3 is incompatible: checksum asset has no hash for exact archive name "
       "'tool-2.0.3-x86_64.tar.gz'",
       {api + "/releases/tags/v2.0.3", "https://x.test/v2.0.3/SHA256SUMS"}},
      {"an invalid source asks nothing",
       version_source("1 2"),
       60,
       [](FakeCurl&) {},
       "invalid GitHub release source: github_release.release.version must be a non-empty string without whitespace",
       {}},
  };
  for (const Case& c : cases) {
    // A new fake for each case, so responses and recorded requests do not carry over.
    FakeCurl curl;
    EXPECT_EQ(run_case(c, curl), c.outcome) << c.name;
    EXPECT_EQ(curl.requested_urls(), c.requests) << c.name;
  }
}

TEST(ResolveGitHubRelease, OnlyTheTwelveNewestRejectionsAreNamed) {
  FakeCurl curl;
  std::vector<Fixture> releases;
  std::vector<std::string> named;
  for (int i = 13; i >= 1; --i) {
    releases.push_back(published(fmt::format("v1.{}.0", i), NOW));
    // Thirteen releases are rejected, v1.13.0 down to v1.1.0; the oldest is left out here because
    // the message stops after twelve.
    if (i > 1) named.push_back(fmt::format("v1.{}.0 (release is immature)", i));
  }
  Case c{"thirteen immature",
         latest_source(),
         5,
         [&](FakeCurl& fake) { fake.serve(page_url(1), page_json(releases)); },
         "",
         {}};
  EXPECT_EQ(run_case(c, curl),
            fmt::format("owner/tool: no compatible stable release published at least 5 minutes ago; rejected {}",
                        fmt::join(named, "; ")));
}

TEST(ResolveGitHubRelease, PagingStopsAtTheBound) {
  FakeCurl curl;
  Case c{"endless",
         latest_source(),
         60,
         [](FakeCurl& fake) {
           // Both pages are full, so a third would be needed. With a bound of 2 the result is an
           // error, not the best release seen so far.
           fake.serve(page_url(1), page_json(hundred_old_releases()));
           fake.serve(page_url(2), page_json(hundred_old_releases()));
         },
         "",
         {}};
  EXPECT_EQ(run_case(c, curl, 2),
            "owner/tool: could not fetch GitHub release data: the release list has more than 2 pages");
  EXPECT_EQ(curl.requested_urls(), (std::vector<std::string>{page_url(1), page_url(2)}));
}

TEST(ResolveGitHubRelease, TheCheckedTagIsRefusedAsADotSegment) {
  FakeCurl curl;
  GitHubReleaseSource source = version_source("..");
  // With this template the version is the whole tag. ".." is neither empty nor contains
  // whitespace, so only the check on the expanded tag can refuse it; in a URL path it would mean
  // the parent segment.
  source.release.tag_template = "{version}";
  Case c{"dot dot", source, 60, [](FakeCurl&) {}, "", {}};
  EXPECT_EQ(run_case(c, curl),
            "invalid GitHub release source: github_release.release.version must not make the release tag '.' or "
            "'..'");
  // The refusal has to come before curl is started at all.
  EXPECT_TRUE(curl.calls().empty());
}

}  // namespace
}  // namespace kiv
