/*
 * Answers the questions the auth proxy has about a URL: whether it may be opened, whether it needs
 * approval, how to show it and where its login callback will arrive. Browser-facing answers come
 * from parse_url, while redirect values are split by hand to follow the shim's rules. The path
 * found by find_loopback_redirect is in the form is_callback_target expects for its second
 * argument. The functions share no state and can be called in any order.
 */
#include "bridges/auth_proxy/url_decisions.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "util/display_text.h"
#include "util/text.h"

namespace kiv {

namespace {

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Bytes of 0x80 and above pass, so UTF-8 text is accepted. The cast is needed because a signed
// char would make those bytes negative and hence smaller than 0x20.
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
  // White space goes first, then dots: " Example.com. " becomes "example.com". A blank uncovered
  // by removing a dot, as in "example.com .", is caught by the loop below and the entry is
  // skipped.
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

// Returns -1 for a character that is not a hex digit, which callers test before they combine two
// digits.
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
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/". An incomplete or invalid escape such as "%2"
      // or "%zz" falls through to the last branch and is copied as written.
      decoded.push_back(static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2])));
      at += 2;
    } else {
      decoded.push_back(c);
    }
  }
  return decoded;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct RedirectAuthority {
  std::string host;  ///< lower case, without IPv6 brackets
  std::optional<std::uint16_t> port;
  std::string path;  ///< as written, up to the first "?" or "#"
};

/// The host, port and path of a redirect value as the shim's URL library splits it (an
/// optional scheme, "//", the authority up to the first "/", "?" or "#", userinfo dropped up
/// to the last "@"). Nothing when it has no authority or its port is not a number from 0 to
/// 65535: the shim skips such a value too.
std::optional<RedirectAuthority> redirect_authority(std::string_view value) {
  std::string text;
  std::size_t first = 0;
  while (first < value.size() && static_cast<unsigned char>(value[first]) <= 0x20) ++first;
  for (char c : value.substr(first)) {
    if (c != '\t' && c != '\r' && c != '\n') text.push_back(c);
  }
  std::string_view rest = text;
  std::size_t colon = rest.find(':');
  // A scheme is removed only if it starts with a letter and holds nothing but scheme characters.
  // In "localhost:8080/cb" the part "localhost" counts as the scheme, leaving "8080/cb", which has
  // no "//" and so gives no authority.
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
    std::string_view scheme = rest.substr(0, colon);
    bool scheme_chars = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
    if (scheme_chars) rest.remove_prefix(colon + 1);
  }
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view after_netloc = rest.substr(netloc.size());
  // The last "@" ends the userinfo: "a@b@localhost:3000" leaves "localhost:3000", so the host is
  // "localhost" and not "b".
  std::size_t at = netloc.rfind('@');
  std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  const bool opens = hostinfo.find('[') != std::string_view::npos;
  const bool closes = hostinfo.find(']') != std::string_view::npos;
  if (opens != closes) return std::nullopt;
  std::string_view host;
  std::string_view port;
  if (opens) {
    // "[::1]:8080" is split into the host "::1" and the port "8080"; the colons inside the
    // brackets are never taken for the port separator.
    std::string_view bracketed = hostinfo.substr(hostinfo.find('[') + 1);
    std::size_t close = bracketed.find(']');
    host = bracketed.substr(0, close);
    std::string_view after = close == std::string_view::npos ? std::string_view() : bracketed.substr(close + 1);
    std::size_t port_colon = after.find(':');
    if (port_colon != std::string_view::npos) port = after.substr(port_colon + 1);
  } else {
    std::size_t port_colon = hostinfo.find(':');
    host = hostinfo.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = hostinfo.substr(port_colon + 1);
  }
  RedirectAuthority authority{ascii_lowercase(host), std::nullopt,
                              std::string(after_netloc.substr(0, after_netloc.find_first_of("?#")))};
  // An empty port, as in "localhost:/cb", is treated like a missing one and does not reject the
  // value.
  if (!port.empty()) {
    unsigned number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit keeps the sum from overflowing on long input: it is at most
      // 65535 before a step, so at most 655359 after it.
      if (number > 65535) return std::nullopt;
    }
    authority.port = static_cast<std::uint16_t>(number);
  }
  return authority;
}

/// The path a browser requests for a redirect whose path is written `written`: the browser's
/// parser resolves dot segments, turns backslashes into slashes and percent-encodes what
/// needs it.
std::string browser_request_path(const std::string& written) {
  // The fixed host only serves to make a complete URL for the parser; just the path is used. A
  // written path "/a/../cb" comes back as "/cb".
  auto url = parse_url("http://localhost" + written);
  if (!url) return written.empty() ? std::string("/") : written;
  return url->path;
}

}  // namespace

