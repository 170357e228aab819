#include "plan/workspace_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "crypto/sha256.h"
#include "git/repository.h"
#include "util/atomic_file.h"
#include "util/display_text.h"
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

/// The identity file in the open git directory `dir_fd`, read as `read_workspace_identity`
/// describes: never through a link, never blocking on a FIFO.
Result<std::string> read_identity_at(int dir_fd, const char* name) {
  UniqueFd file(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return os_failure(errno);
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return os_failure(errno);
  if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    return std::unexpected(Error("workspace identity was not written by kiv", EINVAL));
  }
  std::string content;
  char buffer[MAX_IDENTITY_BYTES + 1];
  for (;;) {
    ssize_t got = read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure(errno);
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > MAX_IDENTITY_BYTES) return fail("file is larger than {} bytes", MAX_IDENTITY_BYTES);
  }
  std::string_view identity = trim_unicode_whitespace(content);
  if (identity.empty()) return std::unexpected(Error("workspace identity is empty", EINVAL));
  if (!is_generated_workspace_identity(identity)) {
    return std::unexpected(Error("workspace identity was not written by kiv", EINVAL));
  }
  return std::string(identity);
}

// A new identity is published with a hard link, which never replaces an existing file: of two
// runs creating it at once, the second link fails and that run reads the first one's value.
// An identity that is there but not one kiv wrote (a link, a FIFO, other content: the sandbox
// can write the git directory) is replaced with a rename instead, which never follows what
// it replaces. The temporary file is removed on every path; its random name is the identity.
Result<std::string> create_workspace_identity(int dir_fd, bool replace) {
  auto file = TemporaryFile::create_in(dir_fd, IDENTITY_TEMPORARY_PREFIX);
  if (!file) return std::unexpected(file.error());
  const std::string temporary = file->path().string();
  const std::string name(WORKSPACE_IDENTITY_FILE);
  if (auto written = file->write(temporary); !written) return std::unexpected(written.error());
  if (replace) {
    if (auto committed = file->commit(name, Durability::synced); !committed) return std::unexpected(committed.error());
  } else {
    if (auto synced = file->sync(); !synced) return std::unexpected(synced.error());
    if (linkat(dir_fd, temporary.c_str(), dir_fd, name.c_str(), 0) != 0 && errno != EEXIST) return os_failure(errno);
  }
  return read_identity_at(dir_fd, name.c_str());
}

std::expected<std::optional<std::string>, WorkspaceCacheError> checkout_identity(const Anchor& anchor) {
  if (!anchor.is_git_dir) return std::nullopt;
  std::filesystem::path identity_file = anchor.path / WORKSPACE_IDENTITY_FILE;
  // The git directory itself was named by git and checked by the plan; what lies inside it
  // is the sandbox's to write.
  UniqueFd dir(open(anchor.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failure(identity_file, Error(os_error_text(errno), errno));
  const std::string name(WORKSPACE_IDENTITY_FILE);
  auto identity = read_identity_at(dir.get(), name.c_str());
  if (identity) return *identity;
  const bool missing = identity.error().os_code == ENOENT;
  auto created = create_workspace_identity(dir.get(), !missing);
  // Another run may have replaced a bad identity at the same moment: one more round settles it.
  if (!created && !missing) created = create_workspace_identity(dir.get(), true);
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
  return fmt::format("failed to create {}: {}", escaped_path(path), cause.message);
}

Result<std::string> read_workspace_identity(const std::filesystem::path& identity_file) {
  std::filesystem::path directory = identity_file.parent_path();
  UniqueFd dir(open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return os_failure(errno);
  return read_identity_at(dir.get(), identity_file.filename().c_str());
}

bool is_generated_workspace_identity(std::string_view identity) {
  if (!identity.starts_with(IDENTITY_TEMPORARY_PREFIX)) return false;
  std::string_view suffix = identity.substr(IDENTITY_TEMPORARY_PREFIX.size());
  if (suffix.size() != 6) return false;
  for (char c : suffix) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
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
                                                                               const GitRepositoryFacts& git,
                                                                               CanonicalPaths& paths) {
  std::filesystem::path candidate = worktree_candidate(working_dir, git);
  auto resolved = paths.resolve(candidate);
  if (!resolved) return failure(candidate, resolved.error());
  const std::filesystem::path& worktree = *resolved;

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
  std::string text = workspace_identity_json(record);
  // Every run of a workspace after the first finds its record unchanged: no new copy then.
  auto existing = read_regular_file_no_follow(record_path, text.size());
  if (existing && *existing == text) return dirs;
  if (auto written = atomic_write_file(record_path, text); !written) return failure(record_path, written.error());
  return dirs;
}

std::filesystem::path state_subdir(const std::filesystem::path& cache_dir, std::string_view name,
                                   CanonicalPaths& paths) {
  return paths.resolve_or_self(cache_dir / name);
}

}  // namespace kiv
