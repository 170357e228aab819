/*
 * Names the launcher of each agent and tells whether it is present and executable under a runtime
 * root. For agents other than Codex, the table's relative path is joined to the root and tested
 * with one `stat`. Codex's launcher may pass through links written for the sandbox, so its chain
 * is followed by hand: a container path is mapped to a host directory, searched for its first
 * link, and replaced by that link's normalised target until no link remains. No result is kept
 * between calls, so each answer reflects the disk at that moment.
 */
#include "agent_runtime/agent_launchers.h"

#include <sys/stat.h>

#include <array>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Where the sandbox sees the runtime directories that can hold Codex's launcher and its
// targets, tried in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> codex_container_prefixes = {{
    {"/usr/local/pnpm", "pnpm-home"},
    {"/opt/codex-home", "codex-install"},
}};

constexpr std::string_view codex_launcher_container_path = "/usr/local/pnpm/codex";

// A link chain this long is treated as a loop.
constexpr int max_link_walks = 32;

// `stat` follows links, so a link to an executable counts and a dangling one does not. Any one of
// the three execute bits is enough; whether the current user may run the file is not asked.
bool is_executable_file(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  return S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
}

// The components of `path` after `prefix` when `prefix` is a whole-component prefix of it.
std::optional<fs::path> strip_container_prefix(const fs::path& path, const fs::path& prefix) {
  auto it = path.begin();
  for (const auto& component : prefix) {
    // Comparing whole components keeps "/usr/local/pnpm-x" from matching "/usr/local/pnpm". A path
    // equal to the prefix gives an empty path, which is still a match and differs from none.
    if (it == path.end() || *it != component) return std::nullopt;
    ++it;
  }
  fs::path rest;
  for (; it != path.end(); ++it) rest /= *it;
  return rest;
}

}  // namespace

std::optional<AgentLauncher> agent_launcher(AgentKind agent) {
  switch (agent) {
    case AgentKind::pi:
      return AgentLauncher{"pnpm-home/bin/pi", "Pi"};
    case AgentKind::claude:
      return AgentLauncher{"claude-install/.local/bin/claude", "Claude Code"};
    case AgentKind::codex:
      return AgentLauncher{"pnpm-home/codex", "Codex"};
    case AgentKind::gemini:
      return AgentLauncher{"pnpm-home/bin/gemini", "Gemini CLI"};
    case AgentKind::opencode:
      return AgentLauncher{"opencode-install/.opencode/bin/opencode", "OpenCode"};
    case AgentKind::shell:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> normalize_absolute_path(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/') return std::nullopt;
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view component(text.data() + start, end - start);
    if (component.empty() || component == ".") {
      // The root and "." add nothing.
    } else if (component == "..") {
      // "/a/../b" pops "a" and ends as "/b", while "/.." has nothing to pop and is refused.
      if (components.empty()) return std::nullopt;
      components.pop_back();
    } else {
      components.emplace_back(component);
    }
    start = end + 1;
  }
  fs::path result = "/";
  for (const std::string& component : components) result /= component;
  return result;
}

std::optional<fs::path> resolve_codex_launcher(const fs::path& runtime_root) {
  std::optional<fs::path> current = normalize_absolute_path(std::string(codex_launcher_container_path));
  std::set<fs::path> visited;
  for (int walk = 0; walk < max_link_walks && current; ++walk) {
    // The set holds container paths, so coming back to one proves a loop before the walk limit is
    // reached.
    if (!visited.insert(*current).second) return std::nullopt;

    std::optional<fs::path> rest;
    fs::path host_path;
    fs::path container_path;
    for (const auto& [prefix, directory] : codex_container_prefixes) {
      rest = strip_container_prefix(*current, fs::path(std::string(prefix)));
      if (rest) {
        host_path = runtime_root / std::string(directory);
        container_path = fs::path(std::string(prefix));
        break;
      }
    }
    if (!rest) return std::nullopt;

    std::vector<fs::path> components(rest->begin(), rest->end());
    std::optional<fs::path> next;
    // Each component is inspected with `lstat`, because a directory on the way may itself be a
    // link to a container path, which the kernel would look up in the host's tree. Both paths
    // advance together: one to read the disk, the other to interpret targets.
    for (std::size_t index = 0; index < components.size(); ++index) {
      host_path /= components[index];
      container_path /= components[index];
      struct stat status {};
      if (::lstat(host_path.c_str(), &status) != 0) return std::nullopt;
      if (!S_ISLNK(status.st_mode)) continue;

      std::error_code error;
      const fs::path target = fs::read_symlink(host_path, error);
      if (error) return std::nullopt;
      // A relative target starts at the link's directory as the container sees it. From
      // "/usr/local/pnpm/codex", the target "../../../opt/codex-home/bin/codex" becomes
      // "/opt/codex-home/bin/codex", which the next walk finds under "codex-install/bin/codex".
      std::optional<fs::path> resolved =
          normalize_absolute_path(target.is_absolute() ? target : container_path.parent_path() / target);
      if (!resolved) return std::nullopt;
      fs::path joined = *resolved;
      // What followed the link must be kept: if "a" in "a/b" links to "/opt/codex-home", the next
      // path is "/opt/codex-home/b".
      for (std::size_t after = index + 1; after < components.size(); ++after) joined /= components[after];
      next = normalize_absolute_path(joined);
      if (!next) return std::nullopt;
      break;
    }
    // Every component exists and none is a link. The file type is still unchecked, which
    // `agent_launcher_present` does.
    if (!next) return host_path;
    current = std::move(next);
  }
  return std::nullopt;
}

bool agent_launcher_present(const fs::path& runtime_root, AgentKind agent) {
  const std::optional<AgentLauncher> launcher = agent_launcher(agent);
  if (!launcher) return false;
  if (agent == AgentKind::codex) {
    const std::optional<fs::path> target = resolve_codex_launcher(runtime_root);
    return target && is_executable_file(*target);
  }
  return is_executable_file(runtime_root / std::string(launcher->relative_path));
}

}  // namespace kiv
