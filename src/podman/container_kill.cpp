#include "podman/container_kill.h"

#include <chrono>

#include "podman/podman_output.h"

namespace kiv {

namespace {

constexpr std::chrono::seconds KILL_WAIT{30};

}  // namespace

Result<void> kill_container(const PodmanHost& host, const std::string& container_name) {
  CaptureOptions options;
  options.max_output_bytes = 64 * 1024;
  options.timeout = KILL_WAIT;
  auto killed = host.capture({"kill", "--signal", "KILL", container_name}, options);
  if (!killed) return std::unexpected(killed.error());
  if (killed->status.success()) return {};
  if (killed->timed_out) return fail("podman kill did not end within {} s", KILL_WAIT.count());
  std::string reason = podman_error_text(killed->stderr_text);
  if (reason.empty()) reason = "podman kill ended with " + killed->status.display();
  return std::unexpected(Error(reason));
}

}  // namespace kiv
