/*
 * Builds the shim's source list afresh on each call, pairing bare file names with their embedded
 * texts.
 */
#include "assets/window_shim.h"

#include <string>

#include "assets/embedded.h"

namespace kiv {

std::vector<WindowShimSource> window_shim_sources() {
  std::vector<WindowShimSource> sources;
  for (std::string_view name : {"Makefile", "main.cpp", "socket_connection.hpp", "bridge.hpp"}) {
    // `name` views a string literal, so the stored view stays valid after the loop.
    sources.push_back({name, embedded_asset(std::string("window_shim/") + std::string(name))});
  }
  return sources;
}

}  // namespace kiv
