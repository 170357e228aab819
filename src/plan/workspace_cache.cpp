#include "plan/workspace_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "crypto/sha256.h"
#include "git/repository.h"
#include "util/file_io.h"
#include "util/output.h"
#include "util/temporary_file.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

using Failure = std::unexpected<WorkspaceCacheError>;

// The identity is a short generated name; anything much larger was not written by us.
constexpr std::size_t MAX_IDENTITY_BYTES = 4096;
constexpr std::string_view IDENTITY_TEMPORARY_PREFIX = ".kiv-workspace-id-";

Failure failure(const std::filesystem::path& path, Error cause) {
  return std::unexpected(WorkspaceCacheError{path, std::move(cause)});
}

Failure failure(const std::filesystem::path& path, const std::error_code& error) {
  return failure(path, Error(os_error_text(error.value()), error.value()));
}

/// Where the checkout lies and what identifies it on disk.
struct Anchor {
  std::filesystem::path path;
  bool is_git_dir = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

std::filesystem::path worktree_candidate(const std::filesystem::path& working_dir, const GitRepositoryFacts& git) {
  if (git.inside_work_tree && git.top_level) return *git.top_level;
  return working_dir;
}

std::expected<Anchor, WorkspaceCacheError> find_anchor(const std::filesystem::path& worktree,
                                                       const GitRepositoryFacts& git) {
  Anchor anchor{worktree, false, 0, 0};
  // A linked worktree has a git directory of its own, so it gets an identity of its own.
  if (git.inside_work_tree && git.git_dir) anchor = {*git.git_dir, true, 0, 0};
  struct stat status {};
  if (stat(anchor.path.c_str(), &status) != 0) return failure(anchor.path, Error(os_error_text(errno), errno));
  anchor.device = static_cast<std::uint64_t>(status.st_dev);
  anchor.inode = static_cast<std::uint64_t>(status.st_ino);
  return anchor;
}

// The identity is published with a hard link, which never replaces an existing file: of two
// runs creating it at once, the second link fails and that run reads the first one's value.
// The temporary file is removed on every path; its random name is the identity.
Result<std::string> create_workspace_identity(const std::filesystem::path& git_dir,
                                              const std::filesystem::path& identity_file) {
  auto temporary = TemporaryFile::create_in(git_dir, IDENTITY_TEMPORARY_PREFIX);
  if (!temporary) return std::unexpected(temporary.error());
  if (auto written = temporary->write(temporary->path().filename().native()); !written) {
    return std::unexpected(written.error());
  }
  if (fsync(temporary->fd()) != 0) return os_failure(errno);
  if (link(temporary->path().c_str(), identity_file.c_str()) != 0 && errno != EEXIST) return os_failure(errno);
  return read_workspace_identity(identity_file);
}

std::expected<std::optional<std::string>, WorkspaceCacheError> checkout_identity(const Anchor& anchor) {
  if (!anchor.is_git_dir) return std::nullopt;
  std::filesystem::path identity_file = anchor.path / WORKSPACE_IDENTITY_FILE;
  if (auto identity = read_workspace_identity(identity_file)) return *identity;
  auto created = create_workspace_identity(anchor.path, identity_file);
  if (!created) return failure(identity_file, created.error());
  return *created;
}

std::expected<void, WorkspaceCacheError> create_cache_dirs(const WorkspaceCacheDirs& dirs) {
  std::error_code error;
  std::filesystem::create_directories(dirs.pnpm_store, error);
  if (error) return failure(dirs.pnpm_store, error);
  std::filesystem::create_directories(dirs.pnpm_cache, error);
  if (error) return failure(dirs.pnpm_cache, error);
  return {};
}

void append_little_endian(std::string& bytes, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) bytes += static_cast<char>((value >> shift) & 0xff);
}

}  // namespace

std::string WorkspaceCacheError::display() const {
  return fmt::format("failed to create {}: {}", to_utf8_lossy(path.native()), cause.message);
}

Result<std::string> read_workspace_identity(const std::filesystem::path& identity_file) {
  auto content = read_regular_file(identity_file, MAX_IDENTITY_BYTES);
  if (!content) return std::unexpected(content.error());
  std::string_view identity = trim_unicode_whitespace(*content);
  if (identity.empty()) return std::unexpected(Error("workspace identity is empty", EINVAL));
  return std::string(identity);
}

std::string workspace_digest_hex(const std::filesystem::path& worktree, std::uint64_t anchor_device,
                                 std::uint64_t anchor_inode, const std::optional<std::string>& identity) {
  std::string bytes = worktree.native();
  bytes += '\0';
  append_little_endian(bytes, anchor_device);
  append_little_endian(bytes, anchor_inode);
  if (identity) {
    bytes += '\0';
    bytes += *identity;
  }
  return sha256_hex(bytes);
}

std::string workspace_identity_json(const WorkspaceIdentity& identity) {
  nlohmann::ordered_json record;
  record["worktree"] = identity.worktree;
  record["anchor_device"] = identity.anchor_device;
  record["anchor_inode"] = identity.anchor_inode;
  record["checkout_incarnation"] = identity.checkout_incarnation
                                       ? nlohmann::ordered_json(*identity.checkout_incarnation)
                                       : nlohmann::ordered_json(nullptr);
  // The identity comes from a file the sandbox can write; replacing invalid UTF-8 keeps the
  // writer from throwing on it.
  return record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<WorkspaceCacheDirs, WorkspaceCacheError> resolve_workspace_cache(const std::filesystem::path& cache_dir,
                                                                               const std::filesystem::path& working_dir,
                                                                               const GitRepositoryFacts& git) {
  std::filesystem::path candidate = worktree_candidate(working_dir, git);
  std::error_code error;
  std::filesystem::path worktree = std::filesystem::canonical(candidate, error);
  if (error) return failure(candidate, error);

  auto anchor = find_anchor(worktree, git);
  if (!anchor) return std::unexpected(anchor.error());
  auto identity = checkout_identity(*anchor);
  if (!identity) return std::unexpected(identity.error());

  std::string digest = workspace_digest_hex(worktree, anchor->device, anchor->inode, *identity);
  std::filesystem::path cache = cache_dir / "workspace-caches" / digest;
  WorkspaceCacheDirs dirs{cache / "pnpm-store", cache / "pnpm-cache"};
  if (auto created = create_cache_dirs(dirs); !created) return std::unexpected(created.error());

  WorkspaceIdentity record{to_utf8_lossy(worktree.native()), anchor->device, anchor->inode, *identity};
  std::filesystem::path record_path = cache / "identity.json";
  if (auto written = write_file(record_path, workspace_identity_json(record)); !written) {
    return failure(record_path, written.error());
  }
  return dirs;
}

std::filesystem::path state_subdir(const std::filesystem::path& cache_dir, std::string_view name) {
  std::filesystem::path joined = cache_dir / name;
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(joined, error);
  return error ? joined : canonical;
}

}  // namespace kiv
