/*
 * Splits, checks and formats VAULT/ITEM sources; parsing runs the same check as sources built
 * directly, so both follow the same rules.
 */
#include "secrets/onepassword_source.h"

namespace kiv {

Result<void> check_onepassword_source(const OnePasswordSource& source) {
  // Emptiness is tested first, so "/-x" gets the VAULT/ITEM message, not the one about '-'.
  if (source.vault.empty() || source.item.empty()) return fail("invalid 1Password source (expected VAULT/ITEM)");
  if (source.vault.starts_with('-') || source.item.starts_with('-')) {
    return fail("invalid 1Password source (vault and item may not begin with '-')");
  }
  return {};
}

Result<OnePasswordSource> parse_onepassword_source(std::string_view value) {
  std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return fail("invalid 1Password source (expected VAULT/ITEM)");
  // "a/b/c" gives vault "a" and item "b/c".
  OnePasswordSource source{std::string(value.substr(0, slash)), std::string(value.substr(slash + 1))};
  if (auto checked = check_onepassword_source(source); !checked) return std::unexpected(checked.error());
  return source;
}

std::string format_onepassword_source(const OnePasswordSource& source) { return source.vault + "/" + source.item; }

}  // namespace kiv
