#include "podman/podman_output.h"

#include "process/child_process.h"
#include "util/text.h"

namespace kiv {

namespace {

/// Inspection output for thousands of containers stays far below this.
constexpr std::size_t max_podman_output_bytes = 64 * 1024 * 1024;

}  // namespace

Result<std::string> run_podman_output(const PodmanHost& host, const std::vector<std::string>& args) {
  CaptureOptions options;
  options.stdin_text = "";
  options.max_output_bytes = max_podman_output_bytes;
  auto result = host.capture(args, options);
  if (!result) return std::unexpected(result.error());
  if (!result->status.success()) {
    std::string joined;
    for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;
    return fail("podman {} failed: {}", joined, to_utf8_lossy(result->stderr_text));
  }
  if (result->stdout_truncated) return fail("podman output is larger than {} bytes", max_podman_output_bytes);
  if (!is_valid_utf8(result->stdout_text)) return fail("podman output is not valid UTF-8");
  return std::move(result->stdout_text);
}

}  // namespace kiv
