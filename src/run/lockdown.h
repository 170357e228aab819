#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/agent_kind.h"
#include "agents/agent_profile.h"
#include "config/config.h"
#include "plan/build_mounts.h"
#include "run/termination_signals.h"
#include "util/error.h"
#include "util/owned_directory.h"
#include "util/paths.h"
#include "util/tree_copy.h"

namespace kiv {

/// Why a lockdown run cannot start. Its display is the message the run prints after
/// "error: "; paths are shown with invalid UTF-8 replaced by U+FFFD.
struct LockdownError {
  /// A run flag that lockdown refuses, named as the user typed it ("--browser").
  struct FlagConflict {
    std::string flag;
    bool operator==(const FlagConflict&) const = default;
  };
  /// No configured mount has the agent's home container path, or its host path is missing.
  struct MissingMount {
    AgentKind agent = AgentKind::shell;
    std::string container;
    bool operator==(const MissingMount&) const = default;
  };
  /// The leased runtime generation lacks a directory the agent runs from.
  struct MissingStagingSource {
    std::filesystem::path source;
    std::string container;
    bool operator==(const MissingStagingSource&) const = default;
  };
  /// Creating, copying or writing under `path` failed; `cause` is the error's text.
  struct StagingFailed {
    std::filesystem::path path;
    std::string cause;
    bool operator==(const StagingFailed&) const = default;
  };

  /// A termination signal arrived while staging; the copy stopped between two files.
  struct Interrupted {
    int signal = 0;
    bool operator==(const Interrupted&) const = default;
  };

  std::variant<FlagConflict, MissingMount, MissingStagingSource, StagingFailed, Interrupted> kind;

  bool operator==(const LockdownError&) const = default;

  /// The user's message, e.g. "--lockdown cannot be combined with --browser".
  std::string display() const;
};

/// The private copies a lockdown run mounts instead of the originals. Owns its staging
/// directory: dropping the value removes the directory with everything in it (a moved-from
/// value owns nothing). Holds no runtime lease.
class LockdownStaging {
 public:
  /// Takes ownership of `directory`, which must exist; it is removed when the value drops, and
  /// a failure to remove it is printed as a warning (copied credentials must not stay unnoticed).
  explicit LockdownStaging(std::filesystem::path directory);

  /// The staging directory (mode 0700, private to the user); empty after a move.
  const std::filesystem::path& directory() const { return directory_.path(); }
  /// The staged copies in the order they were added: runtime copies, the Claude hooks, then
  /// the home copies.
  const std::vector<StagingMount>& mounts() const { return mounts_; }
  /// Appends one staged copy.
  void add_mount(StagingMount mount) { mounts_.push_back(std::move(mount)); }

 private:
  OwnedDirectory directory_;
  std::vector<StagingMount> mounts_;
};

/// How staging copies, and what stops it.
struct StagingOptions : TreeCopyOptions {
  /// Asks `deferred_termination_signal` between two files.
  StagingOptions() { interrupted = deferred_termination_signal; }
};

/// Copies what a lockdown run of `profile`'s agent needs into a new private staging directory
/// "kiv-lockdown-<agent>-XXXXXX" inside the runtime directory: the agent's runtime from the
/// leased generation (read-only; the lease is held only while copying), for claude with
/// `guards` the guard hook and plugin, and an allow-listed copy of each agent home mount
/// (read-write), pi's with its guard extension and settings template. `guards` is false with
/// `--yolo`. The first failure ends the staging and the directory is removed before the error
/// returns: `MissingMount`, `MissingStagingSource` or `StagingFailed` (the runtime directory,
/// `[sandbox].cache_dir`, the hooks directory or the staged destination; also when a file's
/// copy would leave less than `options.min_free_bytes` free), or `Interrupted` when a
/// termination signal arrived. Files keep their holes. `facts` locates the runtime directory.
std::expected<LockdownStaging, LockdownError> stage_lockdown_runtime(const AgentProfile& profile, const Config& config,
                                                                     bool guards,
                                                                     const HostFacts& facts = HostFacts::real(),
                                                                     const StagingOptions& options = {});

/// `path` made canonical when its metadata can be read (links followed); the path unchanged
/// when it exists but cannot be made canonical; nothing when it cannot be read.
std::optional<std::filesystem::path> canonicalize_if_exists(const std::filesystem::path& path);

}  // namespace kiv
