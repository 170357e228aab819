/*
 * Turns URL text into a Url and back again. parse_url trims the text and peels the scheme off the
 * front, then the fragment and query off the back, and what is left becomes authority and path.
 * The scheme must be stored first, because the query encoding, the default port and the path
 * separators depend on it. The helpers shrink one string_view over the cleaned copy and write into
 * the Url they are given; failures come back as Result errors. Hosts go through parse_host, which
 * picks IPv6, IPv4, domain or opaque handling, and href joins the stored parts without encoding
 * them again.
 */
#include "url/url.h"

#include <array>
#include <vector>

namespace kiv {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked c with is_ascii_hex; anything else falls through to the last line
// and gives a meaningless number.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Changes ASCII letters only and ignores the locale, so other bytes pass through untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives nothing for "file" and for non-special schemes, so read_port keeps any port written with
// those.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// --- percent-encoding -------------------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, path_segment, userinfo };

// The sets build on each other by recursion: special_query and path extend query, while
// path_segment and userinfo extend path. "%" belongs to path_segment alone, so in the other sets
// an escape already in the input, such as "%20", is kept and not turned into "%2520".
bool in_encode_set(unsigned char c, EncodeSet set) {
  // Control bytes, 0x7F and all non-ASCII bytes are encoded in every set, which is why c0_control
  // adds nothing of its own below.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_encode_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_encode_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::path_segment:
      // A segment appended as data: its own separators and escapes must not be read as structure.
      return in_encode_set(c, EncodeSet::path) || c == '/' || c == '\\' || c == '%';
    case EncodeSet::userinfo:
      return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  // Reached only by a value outside the enumerators; encoding is the fallback.
  return true;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" (0xC3 0xA9)
// gives "%C3%A9".
std::string percent_encode(std::string_view text, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be negative
    // and index digits out of range.
    auto byte = static_cast<unsigned char>(c);
    if (in_encode_set(byte, set)) {
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A "%" without two hex digits after it is copied as it is, so decoding cannot fail: "a%2" stays
// "a%2", while "%41" gives 4 * 16 + 1 = 65, "A".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// --- hosts --------------------------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Stricter than the host check because it runs on decoded text: a "%" still present there, as
// "%2541" leaves "%41", is refused and not decoded a second time.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Takes the text between the brackets and returns it bracketed in normal form. piece_index counts
// the 16-bit pieces filled so far, and compress holds the index just after the "::" gap, or -1
// while there is none.
Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  auto eof = [&] { return pointer >= input.size(); };
  auto invalid = [] { return fail("invalid IPv6 address"); };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return invalid();
    pointer += 2;
    // The gap takes up one piece itself, so "::" stands for at least one zero piece. A leading
    // single ":" was refused just above.
    compress = ++piece_index;
  }
  while (!eof()) {
    // Guards the writes into address: with eight pieces filled, any further input is an error.
    if (piece_index == 8) return invalid();
    if (at(pointer) == ':') {
      // A second "::" would make the length of each gap ambiguous.
      if (compress != -1) return invalid();
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && !eof() && is_ascii_hex(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.' && !eof()) {
      if (length == 0) return invalid();
      // The digits just read as hex were really the first decimal number of a dotted tail, so step
      // back and read them again. The tail fills two pieces, hence the limit of 6 on piece_index.
      pointer -= static_cast<std::size_t>(length);
      if (piece_index > 6) return invalid();
      int numbers_seen = 0;
      while (!eof()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4)
            ++pointer;
          else
            return invalid();
        }
        if (eof() || !is_ascii_digit(at(pointer))) return invalid();
        while (!eof() && is_ascii_digit(at(pointer))) {
          int number = at(pointer) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return invalid();
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return invalid();
          ++pointer;
        }
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return invalid();
      // The inner loop has used up the input and stored its pieces, so the hex store below must be
      // skipped.
      break;
    }
    if (!eof() && at(pointer) == ':') {
      ++pointer;
      // A single trailing ":" is an error. In "1::" the second colon is still unread here, and the
      // next round takes it as the gap.
      if (eof()) return invalid();
    } else if (!eof()) {
      return invalid();
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces read after the gap to the end of the array, last one first, leaving zeros
    // in between. For "::1", compress is 1 and piece_index 2, so one swap exchanges address[7] and
    // address[1].
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return invalid();
  }

  // Serialize with the first longest run of two or more zero pieces compressed.
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, and starting best_length at 1
    // leaves a lone zero written out: 1:0:0:2:0:0:3:4 becomes "[1::2:0:0:3:4]".
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before the run has already written its own ":", so one more completes the "::";
      // at index 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Returns at least one part, so callers may use back() even for empty text; "a." gives "a" and "".
// The parts are views into text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<unsigned long long> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    // A bare "0x" leaves no digits and so reads as 0.
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  unsigned long long value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_ascii_hex(c))
      digit = hex_value(c);
    else if (is_ascii_digit(c) && c - '0' < radix)
      digit = c - '0';
    else
      return std::nullopt;
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
    // Anything past 2^32 is refused later; stop growing long before overflow.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;
  }
  return value;
}

// Decides whether parse_host treats a domain as IPv4. One trailing dot is ignored.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // A digits-only last part counts even when it is no valid number: "example.08" goes to
  // parse_ipv4 and is refused there for its bad octal digit, not accepted as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<unsigned long long> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // The last part's limit grows as parts get fewer: 256 with four parts, 2^32 with one.
  unsigned long long limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  unsigned long long address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

// special selects the domain rules; otherwise the host stays opaque, keeping its case and its
// escapes.
Result<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return fail("invalid domain character");
    }
    return percent_encode(input, EncodeSet::c0_control);
  }
  // Decoding comes before the checks so that an escaped delimiter is caught: "a%2Fb" becomes "a/b"
  // and is refused.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail("invalid international domain name");
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail("invalid domain character");
    c = lower(c);
  }
  if (domain.empty()) return fail("empty host");
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// --- path -----------------------------------------------------------------------------------

