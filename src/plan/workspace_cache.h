#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/repository.h"
#include "util/error.h"
#include "util/path_links.h"

namespace kiv {

/// The pnpm directories of one workspace's private cache, both existing on success.
struct WorkspaceCacheDirs {
  std::filesystem::path pnpm_store;
  std::filesystem::path pnpm_cache;
};

/// A failed step of preparing a workspace cache: the path it was working on and the operating
/// system's reason (or "workspace identity is empty").
struct WorkspaceCacheError {
  std::filesystem::path path;
  Error cause;

  /// "failed to create {path}: {cause}", whatever the step was; invalid UTF-8 in the path is
  /// shown as U+FFFD.
  std::string display() const;
};

/// What a workspace cache's name was computed from, as recorded in its "identity.json".
struct WorkspaceIdentity {
  std::string worktree;  ///< the worktree path as text, invalid UTF-8 replaced by U+FFFD
  std::uint64_t anchor_device = 0;
  std::uint64_t anchor_inode = 0;
  std::optional<std::string> checkout_incarnation;  ///< the checkout's identity; none outside git

  bool operator==(const WorkspaceIdentity&) const = default;
};

/// The name of the per-checkout identity file inside a git directory.
inline constexpr std::string_view WORKSPACE_IDENTITY_FILE = "kiv-workspace-id";

/// The program's state directories under the cache directory that no writable mount may expose.
inline constexpr std::array<std::string_view, 3> PROTECTED_STATE_DIRS = {"agent-runtimes", "agent-downloads",
                                                                         "workspace-caches"};

/// The private cache of the workspace that `working_dir` lies in (`git` tells of its
/// repository), under
/// `cache_dir`/workspace-caches: creates its pnpm store and cache directories, the checkout's
/// identity file in its git directory when missing (or replaces one that is not a regular
/// file of the user's in the generated form: the sandbox can write the git directory), and
/// rewrites the cache's "identity.json" (mode 0600).
/// The same checkout reached through symbolic links shares one cache; another worktree or a
/// new clone at the same path gets a new one. Directories made before a failure stay. The
/// work tree is made canonical through `paths`.
std::expected<WorkspaceCacheDirs, WorkspaceCacheError> resolve_workspace_cache(const std::filesystem::path& cache_dir,
                                                                               const std::filesystem::path& working_dir,
                                                                               const GitRepositoryFacts& git,
                                                                               CanonicalPaths& paths);

/// The identity stored in `identity_file`, trimmed of surrounding white space. The file is
/// opened without following a link and must be a regular file of at most 4 KiB owned by the
/// user, holding an identity of the generated form (`is_generated_workspace_identity`),
/// since the checkout is writable from inside the sandbox. Fails with the operating system's
/// reason when it cannot be read so, "workspace identity is empty" when it is blank, and
/// "workspace identity was not written by kiv" for any other content.
Result<std::string> read_workspace_identity(const std::filesystem::path& identity_file);

/// Whether `identity` has the form kiv creates: ".kiv-workspace-id-" and six ASCII letters or
/// digits.
bool is_generated_workspace_identity(std::string_view identity);

/// 64 lower-case hexadecimal digits of the SHA-256 over the worktree path's bytes, a zero
/// byte, the anchor's device and inode as 8 bytes little-endian each and, only with an
/// identity, a zero byte and the identity's bytes.
std::string workspace_digest_hex(const std::filesystem::path& worktree, std::uint64_t anchor_device,
                                 std::uint64_t anchor_inode, const std::optional<std::string>& identity);

/// The "identity.json" text: the four fields in declaration order, two-space indentation, no
/// final line feed.
std::string workspace_identity_json(const WorkspaceIdentity& identity);

/// `cache_dir` joined with `name`, canonicalized through `paths` when that succeeds, else the
/// joined path.
std::filesystem::path state_subdir(const std::filesystem::path& cache_dir, std::string_view name,
                                   CanonicalPaths& paths);

}  // namespace kiv
