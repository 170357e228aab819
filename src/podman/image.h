#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "podman/host.h"
#include "process/child_process.h"
#include "sandbox_tools/tool_download_lock.h"
#include "util/error.h"

namespace kiv {

/// What the sandbox image is built from.
struct SandboxImageRecipe {
  std::string image;
  std::filesystem::path containerfile;
  std::vector<std::string> extra_packages;
  std::vector<LockedToolDownload> tool_downloads;
};

/// How much a run knows about its image before podman starts.
enum class ImageState {
  unchecked,   ///< nothing asked yet
  remembered,  ///< seen before according to the per-user cache, not asked this time
  confirmed,   ///< asked or built during this run
};

/// Why the sandbox image could not be made sure of.
struct SandboxImageError {
  enum class Kind {
    check,  ///< podman could not say whether the image exists
    build,  ///< the image was missing and building it failed
  };
  Kind kind = Kind::build;
  std::string detail;  ///< podman's message, or how podman ended

  /// "could not check image: {detail}" or "image build failed: {detail}".
  std::string display() const;
};

/// Whether podman has `image`, by `podman image exists`: exit 0 yes, exit 1 no. Anything else
/// (a locked or broken store, a podman that cannot start) is an error, never a missing image:
/// its text is podman's own message (standard error, trimmed and escaped for the terminal),
/// or how podman ended when it said nothing. Every "is the image there" question of a run
/// and of the doctor goes through here (the doctor's by way of `podman_image_presence`).
Result<bool> podman_image_exists(const PodmanHost& host, std::string_view image);

/// Whether podman has an image, and which.
struct ImagePresence {
  bool exists = false;
  /// The image's ID when podman gave one of its shape (64 lower-case hexadecimal digits and a
  /// line break); nothing for a missing image or an answer of any other shape.
  std::optional<std::string> id;
  bool operator==(const ImagePresence&) const = default;
};

/// Whether podman has `image` and its ID, by `podman image inspect`: one question when the image
/// exists. Podman's failure to inspect is the same for a missing image and for a store it
/// cannot read, so then `podman_image_exists` decides, with its errors; an existing image whose
/// ID came back malformed has no ID here.
Result<ImagePresence> podman_image_presence(const PodmanHost& host, std::string_view image);

/// Runs `podman build` for `recipe` exactly as `build_sandbox_image` does and returns how podman
/// ended; an error only when podman could not be started or waited for (the system's text).
/// When the build succeeded the per-user cache records the image as seen and forgets what was
/// known of its commands.
Result<ExitStatus> run_sandbox_image_build(const PodmanHost& host, const SandboxImageRecipe& recipe, bool pull);

/// Builds the image with `podman build` from the Containerfile's directory, with the build
/// arguments EXTRA_DNF_PACKAGES and EXTRA_TOOL_DOWNLOADS_B64, pulling the base image when
/// `pull` is set. Podman's output goes to the terminal. On success the per-user cache records
/// the image as seen and forgets what was known of its commands. The error is the text shown
/// after "image build failed: ".
Result<void> build_sandbox_image(const PodmanHost& host, const SandboxImageRecipe& recipe, bool pull);

/// Makes sure the image exists: when the cache remembers it, nothing is asked (`remembered`);
/// otherwise podman is asked, and a missing image is built after the progress step "Building
/// sandbox image: {image}" (`confirmed`). When podman cannot answer, nothing is built
/// (`SandboxImageError::Kind::check`).
std::expected<ImageState, SandboxImageError> ensure_sandbox_image(const PodmanHost& host,
                                                                  const SandboxImageRecipe& recipe);

/// The one "rebuild if gone" rule, for an image that was only remembered from earlier runs:
/// podman is asked whether it still exists; when it does, nothing happens (false); when it is
/// gone, the memory of it is dropped and it is built again after the progress step "[kiv] The
/// sandbox image {image} no longer exists." and "Building sandbox image: {image}" (true).
/// A podman that cannot answer builds nothing (`SandboxImageError::Kind::check`).
std::expected<bool, SandboxImageError> rebuild_sandbox_image_if_gone(const PodmanHost& host,
                                                                     const SandboxImageRecipe& recipe);

/// Whether `command` exists inside `image`, asked with a throw-away container that never
/// pulls. An error when podman cannot be started or cannot run the image.
Result<bool> image_has_command(const PodmanHost& host, std::string_view image, std::string_view command);

/// Whether the image offers the destructive-command guard "dcg": the remembered answer for the
/// image when there is one, else asked and remembered.
Result<bool> image_has_command_guard(const PodmanHost& host, std::string_view image);

}  // namespace kiv
