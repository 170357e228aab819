#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "git/repository.h"
#include "util/error.h"
#include "util/paths.h"

namespace kiv {

/// A failed read or write of the trust store: the path concerned and the system's reason.
struct TrustStoreError {
  std::filesystem::path path;
  std::string reason;

  /// "trust store error for <path>: <reason>", the path escaped for display.
  std::string display() const;
};

/// The trust store's entries: each trusted repository root (ordered and compared by path
/// component) with the SHA-256 (64 lower-case hexadecimal digits) of the overlay content that
/// was trusted for it; nothing for an entry an earlier version wrote without one.
using TrustedRoots = std::map<std::filesystem::path, std::optional<std::string>>;

/// Why the user is asked about an overlay.
enum class TrustQuestionKind {
  first_time,  ///< the repository is not in the store
  changed,     ///< the overlay's content differs from what was trusted
  unrecorded,  ///< the store names the repository but not what was trusted (an older entry)
};

/// One question about an overlay: what the prompt shows.
struct TrustQuestion {
  std::filesystem::path repository_root;
  std::filesystem::path overlay_path;
  /// The overlay's content, exactly the bytes that are trusted on a yes.
  std::string_view content;
  TrustQuestionKind kind = TrustQuestionKind::first_time;
};

/// Asks whether to trust an overlay whose content is not trusted yet.
class TrustPrompt {
 public:
  virtual ~TrustPrompt() = default;
  virtual bool confirm_trust(const TrustQuestion& question) = 0;
};

/// The terminal prompt: asks on standard error, reads the answer from standard input.
class TerminalTrustPrompt : public TrustPrompt {
 public:
  bool confirm_trust(const TrustQuestion& question) override;
};

/// The prompt on explicit descriptors: shows the overlay's path, why it is asked, and its
/// content (control characters escaped, a long file cut with a note), then reads y or n.
/// Answers no without asking, with a warning, when either descriptor is not a terminal.
bool prompt_repo_trust(const TrustQuestion& question, int input_fd, int error_fd);

/// kiv/trusted-repo-overlays.txt under the configuration directory ("~/.config" unexpanded
/// when there is none).
std::filesystem::path trust_store_path(const HostFacts& facts = HostFacts::real());

/// The entries of the store; a missing file is the empty set. The store is UTF-8 text, one
/// entry per line, trimmed, blank lines skipped: "sha256:<64 hex digits> <root>" records a
/// root with the digest of what was trusted; any other line is a root without one. A root
/// named twice keeps its last line.
std::expected<TrustedRoots, TrustStoreError> read_trust_store(const std::filesystem::path& store_path);

/// The store's text for `roots`: one line per root in path order, "sha256:<digest> <root>"
/// or the bare root for an entry without a digest, each ended by "\n".
std::string format_trust_store(const TrustedRoots& roots);

/// Records `root` as trusted with the overlay content digest `digest`: re-reads the store
/// under a lock and replaces it atomically (temporary file, rename), other entries unchanged.
std::expected<void, TrustStoreError> add_trusted_repo(const std::filesystem::path& store_path,
                                                      const std::filesystem::path& root, std::string_view digest);

/// The repository overlay to merge, read once: its path and the exact text that was trusted.
struct RepoOverlay {
  RepoOverlay(std::filesystem::path overlay_path, std::string overlay_text)
      : path(std::move(overlay_path)), text(std::move(overlay_text)) {}

  std::filesystem::path path;
  std::string text;

  bool operator==(const RepoOverlay&) const = default;
};

/// The repository overlay to merge over `global_config_path` for the working directory that
/// `git` describes, when it exists, is not the global file itself, and its content is trusted
/// for its repository (asking `prompt` when it is not yet: a new repository, a changed file,
/// or an entry without a digest). The overlay is read once; the digest and the returned text
/// are the same bytes. An overlay that cannot be read as UTF-8 text, or that is a link leading
/// out of the repository, is skipped with a warning.
/// Nothing means: the global file alone.
std::expected<std::optional<RepoOverlay>, TrustStoreError> resolve_trusted_repo_overlay(
    const GitRepositoryFacts& git, const std::filesystem::path& global_config_path,
    const std::filesystem::path& store_path, TrustPrompt& prompt);

}  // namespace kiv
