/*
 * Keeps generations of the agent runtime side by side in one store directory and records in small
 * selection files which one is current and which came before it. An update takes the update lock,
 * tidies up after killed updates and prepares a new candidate directory; promotion then rewrites
 * the selections in an order that can be undone from a file kept aside. Readers resolve the
 * current selection to a checked directory, or to the cache directory when there is none, and hold
 * a shared lock as a lease. Promotion and its recovery rely on the caller holding the update lock.
 */
#include "agent_runtime/runtime_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "util/atomic_file.h"
#include "util/directory_fd.h"
#include "util/file_io.h"
#include "util/random_name.h"
#include "util/stale_run_entries.h"
#include "util/temporary_file.h"
#include "util/text.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Created in a candidate beside the runtime directories but not required by
// check_generation_contents. It must stay out of runtime_directory_names, or the second mkdir of
// the same name would fail with EEXIST.
constexpr std::string_view npm_global_name = "npm-global";
constexpr std::size_t random_name_length = 6;

constexpr std::string_view invalid_selection_text = "invalid agent runtime generation selection";
// A selection names one generation; anything much longer is not a selection.
constexpr std::size_t max_selection_bytes = 4096;

std::unexpected<Error> filesystem_failure(const std::error_code& error) { return os_failure(error.value()); }

/// Removes a half-made candidate with its contents unless dismissed.
class CandidateRemoval {
 public:
  explicit CandidateRemoval(fs::path directory) : directory_(std::move(directory)) {}
  CandidateRemoval(const CandidateRemoval&) = delete;
  CandidateRemoval& operator=(const CandidateRemoval&) = delete;
  ~CandidateRemoval() {
    if (directory_.empty()) return;
    std::error_code ignored;
    // The failure that led here is already on its way to the caller, so one from the removal is
    // dropped.
    fs::remove_all(directory_, ignored);
  }
  void dismiss() { directory_.clear(); }

 private:
  fs::path directory_;
};

Result<fs::path> create_store_directory(const fs::path& cache_directory) {
  const fs::path store = cache_directory / runtime_store_directory_name;
  std::error_code error;
  fs::create_directories(store, error);
  if (error) return filesystem_failure(error);
  return store;
}

Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return filesystem_failure(error);
  return canonical;
}

// Does not wait: a second update fails at once instead of queueing behind the first. The lock file
// is opened without truncation and stays in the store afterwards; holding the lock, not the file's
// existence, marks a running update.
Result<FileLock> lock_update(const fs::path& root) {
  const fs::path path = root / update_lock_name;
  UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!file) return os_failure(errno);
  auto lock = FileLock::try_lock_exclusive(std::move(file));
  if (!lock) return fail("cannot lock agent updates (another update may be running): {}", lock.error().message);
  return lock;
}

