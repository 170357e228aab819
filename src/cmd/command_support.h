#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/load.h"
#include "config/repo_overlay_trust.h"
#include "podman/image.h"
#include "util/error.h"

namespace kiv {

/// Prints "<label> error: <message>" on standard error for a failure and returns 1; returns 0
/// for success.
int report_command_error(std::string_view label, const Result<void>& result);

/// Runs `command` (which returns the exit code) with termination signals noted
/// (`TerminationSignals`): while it runs, a wait on a child gives way to SIGTERM, SIGHUP or
/// SIGINT (the terminal's or one sent with kill), stopping the child within
/// `CHILD_STOP_GRACE`, and nothing new starts. When a signal was noted by the end, the exit
/// code is 128 + its number after "error: interrupted by signal N" (`report_interruption`);
/// `command` then prints no failure of its own (`command_interrupted` tells it).
int run_interruptible(const std::function<int()>& command);

/// Prints "error: interrupted by signal N" on standard error; returns 128 + N.
int report_interruption(int signal_number);

/// The signal a `run_interruptible` command was interrupted by so far; 0 for none.
int command_interrupted();

/// Loads the configuration (`path` when given, else the default file; `prompt` asked about a
/// repository overlay not trusted yet), prints its warnings, then returns what `handler`
/// returns for it. A configuration that cannot be loaded prints "error: <message>" and ends
/// with exit code 2; a termination signal at the trust question ends with 128 + its number.
int run_with_config(const std::optional<std::string>& path, const std::function<int(Config&)>& handler,
                    const TrustPrompt& prompt = terminal_trust_prompt());

/// The second half of `run_with_config`, for a command that loads the configuration itself:
/// prints `loaded`'s warnings, then returns what `handler` returns for its configuration, 2
/// after "error: <message>" for none, or 128 + the signal that ended the trust question.
int run_with_loaded_config(ConfigLoad& loaded, const std::function<int(Config&)>& handler);

/// What the configured sandbox image is built from.
SandboxImageRecipe image_recipe(const Config& config);

}  // namespace kiv
