#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kiv {

/// An absolute URL parsed by the rules of the WHATWG URL Standard, for the parts this program
/// needs: the special schemes (http, https, ws, wss, ftp, file) in full, other schemes with
/// an opaque host or an opaque path. Internationalised domain names are not mapped: a host
/// with non-ASCII characters is refused.
struct Url {
  /// Lower case, without the ":".
  std::string scheme;
  /// Percent-encoded; empty when none.
  std::string username;
  /// Percent-encoded; empty when none.
  std::string password;
  /// The serialized host: a lower-case domain, a dotted IPv4 address, a bracketed IPv6 address,
  /// or an opaque host; nothing when the URL has no authority.
  std::optional<std::string> host;
  /// Nothing when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port;
  /// The serialized path ("/" and the segments, or an opaque path).
  std::string path;
  /// Without the "?"; nothing when the URL has no "?".
  std::optional<std::string> query;
  /// Without the "#"; nothing when the URL has no "#" (an empty fragment is present).
  std::optional<std::string> fragment;

  /// The URL's serialization (its "href").
  std::string href() const;
};

/// `segment` percent-encoded for use as one path segment of a special URL: the path set of the
/// standard plus "/", "\\" and "%", so the text cannot add segments or escapes of its own.
std::string percent_encode_path_segment(std::string_view segment);

/// Whether `scheme` (lower case) is one of the standard's special schemes.
bool is_special_scheme(std::string_view scheme);

/// Parses `input` as an absolute URL (there is no base URL). The error's text is the reason,
/// e.g. "relative URL without a base", "empty host", "invalid port number".
Result<Url> parse_url(std::string_view input);

}  // namespace kiv
