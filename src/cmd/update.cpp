/*
 * Rebuilds the sandbox image for both `update-image` and its deprecated spelling `update`, which
 * share one parser and one path. Each command loads the configuration, then runs the work as an
 * interruptible command. That work prepares the build context, derives the recipe and hands both
 * the recipe and the options to podman, turning failures into a printed error and an exit code.
 */
#include "cmd/update.h"

#include "assets/image_build_context.h"
#include "cmd/command_support.h"
#include "podman/host.h"
#include "podman/image_rebuild.h"
#include "util/output.h"
#include "util/progress.h"
#include "util/warnings.h"

namespace kiv {

// Stops at the first help flag, missing value or unknown argument, so options read before it are
// discarded.
Parsed<UpdateImageOptions> parse_update_image_args(ArgumentStream& rest) {
  UpdateImageOptions options;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help_flag(*argument)) return usage_error(ParseErrorKind::help_requested);
    if (*argument == "--keep-existing") {
      options.keep_existing = true;
      continue;
    }
    if (auto match = match_value_option("--config", *argument, rest, true); match.matched) {
      if (!match.value) return usage_error(ParseErrorKind::missing_config_value);
      options.config_path = *match.value;
      continue;
    }
    return unrecognised_argument(*argument);
  }
  return options;
}

namespace {

/// The work of update-image once the configuration is loaded; the exit code.
int update_image(const Config& config, const UpdateImageOptions& options) {
  Warnings warnings;
  auto prepared = prepare_image_build_context(config.containerfile, config.default_containerfile, warnings);
  // Printed before the result is checked, so that warnings gathered on the way to a failure are
  // shown too.
  print_warnings(warnings);
  if (!prepared) {
    return report_command_error("update-image",
                                fail("could not prepare image build context: {}", prepared.error().display()));
  }
  const SandboxImageRecipe recipe = image_recipe(config);
  ImageRebuildOptions rebuild;
  rebuild.pull = true;
  rebuild.keep_existing = options.keep_existing;
  PodmanHost podman = PodmanHost::real();
  // The rebuild's steps are this command's output; its warnings go beside podman's errors.
  podman.progress = [](ProgressKind kind, std::string_view text) {
    (void)(kind == ProgressKind::step ? write_stdout(text) : write_stderr(text));
  };
  auto rebuilt = rebuild_sandbox_image(podman, recipe, rebuild);
  // A podman cut short by a signal failed for that reason alone, which is said instead.
  if (!rebuilt && command_interrupted() == 0) {
    // Reached only with no signal recorded; an interrupted rebuild skips the message but still
    // returns 1 below.
    return report_command_error("update-image", fail("{}", rebuilt.error().display()));
  }
  return rebuilt ? 0 : 1;
}

/// The image rebuild as one interruptible command.
int interruptible_update_image(const Config& config, const UpdateImageOptions& options) {
  return run_interruptible([&] { return update_image(config, options); });
}

}  // namespace

int run_update_image_command(const UpdateImageCommand& command) {
  return run_with_config(command.options.config_path,
                         [&](Config& config) { return interruptible_update_image(config, command.options); });
}

int run_update_command(const UpdateCommand& command) {
  return run_with_config(command.options.config_path, [&](Config& config) {
    // Inside the callback, which needs a loaded configuration, so the deprecation notice comes
    // after loading and before any rebuild output.
    warn("`kiv update` is deprecated; use `kiv update-image` instead.");
    return interruptible_update_image(config, command.options);
  });
}

}  // namespace kiv
