#pragma once

// What the auth proxy decides from a URL the sandbox asks to open. Every decision reads the
// URL with the project's WHATWG parser, the rules browsers follow, so that the host the user
// is asked about (or that an auto-allow entry matches) is the host the browser will visit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"
#include "util/error.h"

namespace kiv {

/// The longest URL text the sandbox may ask to open, in bytes.
inline constexpr std::size_t MAX_OPENABLE_URL_BYTES = 8 * 1024;
/// The longest host name of such a URL (a trailing dot not counted), and of each of its labels.
inline constexpr std::size_t MAX_HOST_NAME_CHARACTERS = 253;
inline constexpr std::size_t MAX_HOST_LABEL_CHARACTERS = 63;

/// `text` parsed as an http or https URL whose text and host name are no longer than DNS and
/// the dialogs allow. Fails with "the URL is longer than 8 KiB", "invalid URL: " and the
/// parser's reason, "only http and https URLs can be opened", "the URL's host name is longer
/// than 253 characters" or "a label of the URL's host name is longer than 63 characters".
Result<Url> parse_openable_url(std::string_view text);

/// The lower-cased host of an http or https URL; nothing for an unparsable URL, another
/// scheme or no host. An IPv6 host keeps its brackets.
std::optional<std::string> url_host(std::string_view text);

/// Whether opening `text` needs no approval: its host equals an entry of `domains` or ends
/// with "." and the entry (ASCII case ignored). Each entry is trimmed and loses its trailing
/// dots; blank entries and entries holding "/", ":" or white space are skipped. A URL that is
/// not http or https, or whose text holds a backslash, a control character or userinfo, is
/// never auto-allowed: the user sees what such a URL really opens.
bool is_auto_allowed(std::string_view text, const std::vector<std::string>& domains);

/// Whether an HTTP request target (path and query) asks for `redirect_path`: its path, the
/// part before the first "?", equals it once both are normalised as equivalent URI paths
/// (escapes of unreserved characters decoded, other escapes in upper case), since browsers
/// differ in which escapes they decode.
bool is_callback_target(std::string_view target, std::string_view redirect_path);

/// How a URL is shown to the user and in messages: its serialization up to the first "?"
/// followed by "?..." when it has a query (which may carry tokens), else the whole of it.
std::string url_without_query(std::string_view href);

/// Where the login callback of a URL will arrive: the loopback port of its first loopback
/// redirect, whether that redirect names the IPv6 loopback, and the path the browser will
/// ask for there.
struct LoopbackRedirect {
  std::uint16_t port = 0;
  bool ipv6 = false;
  /// As a browser's URL parser serializes it ("/" when the redirect has no path), without
  /// the query.
  std::string path = "/";
  bool operator==(const LoopbackRedirect&) const = default;
};

/// The first loopback redirect of `text`, found by the rule the in-sandbox shim follows: the
/// query parameters "redirect_uri", "callback_url", "return_url" and "redirect_url", in this
/// order, each value in order of appearance, read as the shim's URL library reads it; the
/// first whose host is "localhost", "127.0.0.1" or "::1" wins, with its explicit port, or 80
/// when it has none or names 0, and its path. Nothing when no value qualifies.
std::optional<LoopbackRedirect> find_loopback_redirect(std::string_view text);

}  // namespace kiv
