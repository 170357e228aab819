/*
 * Picks the pasta mode that stands in for slirp4netns, either from podman's version or from the
 * exit code and message of a refused run, and asks podman for its version or for a trial run's
 * output. Modes other than slirp4netns get no replacement.
 */
#include "podman/network.h"

#include <climits>

#include "podman/facts_cache.h"
#include "process/child_process.h"
#include "util/text.h"

namespace kiv {

namespace {

// The mapped address is the one slirp4netns uses for the host, so programs that rely on it keep
// working.
constexpr std::string_view PASTA_WITH_HOST_LOOPBACK = "pasta:--map-host-loopback,10.0.2.2";

}  // namespace

// The colon in the prefix keeps a longer word that merely begins with the name from matching.
bool is_slirp4netns_mode(std::string_view mode) { return mode == "slirp4netns" || mode.starts_with("slirp4netns:"); }

// Options are checked one by one between commas. In
// "slirp4netns:mtu=1500,allow_host_loopback=true" the second matches and selects the loopback
// form; without such an option the result is plain "pasta".
std::string pasta_network_for(std::string_view mode) {
  if (mode.starts_with("slirp4netns:")) {
    std::string_view options = mode.substr(std::string_view("slirp4netns:").size());
    while (true) {
      std::size_t comma = options.find(',');
      if (trim_unicode_whitespace(options.substr(0, comma)) == "allow_host_loopback=true") {
        return std::string(PASTA_WITH_HOST_LOOPBACK);
      }
      if (comma == std::string_view::npos) break;
      options.remove_prefix(comma + 1);
    }
  }
  return "pasta";
}

// Podman exits with 125 when it fails itself, as opposed to the command in the container.
bool is_slirp4netns_rejection_exit(std::string_view mode, int exit_code) {
  return exit_code == 125 && is_slirp4netns_mode(mode);
}

std::optional<std::string> network_fallback_for_rejection(std::string_view mode, int exit_code,
                                                          std::string_view diagnostics) {
  if (!is_slirp4netns_rejection_exit(mode, exit_code)) return std::nullopt;
  std::string lowered = ascii_lowercase(diagnostics);
  if (lowered.find("slirp4netns") == std::string::npos) return std::nullopt;
  // Naming slirp4netns is not enough: "slirp4netns failed" gives nothing, "slirp4netns is no
  // longer supported" gives a replacement.
  for (std::string_view word : {"pasta", "removed", "not supported", "no longer supported", "unsupported"}) {
    if (lowered.find(word) != std::string::npos) return pasta_network_for(mode);
  }
  return std::nullopt;
}

std::optional<std::string> network_for_podman_version(std::string_view network, std::string_view version) {
  if (!is_slirp4netns_mode(network)) return std::nullopt;
  // "6.0.0-rc1" is cut to "6" and qualifies, "5.4.2" to "5" and does not. Text that is not a
  // number changes nothing.
  std::string_view major_text = version.substr(0, version.find_first_of(".-"));
  unsigned long long major = 0;
  if (!parse_unsigned(major_text, UINT_MAX, major) || major < 6) return std::nullopt;
  std::string replacement = pasta_network_for(network);
  if (replacement == network) return std::nullopt;
  return replacement;
}

std::optional<std::string> ask_podman_version(const PodmanHost& host,
                                              const std::optional<ExecutableIdentity>& identity) {
  CaptureOptions options;
  options.max_output_bytes = 64 * 1024;
  auto result = host.capture({"version", "--format", "{{.Version}}"}, options);
  if (!result || !result->status.success()) return std::nullopt;
  std::string version(trim_unicode_whitespace(to_utf8_lossy(result->stdout_text)));
  if (version.empty()) return std::nullopt;
  if (identity) remember_podman_version(host, *identity, version);
  return version;
}

// The exit status is not reported, so a refused network is a normal result whose text the caller
// must judge.
Result<std::string> probe_podman_network(const PodmanHost& host, std::string_view image, std::string_view network) {
  CaptureOptions options;
  options.max_output_bytes = 1024 * 1024;
  auto result = host.capture({"run", "--rm", "--pull=never", "--network", std::string(network), "--entrypoint", "bash",
                              std::string(image), "-lc", "true"},
                             options);
  if (!result) return std::unexpected(result.error());
  return to_utf8_lossy(result->stderr_text) + to_utf8_lossy(result->stdout_text);
}

}  // namespace kiv
