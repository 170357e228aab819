#include "url/url.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

struct UrlCase {
  std::string input;
  std::string href;
  std::string host;
};

TEST(UrlParser, ParsesLikeABrowser) {
  const std::vector<UrlCase> cases = {
      {"https://example.com", "https://example.com/", "example.com"},
      {"HTTPS://EXAMPLE.COM/A", "https://example.com/A", "example.com"},
      // A backslash ends the authority of a special URL, so the host is "a", not "b".
      {"https://a\\@b/", "https://a/@b/", "a"},
      {"https://user:pass@host:8080/p?q#f", "https://user:pass@host:8080/p?q#f", "host"},
      {"https://example.com:443/", "https://example.com/", "example.com"},
      {"http://example.com:80/", "http://example.com/", "example.com"},
      {"ftp://example.com:21/", "ftp://example.com/", "example.com"},
      {"https://example.com:08080/", "https://example.com:8080/", "example.com"},
      {"https://example.com:/", "https://example.com/", "example.com"},
      {"https://[::1]:8080/", "https://[::1]:8080/", "[::1]"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]"},
      {"https://0x7f.1/", "https://127.0.0.1/", "127.0.0.1"},
      {"https://0x/", "https://0.0.0.0/", "0.0.0.0"},
      {"https://2130706433/", "https://127.0.0.1/", "127.0.0.1"},
      {"https:example.com", "https://example.com/", "example.com"},
      {"https:///example.com/", "https://example.com/", "example.com"},
      {"https:\\\\example.com\\path\\to", "https://example.com/path/to", "example.com"},
      {" \thttps://exa\tmple.com/\n ", "https://example.com/", "example.com"},
      {"https://EXA%4dple.com/", "https://example.com/", "example.com"},
      {"https://example.com./", "https://example.com./", "example.com."},
      {"https://example.com/a/./b/../c", "https://example.com/a/c", "example.com"},
      {"https://example.com/a/..", "https://example.com/", "example.com"},
      {"https://example.com/%2e%2E/x", "https://example.com/x", "example.com"},
      {"https://example.com/a b?c d'#e f", "https://example.com/a%20b?c%20d%27#e%20f", "example.com"},
      {"https://example.com/\xc3\xa9", "https://example.com/%C3%A9", "example.com"},
      {"https://example.com?x#y", "https://example.com/?x#y", "example.com"},
      {"https://example.com#", "https://example.com/#", "example.com"},
      {"https://@example.com/", "https://example.com/", "example.com"},
      {"https://:@example.com/", "https://example.com/", "example.com"},
      {"https://a:b:c@example.com/", "https://a:b%3Ac@example.com/", "example.com"},
      {"https://a@b@example.com/", "https://a%40b@example.com/", "example.com"},
      {"foo://host/path", "foo://host/path", "host"},
      {"mailto:user@example.com", "mailto:user@example.com", ""},
  };
  for (const auto& [input, href, host] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url.has_value()) << input << ": " << url.error().message;
    EXPECT_EQ(url->href(), href) << input;
    EXPECT_EQ(url->host.value_or(""), host) << input;
  }
}

TEST(UrlParser, ExposesTheParts) {
  auto url = parse_url("https://user:pa%20ss@Example.com:8443/a/b?q=1#");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pa%20ss");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "");
  auto plain = parse_url("https://example.com/x");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->fragment.has_value());
  EXPECT_FALSE(plain->query.has_value());
  EXPECT_FALSE(plain->port.has_value());
}

TEST(UrlParser, RefusesWhatABrowserRefuses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com", "relative URL without a base"},
      {"//example.com", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1http://example.com", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://user@/", "empty host"},
      {"https://:443/", "empty host"},
      {"https://exa mple.com/", "invalid domain character"},
      {"https://ex%00ample.com/", "invalid domain character"},
      {"https://exa%23mple.com/", "invalid domain character"},
      {"https://example.com:99999/", "invalid port number"},
      {"https://example.com:8a/", "invalid port number"},
      {"https://1.2.3.4.5/", "invalid IPv4 address"},
      {"https://192.168.0.257/", "invalid IPv4 address"},
      {"https://09.0.0.1/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"https://[1::2::3]/", "invalid IPv6 address"},
      {"https://b\xc3\xbc"
       "cher.de/",
       "invalid international domain name"},
  };
  for (const auto& [input, message] : cases) {
    auto url = parse_url(input);
    ASSERT_FALSE(url.has_value()) << input << " parsed as " << url->href();
    EXPECT_EQ(url.error().message, message) << input;
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

TEST(PercentEncodePathSegment, KeepsTheTextInOneSegment) {
  EXPECT_EQ(percent_encode_path_segment("v1.2.3"), "v1.2.3");
  EXPECT_EQ(percent_encode_path_segment("a/b\\c%d?e#f g{h}"), "a%2Fb%5Cc%25d%3Fe%23f%20g%7Bh%7D");
  EXPECT_EQ(percent_encode_path_segment("\xc3\xa9\n"), "%C3%A9%0A");
}

}  // namespace
}  // namespace kiv
