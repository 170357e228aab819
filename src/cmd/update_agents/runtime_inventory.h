#pragma once

// What identifies a runtime generation besides its files: the inventory fragment that
// fingerprints the files inside the verification container, the runtime request (which
// provider each enabled agent came from) and the sandbox image's ID.

#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_kind.h"
#include "config/config.h"
#include "json/value.h"
#include "podman/host.h"
#include "util/error.h"

namespace kiv {

/// Where the verification container leaves the inventory, inside the directory the host
/// mounts at "/run/kiv-update".
inline constexpr std::string_view runtime_inventory_file_name = "inventory.json";

/// A fragment to append to the verification script: a line break, then node fed the
/// inventory program and its driver through a quoted here-document (nothing in it is
/// expanded by the shell). The driver walks the tools of `enabled_agents` (shell skipped)
/// and writes "/run/kiv-update/inventory.json" once at the end.
std::string build_runtime_inventory_script(const std::vector<AgentKind>& enabled_agents);

/// The runtime request: one member per enabled agent, named by the agent, keys sorted: pi
/// as the pnpm provider of `pi_package` (the package actually installed), every other agent
/// as its first provider-lock entry, or null without one.
json::Value build_runtime_request(const Config& config, std::string_view pi_package);

/// The ID podman gives the sandbox image `image`, trimmed: 64 hexadecimal digits, optionally
/// after "sha256:". Fails with the start error's text, "cannot identify sandbox image; run
/// kiv update-image: " and podman's standard error, or "Podman returned an invalid image ID".
Result<std::string> inspect_sandbox_image_id(const PodmanHost& podman, std::string_view image);

}  // namespace kiv
