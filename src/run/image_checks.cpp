/*
 * Makes sure of the sandbox image for guarded agents and asks it for the command guard. Only a
 * failure to provide the image ends the run; a missing guard, or a question that failed, is a
 * warning.
 */
#include "run/image_checks.h"

#include <fmt/format.h>

#include "podman/exec.h"
#include "podman/facts_cache.h"
#include "process/interruptible_waits.h"
#include "util/warnings.h"

namespace kiv {

namespace {

RunError image_failure(const SandboxImageError& error) { return RunError::failure(image_run_error(error).display()); }

}  // namespace

// An agent without a guard returns before the `--root` warning, so that warning appears for
// guarded agents only.
RunResult<ImageState> check_guard_image(const RunArgs& args, const AgentProfile& profile, const PodmanHost& podman,
                                        const RunPlan& plan) {
  if (profile.guard == GuardKind::none) return ImageState::unchecked;
  if (args.root) warn("--root grants root access inside the sandbox for this run");
  if (args.yolo) {
    warn(fmt::format("--yolo disables KIV {} guards for this run", format_agent_kind(args.agent)));
    return ImageState::unchecked;
  }
  auto state = ensure_sandbox_image(podman, image_recipe(plan));
  if (!state) return std::unexpected(image_failure(state.error()));
  auto has_dcg = image_has_command_guard(podman, plan.image);
  // Only a failed question about a remembered image leads here; an answer of "no" does not. If the
  // image turns out to be still there, nothing is rebuilt and the first error is reported below.
  if (!has_dcg && *state == ImageState::remembered) {
    // The image remembered from earlier runs may be gone: build it now rather than let the
    // run find out.
    auto rebuilt = rebuild_sandbox_image_if_gone(podman, image_recipe(plan));
    if (!rebuilt) return std::unexpected(image_failure(rebuilt.error()));
    if (*rebuilt) {
      state = ImageState::confirmed;
      // The first answer was about the image that is gone, so the new one is asked again.
      has_dcg = image_has_command_guard(podman, plan.image);
    }
  }
  // `has_dcg` has two layers: empty means the question failed, while a held false means the image
  // answered that it lacks the guard.
  if (!has_dcg) {
    // A question cut short because kiv is ending tells nothing about the image.
    if (is_interruption(has_dcg.error())) return *state;
    warn("could not verify destructive_command_guard (dcg) availability in the sandbox image: " +
         has_dcg.error().display());
  } else if (!*has_dcg) {
    warn(
        fmt::format("destructive_command_guard (dcg) is missing in the sandbox image; KIV {} Bash commands will "
                    "fail closed. Run `kiv doctor` or `kiv update-image`.",
                    format_agent_kind(args.agent)));
  }
  return *state;
}

}  // namespace kiv
