/*
 * Checks a GitHub release source from its JSON text to the choice of a release. Text is read into
 * a GitHubReleaseSource and written back, with the exact message and position of reading errors.
 * Validation is tried by changing one thing at a time in a valid source. The last tests fill
 * version and tag into asset patterns and rank release tags so that the newest stable one comes
 * first.
 */
#include "sandbox_tools/github_release_source.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "sandbox_tools/github_release_source_json.h"

namespace kiv {
namespace {

json::ReadResult<GitHubReleaseSource> read_source(std::string_view text) {
  return json::read_document<GitHubReleaseSource>(text);
}

// One side leaves checksum out and the other sets it to null; both must read as no checksum. The
// doubled backslashes are JSON escapes, so the pattern itself holds a single one before each dot.
const std::string assets_json =
    R"("assets":{"x86_64":{"archive":"^t-{version}-x86_64\\.tar\\.gz$"},"aarch64":{"archive":"^t-arm\\.tar\\.gz$","checksum":null}})";

// The release goes in as raw JSON, and extra must bring its own trailing comma. The columns
// expected in the error cases depend on this exact layout.
std::string source_json(const std::string& release, const std::string& extra = "") {
  return R"({"repository":"owner/tool","release":)" + release + R"(,"archive":"tar.gz","member":"t",)" + extra +
         R"("install_as":"t",)" + assets_json + "}";
}

// Equals what source_json() reads to with mode latest. The release, the member match and the
// checksums are left at their defaults, so the comparison also pins those.
GitHubReleaseSource valid_source() {
  GitHubReleaseSource source;
  source.repository = "owner/tool";
  source.archive = ToolArchiveKind::tar_gz;
  source.member = "t";
  source.install_as = "t";
  source.assets.x86_64.archive = "^t-{version}-x86_64\\.tar\\.gz$";
  source.assets.aarch64.archive = "^t-arm\\.tar\\.gz$";
  return source;
}

TEST(GitHubReleaseSourceJson, ReadsDefaultsAndSelectionForms) {
  // With mode latest, a version and even an unknown field are passed over; with mode version, an
  // unknown field is an error, as the reading errors show.
  auto latest = read_source(source_json(R"({"mode":"latest","version":"ignored","x":1})"));
  ASSERT_TRUE(latest.has_value()) << latest.error().display();
  EXPECT_EQ(*latest, valid_source());
  // Defaults and ignored fields are not written. The expected text is cut before the null
  // checksum, so the three braces close aarch64, assets and the document again.
  EXPECT_EQ(
      json::write_compact(serialize_github_release_source<json::OrderedValue>(*latest)),
      R"({"repository":"owner/tool","release":{"mode":"latest"},"archive":"tar.gz","member":"t","install_as":"t",)" +
          assets_json.substr(0, assets_json.find(R"(,"checksum":null)")) + "}}}");

  // The mode comes last here, so the reader must handle a version it meets before knowing which
  // form applies.
  auto version = read_source(source_json(R"({"version":"1.2.3","mode":"version"})"));
  ASSERT_TRUE(version.has_value()) << version.error().display();
  EXPECT_EQ(version->release.mode, GitHubReleaseMode::version);
  EXPECT_EQ(version->release.tag_template, "v{version}");
  // The default template is written out although the input did not give it, and mode comes first
  // whatever the order of the input.
  EXPECT_EQ(json::write_compact(serialize_github_release_source<json::OrderedValue>(*version)["release"]),
            R"({"mode":"version","version":"1.2.3","tag_template":"v{version}"})");
}

TEST(GitHubReleaseSourceJson, GenericValueKeepsSortedKeys) {
  GitHubReleaseSource source = valid_source();
  source.member_match = ToolMemberMatch::unique_basename;
  source.assets.x86_64.checksum = "^sums$";
  // Unlike the ordered form above, this value sorts its keys by name. The member match appears
  // because it differs from the default.
  EXPECT_EQ(json::write_compact(github_release_source_to_json(source)),
            R"({"archive":"tar.gz","assets":{"aarch64":{"archive":"^t-arm\\.tar\\.gz$"},)"
            R"("x86_64":{"archive":"^t-{version}-x86_64\\.tar\\.gz$","checksum":"^sums$"}},"install_as":"t",)"
            R"("member":"t","member_match":"unique_basename","release":{"mode":"latest"},"repository":"owner/tool"})");
}

TEST(GitHubReleaseSourceJson, ReadingErrors) {
  // Columns count from 1 and point at the last character read. The text before the release value
  // is 37 characters, so {"version":"1"}, 15 long, ends at column 52, where its missing mode is
  // noticed. An unknown or duplicate field is reported at the end of its key instead, and a bad
  // variant at the end of its value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {source_json(R"({"mode":"version","version":"1","tag":"x"})"),
       "unknown field `tag`, expected `version` or `tag_template` at line 1 column 74"},
      {source_json(R"({"version":"1"})"), "missing field `mode` at line 1 column 52"},
      {source_json(R"({"mode":"Latest"})"),
       "unknown variant `Latest`, expected `latest` or `version` at line 1 column 53"},
      {source_json(R"({"mode":"version"})"), "missing field `version` at line 1 column 55"},
      {source_json(R"({"mode":"latest","mode":"latest"})"), "duplicate field `mode` at line 1 column 60"},
      {source_json(R"("latest")"),
       "invalid type: string \"latest\", expected internally tagged enum GitHubReleaseSelection at line 1 column 45"},
      {source_json(R"({"mode":"latest"})", R"("member_match":"basename",)"),
       "unknown variant `basename`, expected `exact` or `unique_basename` at line 1 column 112"},
      {R"({"repository":"a/b","repository":"a/b"})", "duplicate field `repository` at line 1 column 32"},
      {R"({"repository":"a/b","release":{"mode":"latest"},"archive":"tar.bz2"})",
       "unknown variant `tar.bz2`, expected one of `zip`, `tar.gz`, `tar.xz` at line 1 column 67"},
      {R"({"repository":"a/b","release":{"mode":"latest"},"archive":"Zip"})",
       "unknown variant `Zip`, expected one of `zip`, `tar.gz`, `tar.xz` at line 1 column 63"},
      {R"({"assets":{"x86_64":{"archive":"^a$","sha":"x"}}})",
       "unknown field `sha`, expected `archive` or `checksum` at line 1 column 42"},
      {R"({"assets":{"x86_64":{"archive":"^a$"}}})", "missing field `aarch64` at line 1 column 38"},
  };
  for (const auto& [text, display] : cases) {
    auto source = read_source(text);
    ASSERT_FALSE(source.has_value()) << text;
    EXPECT_EQ(source.error().display(), display) << text;
  }
}

