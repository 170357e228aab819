#include "doctor/image_probes.h"

#include <fmt/format.h>

#include "util/display_text.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kiv {

namespace {

// Podman's messages about one short container; anything larger is not shown.
constexpr std::size_t MAX_PROBE_MESSAGE_BYTES = 1024 * 1024;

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

ImageCommandProbe::ImageCommandProbe(Result<Child> podman, std::optional<MemoryFile> output,
                                     std::optional<MemoryFile> errors)
    : podman_(std::move(podman)), output_(std::move(output)), errors_(std::move(errors)) {}

ImageCommandProbe ImageCommandProbe::start(const PodmanHost& podman, std::string_view image, std::string_view command,
                                           ProbeStreams streams) {
  const std::string probe = "command -v " + shell_quote(command) + " >/dev/null 2>&1";
  SpawnRequest request =
      podman.request({"run", "--rm", "--pull=never", "--entrypoint", "bash", std::string(image), "-lc", probe});
  request.stdin_mode = Stdio::null;
  request.stdout_mode = Stdio::null;
  request.stderr_mode = Stdio::null;
  // Kept aside rather than shared: an answer that is dropped must leave no trace on our streams.
  std::optional<MemoryFile> output;
  std::optional<MemoryFile> errors;
  if (streams.shown) {
    auto made_output = MemoryFile::create("kiv-probe-output");
    auto made_errors = MemoryFile::create("kiv-probe-errors");
    if (made_output && made_errors) {
      output.emplace(std::move(*made_output));
      errors.emplace(std::move(*made_errors));
      request.stdout_mode = Stdio::file;
      request.stdout_file = output->fd();
      request.stderr_mode = Stdio::file;
      request.stderr_file = errors->fd();
    }
  }
  return ImageCommandProbe(Child::spawn(request), std::move(output), std::move(errors));
}

Result<bool> ImageCommandProbe::answer() {
  if (!podman_) return start_failure(podman_.error());
  auto status = podman_->wait();
  if (output_) messages_.output = output_->content(MAX_PROBE_MESSAGE_BYTES).value_or(std::string());
  if (errors_) messages_.errors = errors_->content(MAX_PROBE_MESSAGE_BYTES).value_or(std::string());
  if (!status) return std::unexpected(status.error());
  if (auto answer = answer_of(*status)) return *answer;
  return fail("podman exited with {}", status->display());
}

void ImageCommandProbe::discard() {
  if (podman_) (void)podman_->wait();
}

namespace {

constexpr std::string_view GUARD_COMMAND = "dcg";

}  // namespace

CommandGuardCheck::CommandGuardCheck(const PodmanHost& podman, std::string image, ProbeStreams streams)
    : podman_(podman), image_(std::move(image)), streams_(streams) {}

CommandGuardCheck CommandGuardCheck::start(const PodmanHost& podman, std::string image, ProbeStreams streams) {
  CommandGuardCheck check(podman, std::move(image), streams);
  check.remembered_ = cached_image_content_facts(podman, check.image_);
  if (!check.remembered_) check.probe_.emplace(ImageCommandProbe::start(podman, check.image_, GUARD_COMMAND, streams));
  return check;
}

Result<bool> CommandGuardCheck::answer(const std::optional<std::string>& id) {
  if (remembered_ && remembered_->id == id) return remembered_->has_dcg;
  // Once the ID is known the probe asks for the ID itself: the name may lead elsewhere by now.
  if (!probe_) probe_.emplace(ImageCommandProbe::start(podman_, id.value_or(image_), GUARD_COMMAND, streams_));
  auto found = probe_->answer();
  if (found && id) remember_image_content_facts(podman_, image_, ImageContentFacts{*id, *found});
  return found;
}

const ImageCommandProbe::Messages& CommandGuardCheck::messages() const {
  return probe_ ? probe_->messages() : no_messages_;
}

void CommandGuardCheck::discard() {
  if (probe_) probe_->discard();
}

}  // namespace kiv
