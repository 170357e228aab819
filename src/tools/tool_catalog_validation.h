#pragma once

// The rules a tool catalog must meet before anything of it is used: agent and tool ids, one
// source per tool, the baseline packages, the profession groups and full coverage of the
// tools by subcategories. The first broken rule refuses the whole catalog.

#include <array>
#include <optional>
#include <string_view>

#include "tools/tool_catalog.h"
#include "tools/tool_configurator_error.h"

namespace kiv::tools {

/// One profession group a catalog may define.
struct ProfessionGroup {
  std::string_view id;
  std::string_view display_name;
  bool required = true;
};

/// The profession groups in their fixed order; only AI Tools is optional.
inline constexpr std::array<ProfessionGroup, 4> PROFESSION_GROUPS = {{
    {"ai-tools", "AI Tools", false},
    {"general", "General", true},
    {"software-development", "Software Development", true},
    {"operations-devops", "Operations and DevOps", true},
}};

/// The distribution packages the image always installs; no catalog tool may claim one, and
/// the configurator never writes them into `extra_dnf_packages`. Compared case-sensitively.
inline constexpr std::array<std::string_view, 27> BASELINE_DNF_PACKAGES = {
    "bash",         "ca-certificates", "coreutils", "curl",   "dbus-devel", "diffutils", "file",
    "findutils",    "gcc",             "grep",      "jq",     "less",       "mise",      "nodejs24-bin",
    "patch",        "procps-ng",       "python3",   "sed",    "sqlite-devel", "tar",     "tree",
    "unzip",        "util-linux",      "wget",      "which",  "xz",         "zip",
};

/// Whether `package` is one of `BASELINE_DNF_PACKAGES` (exact bytes).
bool is_baseline_dnf_package(std::string_view package);

/// The packages every sandbox commit needs: git, and openssh-clients for the ssh-keygen that
/// signs each commit. The image installs them in its fixed part whatever the selection; unlike
/// the baseline, a catalog may list them (catalogs written before did), and the configurator
/// then shows their tool chosen and fixed. Compared case-sensitively.
inline constexpr std::array<std::string_view, 2> COMMIT_DNF_PACKAGES = {"git", "openssh-clients"};

/// Whether `package` is one of `COMMIT_DNF_PACKAGES` (exact bytes).
bool is_commit_dnf_package(std::string_view package);

/// The profession group with exactly this id, or nothing.
std::optional<ProfessionGroup> find_catalog_group(std::string_view id);

/// The error for a catalog with fewer than three or more than four groups, naming the groups
/// it must and may define by id and name.
ToolConfiguratorError profession_group_count_error();

/// Checks `catalog`; `InvalidPackage` with the message of the first rule that fails. Changes
/// nothing.
ToolConfiguratorResult<void> validate_tool_catalog(const ToolCatalog& catalog);

}  // namespace kiv::tools
