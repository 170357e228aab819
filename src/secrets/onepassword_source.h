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

/// Splits one `--op-secret-set` value at its first "/" into vault and item; both must be
/// non-empty, else "invalid 1Password source (expected VAULT/ITEM)".
Result<OnePasswordSource> parse_onepassword_source(std::string_view value);

}  // namespace kiv
