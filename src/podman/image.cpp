/*
 * Checks for sandbox images, builds them and probes what they offer, keeping the answers in the
 * facts cache. `ensure_sandbox_image` accepts a remembered image without asking podman and says so
 * in its result; `rebuild_sandbox_image_if_gone` is the later check for when that memory proves
 * stale. Both build through `build_sandbox_image`, and a successful build resets the remembered
 * facts, so `image_has_command_guard` probes the new image afresh.
 */
#include "podman/image.h"

#include <algorithm>

#include <fmt/format.h>

#include "podman/args.h"
#include "podman/facts_cache.h"
#include "process/child_process.h"
#include "util/display_text.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kiv {

std::string SandboxImageError::display() const {
  return (kind == Kind::check ? "could not check image: " : "image build failed: ") + detail;
}

Result<bool> podman_image_exists(const PodmanHost& host, std::string_view image) {
  CaptureOptions options;
  options.max_output_bytes = 64 * 1024;
  auto result = host.capture({"image", "exists", std::string(image)}, options);
  if (!result) {
    return std::unexpected(
        Error(fmt::format("failed to start podman: {}", result.error().display()), result.error().os_code));
  }
  // Exit code 0 means present and 1 absent. Any other end, such as code 125 or a signal, is an
  // error and not "absent", which would set off a needless build.
  if (result->status.exited && (result->status.code == 0 || result->status.code == 1)) {
    return result->status.code == 0;
  }
  // Podman's own message is preferred to the bare status. It may hold arbitrary bytes, so it is
  // made valid UTF-8 and escaped before it is shown.
  std::string said(trim_unicode_whitespace(to_utf8_lossy(result->stderr_text)));
  if (said.empty()) return fail("podman image exists exited with {}", result->status.display());
  return fail("{}", escaped_text(said));
}

namespace {

/// Podman's answer for `--format {{.Id}}` of one image: the ID and a line break, nothing else.
std::optional<std::string> image_id_of(std::string_view answer) {
  constexpr std::size_t ID_DIGITS = 64;
  // The exact length rejects an empty answer, several lines or an ID with a prefix such as
  // "sha256:". The caller then treats the ID as unknown rather than binding facts to a wrong one.
  if (answer.size() != ID_DIGITS + 1 || answer.back() != '\n') return std::nullopt;
  std::string_view id = answer.substr(0, ID_DIGITS);
  const bool hexadecimal =
      std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hexadecimal) return std::nullopt;
  return std::string(id);
}

}  // namespace

Result<ImagePresence> podman_image_presence(const PodmanHost& host, std::string_view image) {
  CaptureOptions options;
  // An answer of 65 bytes is wanted; anything past this is not kept and could not be one.
  options.max_output_bytes = 4 * 1024;
  auto inspected = host.capture({"image", "inspect", "--format", "{{.Id}}", std::string(image)}, options);
  if (inspected && inspected->status.success()) return ImagePresence{true, image_id_of(inspected->stdout_text)};
  // A failed inspect does not prove that the image is absent, so the plain existence check
  // decides; this second podman call is only made on that path.
  auto exists = podman_image_exists(host, image);
  if (!exists) return std::unexpected(exists.error());
  // Inspect failed on an image that exists: its ID stays unknown.
  return ImagePresence{*exists, std::nullopt};
}

Result<ExitStatus> run_sandbox_image_build(const PodmanHost& host, const SandboxImageRecipe& recipe, bool pull) {
  std::filesystem::path context = recipe.containerfile.parent_path();
  // "box/Containerfile" gives the context "box", while a bare "Containerfile" has an empty parent,
  // which has to become the current directory.
  if (context.empty()) context = ".";
  std::string packages;
  // The separator is added before each package but the first: "git" and "jq" become "git jq", and
  // no packages give an empty string.
  for (const std::string& package : recipe.extra_packages) packages += (packages.empty() ? "" : " ") + package;
  std::vector<BuildArg> args = {{"EXTRA_DNF_PACKAGES", packages},
                                {"EXTRA_TOOL_DOWNLOADS_B64", encode_tool_download_lock_b64(recipe.tool_downloads)}};
  // The child is spawned and waited for in the same thread, as `PodmanHost::request` asks. A build
  // that fails comes back as a status; the error path is for a podman that could not be started or
  // waited for.
  auto child =
      Child::spawn(host.request(build_image_build_args(recipe.image, recipe.containerfile, context, args, pull)));
  if (!child) return std::unexpected(child.error());
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  // A new image may offer other commands than the one it replaced.
  if (status->success()) remember_image_facts(host, recipe.image, ImageFacts{true, std::nullopt});
  return *status;
}

