#pragma once

// What a header may hold before the host writes it to the host browser: the sandbox chooses
// header names and values, and a line break in either would let it inject headers or a whole
// response.

#include <string_view>

namespace kiv {

/// Whether `name` is an HTTP token (RFC 9110): one or more of the letters, digits and
/// "!#$%&'*+-.^_`|~".
bool is_http_token(std::string_view name);

/// Whether `value` can stand in a header line: no CR, LF or NUL.
bool is_safe_header_value(std::string_view value);

}  // namespace kiv
