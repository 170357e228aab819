/*
 * Finds compiled-in files by exact path in a linear scan; one lookup reports absence, the other
 * ends the program.
 */
#include "assets/embedded.h"

#include <cstdio>
#include <cstdlib>

namespace kiv {

std::optional<std::string_view> find_embedded_asset(std::string_view path) {
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.path == path) return asset.content;
  }
  return std::nullopt;
}

std::string_view embedded_asset(std::string_view path) {
  if (auto content = find_embedded_asset(path)) return *content;
  // A view need not end in a zero byte, so its length bounds the output.
  std::fprintf(stderr, "internal error: embedded asset %.*s is missing\n", static_cast<int>(path.size()), path.data());
  std::abort();
}

}  // namespace kiv
