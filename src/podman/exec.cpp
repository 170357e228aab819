#include "podman/exec.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <fmt/format.h>

#include "podman/args.h"
#include "podman/container_watch.h"
#include "podman/env_file.h"
#include "podman/facts_cache.h"
#include "podman/network.h"
#include "podman/podman_output.h"
#include "process/child_process.h"
#include "process/interruptible_waits.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

using Kind = PodmanRunError::Kind;

std::unexpected<PodmanRunError> podman_failure(Kind kind, std::string detail = {}) {
  return std::unexpected(PodmanRunError{kind, std::move(detail)});
}

int exit_code_of(const ExitStatus& status) { return status.exited ? status.code : 1; }

}  // namespace

SandboxImageRecipe image_recipe(const RunPlan& plan) {
  return SandboxImageRecipe{plan.image, plan.containerfile, plan.extra_dnf_packages, plan.tool_downloads};
}

PodmanRunError image_run_error(const SandboxImageError& error) {
  return PodmanRunError{error.kind == SandboxImageError::Kind::check ? Kind::image_check : Kind::image_build,
                        error.detail};
}

namespace {

std::vector<std::string> run_words(const RunPlan& plan, const std::filesystem::path& env_file,
                                   const std::vector<std::string>& agent_args) {
  std::vector<std::string> words = build_podman_run_args(plan, env_file);
  words.insert(words.end(), agent_args.begin(), agent_args.end());
  return words;
}

// How long podman gets to end the container on a passed-on signal before the container is
// removed by force, and how long after the signal podman is killed when it still runs.
constexpr std::chrono::seconds SIGNAL_GRACE{2};
constexpr std::chrono::seconds PODMAN_STOP_LIMIT{30};

/// The request to end that is passed on to podman: SIGTERM, SIGHUP, or a SIGINT that some
/// process sent (the terminal's own reaches podman by itself and is not reported here).
int noted_termination(const TerminationSignalCheck& terminated) {
  if (!terminated.requested) return 0;
  const int signal_number = terminated.requested();
  return signal_number == SIGTERM || signal_number == SIGHUP || signal_number == SIGINT ? signal_number : 0;
}

/// "SIGTERM" for 15.
std::string signal_name(int signal_number) {
  const char* name = sigabbrev_np(signal_number);
  return name == nullptr ? fmt::format("signal {}", signal_number) : fmt::format("SIG{}", name);
}

using Clock = std::chrono::steady_clock;

/// Empties the wake descriptor. A handler notes its signal before it writes the byte, so a
/// request asked for after this sees every signal whose byte went, and one that comes later
/// wakes the next wait.
void empty_wake_descriptor(int descriptor) {
  char bytes[64];
  while (::read(descriptor, bytes, sizeof bytes) > 0) {
  }
}

/// Sleeps until podman ends (its pidfd), a signal is noted (with `watch_signals`, the check's
/// wake descriptor, emptied when it woke the wait), or `until`, whichever comes first. An idle
/// run costs nothing here: no time-out unless something is due. What cannot wake the wait
/// (no pidfd, a check without a descriptor) is looked at every `UNWOKEN_SIGNAL_CHECK`.
void wait_for_podman_or_signal(const UniqueFd& pidfd, const TerminationSignalCheck& terminated, bool watch_signals,
                               Clock::time_point until) {
  const int wake = watch_signals && terminated.requested ? terminated.wake_descriptor : -1;
  const Clock::time_point now = Clock::now();
  if (!pidfd || (watch_signals && terminated.requested && wake < 0)) {
    until = std::min(until, now + UNWOKEN_SIGNAL_CHECK);
  }
  int timeout = -1;
  if (until != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }
  pollfd waits[2] = {{pidfd ? pidfd.get() : -1, POLLIN, 0}, {wake, POLLIN, 0}};
  if (poll(waits, 2, timeout) > 0 && (waits[1].revents & POLLIN) != 0) empty_wake_descriptor(wake);
}

/// Stops and removes the run's container, whatever podman did with the signal: podman may
/// pass it on to the container's init, which does not end on it, or end itself and leave
/// the container running without its --rm. A removal that fails is said: the container may
/// run on, and the user is the one left to remove it.
void remove_run_container(const PodmanHost& host, const std::string& container_name) {
  auto removed = remove_container(host, container_name);
  if (removed) return;
  host.report(ProgressKind::warning,
              fmt::format("warning: could not remove container {}: {}\n", container_name, removed.error().display()));
}

/// How podman ended, and what kiv did to it meanwhile.
struct PodmanEnding {
  ExitStatus status;
  int passed_on = 0;    ///< the request to end passed on to podman; 0 when none was
  bool killed = false;  ///< kiv killed podman, which had not ended `PODMAN_STOP_LIMIT` after it
};

/// Waits for podman to end. A request to end noted meanwhile is passed on to podman; once
/// podman ended, or after a short grace, the container is removed by force, and a podman that
/// still runs `PODMAN_STOP_LIMIT` after the signal is killed.
std::expected<PodmanEnding, PodmanRunError> wait_passing_signals_on(const PodmanHost& host, Child& podman,
                                                                    const std::string& container_name,
                                                                    const TerminationSignalCheck& terminated) {
  PodmanEnding ending;
  bool removed = false;
  auto removal_due = Clock::time_point::max();
  auto kill_due = Clock::time_point::max();
  const UniqueFd pidfd = open_pidfd(podman.pid());
  for (;;) {
    auto status = podman.try_wait();
    if (!status) return podman_failure(Kind::spawn, status.error().display());
    if (*status) {
      // Podman may have ended on the signal (ours, or the terminal's hangup) without its --rm.
      if (!removed && (ending.passed_on != 0 || noted_termination(terminated) != 0)) {
        remove_run_container(host, container_name);
      }
      ending.status = **status;
      return ending;
    }
    const auto now = Clock::now();
    if (ending.passed_on == 0) {
      if (const int signal_number = noted_termination(terminated); signal_number != 0) {
        ending.passed_on = signal_number;
        podman.signal(signal_number);
        removal_due = now + SIGNAL_GRACE;
        kill_due = now + PODMAN_STOP_LIMIT;
      }
    } else if (!removed && now >= removal_due) {
      remove_run_container(host, container_name);
      removed = true;
    } else if (removed && now >= kill_due) {
      podman.kill_and_wait();
      auto killed = podman.wait();
      if (!killed) return podman_failure(Kind::spawn, killed.error().display());
      ending.status = *killed;
      ending.killed = true;
      return ending;
    }
    // Until a request to end is passed on, nothing is due but podman's end or a signal.
    wait_for_podman_or_signal(pidfd, terminated, ending.passed_on == 0, removed ? kill_due : removal_due);
  }
}

/// Says how podman ended where that is not the container's answer: kiv stopped or killed it
/// on a request to end, or something else ended it by a signal (then the container, which
/// runs on without podman and never gets its --rm, is removed).
void report_podman_ending(const PodmanHost& host, const PodmanEnding& ending, const std::string& container_name,
                          const TerminationSignalCheck& terminated) {
  if (ending.killed) {
    host.report(ProgressKind::warning, fmt::format("warning: killed podman: it did not end {} s after {}\n",
                                                   PODMAN_STOP_LIMIT.count(), signal_name(ending.passed_on)));
  } else if (ending.passed_on != 0) {
    host.report(ProgressKind::step, fmt::format("[kiv] stopped podman after {}\n", signal_name(ending.passed_on)));
  } else if (!ending.status.exited) {
    host.report(ProgressKind::warning, fmt::format("error: podman ended by signal {}\n", ending.status.signal));
    if (noted_termination(terminated) == 0) remove_run_container(host, container_name);
  }
}

/// Starts the container: podman with the terminal's streams and the payload descriptors at
/// 3.., watched should this program die, and waits. Nothing starts once this program was
/// asked to end; from the start on, waits no longer give way: a signal is passed on to
/// podman, and what follows is clean-up that must finish.
std::expected<int, PodmanRunError> start_and_wait(const PodmanHost& host, std::vector<std::string> words,
                                                  const std::vector<UniqueFd>& payloads,
                                                  const std::string& container_name,
                                                  const std::filesystem::path& runtime_directory,
                                                  const TerminationSignalCheck& terminated,
                                                  const std::function<void(int)>& ended) {
  if (const int signal_number = pending_interruption(); signal_number != 0) {
    return std::unexpected(PodmanRunError::interrupted(signal_number));
  }
  end_interruptible_waits();
  // Failing to set the watch up costs only the clean-up after a killed run, not the run.
  auto watch = ContainerWatch::arm(host, container_name, runtime_directory, host.facts.process_id);
  if (watch) watch->add_run_options(words);
  SpawnRequest request = host.request(words);
  for (const UniqueFd& fd : payloads) request.placed_fds.push_back(fd.get());
  bool spawned = false;
  auto spawn = [&]() -> Result<Child> {
    spawned = true;
    return Child::spawn(request);
  };
  auto child = host.start_container ? host.start_container(spawn) : spawn();
  if (!child) return podman_failure(spawned ? Kind::spawn : Kind::refused, child.error().display());
  auto ending = wait_passing_signals_on(host, *child, container_name, terminated);
  if (!ending) return std::unexpected(ending.error());
  if (host.podman_ended_by_run) {
    if (auto why = host.podman_ended_by_run()) return podman_failure(Kind::refused, *why);
  }
  // After the ending is dealt with: a podman that died may have left its container running
  // until then.
  report_podman_ending(host, *ending, container_name, terminated);
  ended(exit_code_of(ending->status));
  return exit_code_of(ending->status);
}

void apply_podman_version(const PodmanHost& host, RunPlan& plan, const std::optional<std::string>& version) {
  if (!version) return;
  if (auto replacement = network_for_podman_version(plan.network, *version)) {
    host.report(ProgressKind::step, fmt::format("[kiv] Podman {} detected; using --network={} instead of {}\n",
                                                *version, *replacement, plan.network));
    plan.network = *replacement;
  }
}

/// The image check, unless the image's state is already known.
std::expected<ImageState, PodmanRunError> check_image(const PodmanHost& host, const RunPlan& plan, ImageState image) {
  if (image != ImageState::unchecked) return image;
  auto ensured = ensure_sandbox_image(host, image_recipe(plan));
  if (!ensured) return std::unexpected(image_run_error(ensured.error()));
  return *ensured;
}

/// The version question and the image check are independent. A version remembered for this
/// podman is read here and now; only when podman must be asked and the image checked as well is
/// the question asked on a thread beside the check, instead of adding its own start-up time.
std::expected<ImageState, PodmanRunError> adapt_network_and_image(const PodmanHost& host, RunPlan& plan,
                                                                  ImageState image) {
  auto identity = identify_podman(host);
  std::optional<std::string> version = identity ? cached_podman_version(host, *identity) : std::nullopt;
  if (version || image != ImageState::unchecked) {
    apply_podman_version(host, plan, version ? version : ask_podman_version(host, identity));
    return check_image(host, plan, image);
  }
  auto asked = std::async(std::launch::async, [&host, &identity] { return ask_podman_version(host, identity); });
  auto checked = check_image(host, plan, image);
  apply_podman_version(host, plan, asked.get());
  return checked;
}

/// After a first exit code, the replacement network mode when podman rejected slirp4netns.
std::expected<std::optional<std::string>, PodmanRunError> retry_network(const PodmanHost& host, const RunPlan& plan,
                                                                        int exit_code) {
  if (!is_slirp4netns_rejection_exit(plan.network, exit_code)) return std::optional<std::string>();
  auto diagnostics = probe_podman_network(host, plan.image, plan.network);
  if (!diagnostics) return podman_failure(Kind::spawn, diagnostics.error().display());
  auto replacement = network_fallback_for_rejection(plan.network, exit_code, *diagnostics);
  if (replacement) {
    host.report(ProgressKind::step, fmt::format("[kiv] Podman rejected --network={}; retrying with --network={}\n",
                                                plan.network, *replacement));
  }
  return replacement;
}

/// Whether the image a failed start relied on from memory is gone; then it is built again.
/// Returns true when the run should be tried again.
std::expected<bool, PodmanRunError> rebuild_missing_image(const PodmanHost& host, const RunPlan& plan) {
  auto rebuilt = rebuild_sandbox_image_if_gone(host, image_recipe(plan));
  if (!rebuilt) return std::unexpected(image_run_error(rebuilt.error()));
  return *rebuilt;
}

/// Refuses payload runs against a remote podman: descriptors cannot travel there.
std::expected<void, PodmanRunError> require_local_podman(const PodmanHost& host) {
  for (const char* name : {"CONTAINER_HOST", "CONTAINER_CONNECTION"}) {
    auto value = host.facts.getenv(name);
    if (value && !value->empty()) return podman_failure(Kind::remote_podman);
  }
  CaptureOptions options;
  options.max_output_bytes = 1024 * 1024;
  auto listed = host.capture({"system", "connection", "list", "--format", "{{.Default}}"}, options);
  if (!listed) return podman_failure(Kind::local_podman_check, listed.error().display());
  if (!listed->status.success()) return podman_failure(Kind::local_podman_check, "podman connection-list probe failed");
  std::string connections = to_utf8_lossy(listed->stdout_text);
  for (std::string_view line : split_lines(connections)) {
    if (ascii_lowercase(trim_unicode_whitespace(line)) == "true") return podman_failure(Kind::remote_podman);
  }
  return {};
}

/// Whether a run whose container ended with `exit_code` may start it again
/// (`run_with_retries`): after podman's own failure with an image it only remembered, or its
/// refusal of slirp4netns.
bool may_start_again(const RunPlan& plan, ImageState image, int exit_code) {
  return (exit_code == 125 && image == ImageState::remembered) ||
         is_slirp4netns_rejection_exit(plan.network, exit_code);
}

/// One start of the container; `payloads` gives the descriptors for it.
using Attempt = std::function<std::expected<int, PodmanRunError>(const RunPlan&)>;

/// The shared road of both kinds of run: preparation, the first start, and the two retries.
std::expected<int, PodmanRunError> run_with_retries(
    const PodmanHost& host, const RunPlan& original, const std::vector<std::string>& agent_args, ImageState image,
    const std::function<std::expected<std::vector<UniqueFd>, PodmanRunError>()>& payloads,
    const TerminationSignalCheck& terminated) {
  RunPlan plan = original;
  auto state = adapt_network_and_image(host, plan, image);
  // A question cut short because this program is asked to end says nothing about podman.
  if (const int signal_number = pending_interruption(); signal_number != 0) {
    return std::unexpected(PodmanRunError::interrupted(signal_number));
  }
  if (!state) return std::unexpected(state.error());
  auto runtime = runtime_dir(host.facts);
  if (!runtime) return podman_failure(Kind::env_file, runtime.error().display());
  auto env_file = write_podman_env_file(plan.env.env_file_entries, *runtime, host.facts.process_id);
  if (!env_file) return podman_failure(Kind::env_file, env_file.error().display());

  auto attempt = [&]() -> std::expected<int, PodmanRunError> {
    auto descriptors = payloads();
    if (!descriptors) return std::unexpected(descriptors.error());
    return start_and_wait(host, run_words(plan, env_file->path(), agent_args), *descriptors, plan.container_name,
                          *runtime, terminated, [&](int exit_code) {
                            if (host.container_ended && !may_start_again(plan, *state, exit_code)) {
                              host.container_ended();
                            }
                          });
  };
  auto exit_code = attempt();
  if (!exit_code) return exit_code;
  // A run that was asked to end is not started again.
  if (noted_termination(terminated) != 0) return exit_code;
  if (*exit_code == 125 && *state == ImageState::remembered) {
    auto rebuilt = rebuild_missing_image(host, plan);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    if (*rebuilt) {
      exit_code = attempt();
      if (!exit_code || noted_termination(terminated) != 0) return exit_code;
    }
  }
  auto replacement = retry_network(host, plan, *exit_code);
  if (!replacement) return std::unexpected(replacement.error());
  if (*replacement && noted_termination(terminated) == 0) {
    plan.network = **replacement;
    exit_code = attempt();
  }
  // Podman's own failures end with 125, and what it said may have scrolled away or been
  // nothing at all.
  if (exit_code && *exit_code == 125 && noted_termination(terminated) == 0) {
    host.report(ProgressKind::warning, "error: podman run exited with status 125\n");
  }
  return exit_code;
}

}  // namespace

