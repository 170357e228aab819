/*
 * Checks the functions that decide whether a URL may be opened without asking, what text is then
 * opened, and which loopback redirect and callback request belong to it. The common thread is that
 * an answer must follow the URL as a browser parses it, not as its text looks. The allow-list
 * rules run as one parameterized test with a row per spelling; the other functions get direct
 * comparisons or a small table inside the test. Nothing is shared between the tests, so their
 * order does not matter.
 */
#include "bridges/auth_proxy/url_decisions.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

// One row of the allow-list table: `allowed` is the verdict expected for `url` when `domains` is
// the whole list.
struct AutoAllowCase {
  // Doubles as the suffix of the test's name, so it must be unique in the table and hold only
  // ASCII letters, digits and underscores.
  std::string description;
  std::string url;
  std::vector<std::string> domains;
  bool allowed;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AutoAllowCase; without it a failing row would be shown as raw bytes.
void PrintTo(const AutoAllowCase& c, std::ostream* out) { *out << c.description; }

class AutoAllow : public ::testing::TestWithParam<AutoAllowCase> {};

TEST_P(AutoAllow, DecidesByTheHostTheBrowserWouldVisit) {
  const AutoAllowCase& c = GetParam();
  EXPECT_EQ(is_auto_allowed(c.url, c.domains), c.allowed) << c.url;
}

// A host matches an entry when it equals the entry or ends with a dot followed by it:
// auth.trusted.example passes for trusted.example, eviltrusted.example does not. Case, outer
// blanks and trailing dots of an entry do not count, and an entry with nothing left matches no
// host. A backslash, userinfo or a control character refuses the URL even where the host itself is
// listed, whereas %2E in a host is decoded before the comparison.
INSTANTIATE_TEST_SUITE_P(
    Urls, AutoAllow,
    ::testing::Values(
        AutoAllowCase{"ExactHost", "https://trusted.example/login", {"trusted.example"}, true},
        AutoAllowCase{"Subdomain", "https://auth.trusted.example/login?x=1", {"trusted.example"}, true},
        AutoAllowCase{"HttpToo", "http://trusted.example:8080/", {"trusted.example"}, true},
        AutoAllowCase{
            "EntryInCapitalsWithDotsAndBlanks", "https://Login.Trusted.Example/", {"  TRUSTED.example.. "}, true},
        AutoAllowCase{"SameLettersWithoutDot", "https://eviltrusted.example/", {"trusted.example"}, false},
        AutoAllowCase{"EntryAsPrefixOfLongerHost", "https://trusted.example.evil.test/", {"trusted.example"}, false},
        // Browsers read a backslash as the end of the authority: this opens evil.example.
        AutoAllowCase{"BackslashBeforeAt", "https://evil.example\\@trusted.example/", {"trusted.example"}, false},
        AutoAllowCase{"BackslashEvenToAnAllowedHost", "https://trusted.example\\path", {"trusted.example"}, false},
        AutoAllowCase{"Userinfo", "https://trusted.example@evil.example/", {"trusted.example"}, false},
        AutoAllowCase{"UserinfoOnAnAllowedHost", "https://user:pw@trusted.example/", {"trusted.example"}, false},
        AutoAllowCase{"EmptyUserinfo", "https://@trusted.example/", {"trusted.example"}, false},
        AutoAllowCase{"ControlCharacter", "https://trusted.example/\tpath", {"trusted.example"}, false},
        AutoAllowCase{"NewlineInHost", "https://trusted.\nexample/", {"trusted.example"}, false},
        AutoAllowCase{"NonAsciiHost", "https://trusted.ex\xc3\xa4mple/", {"trusted.ex\xc3\xa4mple"}, false},
        AutoAllowCase{"PercentEncodedDotIsDecodedFirst", "https://trusted%2Eexample/", {"trusted.example"}, true},
        AutoAllowCase{"OtherScheme", "ftp://trusted.example/", {"trusted.example"}, false},
        AutoAllowCase{"Unparsable", "https://trusted.example:99999/", {"trusted.example"}, false},
        AutoAllowCase{"BlankEntriesIgnored", "https://anything.example/", {"", "   ", "."}, false},
        AutoAllowCase{"EntryWithPortSkipped", "https://trusted.example/", {"trusted.example:443"}, false},
        AutoAllowCase{"EntryWithSchemeSkipped", "https://trusted.example/", {"https://trusted.example"}, false},
        AutoAllowCase{"EntryWithInnerBlankSkipped", "https://trusted.example/", {"trusted .example"}, false},
        AutoAllowCase{"WildcardIsLiteral", "https://a.trusted.example/", {"*.trusted.example"}, false},
        AutoAllowCase{"SecondEntryMatches", "https://b.example/", {"a.example", "b.example"}, true},
        AutoAllowCase{"Ipv6NeverMatches", "http://[::1]:8080/", {"::1", "[::1]"}, false}),
    [](const auto& test) { return test.param.description; });

// The port is dropped but the brackets of an IPv6 literal stay. Another scheme and unparsable text
// both give nullopt, so a caller cannot tell them apart.
TEST(UrlHost, LowerCasedHostOfHttpAndHttpsOnly) {
  EXPECT_EQ(url_host("https://Example.COM/x"), "example.com");
  EXPECT_EQ(url_host("http://[::1]:9000/"), "[::1]");
  EXPECT_EQ(url_host("mailto:someone@example.com"), std::nullopt);
  EXPECT_EQ(url_host("not a url"), std::nullopt);
}

TEST(ParseOpenableUrl, RefusesWhatIsNotHttpOrHttps) {
  EXPECT_EQ(parse_openable_url("file:///etc/passwd").error().display(), "only http and https URLs can be opened");
  // `rfind(..., 0) == 0` is a starts-with test: only the prefix is fixed, and the parser's reason
  // after it may vary.
  EXPECT_EQ(parse_openable_url("https://a b/").error().display().rfind("invalid URL: ", 0), 0u);
  // What is opened is the serialization, never the text received.
  EXPECT_EQ(parse_openable_url("HTTPS://Evil.Example\\@trusted.example/?q=a b")->href(),
            "https://evil.example/@trusted.example/?q=a%20b");
}

// When several limits are broken, the widest one is reported: URL, then host name, then label. "x"
// before host253 makes a host of 254 characters and also a first label of 64, yet the host name is
// named; the 70,000 letters break all three limits and the URL is named.
TEST(ParseOpenableUrl, RefusesUrlsAndHostNamesLongerThanTheLimits) {
  const std::string label63(63, 'a');
  // 253 characters: three labels of 63 and one of 61, with their dots.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string url;
    std::string refusal;  ///< empty: accepted
  };
  // The text before the q's has 21 characters, so 8192 - 21 of them give a URL of exactly 8192,
  // the longest accepted, and one more gives 8193.
  const std::vector<Case> cases = {
      {"https://" + host253 + "/", ""},
      {"https://" + host253 + "./", ""},  // the root's dot is not part of the name
      {"https://x" + host253 + "/", "the URL's host name is longer than 253 characters"},
      {"https://" + label63 + ".example/", ""},
      {"https://" + label63 + "a.example/", "a label of the URL's host name is longer than 63 characters"},
      {"https://a." + std::string(70'000, 'h') + ".example/", "the URL is longer than 8 KiB"},
      {"https://a.example/?q=" + std::string(8192 - 21, 'q'), ""},
      {"https://a.example/?q=" + std::string(8192 - 20, 'q'), "the URL is longer than 8 KiB"},
      {"http://[::1]:8080/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 80));
    auto parsed = parse_openable_url(c.url);
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().display(), c.refusal);
    }
  }
}

// The "?..." still shows that there was a query. A URL without one comes back unchanged, its
// fragment included.
TEST(UrlWithoutQuery, HidesTheQuery) {
  EXPECT_EQ(url_without_query("https://a.example/authorize?code=secret&state=1"), "https://a.example/authorize?...");
  EXPECT_EQ(url_without_query("https://a.example/path#frag"), "https://a.example/path#frag");
}

// The flag is true for the IPv6 address [::1] and false for localhost and 127.0.0.1.
TEST(FindLoopbackRedirect, FollowsTheShimsChoiceOfRedirect) {
  EXPECT_EQ(find_loopback_redirect("https://a.example/?redirect_uri=http%3A%2F%2F%5B%3A%3A1%5D%3A9000%2Fcb"),
            (LoopbackRedirect{9000, true, "/cb"}));
  EXPECT_EQ(find_loopback_redirect("https://a.example/?redirect_uri=http%3A%2F%2Flocalhost%3A9000%2Fcb"),
            (LoopbackRedirect{9000, false, "/cb"}));
  // "redirect_uri" is looked at before "return_url".
  EXPECT_EQ(find_loopback_redirect(
                "https://a.example/?return_url=http://[::1]:1/&redirect_uri=http%3A%2F%2F127.0.0.1%3A2%2F"),
            (LoopbackRedirect{2, false}));
  EXPECT_EQ(find_loopback_redirect("https://a.example/?redirect_uri=http%3A%2F%2Fexample.com%2F"), std::nullopt);
  EXPECT_EQ(find_loopback_redirect("not a url"), std::nullopt);
}

TEST(FindLoopbackRedirect, GivesThePathTheBrowserWillAskFor) {
  struct Case {
    std::string redirect;  ///< the value of "redirect_uri", form-encoded as it stands in the URL
    std::string path;
  };
  // The value is joined in unescaped, so the "#x" of the third row ends the outer URL's query and
  // never reaches the redirect, while "?state=1" does and is left out of the path. "+" is the form
  // encoding of a blank, which the path then carries as %20, and "/a/../cb" is resolved to "/cb".
  for (const Case& c : std::vector<Case>{
           {"http://localhost:9000", "/"},
           {"http://localhost:9000/", "/"},
           {"http://localhost:9000/oauth/callback?state=1#x", "/oauth/callback"},
           {"http://localhost:9000/a/../cb", "/cb"},
           {"http://localhost:9000/call+back", "/call%20back"},
       }) {
    SCOPED_TRACE(c.redirect);
    auto found = find_loopback_redirect("https://a.example/?redirect_uri=" + c.redirect);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, c.path);
  }
}

