#pragma once

// The Node version launcher of an ordinary run: one script that node, npm, npx and corepack
// resolve to in the container, choosing the Node a workspace's .nvmrc asks for. The host
// writes it, and the container mounts it read-only under each of its names.

#include <array>
#include <string_view>

namespace kiv {

/// The launcher's own name, the file the host writes.
inline constexpr std::string_view NODE_LAUNCHER_NAME = "kiv-node-runtime";

/// The commands the launcher answers to, besides its own name.
inline constexpr std::array<std::string_view, 4> NODE_LAUNCHER_COMMANDS = {"node", "npm", "npx", "corepack"};

/// The launcher script itself.
std::string_view node_launcher_script();

}  // namespace kiv
