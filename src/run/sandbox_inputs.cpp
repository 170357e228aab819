/*
 * Prepares what the sandbox needs from the host before it starts. A lockdown run takes a separate
 * path that ends early with empty inputs, and a staging failure there ends the run. An ordinary
 * run goes through guard files, secrets, git identity, keys and ssh-agent in turn, and carries on
 * with a warning when the identity or the agent fails.
 */
#include "run/sandbox_inputs.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "run/guard_files.h"
#include "run/sandbox_git_identity.h"
#include "util/display_text.h"
#include "util/shell_quote.h"
#include "util/warnings.h"

namespace kiv {

namespace {

// Written into the sandbox's git configuration as the signing key, so it must be the path as seen
// inside the container, not on the host.
constexpr std::string_view SIGNING_KEY_IN_CONTAINER = "/home/dev/.ssh/kiv-agent-signing.pub";

/// Whether nothing is at `path` (a link that leads nowhere included); a file that cannot be
/// looked at for another reason is ssh-add's to report.
bool key_file_missing(const std::filesystem::path& path) {
  // ENOTDIR covers a path such as "file/key", where a part on the way is not a directory. A
  // refused permission gives false, and so no warning.
  struct stat status {};
  return ::stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

Warnings missing_sandbox_key_warnings(const Config& config, const std::optional<std::string>& config_path) {
  struct SandboxKey {
    const std::filesystem::path& path;
    std::string_view label;
    std::string_view fails_without_it;
  };
  const SandboxKey keys[] = {
      {config.auth_key, "auth", "pushes over SSH from the sandbox fail without it"},
      {config.sign_key, "signing", "the sandbox signs its commits, so they fail without it"},
  };
  // Quoted for the shell before it is escaped for display, and repeated with the run's own
  // --config so that the command works on the same configuration.
  const std::string setup =
      config_path ? "kiv setup --config " + escaped_text(shell_quote(*config_path)) : std::string("kiv setup");
  Warnings warnings;
  for (const SandboxKey& key : keys) {
    if (key_file_missing(key.path)) {
      warnings.warning(fmt::format("{} key file is missing: {}; {}; run `{}` to create it", key.label,
                                   escaped_path(key.path), key.fails_without_it, setup));
      // One warning per key is enough: the public half is looked at only when the private file is
      // there.
      continue;
    }
    // The sandbox sees the key's public half alone (the agent holds the private one), and
    // git's signing names that file.
    std::filesystem::path public_half = key.path;
    // Appends to the whole name, where replace_extension would drop an existing suffix: "id.work"
    // becomes "id.work.pub".
    public_half += ".pub";
    if (key_file_missing(public_half)) {
      warnings.warning(fmt::format("{} key's public half is missing: {}; {}; run `{}` to make it again", key.label,
                                   escaped_path(public_half), key.fails_without_it, setup));
    }
  }
  return warnings;
}

RunResult<SandboxInputs> prepare_sandbox_inputs(const RunArgs& args, const AgentProfile& profile, const Config& config,
                                                const ServiceProviders& available, const HostFacts& facts,
                                                HostServices& services) {
  // Returns before the steps below, so a lockdown run resolves no secrets, writes no git identity
  // and has no ssh-agent socket.
  if (args.lockdown) {
    auto staged = stage_lockdown_runtime(profile, config, !args.yolo, facts);
    if (!staged) return std::unexpected(RunError::failure(staged.error().display()));
    services.staging.emplace(std::move(*staged));
    return SandboxInputs{};
  }
  Warnings guard_warnings;
  write_guard_files(profile, config, guard_warnings);
  print_warnings(guard_warnings);
  SandboxInputs inputs;
  inputs.secrets = available.resolve_secrets(config);
  if (auto identity = bootstrap_git_identity(config.gitconfig_path, SIGNING_KEY_IN_CONTAINER); !identity) {
    warn("git config bootstrap failed: " + identity.error().display());
  }
  print_warnings(missing_sandbox_key_warnings(config, args.config_path));
  // On failure `ssh_auth_sock` stays empty, which tells the caller that there is no agent to pass
  // on.
  if (auto agent = available.ensure_ssh_agent(config)) {
    for (const std::string& warning : agent->warnings) warn(warning);
    inputs.ssh_auth_sock = agent->socket;
    services.unrecorded_ssh_agent = std::move(agent->unrecorded);
  } else {
    warn("SSH agent setup failed: " + agent.error().display());
  }
  return inputs;
}

}  // namespace kiv