Result<void> build_sandbox_image(const PodmanHost& host, const SandboxImageRecipe& recipe, bool pull) {
  auto status = run_sandbox_image_build(host, recipe, pull);
  if (!status) return std::unexpected(status.error());
  // Here a failed build becomes an error, for callers that need the image and not the status.
  if (!status->success()) return fail("podman build exited with {}", status->display());
  return {};
}

std::expected<ImageState, SandboxImageError> ensure_sandbox_image(const PodmanHost& host,
                                                                  const SandboxImageRecipe& recipe) {
  // The image may have been removed since; `remembered` tells the caller that podman was not
  // asked.
  if (cached_image_facts(host, recipe.image).seen) return ImageState::remembered;
  auto exists = podman_image_exists(host, recipe.image);
  if (!exists) return std::unexpected(SandboxImageError{SandboxImageError::Kind::check, exists.error().display()});
  if (*exists) {
    remember_image_facts(host, recipe.image, ImageFacts{true, std::nullopt});
    return ImageState::confirmed;
  }
  host.report(ProgressKind::step, fmt::format("Building sandbox image: {}\n", escaped_text(recipe.image)));
  if (auto built = build_sandbox_image(host, recipe, true); !built) {
    return std::unexpected(SandboxImageError{SandboxImageError::Kind::build, built.error().display()});
  }
  return ImageState::confirmed;
}

std::expected<bool, SandboxImageError> rebuild_sandbox_image_if_gone(const PodmanHost& host,
                                                                     const SandboxImageRecipe& recipe) {
  auto exists = podman_image_exists(host, recipe.image);
  if (!exists) return std::unexpected(SandboxImageError{SandboxImageError::Kind::check, exists.error().display()});
  if (*exists) return false;
  // The facts are forgotten before the build: should it fail, the next run asks podman instead of
  // relying on an image that is gone.
  remember_image_facts(host, recipe.image, ImageFacts{});
  const std::string image = escaped_text(recipe.image);
  host.report(ProgressKind::step,
              fmt::format("[kiv] The sandbox image {} no longer exists.\nBuilding sandbox image: {}\n", image, image));
  if (auto built = build_sandbox_image(host, recipe, true); !built) {
    return std::unexpected(SandboxImageError{SandboxImageError::Kind::build, built.error().display()});
  }
  return true;
}

Result<bool> image_has_command(const PodmanHost& host, std::string_view image, std::string_view command) {
  // Quoting keeps the name a single shell word, and the output is discarded because only the exit
  // status carries the answer.
  std::string probe = "command -v " + shell_quote(command) + " >/dev/null 2>&1";
  // --pull=never: a missing image must never be fetched and run implicitly by a probe.
  CaptureOptions options;
  options.max_output_bytes = 64 * 1024;
  // Bash replaces the image's own entrypoint, so what follows the image name is passed to bash;
  // `-l` makes it a login shell, which reads the profile that may extend PATH.
  auto result =
      host.capture({"run", "--rm", "--pull=never", "--entrypoint", "bash", std::string(image), "-lc", probe}, options);
  if (!result) return std::unexpected(result.error());
  // `command -v` answers 0 or 1; anything else is podman failing to run the image at all.
  if (result->status.exited && (result->status.code == 0 || result->status.code == 1)) return result->status.code == 0;
  return fail("podman exited with {}", result->status.display());
}

Result<bool> image_has_command_guard(const PodmanHost& host, std::string_view image) {
  ImageFacts facts = cached_image_facts(host, image);
  // A remembered false is an answer too; only an empty value leads to a probe.
  if (facts.has_dcg) return *facts.has_dcg;
  auto answer = image_has_command(host, image, "dcg");
  // A failed probe is not remembered, so the next call tries again.
  if (!answer) return answer;
  // The probe ran, so the image exists. Without this flag `remember_image_facts` would erase the
  // entry instead of storing the answer.
  facts.seen = true;
  facts.has_dcg = *answer;
  remember_image_facts(host, image, facts);
  return answer;
}

}  // namespace kiv
