#include "bridges/auth_proxy/url_decisions.h"

#include <array>

#include "util/display_text.h"
#include "util/text.h"

namespace kiv {

namespace {

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool has_control_or_backslash(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') return true;
  }
  return false;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

/// The entry as it is compared, or nothing when it is skipped.
std::optional<std::string> normalized_domain(std::string_view entry) {
  std::string_view domain = trim_unicode_whitespace(entry);
  while (domain.ends_with('.')) domain.remove_suffix(1);
  if (domain.empty() || domain.find_first_of("/:") != std::string_view::npos) return std::nullopt;
  for (std::size_t at = 0; at < domain.size();) {
    auto [code_point, length] = decode_utf8_at(domain, at);
    if (is_white_space(code_point)) return std::nullopt;
    at += length;
  }
  return ascii_lowercase(domain);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Form decoding as the shim's parser does it: "+" is a blank, "%XX" a byte.
std::string form_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (c == '+') {
      decoded.push_back(' ');
    } else if (c == '%' && at + 2 < text.size() && hex_value(text[at + 1]) >= 0 && hex_value(text[at + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2])));
      at += 2;
    } else {
      decoded.push_back(c);
    }
  }
  return decoded;
}

}  // namespace

Result<Url> parse_openable_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return fail("invalid URL: {}", url.error().display());
  if (!is_http_scheme(url->scheme)) return fail("only http and https URLs can be opened");
  return url;
}

std::optional<std::string> url_host(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !is_http_scheme(url->scheme) || !url->host || url->host->empty()) return std::nullopt;
  return ascii_lowercase(*url->host);
}

bool is_auto_allowed(std::string_view text, const std::vector<std::string>& domains) {
  if (has_control_or_backslash(text)) return false;
  auto url = parse_url(text);
  if (!url || !is_http_scheme(url->scheme) || !url->host || url->host->empty()) return false;
  if (!url->username.empty() || !url->password.empty()) return false;
  // An "@" left in the text after parsing means an empty userinfo ("https://@host/"): still
  // userinfo in the eyes of other parsers.
  std::string_view authority = text.substr(text.find("//") == std::string_view::npos ? 0 : text.find("//") + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  const std::string host = ascii_lowercase(*url->host);
  for (const std::string& entry : domains) {
    auto domain = normalized_domain(entry);
    if (!domain) continue;
    if (host == *domain) return true;
    if (host.size() > domain->size() && host.ends_with(*domain) && host[host.size() - domain->size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string url_without_query(std::string_view href) {
  std::size_t question = href.find('?');
  if (question == std::string_view::npos) return std::string(href);
  return std::string(href.substr(0, question)) + "?...";
}

bool callback_uses_ipv6_loopback(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !url->query) return false;
  constexpr std::array<std::string_view, 4> parameters = {"redirect_uri", "callback_url", "return_url", "redirect_url"};
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view query = *url->query;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos && equals + 1 < piece.size()) {
      pairs.emplace_back(form_decode(piece.substr(0, equals)), form_decode(piece.substr(equals + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  for (std::string_view name : parameters) {
    for (const auto& [key, value] : pairs) {
      if (key != name) continue;
      auto redirect = parse_url(value);
      if (!redirect || !redirect->host) continue;
      std::string host = ascii_lowercase(*redirect->host);
      if (host == "localhost" || host == "127.0.0.1") return false;
      if (host == "[::1]") return true;
    }
  }
  return false;
}

}  // namespace kiv
