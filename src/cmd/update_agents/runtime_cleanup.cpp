#include "cmd/update_agents/runtime_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>

#include "agent_runtime/runtime_manifest.h"
#include "cmd/update_agents/runtime_references.h"
#include "cmd/update_agents/update_containers.h"
#include "util/directory_fd.h"
#include "util/file_lock.h"
#include "util/text.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> lock_io_failure() { return fail("{}", lock_io_error_text); }

Result<FileLock> lock_cleanup(const RuntimeUpdate& update) {
  auto file = open_lock_file(update.root() / cleanup_lock_name);
  if (!file) return std::unexpected(file.error());
  return FileLock::lock(std::move(*file), LockMode::exclusive);
}

/// The runtime roots that containers reference, once the containers of killed updates are gone.
/// A scan that fails ends the cleanup before it removes anything: a container that could not
/// be seen may use any generation.
Result<std::set<fs::path>> referenced_roots(const RuntimeUpdate& update, const PodmanHost& podman) {
  remove_abandoned_update_containers(podman);
  auto usages = find_runtime_references(podman, update.cache());
  if (!usages) {
    return fail("cannot tell which containers use runtimes, so every generation is kept: {}", usages.error().message);
  }
  std::set<fs::path> roots;
  for (const RuntimeUsage& usage : *usages) roots.insert(usage.roots.begin(), usage.roots.end());
  return roots;
}

/// The generation directories of the store, as paths inside it, in directory order: entries
/// that are directories themselves (a link is not followed) and whose name is text beginning
/// with "generation-".
Result<std::vector<fs::path>> generation_directories(const fs::path& root) {
  auto directory = open_directory_at(AT_FDCWD, root.c_str());
  if (!directory) return std::unexpected(directory.error());
  auto names = list_directory(directory->get());
  if (!names) return std::unexpected(names.error());
  std::vector<fs::path> generations;
  for (const std::string& name : *names) {
    if (!name.starts_with(generation_name_prefix) || !is_valid_utf8(name)) continue;
    auto status = entry_status(directory->get(), name.c_str());
    if (!status) return std::unexpected(status.error());
    if (S_ISDIR(status->st_mode)) generations.push_back(root / name);
  }
  return generations;
}

void sort_report(CleanupReport& report) {
  std::sort(report.removed.begin(), report.removed.end());
  std::sort(report.kept.begin(), report.kept.end());
}

/// Tries the lock file at `path` exclusively without waiting: the held lock, nothing when
/// another holder has it, or the I/O error.
Result<std::optional<FileLock>> try_lock_idle(const fs::path& path) {
  auto file = open_lock_file(path);
  if (!file) return std::unexpected(file.error());
  auto lock = FileLock::try_lock_exclusive(std::move(*file));
  if (lock) return std::optional<FileLock>(std::move(*lock));
  if (FileLock::is_would_block(lock.error())) return std::optional<FileLock>();
  return lock_io_failure();
}

/// A generation that is not protected and no install candidate: removed when no run leases
/// it, else kept.
Result<void> remove_unleased_generation(const fs::path& generation, CleanupReport& report) {
  auto lease = try_lock_idle(generation / generation_lease_name);
  if (!lease) return std::unexpected(lease.error());
  if (!*lease) {
    report.kept.push_back(generation);
    return {};
  }
  if (auto removed = remove_tree(generation); !removed) return removed;
  report.removed.push_back(generation);
  return {};
}

/// The generations the store's selections name: `current` and `previous`, where present.
Result<std::set<fs::path>> published_generations(const RuntimeUpdate& update) {
  std::set<fs::path> published;
  for (std::string_view selection : {current_selection, previous_selection}) {
    auto named = read_runtime_selection(update.root(), selection);
    if (!named) return std::unexpected(named.error());
    if (*named) published.insert(**named);
  }
  return published;
}

/// Whether `generation` was never published: no selection names it and it holds no runtime
/// manifest, which a publication writes before it selects the generation. A generation that
/// was published once and is no longer selected is left to the clean-up after a publication.
Result<bool> is_unpublished(const fs::path& generation, const std::set<fs::path>& selected) {
  if (selected.contains(generation)) return false;
  struct stat status {};
  if (lstat((generation / runtime_manifest_file_name).c_str(), &status) == 0) return false;
  if (errno != ENOENT) return os_failure(errno);
  return true;
}

/// The legacy runtime directories of the cache directory that are directories themselves.
Result<std::vector<fs::path>> legacy_directories(const fs::path& cache) {
  std::vector<fs::path> found;
  for (std::string_view name : runtime_directory_names) {
    const fs::path path = cache / name;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) continue;
      return os_failure(errno);
    }
    if (S_ISDIR(status.st_mode)) found.push_back(path);
  }
  return found;
}

