/*
 * Runs podman to completion and hands back its standard output only when it is whole, valid UTF-8
 * and from a successful exit; otherwise the caller gets an error.
 */
#include "podman/podman_output.h"

#include "process/child_process.h"
#include "util/text.h"

namespace kiv {

namespace {

/// Inspection output for thousands of containers stays far below this.
constexpr std::size_t max_podman_output_bytes = 64 * 1024 * 1024;

}  // namespace

// Only the end is trimmed, so leading blanks and inner line breaks of a longer message survive.
std::string podman_error_text(std::string_view error_output) {
  std::string text = to_utf8_lossy(error_output);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

Result<std::string> run_podman_output(const PodmanHost& host, const std::vector<std::string>& args) {
  CaptureOptions options;
  options.stdin_text = "";
  options.max_output_bytes = max_podman_output_bytes;
  auto result = host.capture(args, options);
  if (!result) return std::unexpected(result.error());
  if (!result->status.success()) {
    std::string joined;
    for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;
    return fail("podman {} failed: {}", joined, podman_error_text(result->stderr_text));
  }
  // Checked before the encoding, since a cut can fall inside a multi-byte character and would then
  // be reported as invalid UTF-8.
  if (result->stdout_truncated) return fail("podman output is larger than {} bytes", max_podman_output_bytes);
  if (!is_valid_utf8(result->stdout_text)) return fail("podman output is not valid UTF-8");
  return std::move(result->stdout_text);
}

}  // namespace kiv
