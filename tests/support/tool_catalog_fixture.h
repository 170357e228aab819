#pragma once

// A small valid tool catalog for the configurator's tests, as JSON to be varied case by case.

#include <string>

#include <nlohmann/json.hpp>

#include "sandbox_tools/tool_download_lock.h"
#include "tools/tool_configurator_model.h"

namespace kiv::test_support {

using tools::ConfiguratorStart;
using tools::ToolConfiguratorModel;

/// A pinned download source installing `command`.
nlohmann::ordered_json download_source_json(const std::string& command, const std::string& version = "1.0.0");

/// A GitHub release source (latest mode) installing `command` from "example/{command}".
nlohmann::ordered_json release_source_json(const std::string& command);

/// A valid catalog: agents claude and pi (in that file order); tools ripgrep (packages, default),
/// yq (two packages), fd (download), bat (release, default); the three required groups.
nlohmann::ordered_json sample_catalog_json();

/// `sample_catalog_json` with the tools every sandbox commit needs: "git" (package git, not
/// recommended) and "openssh" (package openssh-clients, recommended), listed in a third
/// subcategory of General, "Commits", after bat.
nlohmann::ordered_json catalog_with_commit_tools();

/// `download_source_json` as a record.
ToolDownloadSource download_source(const std::string& command, const std::string& version = "1.0.0");

/// A lock entry for `id` pinning `command` at `version`.
LockedToolDownload locked_download(const std::string& id, const std::string& command, const std::string& version);

/// The model built from `catalog` (which must be valid) and `start`.
ToolConfiguratorModel sample_model(const nlohmann::ordered_json& catalog = sample_catalog_json(),
                                   ConfiguratorStart start = {});

}  // namespace kiv::test_support
