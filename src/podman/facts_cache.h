#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "podman/host.h"

namespace kiv {

/// What identifies one podman executable on disk: replacing or upgrading it changes at least
/// one of these, so a fact remembered for it is not taken for the new one.
struct ExecutableIdentity {
  std::string path;  ///< resolved, links followed
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const ExecutableIdentity&) const = default;
};

/// The identity of the program `host` runs, or nothing when it cannot be found or examined.
std::optional<ExecutableIdentity> identify_podman(const PodmanHost& host);

/// The podman version remembered for `identity`; nothing on a miss or an unreadable cache.
/// Reads one small file and nothing else.
std::optional<std::string> cached_podman_version(const PodmanHost& host, const ExecutableIdentity& identity);

/// Remembers `version` for `identity` beside what is remembered for podmans at other paths, so
/// that several podmans never overwrite each other's answer; a few executables are kept, the one
/// asked longest ago going first. Failures are ignored: a cache that cannot be written is asked
/// again next time.
void remember_podman_version(const PodmanHost& host, const ExecutableIdentity& identity, std::string_view version);

/// What the program has seen of a sandbox image before.
struct ImageFacts {
  bool seen = false;            ///< the image existed when last asked or built
  std::optional<bool> has_dcg;  ///< whether it offers the command guard, when asked since it was built
  bool operator==(const ImageFacts&) const = default;
};

/// The facts remembered for `image`; nothing known on a miss or an unreadable cache.
ImageFacts cached_image_facts(const PodmanHost& host, std::string_view image);

/// Replaces what is remembered of `image`. `ImageFacts{}` forgets it.
void remember_image_facts(const PodmanHost& host, std::string_view image, const ImageFacts& facts);

/// What was found inside one image, bound to the image's ID rather than its name: an ID names
/// immutable content, so the answer holds for as long as the name still leads to that ID,
/// whatever was built or removed meanwhile. Kept apart from `ImageFacts`, which builds forget.
struct ImageContentFacts {
  std::string id;               ///< podman's ID of the image that was probed
  bool has_dcg = false;         ///< whether it offers the command guard
  bool has_git = false;         ///< whether it offers git
  bool has_ssh_keygen = false;  ///< whether it offers ssh-keygen, which signs the sandbox's commits
  bool operator==(const ImageContentFacts&) const = default;
};

/// What was last found inside the image called `image`; nothing on a miss, an unreadable
/// cache or an entry that lacks one of the facts. Holds only where `id` equals the image's ID now: the caller compares.
std::optional<ImageContentFacts> cached_image_content_facts(const PodmanHost& host, std::string_view image);

/// Remembers `facts` as what was last found inside the image called `image`, in place of what
/// was found under an earlier ID. Failures are ignored, as for the other facts.
void remember_image_content_facts(const PodmanHost& host, std::string_view image, const ImageContentFacts& facts);

}  // namespace kiv