Result<void> clean_legacy_layout(const RuntimeUpdate& update, const std::set<fs::path>& referenced,
                                 CleanupReport& report) {
  auto legacy = legacy_directories(update.cache());
  if (!legacy) return std::unexpected(legacy.error());
  if (legacy->empty()) return {};
  if (referenced.contains(update.cache())) {
    report.kept.insert(report.kept.end(), legacy->begin(), legacy->end());
    return {};
  }
  auto lease = try_lock_idle(update.root() / legacy_lease_name);
  if (!lease) return std::unexpected(lease.error());
  if (!*lease) {
    report.kept.insert(report.kept.end(), legacy->begin(), legacy->end());
    return {};
  }
  for (const fs::path& directory : *legacy) {
    if (auto removed = remove_tree(directory); !removed) return removed;
    report.removed.push_back(directory);
  }
  return {};
}

}  // namespace

Result<bool> reap_installing_generation(const fs::path& generation, CleanupReport& report) {
  const fs::path marker = generation / installing_marker_name;
  struct stat status {};
  if (lstat(marker.c_str(), &status) != 0) {
    if (errno == ENOENT) return false;
    return os_failure(errno);
  }
  if (!S_ISREG(status.st_mode)) {
    report.kept.push_back(generation);
    return true;
  }
  // Never created here, and never through a link swapped in after the inspection.
  UniqueFd file(open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return os_failure(errno);
  auto lock = FileLock::try_lock_exclusive(std::move(file));
  if (!lock) {
    if (!FileLock::is_would_block(lock.error())) return lock_io_failure();
    report.kept.push_back(generation);
    return true;
  }
  if (auto removed = remove_tree(generation); !removed) return std::unexpected(removed.error());
  report.removed.push_back(generation);
  return true;
}

Result<CleanupReport> clean_incomplete_runtimes(const RuntimeUpdate& update, const PodmanHost& podman) {
  auto cleanup_lock = lock_cleanup(update);
  if (!cleanup_lock) return std::unexpected(cleanup_lock.error());
  auto referenced = referenced_roots(update, podman);
  if (!referenced) return std::unexpected(referenced.error());
  auto published = published_generations(update);
  if (!published) return std::unexpected(published.error());
  auto generations = generation_directories(update.root());
  if (!generations) return std::unexpected(generations.error());
  CleanupReport report;
  for (const fs::path& generation : *generations) {
    auto candidate = is_unpublished(generation, *published);
    if (!candidate) return std::unexpected(candidate.error());
    if (!*candidate) continue;
    if (referenced->contains(generation)) {
      report.kept.push_back(generation);
      continue;
    }
    auto judged = reap_installing_generation(generation, report);
    if (!judged) return std::unexpected(judged.error());
    if (*judged) continue;
    // Made by an update killed before it marked it, or left by a promotion cut short.
    if (auto handled = remove_unleased_generation(generation, report); !handled) {
      return std::unexpected(handled.error());
    }
  }
  sort_report(report);
  return report;
}

Result<CleanupReport> clean_runtime_generations(const RuntimeUpdate& update, const PodmanHost& podman) {
  auto cleanup_lock = lock_cleanup(update);
  if (!cleanup_lock) return std::unexpected(cleanup_lock.error());
  auto referenced = referenced_roots(update, podman);
  if (!referenced) return std::unexpected(referenced.error());
  auto current = read_runtime_selection(update.root(), current_selection);
  if (!current) return std::unexpected(current.error());
  if (!*current) return fail("cannot clean runtimes without a current generation");
  auto previous = read_runtime_selection(update.root(), previous_selection);
  if (!previous) return std::unexpected(previous.error());

  std::set<fs::path> protected_roots = *referenced;
  protected_roots.insert(**current);
  if (*previous) protected_roots.insert(**previous);

  auto generations = generation_directories(update.root());
  if (!generations) return std::unexpected(generations.error());
  CleanupReport report;
  for (const fs::path& generation : *generations) {
    if (protected_roots.contains(generation)) {
      report.kept.push_back(generation);
      continue;
    }
    auto judged = reap_installing_generation(generation, report);
    if (!judged) return std::unexpected(judged.error());
    if (*judged) continue;
    if (auto handled = remove_unleased_generation(generation, report); !handled) {
      return std::unexpected(handled.error());
    }
  }
  if (auto legacy = clean_legacy_layout(update, *referenced, report); !legacy) return std::unexpected(legacy.error());
  sort_report(report);
  return report;
}

}  // namespace kiv
