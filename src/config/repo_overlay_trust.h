#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "git/repository.h"
#include "util/error.h"
#include "util/paths.h"
#include "util/warnings.h"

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

/// How a trust question ended.
struct TrustAnswer {
  /// Yes: the overlay is trusted.
  bool trust = false;
  /// The termination signal (SIGINT, SIGTERM or SIGHUP) that ended the question before an
  /// answer; 0 when it was answered.
  int interrupted_by = 0;

  bool operator==(const TrustAnswer&) const = default;
};

/// Asks whether to trust an overlay whose content is not trusted yet. The caller chooses how:
/// a run asks on its terminal, the editor and the doctor never ask. `warnings` holds what
/// loading found so far; an operation that writes to the terminal prints them first (and
/// clears them) so that everything reads in the order it arose.
using TrustPrompt = std::function<TrustAnswer(const TrustQuestion& question, Warnings& warnings)>;

/// Asks on standard error and reads the answer from standard input (`prompt_repo_trust`).
TrustPrompt terminal_trust_prompt();

/// Never asks and never trusts: adds the warning that the overlay was not confirmed (the
/// one `prompt_repo_trust` prints without a terminal) and leaves the overlay out.
TrustPrompt never_ask_trust_prompt();

/// Why an overlay was left out unasked: "repo-local KIV config present at <path>, but no
/// interactive terminal is available to confirm trust; skipping it" for a new repository,
/// "repo-local KIV config at <path> is not the content you trusted, and no interactive
/// terminal is available to confirm trust again; skipping it" otherwise.
std::string unconfirmed_trust_warning(const TrustQuestion& question);

/// What the overlay text `content` (read from `path`) sets that reaches this computer beyond
/// the repository, one line per key ("  - <key> = <value> (<what it reaches>)") under a
/// heading, so that the prompt shows it before the text however long that is: host paths,
/// keys, secrets and programs, and every key of the sections that set up a service on this
/// computer (`browser`, `host_ui`, `psp`, `clipboard`, `desktop_passthrough`, `update`).
/// "It sets nothing that reaches this computer beyond the repository." only when it sets
/// none of them; nothing when the text is not TOML (the run says why).
std::string overlay_host_reach(std::string_view content, const std::filesystem::path& path);

/// The prompt on explicit descriptors: shows the overlay's path, why it is asked, the
/// settings in it that reach this computer, and its content (control characters escaped, a
/// long file cut with a note), then reads y or n. Answers no without asking, with a warning,
/// when either descriptor is not a terminal. SIGINT, SIGTERM or SIGHUP while it asks end the
/// question unanswered (`TrustAnswer::interrupted_by`): the program's own handlers for them
/// are set aside meanwhile (a signal it ignores stays ignored).
TrustAnswer prompt_repo_trust(const TrustQuestion& question, int input_fd, int error_fd);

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

/// What the trust store says of a repository overlay as it is now.
struct OverlayTrust {
  /// The repository root the store knows it by: the work tree's top level, canonical.
  std::filesystem::path repository_root;
  std::filesystem::path overlay_path;
  /// The overlay's content, read once: the bytes `digest` is of.
  std::string text;
  /// Why the user would be asked about it; nothing when this content is trusted.
  std::optional<TrustQuestionKind> question;
  /// SHA-256 of `text` in lower-case hexadecimal, as the store records it.
  std::string digest;

  bool trusted() const { return !question.has_value(); }
};

/// The trust answer for the overlay at `overlay_path` (`.kiv/config.toml` at a work tree's
/// top level, see `repo_overlay_path`), read-only: nothing is asked and nothing recorded. The
/// one rule for the run and the editor alike. Nothing when there is no overlay to merge over
/// `global_config_path`: nothing exists at the path, it is the global file itself, it leads
/// out of the repository, or it cannot be read as UTF-8 text (the last two add a warning to
/// `warnings`). Otherwise its root, its text, and whether that text is what the store trusts
/// for the root (roots compared by path component, so a hand-written "/a//b/" matches
/// "/a/b"). An overlay that sets nothing (`sets_nothing`: comments, blank lines, empty
/// tables) needs no trust and has no question. A store that cannot be read is the error.
std::expected<std::optional<OverlayTrust>, TrustStoreError> overlay_trust(
    const std::filesystem::path& overlay_path, const std::filesystem::path& global_config_path,
    const std::filesystem::path& store_path, Warnings& warnings);

/// `overlay_trust` for content the caller already holds as the overlay's (the editor's
/// document): the answer is for exactly those bytes, and the file is not read, so nothing
/// the sandbox puts at the path meanwhile changes it. The other checks are `overlay_trust`'s.
std::expected<std::optional<OverlayTrust>, TrustStoreError> overlay_trust_of_text(
    const std::filesystem::path& overlay_path, const std::filesystem::path& global_config_path,
    const std::filesystem::path& store_path, std::string text, Warnings& warnings);

/// A termination signal ended the trust question before an answer: nothing was recorded and
/// no overlay is used; the program ends with 128 + the signal's number.
struct TrustQuestionInterrupted {
  int signal_number = 0;

  bool operator==(const TrustQuestionInterrupted&) const = default;
};

/// Why resolving the overlay gave none: the store failed (the caller warns and goes on with
/// the global file alone), or the question was interrupted (the caller ends).
using RepoOverlayError = std::variant<TrustStoreError, TrustQuestionInterrupted>;

/// The repository overlay to merge over `global_config_path` for the working directory that
/// `git` describes, when `overlay_trust` finds one and its content is trusted for its
/// repository, asking `prompt` when it is not yet (a new repository, a changed file, or an
/// entry without a digest). The overlay is read once; the digest and the returned text are
/// the same bytes. An overlay skipped by `overlay_trust` or not trusted by the answer adds a
/// warning to `warnings`; a newly trusted one adds a note saying where that was saved.
/// Nothing means: the global file alone.
std::expected<std::optional<RepoOverlay>, RepoOverlayError> resolve_trusted_repo_overlay(
    const GitRepositoryFacts& git, const std::filesystem::path& global_config_path,
    const std::filesystem::path& store_path, const TrustPrompt& prompt, Warnings& warnings);

}  // namespace kiv