TEST(IsCallbackTarget, ComparesThePathBeforeTheQueryAsEquivalentUriPaths) {
  struct Case {
    std::string target;
    std::string redirect_path;
    bool matches;
  };
  // An escaped unreserved character equals the plain one (%7E and ~), and the case of hex digits
  // is ignored (%2f and %2F). An escaped delimiter stays data: "/a%2Fb" is not "/a/b", and the %3F
  // in "/cb%3Fx" does not start a query. Letter case and a trailing slash do count.
  for (const Case& c : std::vector<Case>{
           {"/cb?code=1&state=2", "/cb", true},
           {"/cb", "/cb", true},
           {"/?x", "/", true},
           {"/%7Euser/cb", "/~user/cb", true},
           {"/~user/cb", "/%7euser/cb", true},
           {"/a%2fb", "/a%2Fb", true},
           {"/a%2Fb", "/a/b", false},
           {"/cb/", "/cb", false},
           {"/CB", "/cb", false},
           {"/cb%3Fx", "/cb", false},
           {"/", "/cb", false},
       }) {
    SCOPED_TRACE(c.target + " " + c.redirect_path);
    EXPECT_EQ(is_callback_target(c.target, c.redirect_path), c.matches);
  }
}

}  // namespace
}  // namespace kiv
