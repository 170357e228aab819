#include "doctor/image_probes.h"

#include <algorithm>
#include <array>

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

}  // namespace

ImageCommandProbe::ImageCommandProbe(Result<Child> podman, std::size_t commands, std::optional<MemoryFile> output,
                                     std::optional<MemoryFile> errors)
    : podman_(std::move(podman)), commands_(commands), output_(std::move(output)), errors_(std::move(errors)) {}

ImageCommandProbe ImageCommandProbe::start(const PodmanHost& podman, std::string_view image,
                                           std::span<const std::string_view> commands, ProbeStreams streams) {
  // The exit code has a bit set for each command that is missing: 0 is all there.
  std::string probe = "missing=0";
  for (std::size_t i = 0; i < commands.size() && i < MAX_COMMANDS; ++i) {
    probe +=
        fmt::format("; command -v {} >/dev/null 2>&1 || missing=$((missing | {}))", shell_quote(commands[i]), 1u << i);
  }
  probe += "; exit $missing";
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
  return ImageCommandProbe(Child::spawn(request), std::min(commands.size(), MAX_COMMANDS), std::move(output),
                           std::move(errors));
}

Result<std::vector<bool>> ImageCommandProbe::answer() {
  if (!podman_) return start_failure(podman_.error());
  auto status = podman_->wait();
  if (output_) messages_.output = output_->content(MAX_PROBE_MESSAGE_BYTES).value_or(std::string());
  if (errors_) messages_.errors = errors_->content(MAX_PROBE_MESSAGE_BYTES).value_or(std::string());
  if (!status) return std::unexpected(status.error());
  // Codes beyond the bits of the commands asked are podman (or the shell) failing to answer.
  const int all_missing = (1 << commands_) - 1;
  if (!status->exited || status->code < 0 || status->code > all_missing) {
    return fail("podman exited with {}", status->display());
  }
  std::vector<bool> found(commands_);
  for (std::size_t i = 0; i < commands_; ++i) found[i] = (status->code & (1 << i)) == 0;
  return found;
}

void ImageCommandProbe::discard() {
  if (podman_) (void)podman_->wait();
}

namespace {

/// The commands of `ImageCommands`, in the probe's order.
constexpr std::array<std::string_view, 3> PROBED_COMMANDS = {"dcg", "git", "ssh-keygen"};

ImageCommands commands_of(const ImageContentFacts& facts) {
  return ImageCommands{facts.has_dcg, facts.has_git, facts.has_ssh_keygen};
}

}  // namespace

ImageContentCheck::ImageContentCheck(const PodmanHost& podman, std::string image, ProbeStreams streams)
    : podman_(podman), image_(std::move(image)), streams_(streams) {}

ImageContentCheck ImageContentCheck::start(const PodmanHost& podman, std::string image, ProbeStreams streams) {
  ImageContentCheck check(podman, std::move(image), streams);
  check.remembered_ = cached_image_content_facts(podman, check.image_);
  if (!check.remembered_) {
    check.probe_.emplace(ImageCommandProbe::start(podman, check.image_, PROBED_COMMANDS, streams));
  }
  return check;
}

Result<ImageCommands> ImageContentCheck::answer(const std::optional<std::string>& id) {
  if (remembered_ && remembered_->id == id) return commands_of(*remembered_);
  // Once the ID is known the probe asks for the ID itself: the name may lead elsewhere by now.
  if (!probe_) probe_.emplace(ImageCommandProbe::start(podman_, id.value_or(image_), PROBED_COMMANDS, streams_));
  auto found = probe_->answer();
  if (!found) return std::unexpected(found.error());
  const ImageContentFacts facts{id.value_or(std::string()), (*found)[0], (*found)[1], (*found)[2]};
  if (id) remember_image_content_facts(podman_, image_, facts);
  return commands_of(facts);
}

const ImageCommandProbe::Messages& ImageContentCheck::messages() const {
  return probe_ ? probe_->messages() : no_messages_;
}

void ImageContentCheck::discard() {
  if (probe_) probe_->discard();
}

}  // namespace kiv