bool is_single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

// The escaped spellings count as dots too, since the path set leaves "%2e" unencoded and it would
// otherwise survive as an ordinary segment.
bool is_double_dot(std::string_view segment) {
  std::string lowered;
  for (char c : segment) lowered.push_back(lower(c));
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// Reads a hierarchical path (after its leading separator) into segments, resolving "." and "..".
std::string parse_path(std::string_view input, bool special) {
  // Example: "a/b/../c" pushes a and b, drops b, then pushes c, giving "/a/c". Empty input yields
  // one empty segment, so the result is "/".
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < input.size() && !(input[end] == '/' || (special && input[end] == '\\'))) ++end;
    std::string_view segment = input.substr(start, end - start);
    bool at_separator = end < input.size();
    if (is_double_dot(segment)) {
      // A ".." at the root has nothing to drop and is ignored.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the very end leaves an empty segment, which keeps the trailing slash:
      // "a/b/.." gives "/a/".
      if (!at_separator) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (!at_separator) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::path));
    }
    if (!at_separator) break;
    start = end + 1;
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path;
}

// --- the parse ------------------------------------------------------------------------------

std::string preprocess(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Shortens rest past the ":" only on success; on failure it is left as it was.
std::optional<std::string> read_scheme(std::string_view& rest) {
  if (rest.empty() || !is_ascii_alpha(rest[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < rest.size() &&
         (is_ascii_alpha(rest[i]) || is_ascii_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
    ++i;
  }
  if (i >= rest.size() || rest[i] != ':') return std::nullopt;
  std::string scheme;
  for (char c : rest.substr(0, i)) scheme.push_back(lower(c));
  rest.remove_prefix(i + 1);
  return scheme;
}

// Splits off the query and fragment, which end every kind of URL the same way.
void read_query_and_fragment(std::string_view& rest, Url& url) {
  // The fragment must go first, because a "?" after the "#" belongs to it: "a?b#c?d" has the query
  // "b" and the fragment "c?d".
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1),
                               is_special_scheme(url.scheme) ? EncodeSet::special_query : EncodeSet::query);
    rest = rest.substr(0, question);
  }
}

Result<void> read_port(std::string_view text, Url& url) {
  // A colon with nothing after it is accepted and leaves the port unset.
  if (text.empty()) return {};
  unsigned long value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return fail("invalid port number");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so value cannot overflow however long the text is; leading zeros
    // are harmless.
    if (value > 65535) return fail("invalid port number");
  }
  // A scheme without a default compares as nullopt, which differs from any number, so its port is
  // stored.
  if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) url.port = static_cast<std::uint16_t>(value);
  return {};
}

