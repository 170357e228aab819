#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kiv {

/// What kiv tells its warden before the container starts, beside the descriptors it hands over
/// in this order: each protected git directory that `has_descriptor`, the work tree of
/// `index` when there is one, and the listening sockets of the run's bridges (`held_sockets`).
struct WardenBrief {
  /// A protected git directory of the run.
  struct Directory {
    std::filesystem::path path;
    std::vector<std::string> absent;  ///< the redirecting names it did not have
    bool has_descriptor = false;

    bool operator==(const Directory&) const = default;
  };
  /// The repository whose index the host's git reads first.
  struct Index {
    std::filesystem::path work_tree;
    std::filesystem::path git_directory;
    std::filesystem::path workspace;

    bool operator==(const Index&) const = default;
  };

  std::string podman;     ///< the podman program, an absolute path
  std::string container;  ///< the container's name
  std::filesystem::path runtime_directory;
  std::uint32_t process_id = 0;  ///< kiv's
  /// The canonical workspace, when the run has one: the census taken before the run follows
  /// as a message of its own.
  std::optional<std::filesystem::path> workspace;
  bool census_kept = false;                     ///< the census kept for the next run is the one before this run
  std::optional<std::filesystem::path> common;  ///< of the protected git directories
  std::vector<Directory> directories;
  std::optional<Index> index;
  std::size_t held_sockets = 0;

  /// How many descriptors travel with the brief.
  std::size_t descriptors() const;

  bool operator==(const WardenBrief&) const = default;
};

/// The brief as a message's text: NUL-ended fields, a version first.
std::string format_warden_brief(const WardenBrief& brief);

/// The brief a message's text holds; fails, saying why, for anything `format_warden_brief`
/// does not write.
Result<WardenBrief> parse_warden_brief(std::string_view text);

}  // namespace kiv