PodmanRunError PodmanRunError::interrupted(int signal_number) {
  PodmanRunError error{Kind::interrupted, {}};
  error.signal = signal_number;
  return error;
}

std::string PodmanRunError::display() const {
  switch (kind) {
    case Kind::image_check: return "could not check image: " + detail;
    case Kind::image_build: return "image build failed: " + detail;
    case Kind::env_file: return "failed to create env file: " + detail;
    case Kind::spawn: return "failed to start podman: " + detail;
    case Kind::payload_count_mismatch:
      return fmt::format("payload descriptor count mismatch (expected {}, received {})", expected, received);
    case Kind::remote_podman:
      return "--op-secret-set requires local Podman; remote Podman connections cannot preserve anonymous descriptors";
    case Kind::local_podman_check:
      return "could not verify a local Podman connection required by --op-secret-set: " + detail;
    case Kind::invalid_argument: return "invalid Podman argument";
    case Kind::payload_preparation: return "1Password payload preparation failed: " + detail;
    case Kind::interrupted: return fmt::format("interrupted by signal {} before the container started", signal);
    case Kind::refused: return detail;
  }
  return detail;
}

std::expected<int, PodmanRunError> run_podman(const PodmanHost& host, const RunPlan& plan,
                                              const std::vector<std::string>& agent_args, ImageState image,
                                              const TerminationSignalCheck& terminated) {
  if (plan.op_payload_count != 0) {
    return std::unexpected(PodmanRunError{Kind::payload_count_mismatch, {}, plan.op_payload_count, 0});
  }
  return run_with_retries(
      host, plan, agent_args, image, [] { return std::expected<std::vector<UniqueFd>, PodmanRunError>(); }, terminated);
}

std::expected<int, PodmanRunError> run_podman_with_payloads(const PodmanHost& host, const RunPlan& plan,
                                                            const std::vector<std::string>& agent_args,
                                                            const std::vector<OnePasswordSource>& sources,
                                                            const OnePasswordFetcher& fetch, ImageState image,
                                                            const TerminationSignalCheck& terminated) {
  if (sources.empty() || !plan.op_bootstrap_container_path || plan.op_payload_count != sources.size()) {
    return std::unexpected(PodmanRunError{Kind::payload_count_mismatch, {}, plan.op_payload_count, sources.size()});
  }
  if (auto local = require_local_podman(host); !local) return std::unexpected(local.error());
  return run_with_retries(
      host, plan, agent_args, image,
      [&]() -> std::expected<std::vector<UniqueFd>, PodmanRunError> {
        std::vector<UniqueFd> descriptors;
        for (const OnePasswordSource& source : sources) {
          auto fetched = fetch(source);
          // Descriptors fetched so far close with the vector.
          if (!fetched) return podman_failure(Kind::payload_preparation, fetched.error().display());
          descriptors.push_back(std::move(*fetched));
        }
        return descriptors;
      },
      terminated);
}

}  // namespace kiv