Result<void> read_authority(std::string_view authority, bool special, Url& url) {
  // The last "@" ends the credentials; earlier ones belong to them and are encoded as "%40".
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return fail("empty host");
  }
  bool inside_brackets = false;
  std::size_t port_separator = std::string_view::npos;
  // Finds the colon before the port while skipping those inside an IPv6 address: in "[::1]:8080"
  // only the colon after "]" counts.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) {
      port_separator = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, port_separator);
  if (host_text.empty() && (special || port_separator != std::string_view::npos || at != std::string_view::npos)) {
    return fail("empty host");
  }
  if (host_text.empty()) {
    url.host = "";
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
  }
  if (port_separator != std::string_view::npos) return read_port(authority.substr(port_separator + 1), url);
  return {};
}

Result<void> read_file_url(std::string_view rest, Url& url) {
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view host_text = rest.substr(0, end);
    rest.remove_prefix(end);
    url.host = "";
    if (!host_text.empty()) {
      auto host = parse_host(host_text, true);
      if (!host) return std::unexpected(host.error());
      // "localhost" means the same as no host and stays empty.
      if (*host != "localhost") url.host = std::move(*host);
    }
  } else {
    url.host = "";
  }
  if (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
  url.path = parse_path(rest, true);
  return {};
}

}  // namespace

std::string percent_encode_path_segment(std::string_view segment) {
  return percent_encode(segment, EncodeSet::path_segment);
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

Result<Url> parse_url(std::string_view input) {
  // rest is a view into this copy, so cleaned has to live until the parse ends.
  std::string cleaned = preprocess(input);
  std::string_view rest = cleaned;
  Url url;
  auto scheme = read_scheme(rest);
  if (!scheme) return fail("relative URL without a base");
  url.scheme = std::move(*scheme);
  bool special = is_special_scheme(url.scheme);
  read_query_and_fragment(rest, url);

  if (url.scheme == "file") {
    if (auto status = read_file_url(rest, url); !status) return std::unexpected(status.error());
    return url;
  }
  if (special) {
    // Any run of slashes or backslashes introduces the authority of a special URL.
    while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    // Without an authority the host stays unset. A leading "/" gives a path with dot segments
    // resolved; otherwise, as in "mailto:a", the text is kept as one opaque path.
    if (rest.starts_with('/')) {
      url.path = parse_path(rest.substr(1), false);
    } else {
      url.path = percent_encode(rest, EncodeSet::c0_control);
    }
    return url;
  }
  std::size_t authority_end = 0;
  // A backslash ends the authority only for special schemes.
  while (authority_end < rest.size() && rest[authority_end] != '/' && !(special && rest[authority_end] == '\\')) {
    ++authority_end;
  }
  if (auto status = read_authority(rest.substr(0, authority_end), special, url); !status) {
    return std::unexpected(status.error());
  }
  rest.remove_prefix(authority_end);
  if (!rest.empty()) {
    // rest starts with the separator here, and parse_path expects it to be gone.
    url.path = parse_path(rest.substr(1), special);
  } else if (special) {
    url.path = "/";
  }
  return url;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (path.starts_with("//")) {
    // Without a host, a path starting with "//" would be read back as an authority. "/." prevents
    // that: "foo:/.//bar" parses to the path "//bar" and is written as "foo:/.//bar" again.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace kiv