// An empty message means that the changed source must still pass; otherwise the message must match
// in full.
struct SourceCase {
  std::string name;
  std::function<void(GitHubReleaseSource&)> change;
  std::string message;
};

TEST(GitHubReleaseSourceValidation, EveryRuleAndItsMessage) {
  const std::string repository = "github_release.repository must contain exactly one GitHub owner/repository pair";
  const std::string version = "github_release.release.version must be a non-empty string without whitespace";
  const std::string tag =
      "github_release.release.tag_template must contain exactly one '{version}' substitution "
      "and no control characters";
  const std::string unanchored = "github_release.assets.x86_64.archive must be anchored with '^' and '$'";
  // The strings are captured by copy because the returned function is called after this one has
  // ended. It switches the mode as well, since the valid source asks for the latest release.
  auto pinned = [](std::string v, std::string t = "v{version}") {
    return [v, t](GitHubReleaseSource& s) {
      s.release.mode = GitHubReleaseMode::version;
      s.release.version = v;
      s.release.tag_template = t;
    };
  };
  auto x86 = [](std::string pattern) {
    return [pattern](GitHubReleaseSource& s) { s.assets.x86_64.archive = pattern; };
  };
  std::vector<SourceCase> cases = {
      {"valid", [](auto&) {}, ""},
      {"dotted repository", [](auto& s) { s.repository = "my.org/my_repo-2"; }, ""},
  };
  for (auto bad :
       {"owner", "owner/", "/repo", "owner/repo/extra", "./repo", "owner/..", "owner repo/x", "owner/rep%o"}) {
    cases.push_back({std::string("repository ") + bad, [bad](auto& s) { s.repository = bad; }, repository});
  }
  cases.push_back({"release version", pinned("2.0.3"), ""});
  cases.push_back({"release-{version}", pinned("2.0.3", "release-{version}"), ""});
  cases.push_back({"empty release version", pinned(""), version});
  cases.push_back({"blank inside release version", pinned("1 2"), version});
  // Whitespace is judged beyond ASCII: the two bytes are a no-break space in UTF-8.
  cases.push_back({"no-break space in release version", pinned("1\xc2\xa0"), version});
  cases.push_back({"template twice", pinned("1", "v{version}-{version}"), tag});
  cases.push_back({"template without version", pinned("1", "v1.2.3"), tag});
  cases.push_back({"template with a tab", pinned("1", "v{version}\t"), tag});
  const std::string dot_tag = "github_release.release.version must not make the release tag '.' or '..'";
  // It is the finished tag that counts: '..' in "{version}" gives the tag '..', which is refused,
  // while in "v{version}" it gives 'v..', which passes.
  cases.push_back({"tag '..'", pinned("..", "{version}"), dot_tag});
  cases.push_back({"tag '.' from a template", pinned(".", "{version}"), dot_tag});
  cases.push_back({"dots inside a tag", pinned("..", "v{version}"), ""});
  cases.push_back({"member", [](auto& s) { s.member = "/t"; },
                   "github_release.member must be a non-empty relative path without '.' or '..'"});
  cases.push_back({"install_as", [](auto& s) { s.install_as = "T"; },
                   "github_release.install_as must be a command name containing only lowercase letters, digits, "
                   "'.', '_', and '-'"});
  cases.push_back({"bracketed pattern", x86("^tool-{version}-linux[.]tar[.]gz$"), ""});
  cases.push_back({"unanchored end", x86("^tool"), unanchored});
  cases.push_back({"unanchored start", x86("tool$"), unanchored});
  // The pattern ends in an escaped dollar, a literal character and no anchor. In the next case the
  // two backslashes escape each other, so the dollar is an anchor again.
  cases.push_back({"escaped dollar", x86("^tool\\$"), unanchored});
  cases.push_back({"escaped backslash then anchor", x86("^tool\\\\$"), ""});
  cases.push_back({"caret alone", x86("^"), unanchored});
  cases.push_back({"dollar alone", x86("$"), unanchored});
  // This pattern also lacks both anchors, so the expected message shows that control characters
  // are checked first.
  cases.push_back(
      {"newline", x86("tool\n"), "github_release.assets.x86_64.archive must not contain control characters"});
  cases.push_back({"checksum", [](auto& s) { s.assets.x86_64.checksum = "sums"; },
                   "github_release.assets.x86_64.checksum must be anchored with '^' and '$'"});
  // The archive patterns and the x86_64 checksum are in order here, so the message must name the
  // aarch64 side.
  cases.push_back({"aarch64 after x86_64", [](auto& s) { s.assets.aarch64.checksum = "sums"; },
                   "github_release.assets.aarch64.checksum must be anchored with '^' and '$'"});
  for (const auto& test : cases) {
    GitHubReleaseSource source = valid_source();
    test.change(source);
    auto result = validate_github_release_source(source);
    if (test.message.empty()) {
      // The error is read only if the expectation fails, so a result that holds a value is never
      // asked for one.
      EXPECT_TRUE(result.has_value()) << test.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value()) << test.name;
      EXPECT_EQ(result.error().message, test.message) << test.name;
    }
  }
  GitHubReleaseSource broken = valid_source();
  // Both anchors are present, so this gets past the anchor check and fails when compiled. Only the
  // start of the message is compared, as the rest describes the regex fault.
  broken.assets.x86_64.archive = "^(tool$";
  auto result = validate_github_release_source(broken);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.starts_with("github_release.assets.x86_64.archive is not a valid regex: "))
      << result.error().message;
}

