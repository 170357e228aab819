#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "util/error.h"
#include "util/file_lock.h"

namespace kiv {

/// The directory inside the cache directory that holds the agent runtime store.
inline constexpr std::string_view runtime_store_directory_name = "agent-runtimes";

/// The four runtime directories that hold the agents' tools, in the order in which they are
/// created, validated and scanned. They lie in each generation, or directly in the cache
/// directory in the legacy layout.
inline constexpr std::array<std::string_view, 4> runtime_directory_names = {"pnpm-home", "codex-install",
                                                                            "opencode-install", "claude-install"};

/// The prefix of every generation directory's name in the store.
inline constexpr std::string_view generation_name_prefix = "generation-";

/// Lock and lease files of the store, relative to the runtime root: created on first open,
/// never truncated and never deleted on their own.
inline constexpr std::string_view update_lock_name = "update.lock";
inline constexpr std::string_view cleanup_lock_name = "cleanup.lock";
inline constexpr std::string_view legacy_lease_name = "legacy.lease";
/// The lease file and the install marker inside a generation directory.
inline constexpr std::string_view generation_lease_name = ".lease";
inline constexpr std::string_view installing_marker_name = ".installing";

/// The selection that names the generation new runs use.
inline constexpr std::string_view current_selection = "current";
/// The selection that names the generation that was current before the last publication.
inline constexpr std::string_view previous_selection = "previous";
/// While a promotion runs, the `previous` selection as it was before (another name for the
/// same file, or an empty file when there was none), so that a promotion that ends half-way
/// can be undone without writing anything new.
inline constexpr std::string_view promotion_rollback_name = "previous.rollback";

/// The guard of one update of the store: holds `update.lock` exclusively and the candidate's
/// `.installing` marker shared. Dropping it unlocks and closes `update.lock`, then closes the
/// marker; the candidate directory stays, promoted or not.
class RuntimeUpdate {
 public:
  /// The cache directory, canonical.
  const std::filesystem::path& cache() const { return cache_; }
  /// The store's directory `agent-runtimes`, canonical.
  const std::filesystem::path& root() const { return root_; }
  /// The new generation directory inside `root()`.
  const std::filesystem::path& candidate() const { return candidate_; }

  /// Gives up the shared lock on the candidate's marker, for an update that failed and will
  /// install nothing more: its clean-up then judges the candidate as any other whose update
  /// no longer runs (an install container still at work holds a lock of its own on it).
  void release_candidate_marker() { marker_.release(); }

 private:
  friend Result<RuntimeUpdate> begin_runtime_update(const std::filesystem::path& cache_directory);
  RuntimeUpdate(std::filesystem::path cache, std::filesystem::path root, std::filesystem::path candidate,
                FileLock update_lock, FileLock marker);

  std::filesystem::path cache_;
  std::filesystem::path root_;
  std::filesystem::path candidate_;
  // Declared before the update lock so that the update lock is released first.
  FileLock marker_;
  FileLock update_lock_;
};

/// A run's shared lock on the lease file of the runtime root it uses. Owners of one run share
/// it through `std::shared_ptr`; the last owner's drop unlocks and closes the lease file,
/// which itself stays.
class RuntimeLease {
 public:
  RuntimeLease(std::filesystem::path root, FileLock lease_file);

  /// The runtime root the lease protects: a generation directory, or in the legacy layout
  /// the cache directory as the caller passed it.
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  FileLock lease_file_;
};

/// Takes the update lock of the store in `cache_directory` without waiting, then tidies what
/// killed updates left (temporary selection files of gone processes; a promotion that ended
/// half-way is undone, `settle_interrupted_promotion`) and creates a new candidate generation
/// with its locked `.installing` marker and empty runtime directories (plus `npm-global`).
/// Fails with "cannot lock agent updates (another update may be running): ..." when another
/// update holds the lock, else with the operating system's text; on failure no candidate is
/// left behind.
Result<RuntimeUpdate> begin_runtime_update(const std::filesystem::path& cache_directory);

/// Makes the update's candidate the `current` generation: records the old `current` (when
/// present and not the candidate) as `previous` first, deletes the candidate's marker, then
/// writes `current`. The old `previous` is kept aside (`promotion_rollback_name`) until
/// `current` names the candidate, so that a failure, or a kill settled by the next update,
/// never leaves `previous` naming what `current` names: the selections are the old pair or
/// the new one. An invalid `current` fails promotion before anything changes.
Result<void> promote_runtime_generation(const RuntimeUpdate& update);

/// Finishes what a promotion that ended half-way left in the store `runtime_root` (open as
/// `root_fd`), to be called under the update lock: when the kept-aside `previous` exists and
/// `previous` names what `current` names, the old `previous` is put back (or removed, when
/// there was none); the kept-aside file is removed in every case. Nothing to do is success.
Result<void> settle_interrupted_promotion(int root_fd);

/// Replaces the selection file `selection` in `runtime_root` atomically and durably so that it
/// holds the last component of `generation` and a line feed (mode 0600). Failures while
/// creating or writing the temporary file name its path.
Result<void> write_runtime_selection(const std::filesystem::path& runtime_root, std::string_view selection,
                                     const std::filesystem::path& generation);

/// Reads the selection file `selection` in `runtime_root`: nothing when it does not exist, else
/// the canonical path of the generation it names, which must be a directory directly in the
/// canonical root holding all four runtime directories. Fails with "agent runtime selection is
/// not a regular file", "invalid agent runtime generation selection", "agent generation escapes
/// runtime root", "agent generation lacks {name}" or the operating system's text.
Result<std::optional<std::filesystem::path>> read_runtime_selection(const std::filesystem::path& runtime_root,
                                                                    std::string_view selection);

/// The runtime root of a run: the generation named by `current`, or, when `current` does not
/// exist, `cache_directory` as given (the legacy layout). An invalid `current` is an error.
Result<std::filesystem::path> resolve_selected_runtime(const std::filesystem::path& cache_directory);

/// Selects the runtime root of a run and takes a shared lock on its lease file (`.lease` in the
/// generation, or `legacy.lease` in the store for the legacy layout). Holds the store's
/// `cleanup.lock` shared meanwhile, so it waits while a cleanup runs and a cleanup never sees
/// a selected but unleased generation. Errors are those of `resolve_selected_runtime` or the
/// operating system's text.
Result<std::shared_ptr<const RuntimeLease>> acquire_runtime_lease(const std::filesystem::path& cache_directory);

/// Where a volume's host directory lies: `runtime_root` joined with the name for the four
/// runtime directories, `other_base` joined with it for every other name. Creates nothing.
std::filesystem::path runtime_volume_path(const std::filesystem::path& other_base,
                                          const std::filesystem::path& runtime_root, std::string_view volume_name);

}  // namespace kiv
