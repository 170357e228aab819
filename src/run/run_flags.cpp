/*
 * Checks the parsed run flags against each other and turns the secret set values into sources,
 * stopping at the first problem.
 */
#include "run/run_flags.h"

#include <fmt/format.h>

namespace kiv {

std::optional<std::string_view> lockdown_conflict(const RunArgs& args) {
  if (!args.lockdown) return std::nullopt;
  // The order here, not that of the command line, picks the flag named: `--lockdown --root
  // --browser` reports --browser.
  if (!args.op_secret_sets.empty()) return "--op-secret-set / -1";
  if (args.browser) return "--browser";
  if (args.psp) return "--psp";
  if (args.psp_keep) return "--psp-keep";
  if (args.root) return "--root";
  if (args.wayland_passthrough) return "--wayland-compositor-passthrough";
  return std::nullopt;
}

RunResult<std::vector<OnePasswordSource>> check_run_flags(const RunArgs& args) {
  std::vector<OnePasswordSource> sources;
  for (const std::string& value : args.op_secret_sets) {
    auto source = parse_onepassword_source(value);
    if (!source) return std::unexpected(RunError::usage(source.error().display()));
    sources.push_back(std::move(*source));
  }
  if (auto conflict = lockdown_conflict(args)) {
    return std::unexpected(RunError::usage(fmt::format("--lockdown cannot be combined with {}", *conflict)));
  }
  // Comes after the lockdown check, so `--lockdown --psp-keep` is reported as a lockdown conflict.
  if (args.psp_keep && !args.psp) return std::unexpected(RunError::usage("--psp-keep requires --psp"));
  return sources;
}

}  // namespace kiv
