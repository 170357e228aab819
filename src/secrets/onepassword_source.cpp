#include "secrets/onepassword_source.h"

namespace kiv {

Result<OnePasswordSource> parse_onepassword_source(std::string_view value) {
  std::size_t slash = value.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == value.size()) {
    return fail("invalid 1Password source (expected VAULT/ITEM)");
  }
  return OnePasswordSource{std::string(value.substr(0, slash)), std::string(value.substr(slash + 1))};
}

}  // namespace kiv