Result<fs::path> create_candidate_directory(const fs::path& root) {
  while (true) {
    fs::path candidate = root / (std::string(generation_name_prefix) + random_alphanumeric(random_name_length));
    // mkdir tests for the name and claims it in one step, so a name that is taken yields EEXIST
    // and another draw, while other errors end the loop.
    if (mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return os_failure(errno);
  }
}

Result<FileLock> create_installing_marker(const fs::path& candidate) {
  const fs::path marker = candidate / installing_marker_name;
  UniqueFd created(open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!created) return os_failure(errno);
  created.reset();
  UniqueFd reopened(open(marker.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reopened) return os_failure(errno);
  return FileLock::lock(std::move(reopened), LockMode::shared);
}

Result<void> create_runtime_directories(const fs::path& candidate) {
  std::vector<std::string_view> names(runtime_directory_names.begin(), runtime_directory_names.end());
  names.push_back(npm_global_name);
  for (std::string_view name : names) {
    const fs::path directory = candidate / name;
    if (mkdir(directory.c_str(), 0777) != 0) return os_failure(errno);
  }
  return {};
}

/// The single generation name a selection's trimmed text names, read the way a relative path
/// is split into components: repeated and trailing slashes and inner "." components vanish;
/// a root, a leading "." or ".." or a second component make the selection invalid.
std::optional<std::string> selected_generation_name(std::string_view text) {
  // A NUL byte would cut the name short once it is passed to the system as a C string.
  if (text.empty() || text.front() == '/' || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> components;
  std::size_t start = 0;
  // The bound is inclusive so that the part after a final slash is visited too. "name/./" gives
  // "name" at 0, "." at 5 and an empty part at 7; the last two are dropped and one component
  // remains. "./name" keeps its leading "." and so ends with two.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view component = text.substr(start, end - start);
    const bool leading = components.empty() && start == 0;
    if (!component.empty() && !(component == "." && !leading)) components.push_back(component);
    start = end + 1;
  }
  if (components.size() != 1) return std::nullopt;
  std::string_view name = components.front();
  if (name == "." || name == ".." || !name.starts_with(generation_name_prefix)) return std::nullopt;
  return std::string(name);
}

/// The selection file's content. Read without following a link so that a link swapped in
/// after the type check is refused as well.
Result<std::string> read_selection_text(const fs::path& runtime_root, std::string_view selection) {
  UniqueFd root(open(runtime_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return os_failure(errno);
  auto content = read_regular_file_at(root.get(), selection, max_selection_bytes);
  if (!content) {
    const int code = content.error().os_code;
    if (code == ELOOP || code == EISDIR) return fail("agent runtime selection is not a regular file");
    return std::unexpected(content.error());
  }
  if (!is_valid_utf8(*content)) return fail("agent runtime selection is not valid UTF-8");
  return std::move(*content);
}

Result<void> check_generation_contents(const fs::path& generation) {
  for (std::string_view name : runtime_directory_names) {
    std::error_code error;
    if (!fs::is_directory(generation / name, error)) return fail("agent generation lacks {}", name);
  }
  return {};
}

/// The name a selection file records for `generation`: its last component, as the path would
/// be read with a trailing slash removed.
std::optional<std::string> last_component(const fs::path& generation) {
  fs::path name = generation.filename();
  if (name.empty()) name = generation.parent_path().filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.string();
}

/// The selection `name` as it lies on disk, trimmed, for comparing two selections without
/// judging them; nothing when the file does not exist.
Result<std::optional<std::string>> stored_selection(int root_fd, std::string_view name) {
  auto content = read_regular_file_at(root_fd, name, max_selection_bytes);
  if (!content) {
    if (content.error().os_code == ENOENT) return std::optional<std::string>();
    return std::unexpected(content.error());
  }
  return std::optional<std::string>(trim_unicode_whitespace(*content));
}

Result<void> remove_entry_if_present(int root_fd, std::string_view name) {
  if (unlinkat(root_fd, std::string(name).c_str(), 0) != 0 && errno != ENOENT) return os_failure(errno);
  return {};
}

/// Keeps the `previous` selection aside under `promotion_rollback_name` before it is
/// replaced: a second name for the same file (the replacement renames a new file over
/// `previous`, so this one stays as it was), or an empty file when there is no `previous`.
Result<void> keep_previous_aside(int root_fd) {
  const std::string previous(previous_selection);
  const std::string aside(promotion_rollback_name);
  // Neither this nor the O_EXCL creation below replaces a file already kept aside, so an earlier
  // promotion must be settled first.
  if (linkat(root_fd, previous.c_str(), root_fd, aside.c_str(), 0) != 0) {
    if (errno != ENOENT) return os_failure(errno);
    UniqueFd empty(openat(root_fd, aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!empty) return os_failure(errno);
  }
  // The kept name has to be on disk before `previous` is replaced, or a crash could lose the old
  // selection.
  return sync_to_disk(root_fd);
}

/// Ends a promotion that failed with `error`: the selections go back to what they were where
/// that is still needed. Should that fail too, the next update settles it.
std::unexpected<Error> undo_promotion(int root_fd, Error error) {
  (void)settle_interrupted_promotion(root_fd);
  return std::unexpected(std::move(error));
}

/// What killed updates left in the store: temporary selection files of processes that are
/// gone, and a promotion that ended half-way.
Result<void> tidy_store(const fs::path& root) {
  UniqueFd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return os_failure(errno);
  remove_stale_entries(root_fd.get(), replacement_process_id, RunEntryKind::file, static_cast<std::uint32_t>(getpid()));
  if (auto settled = settle_interrupted_promotion(root_fd.get()); !settled) {
    return fail("cannot finish an interrupted runtime promotion: {}", settled.error().message);
  }
  return {};
}

}  // namespace

RuntimeUpdate::RuntimeUpdate(fs::path cache, fs::path root, fs::path candidate, FileLock update_lock, FileLock marker)
    : cache_(std::move(cache)),
      root_(std::move(root)),
      candidate_(std::move(candidate)),
      marker_(std::move(marker)),
      update_lock_(std::move(update_lock)) {}

RuntimeLease::RuntimeLease(fs::path root, FileLock lease_file)
    : root_(std::move(root)), lease_file_(std::move(lease_file)) {}

Result<RuntimeUpdate> begin_runtime_update(const fs::path& cache_directory) {
  auto store = create_store_directory(cache_directory);
  if (!store) return std::unexpected(store.error());
  auto root = canonical_path(*store);
  if (!root) return std::unexpected(root.error());
  auto update_lock = lock_update(*root);
  if (!update_lock) return std::unexpected(update_lock.error());
  // This needs the update lock: without it, the tidying could undo a promotion that another
  // process is in the middle of.
  if (auto tidied = tidy_store(*root); !tidied) return std::unexpected(tidied.error());

  auto candidate = create_candidate_directory(*root);
  if (!candidate) return std::unexpected(candidate.error());
  // From here on an early return deletes the candidate with whatever was put into it.
  CandidateRemoval removal(*candidate);
  auto marker = create_installing_marker(*candidate);
  if (!marker) return std::unexpected(marker.error());
  if (auto created = create_runtime_directories(*candidate); !created) return std::unexpected(created.error());
  auto cache = canonical_path(cache_directory);
  if (!cache) return std::unexpected(cache.error());

  removal.dismiss();
  return RuntimeUpdate(std::move(*cache), std::move(*root), std::move(*candidate), std::move(*update_lock),
                       std::move(*marker));
}

// With A current, B previous and candidate C, the steps are: keep B aside, set `previous` to A,
// remove the installing marker, set `current` to C, drop the file aside. Until `current` is
// replaced readers still get A. A stop after `previous` became A leaves both names at A, which
// settle_interrupted_promotion recognises and turns back to B.
Result<void> promote_runtime_generation(const RuntimeUpdate& update) {
  UniqueFd root(open(update.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return os_failure(errno);
  // An earlier attempt of this update that could not undo itself.
  if (auto settled = settle_interrupted_promotion(root.get()); !settled) return settled;
  auto current = read_runtime_selection(update.root(), current_selection);
  if (!current) return std::unexpected(current.error());
  // The selection comes back canonical and the candidate was made below the canonical root, so
  // they compare as plain paths. When the candidate is already current, `previous` stays as it is;
  // moving it would make both selections name the candidate.
  const bool moves_previous = *current && **current != update.candidate();
  if (moves_previous) {
    if (auto kept = keep_previous_aside(root.get()); !kept) return undo_promotion(root.get(), kept.error());
    if (auto written = write_runtime_selection(update.root(), previous_selection, **current); !written) {
      return undo_promotion(root.get(), written.error());
    }
  }
  // The marker goes before `current` names the candidate, so that a selected generation is not
  // still marked as installing. A missing marker is accepted because an earlier attempt may have
  // removed it.
  const fs::path marker = update.candidate() / installing_marker_name;
  if (unlink(marker.c_str()) != 0 && errno != ENOENT) return undo_promotion(root.get(), os_failure(errno).error());
  if (auto written = write_runtime_selection(update.root(), current_selection, update.candidate()); !written) {
    return undo_promotion(root.get(), written.error());
  }
  // Both names are in place; a file left here by a kill now is removed by the next update.
  if (moves_previous) (void)remove_entry_if_present(root.get(), promotion_rollback_name);
  return {};
}

// Decides from three files how far a promotion came. Suppose B is kept aside. Current A with
// previous B means `previous` was not yet replaced, and current C with previous A means the
// promotion finished: in both cases the file aside is dropped. Current A with previous A means it
// stopped in between, and `previous` goes back to B.
Result<void> settle_interrupted_promotion(int root_fd) {
  auto aside = entry_status(root_fd, std::string(promotion_rollback_name).c_str());
  if (!aside) {
    if (aside.error().os_code == ENOENT) return {};
    return std::unexpected(aside.error());
  }
  auto current = stored_selection(root_fd, current_selection);
  if (!current) return std::unexpected(current.error());
  auto previous = stored_selection(root_fd, previous_selection);
  if (!previous) return std::unexpected(previous.error());
  if (!*current || !*previous || **current != **previous) {
    // Not begun, or both names already changed: the old `previous` is not needed any more.
    return remove_entry_if_present(root_fd, promotion_rollback_name);
  }
  const std::string aside_name(promotion_rollback_name);
  // An empty file stands for "there was no `previous`", so the name is removed instead of
  // restored. `previous` goes first: a stop between the two removals leaves the file aside with no
  // `previous`, which the branch above clears up next time.
  if (S_ISREG(aside->st_mode) && aside->st_size == 0) {
    if (auto removed = remove_entry_if_present(root_fd, previous_selection); !removed) return removed;
    if (auto removed = remove_entry_if_present(root_fd, promotion_rollback_name); !removed) return removed;
  } else if (renameat(root_fd, aside_name.c_str(), root_fd, std::string(previous_selection).c_str()) != 0) {
    return os_failure(errno);
  }
  return sync_to_disk(root_fd);
}

// Stores the bare name and a newline, so "/store/name" becomes "name" on a line of its own; the
// reader trims the newline and puts its own root in front. Whether the generation exists is not
// checked here.
Result<void> write_runtime_selection(const fs::path& runtime_root, std::string_view selection,
                                     const fs::path& generation) {
  auto name = last_component(generation);
  if (!name) return fail("{}", invalid_selection_text);

  UniqueFd root(open(runtime_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return os_failure(runtime_root.string(), errno);
  if (auto written = atomic_write_file_at(root.get(), selection, to_utf8_lossy(*name) + "\n", 0600); !written) {
    return os_failure((runtime_root / selection).string(), written.error().os_code);
  }
  return {};
}

Result<std::optional<fs::path>> read_runtime_selection(const fs::path& runtime_root, std::string_view selection) {
  const fs::path path = runtime_root / selection;
  struct stat status {};
  // No selection file is an ordinary answer, an empty optional; a selection whose generation is
  // gone fails at canonical_path below.
  if (lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>();
    return os_failure(errno);
  }
  if (!S_ISREG(status.st_mode)) return fail("agent runtime selection is not a regular file");

  auto text = read_selection_text(runtime_root, selection);
  if (!text) return std::unexpected(text.error());
  auto name = selected_generation_name(trim_unicode_whitespace(*text));
  if (!name) return fail("{}", invalid_selection_text);

  auto root = canonical_path(runtime_root);
  if (!root) return std::unexpected(root.error());
  auto generation = canonical_path(*root / *name);
  if (!generation) return std::unexpected(generation.error());
  std::error_code error;
  // Both sides are canonical, so a name that is a link to "/other/name" has the parent "/other"
  // and is refused.
  if (!fs::is_directory(*generation, error) || generation->parent_path() != *root) {
    return fail("agent generation escapes runtime root");
  }
  if (auto complete = check_generation_contents(*generation); !complete) return std::unexpected(complete.error());
  return std::optional<fs::path>(std::move(*generation));
}

// Without a selection the cache directory itself serves as the runtime root; its path is returned
// unchanged, which acquire_runtime_lease compares against.
Result<fs::path> resolve_selected_runtime(const fs::path& cache_directory) {
  auto current = read_runtime_selection(cache_directory / runtime_store_directory_name, current_selection);
  if (!current) return std::unexpected(current.error());
  if (!*current) return cache_directory;
  return std::move(**current);
}

// The cleanup lock is held, shared, from before the selection is read until the lease lock is
// taken. Whoever holds the cleanup lock exclusively can therefore not act between the choice of a
// generation and its locking. Being shared, both locks admit several leases at once.
Result<std::shared_ptr<const RuntimeLease>> acquire_runtime_lease(const fs::path& cache_directory) {
  auto store = create_store_directory(cache_directory);
  if (!store) return std::unexpected(store.error());
  auto cleanup_file = open_lock_file(*store / cleanup_lock_name);
  if (!cleanup_file) return std::unexpected(cleanup_file.error());
  auto cleanup_lock = FileLock::lock(std::move(*cleanup_file), LockMode::shared);
  if (!cleanup_lock) return std::unexpected(cleanup_lock.error());

  auto root = resolve_selected_runtime(cache_directory);
  if (!root) return std::unexpected(root.error());
  // The comparison holds because resolve_selected_runtime hands the argument back as it came. That
  // case has its lease file in the store, not in the runtime's own directory.
  const fs::path lease_path = *root == cache_directory ? *store / legacy_lease_name : *root / generation_lease_name;
  auto lease_file = open_lock_file(lease_path);
  if (!lease_file) return std::unexpected(lease_file.error());
  auto lease_lock = FileLock::lock(std::move(*lease_file), LockMode::shared);
  if (!lease_lock) return std::unexpected(lease_lock.error());

  auto lease = std::make_shared<const RuntimeLease>(std::move(*root), std::move(*lease_lock));
  cleanup_lock->release();
  return lease;
}

// A listed runtime directory comes from the selected generation and other volumes from
// `other_base`; "npm-global", which is not in the list, goes to `other_base`.
fs::path runtime_volume_path(const fs::path& other_base, const fs::path& runtime_root, std::string_view volume_name) {
  for (std::string_view name : runtime_directory_names) {
    if (name == volume_name) return runtime_root / volume_name;
  }
  return other_base / volume_name;
}

}  // namespace kiv