Result<Url> parse_openable_url(std::string_view text) {
  // The size is tested before parsing, so oversized text costs no parser work.
  if (text.size() > MAX_OPENABLE_URL_BYTES) return fail("the URL is longer than 8 KiB");
  auto url = parse_url(text);
  if (!url) return fail("invalid URL: {}", url.error().display());
  if (!is_http_scheme(url->scheme)) return fail("only http and https URLs can be opened");
  // No resolver takes a longer name, and a dialog tool may not even start with one.
  std::string_view host = url->host ? std::string_view(*url->host) : std::string_view();
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.size() > MAX_HOST_NAME_CHARACTERS) return fail("the URL's host name is longer than 253 characters");
  // Each round measures one label and steps past its dot. For "a.bc" it measures 1, then 2
  // characters, and stops with `start` at 5, past the size of 4. The cap by std::min turns a
  // missing dot into the end of the name.
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t dot = std::min(host.find('.', start), host.size());
    if (dot - start > MAX_HOST_LABEL_CHARACTERS) {
      return fail("a label of the URL's host name is longer than 63 characters");
    }
    start = dot + 1;
  }
  return url;
}

std::optional<std::string> url_host(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !is_http_scheme(url->scheme) || !url->host || url->host->empty()) return std::nullopt;
  return ascii_lowercase(*url->host);
}

bool is_auto_allowed(std::string_view text, const std::vector<std::string>& domains) {
  // This has to look at the raw text: a WHATWG parser drops tabs and line breaks and reads "\" as
  // "/" in http URLs, so the parsed URL no longer shows them.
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
    // The character before the suffix must be a dot. With the entry "example.com",
    // "login.example.com" has "." at index 17 - 11 - 1 = 5 and matches, while "notexample.com" has
    // "t" at index 2 and does not. The size test comes first to keep that index from wrapping
    // below zero.
    if (host.size() > domain->size() && host.ends_with(*domain) && host[host.size() - domain->size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool is_callback_target(std::string_view target, std::string_view redirect_path) {
  // "/%63b" becomes "/cb", because "c" is unreserved, whereas "/a%2fb" becomes "/a%2Fb" and stays
  // different from "/a/b". Decoding reserved characters too would make different paths equal.
  auto normalized = [](std::string_view path) {
    std::string out;
    for (std::size_t at = 0; at < path.size(); ++at) {
      if (path[at] == '%' && at + 2 < path.size() && hex_value(path[at + 1]) >= 0 && hex_value(path[at + 2]) >= 0) {
        char decoded = static_cast<char>(hex_value(path[at + 1]) * 16 + hex_value(path[at + 2]));
        if (is_ascii_alpha(decoded) || (decoded >= '0' && decoded <= '9') || decoded == '-' || decoded == '.' ||
            decoded == '_' || decoded == '~') {
          out.push_back(decoded);
        } else {
          out += fmt::format("%{:02X}", static_cast<unsigned char>(decoded));
        }
        at += 2;
      } else {
        out.push_back(path[at]);
      }
    }
    return out;
  };
  // Only `target` loses its query here; `redirect_path` must come without one, as
  // LoopbackRedirect::path does.
  return normalized(target.substr(0, target.find('?'))) == normalized(redirect_path);
}

std::string url_without_query(std::string_view href) {
  // Whatever follows the "?" is hidden, a fragment included. A fragment in a URL without "?"
  // remains visible.
  std::size_t question = href.find('?');
  if (question == std::string_view::npos) return std::string(href);
  return std::string(href.substr(0, question)) + "?...";
}

std::optional<LoopbackRedirect> find_loopback_redirect(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !url->query) return std::nullopt;
  // The order is a ranking, not just a list: the search below tries every value of one name before
  // it turns to the next.
  constexpr std::array<std::string_view, 4> parameters = {"redirect_uri", "callback_url", "return_url", "redirect_url"};
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view query = *url->query;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::size_t equals = piece.find('=');
    // The first "=" separates name and value, so "a=b=c" has the value "b=c". Pieces without "="
    // or with nothing after it are dropped.
    if (equals != std::string_view::npos && equals + 1 < piece.size()) {
      pairs.emplace_back(form_decode(piece.substr(0, equals)), form_decode(piece.substr(equals + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // Names form the outer loop, so a usable "redirect_uri" wins even when "callback_url" stands
  // before it in the query. A value that cannot be split or is not loopback does not end the
  // search.
  for (std::string_view name : parameters) {
    for (const auto& [key, value] : pairs) {
      if (key != name) continue;
      auto authority = redirect_authority(value);
      if (!authority) continue;
      if (authority->host != "localhost" && authority->host != "127.0.0.1" && authority->host != "::1") continue;
      // A missing port and an explicit 0 both become 0 here and are then reported as 80.
      std::uint16_t port = authority->port.value_or(0);
      return LoopbackRedirect{port == 0 ? std::uint16_t{80} : port, authority->host == "::1",
                              browser_request_path(authority->path)};
    }
  }
  return std::nullopt;
}

}  // namespace kiv
