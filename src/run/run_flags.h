#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "run/run_args.h"
#include "run/run_error.h"
#include "secrets/onepassword_source.h"

namespace kiv {

/// The first `--lockdown` conflict among the run flags, as the message names it.
std::optional<std::string_view> lockdown_conflict(const RunArgs& args);

/// The checks that come before anything is loaded, in their order: every `--op-secret-set`
/// value parsed (command-line order kept), the lockdown conflicts, `--psp-keep` without
/// `--psp`. Every failure is a usage error (exit code 2).
RunResult<std::vector<OnePasswordSource>> check_run_flags(const RunArgs& args);

}  // namespace kiv
