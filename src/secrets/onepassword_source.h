#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace kiv {

/// One `--op-secret-set` value: the vault and the item whose fields a run receives.
struct OnePasswordSource {
  std::string vault;
  std::string item;
  bool operator==(const OnePasswordSource&) const = default;
};

/// Splits one `--op-secret-set` value at its first "/" into vault and item (further "/"
/// belong to the item; nothing is trimmed). Both must be non-empty, else "invalid 1Password
/// source (expected VAULT/ITEM)"; and neither may begin with '-', which the 1Password client
/// would read as an option, else "invalid 1Password source (vault and item may not begin
/// with '-')".
Result<OnePasswordSource> parse_onepassword_source(std::string_view value);

/// The rules of `parse_onepassword_source` for a source built otherwise.
Result<void> check_onepassword_source(const OnePasswordSource& source);

/// The vault, "/" and the item.
std::string format_onepassword_source(const OnePasswordSource& source);

}  // namespace kiv
