/*
 * Checks a parsed catalog against the rules its JSON schemas do not express and stops at the first
 * one broken. One `CatalogClaims` travels through all the checks, and a set insert that reports
 * nothing new reveals a duplicate. The order matters: tools are validated before groups, because
 * groups look their references up among the collected tool ids and record which tools they list. A
 * final pass compares those two sets to find tools that no group shows.
 */
#include "tools/tool_catalog_validation.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/parse_expand.h"
#include "util/text.h"

namespace kiv::tools {

namespace {

using Status = ToolConfiguratorResult<void>;

/// The working sets of one validation.
struct CatalogClaims {
  std::set<AgentKind> agents;
  // Filled by `validate_tool`, then read by `validate_group` to refuse unknown references and by
  // the final coverage pass.
  std::set<std::string, std::less<>> tool_ids;
  std::set<std::string, std::less<>> packages;
  // Shared by fixed downloads and GitHub releases, so two tools cannot install the same command by
  // different routes.
  std::set<std::string, std::less<>> commands;
  std::set<std::string, std::less<>> group_ids;
  // Ids listed by at least one subcategory. Repeated inserts are expected here, since a tool may
  // appear in several subcategories.
  std::set<std::string, std::less<>> assigned_tools;
};

Status validate_agent(const AgentDefinition& agent, CatalogClaims& claims) {
  // `AgentKind` has a `shell` value, so a catalog can name it and still parse; it has to be
  // refused here.
  if (agent.id == AgentKind::shell) return invalid_package("catalog agents must not include shell");
  std::string_view name = format_agent_kind(agent.id);
  if (!claims.agents.insert(agent.id).second)
    return invalid_package(fmt::format("agent '{}' is defined more than once", name));
  if (is_blank(agent.name) || is_blank(agent.description)) {
    return invalid_package(fmt::format("agent '{}' must define a name and purpose-focused description", name));
  }
  // The provider check's message is wrapped again as `InvalidPackage`, so callers get one kind of
  // error for every broken rule. The tool source checks below do the same.
  if (auto valid = validate_agent_provider(agent.id, agent.provider, fmt::format("catalog agent '{}'", name)); !valid) {
    return invalid_package(valid.error().message);
  }
  return {};
}

Status claim_command(const std::string& command, CatalogClaims& claims) {
  if (!claims.commands.insert(command).second) {
    return invalid_package(fmt::format("downloaded command '{}' is assigned to more than one tool", command));
  }
  return {};
}

Status validate_tool(const ToolDefinition& tool, CatalogClaims& claims) {
  const std::string& id = tool.id;
  // Shape and uniqueness of the id come first, so the later messages name one tool unambiguously.
  if (!is_lower_kebab_case(id)) return invalid_package(fmt::format("tool id '{}' must use lower-kebab-case", id));
  if (!claims.tool_ids.insert(id).second)
    return invalid_package(fmt::format("tool id '{}' is defined more than once", id));
  if (is_blank(tool.name) || is_blank(tool.description)) {
    return invalid_package(fmt::format("tool '{}' must define a name and purpose-focused description", id));
  }
  // An empty `dnf_packages` list counts as absent. Packages plus a download give 2 and no source
  // gives 0, and both are refused; an empty list beside a download gives 1 and passes.
  int sources = (tool.dnf_packages.empty() ? 0 : 1) + (tool.download ? 1 : 0) + (tool.github_release ? 1 : 0);
  if (sources != 1) {
    return invalid_package(
        fmt::format("tool '{}' must define exactly one of dnf_packages, download, or github_release", id));
  }
  for (const std::string& package : tool.dnf_packages) {
    if (!is_valid_package_name(package)) {
      return invalid_package(
          fmt::format("dnf package for tool '{}' must be a package name, not an option or shell expression", id));
    }
    if (is_baseline_dnf_package(package)) {
      return invalid_package(fmt::format("tool '{}' claims fixed baseline package '{}'", id, package));
    }
    // The set grows as the loop runs, so this also catches a package listed twice by the same
    // tool, although the message speaks of more than one tool.
    if (!claims.packages.insert(package).second) {
      return invalid_package(fmt::format("dnf package '{}' is assigned to more than one tool", package));
    }
  }
  if (tool.download) {
    if (auto valid = validate_tool_download_source(*tool.download, fmt::format("tool '{}'.download", id)); !valid) {
      return invalid_package(valid.error().message);
    }
    // The command is claimed only after the download has passed its own checks.
    if (auto claimed = claim_command(tool.download->install_as, claims); !claimed) return claimed;
  }
  if (tool.github_release) {
    if (auto valid = validate_github_release_source(*tool.github_release); !valid) {
      return invalid_package(valid.error().message);
    }
    if (auto claimed = claim_command(tool.github_release->install_as, claims); !claimed) return claimed;
  }
  return {};
}

// Must run after every tool has been validated; otherwise a reference to a tool not yet in
// `claims.tool_ids` would be refused as unknown.
Status validate_group(const ToolGroupDefinition& group, CatalogClaims& claims) {
  std::optional<ProfessionGroup> known = find_catalog_group(group.id);
  if (!known) return invalid_package(fmt::format("unknown profession group '{}'", group.id));
  if (!claims.group_ids.insert(group.id).second) {
    return invalid_package(fmt::format("profession group '{}' is defined more than once", group.id));
  }
  // The comparison is exact: the group `general` must be named `General`, and `general` as its
  // name is refused.
  if (group.name != known->display_name) {
    return invalid_package(fmt::format("profession group '{}' must be named '{}'", group.id, known->display_name));
  }
  if (group.subcategories.empty()) {
    return invalid_package(fmt::format("profession group '{}' must define a name and subcategories", group.id));
  }
  // Local to this call, so two groups may use the same subcategory name while one group may not
  // repeat it.
  std::set<std::string, std::less<>> subcategory_names;
  for (const ToolSubcategoryDefinition& subcategory : group.subcategories) {
    if (is_blank(subcategory.name) || subcategory.tools.empty()) {
      return invalid_package(fmt::format("profession group '{}' contains an empty subcategory", group.id));
    }
    if (!subcategory_names.insert(subcategory.name).second) {
      return invalid_package(
          fmt::format("subcategory '{}' is repeated in profession group '{}'", subcategory.name, group.id));
    }
    // Starts empty for each subcategory: listing a tool twice in one list is an error, listing it
    // in two subcategories is not.
    std::set<std::string, std::less<>> referenced;
    for (const std::string& tool : subcategory.tools) {
      if (!claims.tool_ids.contains(tool)) {
        return invalid_package(fmt::format("subcategory '{}' references unknown tool '{}'", subcategory.name, tool));
      }
      if (!referenced.insert(tool).second) {
        return invalid_package(
            fmt::format("subcategory '{}' references tool '{}' more than once", subcategory.name, tool));
      }
      claims.assigned_tools.insert(tool);
    }
  }
  return {};
}

}  // namespace

bool is_baseline_dnf_package(std::string_view package) {
  return std::find(BASELINE_DNF_PACKAGES.begin(), BASELINE_DNF_PACKAGES.end(), package) != BASELINE_DNF_PACKAGES.end();
}

bool is_commit_dnf_package(std::string_view package) {
  return std::find(COMMIT_DNF_PACKAGES.begin(), COMMIT_DNF_PACKAGES.end(), package) != COMMIT_DNF_PACKAGES.end();
}

std::optional<ProfessionGroup> find_catalog_group(std::string_view id) {
  for (const ProfessionGroup& group : PROFESSION_GROUPS) {
    if (group.id == id) return group;
  }
  return std::nullopt;
}

ToolConfiguratorError profession_group_count_error() {
  // The ids are what a catalog's author has to write, the names what each must then be called.
  std::vector<std::string> required;
  std::vector<std::string> optional;
  for (const ProfessionGroup& group : PROFESSION_GROUPS) {
    (group.required ? required : optional).push_back(fmt::format("'{}' ({})", group.id, group.display_name));
  }
  // The word "three" is fixed text, while the names come from the table. A change to the
  // `required` flags must also change this message and the limits in `validate_tool_catalog`.
  std::string message = "catalog must define the three profession groups ";
  for (std::size_t i = 0; i < required.size(); ++i) {
    // With three required groups, the second is preceded by ", " and the third by " and ", which
    // gives "A, B and C".
    if (i > 0) message += i + 1 == required.size() ? " and " : ", ";
    message += required[i];
  }
  for (const std::string& group : optional) message += ", and may define " + group;
  return ToolConfiguratorError{ToolConfiguratorError::InvalidPackage{std::move(message)}};
}

ToolConfiguratorResult<void> validate_tool_catalog(const ToolCatalog& catalog) {
  if (catalog.tools.empty()) return invalid_package("catalog must define at least one tool");
  CatalogClaims claims;
  for (const AgentDefinition& agent : catalog.agents) {
    if (auto valid = validate_agent(agent, claims); !valid) return valid;
  }
  for (const ToolDefinition& tool : catalog.tools) {
    if (auto valid = validate_tool(tool, claims); !valid) return valid;
  }
  // The limits follow the table: three required groups plus one optional.
  if (catalog.groups.size() < 3 || catalog.groups.size() > 4) return std::unexpected(profession_group_count_error());
  for (const ToolGroupDefinition& group : catalog.groups) {
    if (auto valid = validate_group(group, claims); !valid) return valid;
  }
  // The count alone does not prove coverage: `ai-tools`, `general` and `software-development` make
  // three valid groups, yet `operations-devops` is missing and is reported here.
  for (const ProfessionGroup& group : PROFESSION_GROUPS) {
    if (group.required && !claims.group_ids.contains(group.id)) {
      return invalid_package(fmt::format("catalog must define profession group '{}'", group.id));
    }
  }
  // The set iterates in byte order, so the first unassigned id is the smallest one.
  for (const std::string& id : claims.tool_ids) {
    if (!claims.assigned_tools.contains(id)) {
      return invalid_package(fmt::format("tool '{}' is not assigned to a profession subcategory", id));
    }
  }
  return {};
}

}  // namespace kiv::tools
