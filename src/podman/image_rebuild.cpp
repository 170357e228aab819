/*
 * Builds a sandbox image anew and then clears away the one it displaced. The id behind the image
 * name is read before the build and again after it, and only a changed id leads to a removal. The
 * removal first lists the containers, and a container using the old image, or a listing that
 * fails, turns it into a warning. Failures travel as one error type whose kind names the stage. No
 * state is kept between calls.
 */
#include "podman/image_rebuild.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "process/child_process.h"
#include "process/interruptible_waits.h"
#include "util/text.h"

namespace kiv {

namespace {

using Kind = UpdateImageError::Kind;

/// Image ids and container listings are short; these bounds only stop a runaway answer.
constexpr std::size_t MAX_IMAGE_ID_OUTPUT = 64 * 1024;
constexpr std::size_t MAX_CONTAINER_LIST_OUTPUT = 16 * 1024 * 1024;
// Applies to the answer of the removal command, of which only the exit status and the error text
// are used.
constexpr std::size_t MAX_ERROR_OUTPUT = 64 * 1024;

// Returns the bare unexpected value, so the same helper serves functions whose success types
// differ: nothing, an optional id or a list of containers.
std::unexpected<UpdateImageError> failure(Kind kind, std::string message) {
  return std::unexpected(UpdateImageError{kind, std::move(message)});
}

/// " (" + podman's error output + ")", or nothing when it wrote none.
std::string error_detail(const CapturedOutput& output) {
  // The converted text needs its own variable because the trimmed view points into it until the
  // message is formatted.
  std::string text = to_utf8_lossy(output.stderr_text);
  std::string_view trimmed = trim_unicode_whitespace(text);
  return trimmed.empty() ? std::string() : fmt::format(" ({})", trimmed);
}

// The result is a view into the caller's text, so it must not outlive it. The 7 is the length of
// "sha256:", and an id without that prefix comes back unchanged.
std::string_view without_sha256_prefix(std::string_view id) {
  if (id.starts_with("sha256:")) id.remove_prefix(7);
  return id;
}

// An error here means the capture itself failed. A podman that ran and exited with a failure is
// still a value, so callers must look at the status before they use the output.
Result<CapturedOutput> run_podman_captured(const PodmanHost& host, std::vector<std::string> words,
                                           std::size_t max_output) {
  CaptureOptions options;
  options.max_output_bytes = max_output;
  return host.capture(std::move(words), options);
}

// The short id is for reading, while the suggested command carries the full id, which stays
// unambiguous.
void report_in_use(const PodmanHost& host, std::string_view previous, const std::vector<std::string>& containers) {
  host.report(
      ProgressKind::warning,
      fmt::format("warning: previous image {} is still used by container(s) {}; keeping it\n"
                  "  remove those containers when no longer needed, then run: podman image rm {}\n",
                  short_image_id(previous), fmt::join(containers, ", "), previous));
}

/// A container podman cannot list (one whose network namespace is gone makes `ps` fail) may
/// still use the image: it stays, and the rebuild that already succeeded is no failure.
void report_unknown_use(const PodmanHost& host, std::string_view previous, const UpdateImageError& lookup) {
  host.report(ProgressKind::warning,
              fmt::format("warning: cannot tell whether previous image {} is still used, so it is kept: {}\n"
                          "  when no container uses it any more, run: podman image rm {}\n",
                          short_image_id(previous), lookup.message, previous));
}

/// Removes the image the build replaced, unless a container uses it or the containers cannot
/// be listed.
std::expected<void, UpdateImageError> remove_previous_image(const PodmanHost& host, const std::string& previous) {
  auto users = find_containers_using_image(host, previous);
  // A listing cut short because this program is asked to end is no news of the image.
  if (!users && pending_interruption() != 0) return std::unexpected(users.error());
  if (!users) {
    report_unknown_use(host, previous, users.error());
    return {};
  }
  if (!users->empty()) {
    report_in_use(host, previous, *users);
    return {};
  }
  // The listing above is only a snapshot, so podman has the last word here: a container created in
  // between makes it refuse, which the exit code check below handles.
  auto removed = run_podman_captured(host, podman_image_rm_args(previous), MAX_ERROR_OUTPUT);
  if (!removed) return failure(Kind::remove_previous_image, removed.error().display());
  if (removed->status.success()) {
    host.report(ProgressKind::step, fmt::format("Removed previous image {}.\n", short_image_id(previous)));
    return {};
  }
  // Exit code 2 is podman refusing an image in use: a container may have appeared since.
  if (removed->status.exited && removed->status.code == 2) {
    auto again = find_containers_using_image(host, previous);
    if (!again) {
      report_unknown_use(host, previous, again.error());
      return {};
    }
    // When the second listing is empty too, no container explains the refusal, and control falls
    // through to the failure below.
    if (!again->empty()) {
      report_in_use(host, previous, *again);
      return {};
    }
  }
  return failure(Kind::remove_previous_image,
                 fmt::format("image rm exited with {}{}", removed->status.display(), error_detail(*removed)));
}

}  // namespace

// The switch has no default, so a compiler can warn when a new kind lacks a prefix. The return
// after it covers a value outside the enumerators. For example, build_image with "exited with 1"
// reads "podman build failed: exited with 1".
std::string UpdateImageError::display() const {
  switch (kind) {
    case Kind::missing_containerfile: return "missing Containerfile: " + message;
    case Kind::inspect_image: return "failed to inspect existing image: " + message;
    case Kind::build_image: return "podman build failed: " + message;
    case Kind::remove_previous_image: return "failed to remove previous image: " + message;
  }
  return message;
}

// No force flag is passed. Podman's refusal to remove an image in use is what
// remove_previous_image relies on when its own listing is out of date.
std::vector<std::string> podman_image_rm_args(std::string_view image_id) {
  return {"image", "rm", std::string(image_id)};
}

// "sha256:0123456789abcdef" gives "0123456789ab". An id shorter than 12 characters is returned
// whole, since substr stops at the end.
std::string short_image_id(std::string_view image_id) {
  return std::string(without_sha256_prefix(image_id).substr(0, 12));
}

// Two questions are asked because the first separates a missing image from a failure. Once podman
// has said the image exists, a failed inspection is an error and not an absence.
std::expected<std::optional<std::string>, UpdateImageError> inspect_image_id(const PodmanHost& host,
                                                                             std::string_view image) {
  auto exists = Child::spawn(host.request({"image", "exists", std::string(image)}));
  if (!exists) return failure(Kind::inspect_image, exists.error().display());
  auto exists_status = exists->wait();
  if (!exists_status) return failure(Kind::inspect_image, exists_status.error().display());
  // This has to come before the general success check, which would turn a missing image, the
  // normal case of a first build, into an error.
  if (exists_status->exited && exists_status->code == 1) return std::optional<std::string>();
  if (!exists_status->success()) {
    return failure(Kind::inspect_image, fmt::format("image exists exited with {}", exists_status->display()));
  }
  auto inspected =
      run_podman_captured(host, {"image", "inspect", "--format", "{{.Id}}", std::string(image)}, MAX_IMAGE_ID_OUTPUT);
  if (!inspected) return failure(Kind::inspect_image, inspected.error().display());
  if (!inspected->status.success()) {
    return failure(Kind::inspect_image, fmt::format("image inspect exited with {}", inspected->status.display()));
  }
  // A bad byte is refused and not replaced: the id is later compared and handed to the removal, so
  // an altered one would name a different image or none.
  if (auto invalid = first_invalid_utf8_offset(inspected->stdout_text)) {
    return failure(Kind::inspect_image, fmt::format("non-UTF8 image id: invalid UTF-8 sequence at byte {}", *invalid));
  }
  std::string_view id = trim_unicode_whitespace(inspected->stdout_text);
  // Without this check an empty answer would be returned as the id of an existing image.
  if (id.empty()) return failure(Kind::inspect_image, "image inspect returned an empty id");
  return std::optional<std::string>(std::string(id));
}

// The filtering is done here, by exact comparison of ids. With the id "sha256:12ef", a line "abc",
// tab, "12ef" adds "abc" to the result. An empty list is what permits the removal, so whatever
// casts doubt on the listing is returned as an error instead.
std::expected<std::vector<std::string>, UpdateImageError> find_containers_using_image(const PodmanHost& host,
                                                                                      std::string_view image_id) {
  // Stopped containers hold on to their image as well, hence "--all", and "--external" adds those
  // made by other tools. "--no-trunc" is needed because shortened ids would not equal the full
  // one.
  auto listed =
      run_podman_captured(host, {"ps", "--all", "--external", "--no-trunc", "--format", "{{.ID}}\t{{.ImageID}}"},
                          MAX_CONTAINER_LIST_OUTPUT);
  if (!listed) return failure(Kind::remove_previous_image, listed.error().display());
  if (!listed->status.success()) {
    return failure(Kind::remove_previous_image,
                   fmt::format("container lookup exited with {}{}", listed->status.display(), error_detail(*listed)));
  }
  if (listed->stdout_truncated) {
    // A listing cut short could hide a container that still uses the image.
    return failure(Kind::remove_previous_image,
                   fmt::format("container lookup returned more than {} bytes", MAX_CONTAINER_LIST_OUTPUT));
  }
  if (auto invalid = first_invalid_utf8_offset(listed->stdout_text)) {
    return failure(
        Kind::remove_previous_image,
        fmt::format("container lookup returned non-UTF8 output: invalid UTF-8 sequence at byte {}", *invalid));
  }
  std::string_view wanted = without_sha256_prefix(trim_unicode_whitespace(image_id));
  std::vector<std::string> containers;
  for (std::string_view line : split_lines(listed->stdout_text)) {
    // Empty output therefore means that no container was found, not that the output was malformed.
    if (is_blank(line)) continue;
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      // Skipping a line that cannot be read might hide a container that uses the image, so the
      // whole lookup fails.
      return failure(Kind::remove_previous_image, fmt::format("unexpected container lookup output: {}", line));
    }
    std::string_view container = trim_unicode_whitespace(line.substr(0, tab));
    if (container.empty()) {
      return failure(Kind::remove_previous_image, "container lookup returned an empty container ID");
    }
    std::string_view image = without_sha256_prefix(trim_unicode_whitespace(line.substr(tab + 1)));
    if (image == wanted) containers.emplace_back(container);
  }
  return containers;
}

