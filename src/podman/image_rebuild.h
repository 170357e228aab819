#pragma once

// Rebuilding the sandbox image on request (`update-image`): podman builds it anew from the
// configured Containerfile with the configured packages and pinned downloads, and the image it
// replaced is removed unless a container still uses it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "podman/host.h"
#include "podman/image.h"

namespace kiv {

/// How the rebuild runs.
struct ImageRebuildOptions {
  /// The build is given "--pull" (newer base images are fetched).
  bool pull = true;
  /// The previous image is never inspected, compared or removed.
  bool keep_existing = false;
};

/// The failure of a rebuild; its display is a fixed prefix and the message.
struct UpdateImageError {
  enum class Kind {
    missing_containerfile,  ///< "missing Containerfile: " and the path
    inspect_image,          ///< "failed to inspect existing image: "
    build_image,            ///< "podman build failed: "
    remove_previous_image,  ///< "failed to remove previous image: "
  };
  Kind kind;
  std::string message;

  bool operator==(const UpdateImageError&) const = default;
  std::string display() const;
};

/// Rebuilds `recipe.image`. Gives the progress step "Rebuilding {image}", lets podman's build
/// output through, then deals with the image the build replaced (unless `keep_existing`): it
/// is removed (step "Removed previous image {short}.") when its id changed and no container
/// uses it; when containers use it, or podman cannot list the containers, a progress warning
/// says so and it is kept. Ends with the closing lines as a step. A failure after the build
/// leaves the new image built and the previous one in place.
std::expected<void, UpdateImageError> rebuild_sandbox_image(const PodmanHost& host, const SandboxImageRecipe& recipe,
                                                            const ImageRebuildOptions& options);

/// The id of the local image `image`, nothing when podman says there is none. Every failure is
/// `inspect_image`.
std::expected<std::optional<std::string>, UpdateImageError> inspect_image_id(const PodmanHost& host,
                                                                             std::string_view image);

/// The full ids of the containers (external ones included) whose image is `image_id`, in
/// podman's order; ids compare with any "sha256:" prefix removed on both sides. Every failure
/// is `remove_previous_image`.
std::expected<std::vector<std::string>, UpdateImageError> find_containers_using_image(const PodmanHost& host,
                                                                                      std::string_view image_id);

/// "image", "rm" and the id.
std::vector<std::string> podman_image_rm_args(std::string_view image_id);

/// The first 12 characters of an id after a leading "sha256:" (all of it when shorter).
std::string short_image_id(std::string_view image_id);

}  // namespace kiv
