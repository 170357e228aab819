/*
 * Checks how a release is turned into a pinned download for x86_64 and aarch64. For each
 * architecture an expanded regex picks one archive, whose name, state, size and URL are checked,
 * and its SHA-256 comes from the asset's own digest or else from a checksum file fetched with
 * curl. A release that does not fit gives a ReleaseIncompatible reason, while a failed download
 * gives a GitHubReleaseError. The helpers build a source and a release that fit together, and the
 * tests change one detail at a time. Later tests call the checksum parser and the asset selection
 * directly.
 */
#include "sandbox_tools/release_assets.h"

#include <functional>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/fake_curl.h"

namespace kiv {
namespace {

using test_support::FakeCurl;

const std::string sha_a(64, 'a');
const std::string sha_b(64, 'b');
// This must equal the URL that asset() builds for the name SHA256SUMS, or the fake would answer
// the request with a 404.
const std::string sums_url = "https://x.test/v1.2.3/SHA256SUMS";

// Makes an asset that passes the state, size and URL checks, so a test has to spoil only what it
// is about.
GitHubReleaseAsset asset(std::string name, std::optional<std::string> digest = std::nullopt) {
  // The URL is built before the return statement moves the name away; the other order would read a
  // moved-from string.
  std::string url = "https://x.test/v1.2.3/" + name;
  return GitHubReleaseAsset{std::move(name), "uploaded", 10, std::move(url), std::move(digest)};
}

// The two architectures differ only in the archive pattern and name the same checksum file. The
// braces around version mark a placeholder that is filled in before the pattern is compiled.
GitHubReleaseSource checksum_source() {
  GitHubReleaseSource source;
  source.repository = "owner/tool";
  source.archive = ToolArchiveKind::tar_gz;
  source.member = "tool";
  source.member_match = ToolMemberMatch::unique_basename;
  source.install_as = "tool";
  source.assets.x86_64 = {"^tool-{version}-x86_64\\.tar\\.gz$", "^SHA256SUMS$"};
  source.assets.aarch64 = {"^tool-{version}-aarch64\\.tar\\.gz$", "^SHA256SUMS$"};
  return source;
}

// The tag is fixed at v1.2.3, which goes with the version 1.2.3 that the tests pass on separately.
GitHubRelease release_with(std::vector<GitHubReleaseAsset> assets) {
  GitHubRelease release;
  release.tag_name = "v1.2.3";
  release.assets = std::move(assets);
  return release;
}

GitHubReleaseHost host_for(const FakeCurl& curl) {
  GitHubReleaseHost host;
  host.curl_program = curl.program();
  return host;
}

/// The message of a `ReleaseIncompatible` outcome, or a description of any other outcome.
std::string incompatible_message(const std::expected<ToolDownloadSource, ReleaseSelectionFailure>& outcome) {
  if (outcome) return "pinned";
  // The error holds one of two kinds, and the prefix used for the second keeps a download failure
  // from passing for an unfit release.
  if (auto* incompatible = std::get_if<ReleaseIncompatible>(&outcome.error())) return incompatible->message;
  return "error: " + std::get<GitHubReleaseError>(outcome.error()).display();
}

TEST(SelectReleaseArtifacts, DigestsOfTheAssetsNeedNoDownload) {
  FakeCurl curl;
  // The upper-case digest has to come back in lower case, equal to sha_a. The checksum asset is
  // present but not needed, as both archives carry a usable digest.
  auto release = release_with({asset("tool-1.2.3-x86_64.tar.gz", "sha256:" + std::string(64, 'A')),
                               asset("tool-1.2.3-aarch64.tar.gz", "sha256:" + sha_b), asset("SHA256SUMS")});
  auto pinned = select_release_artifacts(host_for(curl), checksum_source(), release, "1.2.3", "owner/tool");
  ASSERT_TRUE(pinned.has_value()) << incompatible_message(pinned);
  ToolDownloadSource expected;
  expected.version = "1.2.3";
  expected.archive = ToolArchiveKind::tar_gz;
  expected.member = "tool";
  expected.member_match = ToolMemberMatch::unique_basename;
  expected.install_as = "tool";
  expected.artifacts = {{"x86_64", {"https://x.test/v1.2.3/tool-1.2.3-x86_64.tar.gz", sha_a}},
                        {"aarch64", {"https://x.test/v1.2.3/tool-1.2.3-aarch64.tar.gz", sha_b}}};
  EXPECT_EQ(*pinned, expected);
  // No request at all may be made when the digests suffice.
  EXPECT_TRUE(curl.calls().empty());
}

TEST(SelectReleaseArtifacts, OneChecksumFileServesBothArchitecturesAndIsFetchedOnce) {
  FakeCurl curl;
  // The file mixes line ends and has blank lines, one of them made of carriage returns only; these
  // are skipped. The second hash is in upper case and its name has the binary marker '*', yet it
  // must give sha_b.
  curl.serve(sums_url, sha_a + "  tool-1.2.3-x86_64.tar.gz\r\n\r\n\r\r\n" + std::string(64, 'B') +
                           " *tool-1.2.3-aarch64.tar.gz\n\n");
  // A digest of another algorithm or of the wrong length falls back to the checksum file.
  auto release =
      release_with({asset("tool-1.2.3-x86_64.tar.gz", "sha512:" + sha_a),
                    asset("tool-1.2.3-aarch64.tar.gz", "sha256:" + std::string(63, 'c')), asset("SHA256SUMS")});
  auto pinned = select_release_artifacts(host_for(curl), checksum_source(), release, "1.2.3", "owner/tool");
  ASSERT_TRUE(pinned.has_value()) << incompatible_message(pinned);
  EXPECT_EQ(pinned->artifacts.at("x86_64").sha256, sha_a);
  EXPECT_EQ(pinned->artifacts.at("aarch64").sha256, sha_b);
  // Both architectures needed the file, so a single request shows that its content was kept from
  // the first use to the second.
  EXPECT_EQ(curl.requested_urls(), std::vector<std::string>{sums_url});
}

TEST(SelectReleaseArtifacts, AFailedChecksumDownloadEndsTheSelection) {
  FakeCurl curl;
  // No asset has a digest and the fake serves nothing, so the first checksum lookup fails. The
  // failure comes back as a fetch error and not as a reason against this release.
  auto release =
      release_with({asset("tool-1.2.3-x86_64.tar.gz"), asset("tool-1.2.3-aarch64.tar.gz"), asset("SHA256SUMS")});
  auto pinned = select_release_artifacts(host_for(curl), checksum_source(), release, "1.2.3", "owner/tool");
  EXPECT_EQ(incompatible_message(pinned),
            "error: owner/tool: could not fetch GitHub release data: curl exited with exit status: 22 (curl: (22) "
            "The requested URL returned error: 404)");
}

TEST(SelectReleaseArtifacts, EachReasonARelaseDoesNotFit) {
  struct Case {
    std::string name;
    std::function<void(GitHubReleaseSource&, GitHubRelease&)> change;
    std::string message;
  };
  // Adapts a change of one asset to the two-argument form of the table. It relies on the x86_64
  // archive being at index 0 in the release built below; aarch64 is at 1 and the checksum file at
  // 2.
  auto on_x86 = [](std::function<void(GitHubReleaseAsset&)> change) {
    return [change](GitHubReleaseSource&, GitHubRelease& release) { change(release.assets[0]); };
  };
  // Each message shows which check stops the selection first. In the bad regex case {tag} is
  // replaced, while {1000000} stays as a repetition count that RE2 refuses, so the fault appears
  // only after expansion.
  const std::vector<Case> cases = {
      {"no match", on_x86([](auto& a) { a.name = "tool-1x2x3-x86_64.tar.gz"; }),
       "x86_64 archive regex matched no assets"},
      {"two matches", [](auto& source, auto&) { source.assets.x86_64.archive = "^tool-{version}-.*\\.tar\\.gz$"; },
       "x86_64 archive regex matched 2 assets"},
      {"bad expanded regex", [](auto& source, auto&) { source.assets.x86_64.archive = "^t{tag}{1000000}$"; },
       "invalid expanded asset regex: invalid repetition size: {1000000}"},
      {"control character in name",
       [](auto& source, auto& release) {
         // The pattern is widened so that the name with the control character still matches;
         // otherwise the case would end at the regex and never reach the name check. The message
         // leaves the name out.
         source.assets.x86_64.archive = "^tool.*x86_64\\.tar\\.gz$";
         release.assets[0].name = "tool\x7f-x86_64.tar.gz";
       },
       "x86_64 archive asset has an invalid name"},
      {"not uploaded", on_x86([](auto& a) { a.state = "starter"; }),
       "x86_64 archive asset 'tool-1.2.3-x86_64.tar.gz' is not uploaded and non-empty"},
      {"empty", on_x86([](auto& a) { a.size = 0; }),
       "x86_64 archive asset 'tool-1.2.3-x86_64.tar.gz' is not uploaded and non-empty"},
      {"no URL", on_x86([](auto& a) { a.browser_download_url.clear(); }),
       "x86_64 archive asset URL is invalid: relative URL without a base"},
      {"http", on_x86([](auto& a) { a.browser_download_url = "http://x.test/a"; }),
       "x86_64 archive asset 'tool-1.2.3-x86_64.tar.gz' does not have a safe HTTPS browser_download_url"},
      {"user name", on_x86([](auto& a) { a.browser_download_url = "https://me@x.test/a"; }),
       "x86_64 archive asset 'tool-1.2.3-x86_64.tar.gz' does not have a safe HTTPS browser_download_url"},
      {"fragment", on_x86([](auto& a) { a.browser_download_url = "https://x.test/a#f"; }),
       "x86_64 archive asset 'tool-1.2.3-x86_64.tar.gz' does not have a safe HTTPS browser_download_url"},
      {"port and query are fine, no digest source",
       [](auto& source, auto& release) {
         // With neither a digest nor a checksum pattern the selection must fail, but only after
         // the URL with its port and query was accepted. The message about the digest proves that.
         source.assets.x86_64.checksum.reset();
         release.assets[0].browser_download_url = "https://x.test:8443/a?x=1";
       },
       "x86_64 archive 'tool-1.2.3-x86_64.tar.gz' has no valid sha256 digest or checksum selector"},
      {"checksum asset is checked too", [](auto&, auto& release) { release.assets[2].size = 0; },
       "x86_64 checksum asset 'SHA256SUMS' is not uploaded and non-empty"},
      {"aarch64 only after x86_64 fits",
       [](auto&, auto& release) {
         // The digest lets x86_64 pass without a download. Without it the checksum file would be
         // requested first, and the check for no curl calls would fail.
         release.assets[0].digest = "sha256:" + sha_a;
         release.assets[1].state = "new";
       },
       "aarch64 archive asset 'tool-1.2.3-aarch64.tar.gz' is not uploaded and non-empty"},
  };
  for (const Case& c : cases) {
    // Everything is built anew for each case, since the change edits the source and the release in
    // place.
    FakeCurl curl;
    GitHubReleaseSource source = checksum_source();
    GitHubRelease release =
        release_with({asset("tool-1.2.3-x86_64.tar.gz"), asset("tool-1.2.3-aarch64.tar.gz"), asset("SHA256SUMS")});
    c.change(source, release);
    auto pinned = select_release_artifacts(host_for(curl), source, release, "1.2.3", "owner/tool");
    EXPECT_EQ(incompatible_message(pinned), c.message) << c.name;
    // All these faults are found before anything is downloaded.
    EXPECT_TRUE(curl.calls().empty()) << c.name;
  }
}

// The parser accepts 64 hex digits, a blank, then a blank or '*', then a name that is not empty.
// The whole file is checked, so a good line does not help when another is malformed.
TEST(ChecksumForArchive, LineFormsAndTheirFaults) {
  const std::string name = "tool.tar.gz";
  struct Case {
    std::string file;
    std::string result;  // the digest, or the message
  };
  // Hashes are given back in lower case and names are compared exactly, including case and a
  // leading './'. A repeated name is an error even when both hashes agree. In the last case the
  // bad byte has offset 64 + 2 + 11 + 1 = 78, counted from zero: hash, separator, name and
  // newline.
  const std::vector<Case> cases = {
      {sha_a + "  tool.tar.gz", sha_a},
      {sha_b + " *tool.tar.gz\n", sha_b},
      {std::string(64, 'F') + "  other\r\n" + sha_a + "  tool.tar.gz\r\n", sha_a},
      {"\n\r\n\r\r\n" + sha_a + "  tool.tar.gz", sha_a},
      {sha_a + " tool.tar.gz", "checksum asset contains a malformed line"},
      {sha_a + "  ", "checksum asset contains a malformed line"},
      {std::string(63, 'a') + "  tool.tar.gz", "checksum asset contains a malformed line"},
      {std::string(63, 'a') + "g  tool.tar.gz", "checksum asset contains a malformed line"},
      // One bad line anywhere spoils the file, whatever it names.
      {sha_a + "  tool.tar.gz\nnot a checksum line\n", "checksum asset contains a malformed line"},
      {sha_a + "  tool.tar.gz\n" + sha_a + "  tool.tar.gz\n",
       "checksum asset has multiple hashes for exact archive name 'tool.tar.gz'"},
      {sha_a + "  ./tool.tar.gz\n" + sha_b + "  Tool.tar.gz\n",
       "checksum asset has no hash for exact archive name 'tool.tar.gz'"},
      // A blank or '*' after the separator belongs to the name.
      {sha_a + "   tool.tar.gz\n" + sha_b + "  *tool.tar.gz",
       "checksum asset has no hash for exact archive name 'tool.tar.gz'"},
      {"", "checksum asset has no hash for exact archive name 'tool.tar.gz'"},
      {sha_a + "  tool.tar.gz\n\xff", "checksum asset is not UTF-8: invalid UTF-8 sequence at byte 78"},
  };
  for (const Case& c : cases) {
    auto found = checksum_for_archive(c.file, name);
    // The digest and the message are both strings, so one column of the table can hold either.
    EXPECT_EQ(found ? *found : found.error(), c.result) << c.file;
  }
}

TEST(SelectSingleAsset, VersionDotsAreLiteral) {
  // The version is escaped when it is filled in. With plain dots 1.2.3 would also match 1x2x3, and
  // the selection would find two assets instead of one.
  auto regex = expand_asset_regex("^tool-{version}-x86_64\\.tar\\.gz$", "1.2.3", "v1.2.3");
  ASSERT_TRUE(regex.has_value());
  std::vector<GitHubReleaseAsset> assets = {asset("tool-1x2x3-x86_64.tar.gz"), asset("tool-1.2.3-x86_64.tar.gz")};
  auto found = select_single_asset(assets, **regex, "x86_64", "archive");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ((*found)->name, "tool-1.2.3-x86_64.tar.gz");
}

TEST(SelectSingleAsset, TheWholeNameMustMatch) {
  // Anchored at both ends, yet each alternative is anchored at one end only.
  auto regex = expand_asset_regex("^tool-x86_64|tool-x86_64\\.tar\\.gz$", "1.0.0", "v1.0.0");
  ASSERT_TRUE(regex.has_value());
  // A search inside the name would accept all three: the first through the left alternative, the
  // second through the right one. Only the last is covered from start to end by a single
  // alternative.
  std::vector<GitHubReleaseAsset> assets = {asset("tool-x86_64.tar.gz.sig"), asset("evil-tool-x86_64.tar.gz"),
                                            asset("tool-x86_64.tar.gz")};
  auto found = select_single_asset(assets, **regex, "x86_64", "archive");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ((*found)->name, "tool-x86_64.tar.gz");
}

}  // namespace
}  // namespace kiv