std::expected<void, UpdateImageError> rebuild_sandbox_image(const PodmanHost& host, const SandboxImageRecipe& recipe,
                                                            const ImageRebuildOptions& options) {
  struct stat status {};
  // The root directory has no parent to build in; it is no Containerfile either.
  if (!recipe.containerfile.has_filename() || stat(recipe.containerfile.c_str(), &status) != 0) {
    return failure(Kind::missing_containerfile, recipe.containerfile.string());
  }
  // Stays empty when the existing image is to be kept and when there was none, so neither case
  // leads to a removal.
  std::optional<std::string> previous;
  if (!options.keep_existing) {
    // Must happen before the build, which moves the name to the new image and leaves the old one
    // reachable only by its id.
    auto inspected = inspect_image_id(host, recipe.image);
    if (!inspected) return std::unexpected(inspected.error());
    previous = std::move(*inspected);
  }
  host.report(ProgressKind::step, fmt::format("Rebuilding {}\n", recipe.image));
  auto built = run_sandbox_image_build(host, recipe, options.pull);
  // Two different failures: podman could not be started or waited for, or it ran and ended without
  // success. Both return before the previous image is touched.
  if (!built) return failure(Kind::build_image, built.error().display());
  if (!built->success()) return failure(Kind::build_image, fmt::format("exited with {}", built->display()));

  if (options.keep_existing) {
    host.report(ProgressKind::step, "Keeping previous image because --keep-existing was provided.\n");
  } else if (previous) {
    auto current = inspect_image_id(host, recipe.image);
    if (!current) return std::unexpected(current.error());
    if (!*current) return failure(Kind::inspect_image, fmt::format("{}: missing after successful build", recipe.image));
    // A build served entirely from cached layers can end with the same id. The previous image is
    // then the current one, and removing it would take away what was just built.
    if (**current != *previous) {
      if (auto removed = remove_previous_image(host, *previous); !removed) return removed;
    }
  }
  // Also reached when the previous image was kept with a warning, because the rebuild itself
  // succeeded.
  host.report(
      ProgressKind::step,
      "\nDone. Image rebuilt with the configured tools.\n"
      "Run 'kiv update-agents' to install/update agent CLIs in volumes.\n");
  return {};
}

}  // namespace kiv
