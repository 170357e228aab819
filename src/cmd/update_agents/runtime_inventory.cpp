/*
 * Produces the shell text, the JSON and the image ID from which an update describes its runtime
 * candidate. The script fragment is only assembled here: it runs later, after the verification
 * script in the same container, and the host then reads the file it wrote. The request and the
 * image ID come from the host side and join that inventory when the manifest is built.
 */
#include "cmd/update_agents/runtime_inventory.h"

#include <algorithm>

#include "agent_runtime/agent_provider_lock_json.h"
#include "assets/embedded.h"
#include "podman/podman_output.h"
#include "process/child_process.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::string_view inventory_marker = "KIV_RUNTIME_INVENTORY";

// The JSON array is spliced into the driver as a JavaScript literal. Shell has no tool to walk, so
// a shell-only list gives [].
std::string enabled_agents_json(const std::vector<AgentKind>& enabled_agents) {
  json::Value names = json::Value::array();
  for (AgentKind agent : enabled_agents) {
    if (agent != AgentKind::shell) names.push_back(std::string(format_agent_kind(agent)));
  }
  return json::write_compact(names);
}

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

std::string build_runtime_inventory_script(const std::vector<AgentKind>& enabled_agents) {
  std::string script = "\nnode <<'" + std::string(inventory_marker) + "'\n";
  script += embedded_asset("agent_runtime/runtime_inventory.js");
  // The closing marker ends the here-document only when it stands on a line of its own, so every
  // part before it must end with a line break.
  if (!script.ends_with('\n')) script += '\n';
  script += "const agents = " + enabled_agents_json(enabled_agents) + ";\n";
  // The pnpm listing is made only when pi or gemini is enabled; for other agents the driver passes
  // an empty Map.
  script +=
      "const dependencies = agents.includes(\"pi\") || agents.includes(\"gemini\") ? pnpmGlobalDependencies() : new "
      "Map();\n";
  script += "fs.writeFileSync(INVENTORY_FILE, JSON.stringify(snapshot(agents, dependencies)));\n";
  script += inventory_marker;
  script += '\n';
  return script;
}

json::Value build_runtime_request(const Config& config, std::string_view pi_package) {
  json::Value request = json::Value::object();
  for (AgentKind agent : config.enabled_agents) {
    if (agent == AgentKind::shell) continue;
    const std::string name(format_agent_kind(agent));
    // The lock entry for pi is passed over, because an option or the configuration may have chosen
    // another package than the one it pins.
    if (agent == AgentKind::pi) {
      request[name] = agent_provider_policy_to_json(PnpmProvider{std::string(pi_package)});
      continue;
    }
    auto entry = std::find_if(config.agent_providers.begin(), config.agent_providers.end(),
                              [agent](const LockedAgentProvider& locked) { return locked.agent == agent; });
    // Null keeps the agent's member in the request, so an enabled agent without a provider still
    // differs from one that is not enabled.
    request[name] =
        entry == config.agent_providers.end() ? json::Value(nullptr) : agent_provider_policy_to_json(entry->provider);
  }
  return request;
}

Result<std::string> inspect_sandbox_image_id(const PodmanHost& podman, std::string_view image) {
  CaptureOptions options;
  options.stdin_text = "";
  options.max_output_bytes = 64 * 1024;
  auto result = podman.capture({"image", "inspect", "--format", "{{.Id}}", std::string(image)}, options);
  if (!result) return std::unexpected(result.error());
  if (!result->status.success()) {
    return fail("cannot identify sandbox image; run kiv update-image: {}", podman_error_text(result->stderr_text));
  }
  if (!is_valid_utf8(result->stdout_text)) return fail("podman printed an image ID that is not valid UTF-8");
  const std::string_view id = trim_unicode_whitespace(result->stdout_text);
  const std::string_view digits = id.starts_with("sha256:") ? id.substr(7) : id;
  // The digit count decides: "sha256:" with 64 digits is 71 characters, the bare form 64, and a
  // shortened ID of 12 digits is refused.
  if (id.size() < 7 || digits.size() != 64 || !is_hex(digits)) return fail("Podman returned an invalid image ID");
  return std::string(id);
}

}  // namespace kiv
