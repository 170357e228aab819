/*
 * Turns a failed run plan into the message the user reads. `PlanError::display` visits the variant
 * with one lambda per alternative, so a new alternative without a lambda does not compile. Paths
 * and labels pass through the escaping helpers before they reach the text, while causes and the
 * messages of lower layers go in as they are. The alternative for several missing sources is
 * worded in its own function, which shares the creation hint with the one for a single missing
 * source.
 */
#include "plan/build_error.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/display_text.h"
#include "util/error.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kiv {

namespace {

// Brings the call operators of all its bases into one overload set, so that `std::visit` picks the
// lambda whose parameter is the alternative held.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduces the bases from the lambdas in the braces, whose types have no name that could be written
// out.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::optional<std::string> mount_source_creation_hint(const std::filesystem::path& host, std::string_view source,
                                                      MountKind kind) {
  // Callers append the hint where there is one, so other sources simply end without a command.
  if (source != "agent_mount") return std::nullopt;
  // Quoted first and escaped second: the quoting belongs to the command, the escaping to its
  // display. The other way round, the shell would be given quotes around already altered text.
  return fmt::format("create it with: {} {}", kind == MountKind::file ? "touch" : "mkdir -p",
                     escaped_text(shell_quote(host.string())));
}

// Two paths that differ in invalid bytes can give the same text, so the result does not lead back
// to the host file.
std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

namespace {

// Writes one line per source, then at most one closing sentence. If agents A (the run's) and B
// both lack a home, both get a line, the advice names B alone, and the end says that A needs its
// home.
std::string missing_sources_text(const PlanError::MountSourcesMissing& e) {
  std::string text = e.sources.size() == 1 ? "required mount source missing:" : "required mount sources missing:";
  // The agents other than the run's that lack a home, in the order the list first names them.
  std::vector<AgentKind> unused;
  // Read only after the early return below: where no other agent lacks a home there is no advice
  // to qualify.
  bool run_agent_homeless = false;
  for (const MissingMountSource& missing : e.sources) {
    text += "\n  " + escaped_path(missing.host);
    if (missing.agent) {
      text += fmt::format(" (home of {})", format_agent_kind(*missing.agent));
      if (*missing.agent == e.run_agent) {
        run_agent_homeless = true;
      } else if (std::find(unused.begin(), unused.end(), *missing.agent) == unused.end()) {
        // The search before this keeps an agent with several missing homes from being named twice,
        // and keeps first-seen order.
        unused.push_back(*missing.agent);
      }
    } else {
      text += fmt::format(" ({})", escaped_text(missing.source));
    }
    if (auto hint = mount_source_creation_hint(missing.host, missing.source, missing.kind)) text += "; " + *hint;
  }
  // Without an unused agent, creating the sources is the one way on, and the lines above already
  // say how.
  if (unused.empty()) return text;
  std::string agents;
  for (AgentKind agent : unused) agents += (agents.empty() ? "" : ", ") + std::string(format_agent_kind(agent));
  text += fmt::format(
      "\ncreate them, or take the agents you do not use ({}) out of [sandbox].enabled_agents with `kiv config`",
      agents);
  if (run_agent_homeless) {
    text += fmt::format("; {} needs its home, as this run starts it", format_agent_kind(e.run_agent));
  }
  return text;
}

}  // namespace

PlanError create_dir_error(const std::filesystem::path& path, int error_number) {
  return PlanError{PlanError::CreateDir{path, os_error_text(error_number)}};
}

std::string PlanError::display() const {
  return std::visit(
      Overloaded{
          [](const WorkdirResolve& e) { return fmt::format("workdir resolve error: {}", e.message); },
          [](const RuntimeSelection& e) { return fmt::format("agent runtime selection failed: {}", e.message); },
          [](const ProtectedStorage& e) {
            return fmt::format(
                "writable mount {} would expose protected KIV storage {}; choose a narrower workdir/mount",
                escaped_path(e.mount_host), escaped_path(e.protected_dir));
          },
          [](const CreateDir& e) { return fmt::format("failed to create {}: {}", escaped_path(e.path), e.cause); },
          [](const MountSourceMissing& e) {
            // A lone source can still be an "agent_mount" here, when its container path belongs to
            // no known agent; it then gets the creation hint too.
            std::string text =
                fmt::format("required mount source missing: {} ({})", escaped_path(e.host), escaped_text(e.source));
            if (auto hint = mount_source_creation_hint(e.host, e.source, e.kind)) text += "\n" + *hint;
            return text;
          },
          [](const MountSourcesMissing& e) { return missing_sources_text(e); },
          [](const MountSourceNotDirectory& e) {
            return fmt::format("mount source is not a directory: {} ({})", escaped_path(e.host),
                               escaped_text(e.source));
          },
          [](const MountPathHasColon& e) {
            return fmt::format("cannot mount {} at {} ({}): podman's volume syntax does not allow ':' in a mount path",
                               escaped_path(e.host), escaped_text(e.container), escaped_text(e.source));
          },
          [](const ForeignGitDirectory& e) {
            // `outside_common` tells the two refusals apart and may be dereferenced in this branch
            // alone.
            if (e.outside_common) {
              return fmt::format(
                  "git directory {} inside workspace {} names the common git directory {} outside it; refusing to "
                  "mount it (check {}/.git)",
                  escaped_path(e.directory), escaped_path(e.workspace), escaped_path(*e.outside_common),
                  escaped_path(e.workspace));
            }
            return fmt::format(
                "git directory {} named by workspace {} lies outside it and does not name this workspace back; "
                "refusing to mount it (check {}/.git)",
                escaped_path(e.directory), escaped_path(e.workspace), escaped_path(e.workspace));
          },
          [](const MountThroughLink& e) {
            return fmt::format(
                "refusing to mount {} ({}): it passes through the symbolic link {}, which lies where the sandbox "
                "can write",
                escaped_path(e.host), escaped_text(e.source), escaped_path(e.link));
          },
          [](const MountPointUnavailable& e) {
            return fmt::format("cannot prepare the mount point of {} at {}, inside another writable mount: {}",
                               escaped_text(e.container), escaped_path(e.path), e.cause);
          },
          [](const GitProtection& e) { return e.error.display(); },
          [](const PayloadsWithoutBootstrap&) { return std::string("payload descriptors require a bootstrap path"); },
          [](const BootstrapWithoutPayloads&) { return std::string("bootstrap path requires payload descriptors"); },
          [](const BootstrapOutsideRuntimeMount&) {
            return std::string("payload bootstrap path must use the KIV runtime mount");
          },
          [](const BootstrapAssetMissing& e) {
            return fmt::format("payload bootstrap asset is missing: {}", escaped_path(e.host));
          },
          [](const TooManyMountSources& e) {
            // The byte count is the sum of the host paths' lengths plus one byte for each mount,
            // as `mount_source_bytes` reckons it.
            return fmt::format(
                "the run needs {} mounts whose source paths take {} bytes, more than the container runtime can pass "
                "({} bytes with podman's own): most are the git metadata of the repositories in the workspace; run kiv "
                "in a directory with fewer git repositories below it",
                e.mounts, e.bytes, e.limit);
          },
      },
      kind);
}

}  // namespace kiv
