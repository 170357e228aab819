#include "doctor/image_probes.h"

#include <fmt/format.h>

#include "process/child_process.h"
#include "util/display_text.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kiv {

namespace {

std::unexpected<Error> start_failure(const Error& error) {
  return std::unexpected(Error(fmt::format("failed to start podman: {}", error.display()), error.os_code));
}

/// 0 and 1 are podman's two answers; anything else is podman failing to answer.
std::optional<bool> answer_of(const ExitStatus& status) {
  if (status.exited && status.code == 0) return true;
  if (status.exited && status.code == 1) return false;
  return std::nullopt;
}

}  // namespace

Result<bool> probe_image_command(const PodmanHost& podman, std::string_view image, std::string_view command,
                                 ProbeStreams streams) {
  const std::string probe = "command -v " + shell_quote(command) + " >/dev/null 2>&1";
  SpawnRequest request =
      podman.request({"run", "--rm", "--pull=never", "--entrypoint", "bash", std::string(image), "-lc", probe});
  request.stdin_mode = Stdio::null;
  request.stdout_mode = streams.shown ? Stdio::inherit : Stdio::null;
  request.stderr_mode = streams.shown ? Stdio::inherit : Stdio::null;
  auto child = Child::spawn(request);
  if (!child) return start_failure(child.error());
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  if (auto answer = answer_of(*status)) return *answer;
  return fail("podman exited with {}", status->display());
}

}  // namespace kiv