TEST(GitHubReleaseSourceValidation, ExpansionEscapesVersionAndTag) {
  // The inserted values are escaped while the pattern's own syntax stays as it is, and a
  // placeholder used twice is filled both times.
  EXPECT_EQ(expand_asset_pattern("^t-{version}-{tag}-{version}$", "1.2.3", "v1.2.3"),
            "^t-1\\.2\\.3-v1\\.2\\.3-1\\.2\\.3$");
  auto regex = expand_asset_regex("^tool-{version}-x86_64\\.tar\\.gz$", "1.2.3", "v1.2.3");
  ASSERT_TRUE(regex.has_value());
  EXPECT_TRUE(re2::RE2::FullMatch("tool-1.2.3-x86_64.tar.gz", **regex));
  // An unescaped dot would match the x, so this name is refused only because the version went in
  // as literal text.
  EXPECT_FALSE(re2::RE2::FullMatch("tool-1x2x3-x86_64.tar.gz", **regex));
  auto invalid = expand_asset_regex("^(t$", "1", "v1");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().starts_with("invalid expanded asset regex: "));
}

TEST(ReleaseTagRanking, StableTagsAndKeys) {
  // A stable tag is a lower-case v and exactly three numbers without leading zeros; a single 0 is
  // a number of its own.
  for (auto tag : {"v1.2.3", "v0.10.0", "v10.0.12", "v0.0.0"}) EXPECT_TRUE(stable_version_from_tag(tag)) << tag;
  for (auto tag : {"1.2.3", "V1.2.3", "v1.2", "v1.2.3.4", "v01.2.3", "v1.2.3-rc.1", "v1.2.3.", "v", "", "v1..3"}) {
    EXPECT_FALSE(stable_version_from_tag(tag)) << tag;
  }
  EXPECT_EQ(*stable_version_from_tag("v1.2.3"), "1.2.3");
  // A zero becomes an empty part and other numbers stay as digits, so numbers of any length can be
  // compared without being converted.
  EXPECT_EQ(release_version_key("v0.10.0")->parts, (std::array<std::string_view, 3>{"", "10", ""}));
}

