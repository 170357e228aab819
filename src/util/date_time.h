#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv {

/// The instant of an RFC 3339 date-time ("2024-05-01T12:30:00Z", "2024-05-01t12:30:00.5+02:00")
/// in whole seconds since the Unix epoch, a fraction dropped. "T" may also be "t" or a blank
/// and "Z" may be "z"; every field must lie in its calendar range (a leap second 60 counts as
/// the second before it). Nothing for any other text.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

}  // namespace kiv
