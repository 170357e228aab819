#pragma once

#include "agents/agent_profile.h"
#include "plan/build.h"
#include "podman/host.h"
#include "podman/image.h"
#include "run/run_args.h"
#include "run/run_error.h"

namespace kiv {

/// For the guarded agents (a `profile` with a guard): the `--root` and `--yolo` warnings,
/// then, unless `--yolo`, the image made sure of and asked whether it offers the command guard
/// "dcg" (a missing or unverifiable guard is a warning). What the run then knows of its image;
/// `unchecked` for the other agents, whose image podman's execution checks.
RunResult<ImageState> check_guard_image(const RunArgs& args, const AgentProfile& profile, const PodmanHost& podman,
                                        const RunPlan& plan);

}  // namespace kiv
