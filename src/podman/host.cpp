/*
 * Builds podman's command lines and starts the captured runs: `argv` puts the program before the
 * words, and `request` and both capture methods add the session and parent-death settings.
 */
#include "podman/host.h"

#include <signal.h>

#include "util/paths.h"

namespace kiv {

PodmanHost PodmanHost::real() {
  PodmanHost host;
  if (auto cache = cache_dir(host.facts)) host.cache_directory = *cache / "kiv";
  return host;
}

std::vector<std::string> PodmanHost::argv(std::vector<std::string> words) const {
  words.insert(words.begin(), program);
  return words;
}

SpawnRequest PodmanHost::request(std::vector<std::string> words) const {
  SpawnRequest spawn(argv(std::move(words)));
  spawn.parent_death_signal = SIGTERM;
  spawn.new_session = new_session;
  return spawn;
}

void PodmanHost::report(ProgressKind kind, std::string_view text) const {
  if (progress) progress(kind, text);
}

Result<CapturedOutput> PodmanHost::capture(std::vector<std::string> words, CaptureOptions options) const {
  // Both fields replace what the caller set; the other options, such as an output limit, pass
  // through.
  options.parent_death_signal = SIGTERM;
  options.new_session = new_session;
  return run_captured(argv(std::move(words)), options);
}

Result<CapturedOutput> PodmanHost::capture_to_completion(std::vector<std::string> words, CaptureOptions options) const {
  // Zero means no signal, and the session is forced whatever the host's `new_session` says.
  options.parent_death_signal = 0;
  options.new_session = true;
  return run_captured(argv(std::move(words)), options);
}

}  // namespace kiv