TEST(ReleaseTagRanking, NewestStableFirstOthersKeepTheirOrder) {
  EXPECT_TRUE(compare_release_versions("v1.10.0", "v1.9.9"));
  EXPECT_TRUE(compare_release_versions("v2.0.0", "v1.99.99"));
  EXPECT_TRUE(compare_release_versions("v10.0.0", "v9.0.0"));
  EXPECT_TRUE(compare_release_versions("v0.0.1", "v0.0.0"));
  // The first numbers have 30 and 20 digits, more than 64 bits hold, so a comparison through
  // integers would overflow.
  EXPECT_TRUE(compare_release_versions("v123456789012345678901234567890.0.0", "v99999999999999999999.0.0"));
  // Equal tags must not come before each other, since the sort below requires a strict order.
  EXPECT_FALSE(compare_release_versions("v1.0.0", "v1.0.0"));
  std::vector<std::string> tags = {"1.2.3", "v1.2.10", "v01.2.3",  "v1.10.0",
                                   "v1.2",  "v1.9.0",  "v1.2.3.4", "v1.2.3-rc.1"};
  // Tags that are not stable versions count as equal to one another, so a stable sort is needed to
  // keep them in their given order behind the stable ones.
  std::stable_sort(tags.begin(), tags.end(), compare_release_versions);
  EXPECT_EQ(tags, (std::vector<std::string>{"v1.10.0", "v1.9.0", "v1.2.10", "1.2.3", "v01.2.3", "v1.2", "v1.2.3.4",
                                            "v1.2.3-rc.1"}));
}

}  // namespace
}  // namespace kiv
