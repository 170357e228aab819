#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "git/repository.h"
#include "plan/build_error.h"
#include "util/path_links.h"

namespace kiv {

/// Where a run works, on the host and in the container.
struct ResolvedWorkdir {
  std::filesystem::path workspace_host;  ///< canonical: every symbolic link resolved
  std::string workdir;                   ///< the given path as text when absolute, else the canonical one
  bool operator==(const ResolvedWorkdir&) const = default;
};

/// Canonicalises `working_dir`; the container keeps seeing the path the user stands in, the
/// mount's host side is the resolved target (through `paths`). Fails with `WorkdirResolve`.
std::expected<ResolvedWorkdir, PlanError> resolve_workdir(const std::filesystem::path& working_dir,
                                                          CanonicalPaths& paths);

/// The directory a container is named after: a linked worktree's main repository, else the
/// canonical working directory itself. Asks git.
std::filesystem::path container_name_base(const std::filesystem::path& canonical_workdir,
                                          const GitRepositoryFacts& git);

/// The last three ordinary components of `base` joined with "-", lower-cased, every run of
/// other characters turned into one "-", trimmed of "-", cut to 40 bytes; "work" when nothing
/// is left.
std::string workspace_slug(const std::filesystem::path& base);

/// Eight lower-case hexadecimal digits: the low 32 bits of SipHash-1-3 (zero key) over the
/// nanoseconds since the epoch as 16 bytes little-endian (0 before the epoch) followed by
/// `process_id` as 4 bytes little-endian.
std::string container_name_suffix(std::chrono::system_clock::time_point now, std::uint32_t process_id);

/// "kiv-<slug>-<suffix>".
std::string make_container_name(const std::string& slug, std::chrono::system_clock::time_point now,
                                std::uint32_t process_id);

}  // namespace kiv
