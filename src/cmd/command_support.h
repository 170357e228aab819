#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "podman/image.h"
#include "util/error.h"

namespace kiv {

/// Prints "<label> error: <message>" on standard error for a failure and returns 1; returns 0
/// for success.
int report_command_error(std::string_view label, const Result<void>& result);

/// Loads the configuration (`path` when given, else the default file), then returns what
/// `handler` returns for it. A configuration that cannot be loaded ends with the loader's exit
/// code; its message is already printed.
int run_with_config(const std::optional<std::string>& path, const std::function<int(Config&)>& handler);

/// What the configured sandbox image is built from.
SandboxImageRecipe image_recipe(const Config& config);

}  // namespace kiv
