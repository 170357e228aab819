#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "git/repository.h"
#include "util/error.h"
#include "util/paths.h"

namespace kiv {

/// A failed read or write of the trust store: the path concerned and the system's reason.
struct TrustStoreError {
  std::filesystem::path path;
  std::string reason;

  /// "trust store error for <path>: <reason>".
  std::string display() const;
};

/// The set of trusted repository roots, ordered and compared by path component.
using TrustedRoots = std::set<std::filesystem::path>;

/// Asks whether to trust an overlay whose repository is not in the store.
class TrustPrompt {
 public:
  virtual ~TrustPrompt() = default;
  virtual bool confirm_trust(const std::filesystem::path& repository_root,
                             const std::filesystem::path& overlay_path) = 0;
};

/// The terminal prompt: asks on standard error, reads the answer from standard input.
class TerminalTrustPrompt : public TrustPrompt {
 public:
  bool confirm_trust(const std::filesystem::path& repository_root, const std::filesystem::path& overlay_path) override;
};

/// The prompt on explicit descriptors. Answers no without asking when either is not a
/// terminal.
bool prompt_repo_trust(const std::filesystem::path& repository_root, const std::filesystem::path& overlay_path,
                       int input_fd, int error_fd);

/// kiv/trusted-repo-overlays.txt under the configuration directory ("~/.config" unexpanded
/// when there is none).
std::filesystem::path trust_store_path(const HostFacts& facts = HostFacts::real());

/// The trusted roots in the store; a missing file is the empty set.
std::expected<TrustedRoots, TrustStoreError> read_trust_store(const std::filesystem::path& store_path);

/// Records `root`: re-reads the store under a lock and replaces it atomically with the
/// sorted set, one root per line.
std::expected<void, TrustStoreError> add_trusted_repo(const std::filesystem::path& store_path,
                                                      const std::filesystem::path& root);

/// The repository overlay to merge over `global_config_path` for the working directory that
/// `git` describes, when it exists, is not the global file itself, and its repository is
/// trusted (asking `prompt` when it is not yet). Nothing means: the global file alone.
std::expected<std::optional<std::filesystem::path>, TrustStoreError> resolve_trusted_repo_overlay(
    const GitRepositoryFacts& git, const std::filesystem::path& global_config_path,
    const std::filesystem::path& store_path, TrustPrompt& prompt);

}  // namespace kiv
