#include "config/repo_overlay_trust.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "config/layered_toml.h"
#include "config/parse.h"
#include "config/repo_local_config.h"
#include "crypto/sha256.h"
#include "git/repository.h"
#include "util/atomic_file.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/file_lock.h"
#include "util/output.h"
#include "util/termination_signal_pipe.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::size_t MAX_STORE_BYTES = 16 * 1024 * 1024;
constexpr std::size_t MAX_ANSWER_BYTES = 4096;
constexpr std::string_view DIGEST_PREFIX = "sha256:";
constexpr std::size_t DIGEST_DIGITS = 64;
// How much of an overlay the prompt shows; the rest is named by a note.
constexpr std::size_t SHOWN_LINES = 100;
constexpr std::size_t SHOWN_BYTES = 8 * 1024;

TrustStoreError store_error(const std::filesystem::path& path, int error_number) {
  return TrustStoreError{path, os_error_text(error_number)};
}

/// `text` as a path with repeated and trailing separators removed, so "/a//b/" and "/a/b"
/// are one root.
std::filesystem::path without_redundant_separators(std::string_view text) {
  std::string cleaned;
  for (char c : text) {
    if (c == '/' && !cleaned.empty() && cleaned.back() == '/') continue;
    cleaned += c;
  }
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return std::filesystem::path(cleaned);
}

std::optional<std::filesystem::path> canonical_or_nothing(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

/// Whether `inner` is `outer` or lies below it, by whole components.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto inner_it = inner.begin();
  for (const auto& component : outer) {
    if (component.empty()) continue;  // a trailing separator
    if (inner_it == inner.end() || *inner_it != component) return false;
    ++inner_it;
  }
  return true;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// The digest and root of a "sha256:<digest> <root>" line; nothing for a bare root.
std::optional<std::pair<std::string, std::string_view>> digest_line(std::string_view line) {
  if (!line.starts_with(DIGEST_PREFIX)) return std::nullopt;
  std::string_view rest = line.substr(DIGEST_PREFIX.size());
  if (rest.size() <= DIGEST_DIGITS || (rest[DIGEST_DIGITS] != ' ' && rest[DIGEST_DIGITS] != '\t')) return std::nullopt;
  std::string_view digits = rest.substr(0, DIGEST_DIGITS);
  for (char c : digits) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  std::string_view root = trim_unicode_whitespace(rest.substr(DIGEST_DIGITS));
  if (root.empty()) return std::nullopt;
  return std::pair{ascii_lowercase(digits), root};
}

/// One line of the answer: the text, end of input (nothing), or the termination signal that
/// came first.
struct AnswerLine {
  std::optional<std::string> text;
  int interrupted_by = 0;
};

/// Reads one line from `fd` byte by byte, so nothing after the line is consumed, until the
/// line ends, input ends, or a termination signal arrives. An error value on a read failure.
Result<AnswerLine> read_answer_line(int fd, const TerminationSignalPipe& signals) {
  std::string line;
  bool any = false;
  while (true) {
    struct pollfd waits[2] = {{fd, POLLIN, 0}, {signals.descriptor(), POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if ((waits[1].revents & POLLIN) != 0) {
      if (int signal_number = signals.take()) return AnswerLine{std::nullopt, signal_number};
    }
    if (waits[0].revents == 0) continue;
    char c;
    ssize_t got = read(fd, &c, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (got == 0) break;
    any = true;
    if (c == '\n') break;
    if (line.size() < MAX_ANSWER_BYTES) line += c;
  }
  if (!any) return AnswerLine{};
  return AnswerLine{std::move(line)};
}

/// The overlay's content as the prompt shows it: every line indented behind a bar, so no line
/// of the file can pass for a line of the prompt, escaped, and cut after `SHOWN_LINES` lines
/// or `SHOWN_BYTES` bytes with a note of what was left out.
std::string shown_content(std::string_view content, const std::filesystem::path& path) {
  if (content.empty()) return "  (the file is empty)\n";
  std::vector<std::string_view> lines = split_lines(content);
  std::string shown;
  std::size_t bytes = 0;
  std::size_t index = 0;
  for (; index < lines.size() && index < SHOWN_LINES; ++index) {
    std::string_view line = lines[index];
    if (bytes + line.size() > SHOWN_BYTES) break;
    bytes += line.size() + 1;
    shown += "  | " + escaped_lines(line) + "\n";
  }
  if (index < lines.size()) {
    shown += fmt::format("  ... {} more line(s) not shown; read the whole file at {}\n", lines.size() - index,
                         escaped_path(path));
  }
  return shown;
}

/// The settings that let an overlay reach beyond the repository onto this computer, and what
/// each reaches. A key of an array of tables is written without its index; a listed key
/// covers every key below it, and the first entry that covers a key names what it reaches, so
/// a section comes after its own keys.
struct HostReachingKey {
  std::string_view key;
  std::string_view reaches;
};
constexpr HostReachingKey HOST_REACHING_KEYS[] = {
    {"sandbox.containerfile",
     "a host file the image is built from; kiv writes its image build files into that directory"},
    {"sandbox.cache_dir", "a host directory"},
    {"sandbox.gitconfig_path", "a host file"},
    {"sandbox.auth_key", "a host key"},
    {"sandbox.sign_key", "a host key"},
    {"sandbox.bootstrap_files", "host files"},
    {"sandbox.tool_download_lock", "a host file"},
    {"sandbox.agent_provider_lock", "a host file"},
    {"sandbox.agent_release_source_lock", "a host file"},
    {"sandbox.passthrough_env", "host variables passed into the sandbox"},
    {"mount.host", "a host path mounted into the sandbox"},
    {"agent_mount.host", "a host path mounted into the sandbox"},
    {"tool.path", "a host path mounted into the sandbox"},
    {"tool.directory.host", "a host path mounted into the sandbox"},
    {"secret", "a secret passed into the sandbox"},
    {"tool.secret", "a secret passed into the sandbox"},
    {"browser.command", "a program run on this computer"},
    {"browser.command_args", "arguments of a program run on this computer"},
    {"browser.profile_dir", "a host directory"},
    {"browser.pi_skill_path", "a host file"},
    {"host_ui.binary", "a program run on this computer"},
    {"host_ui.renderer_bin", "a program run on this computer"},
    {"psp.binary", "a program run on this computer"},
    {"auth_proxy.auto_allow_domains", "URLs opened in the host browser without asking"},
    // Every other key of a section that sets up a service on this computer (a time-out, a
    // size, a log level) shapes what the sandbox reaches there too.
    {"browser", "a browser run on this computer"},
    {"host_ui", "windows on this computer's desktop"},
    {"psp", "the host's podman"},
    {"clipboard", "the host clipboard"},
    {"desktop_passthrough", "the host's display"},
    {"update", "what update-agents installs for the sandbox"},
};

std::optional<std::string_view> host_reach(std::string_view key) {
  for (const HostReachingKey& entry : HOST_REACHING_KEYS) {
    if (key == entry.key || (key.starts_with(entry.key) && key[entry.key.size()] == '.')) return entry.reaches;
  }
  return std::nullopt;
}

/// A value as the list shows it: strings quoted and escaped, arrays of them in brackets.
std::string shown_value(const toml::node& node) {
  if (const auto* text = node.as_string()) return quoted_for_message(text->get());
  if (const toml::array* array = node.as_array()) {
    std::string shown = "[";
    for (std::size_t index = 0; index < array->size(); ++index) {
      if (index > 0) shown += ", ";
      shown += shown_value(*array->get(index));
    }
    return shown + "]";
  }
  std::ostringstream value;
  node.visit([&value](const auto& leaf) { value << leaf; });
  return escaped_text(value.str());
}

void collect_host_reaching(const toml::node& node, const std::string& path, const std::string& key,
                           std::string& listed) {
  if (const toml::table* table = node.as_table()) {
    for (auto&& [name, value] : *table) {
      std::string part(name.str());
      collect_host_reaching(value, path.empty() ? part : path + "." + part, key.empty() ? part : key + "." + part,
                            listed);
    }
    return;
  }
  if (const toml::array* array = node.as_array(); array && array->is_array_of_tables()) {
    for (std::size_t index = 0; index < array->size(); ++index) {
      collect_host_reaching(*array->get(index), fmt::format("{}[{}]", path, index), key, listed);
    }
    return;
  }
  auto reaches = host_reach(key);
  if (!reaches) return;
  listed += fmt::format("  - {} = {} ({})\n", escaped_text(path), shown_value(node), *reaches);
}

}  // namespace

std::string overlay_host_reach(std::string_view content, const std::filesystem::path& path) {
  auto tree = parse_toml_text(content, path);
  if (!tree) return {};
  std::string listed;
  collect_host_reaching(*tree, "", "", listed);
  if (listed.empty()) return "It sets nothing that reaches this computer beyond the repository.\n";
  return "What it sets that reaches this computer beyond the repository:\n" + listed;
}

namespace {

std::string reason_line(const TrustQuestion& question) {
  switch (question.kind) {
    case TrustQuestionKind::first_time: return {};
    case TrustQuestionKind::changed:
      return fmt::format("This file changed since you trusted it for {}.\n", escaped_path(question.repository_root));
    case TrustQuestionKind::unrecorded:
      return fmt::format(
          "You trusted a repo-local KIV config for {} with an earlier version that did not record what you trusted; "
          "review this file once more.\n",
          escaped_path(question.repository_root));
  }
  return {};
}

/// Reads the overlay once, as UTF-8 text; a problem is a warning and leaves the overlay out.
std::optional<std::string> read_overlay_text(const std::filesystem::path& overlay, Warnings& warnings) {
  auto content = read_regular_file(overlay, MAX_CONFIG_FILE_BYTES);
  std::string problem;
  if (!content) {
    problem = content.error().display();
  } else if (!is_valid_utf8(*content)) {
    problem = "stream did not contain valid UTF-8";
  } else {
    return std::move(*content);
  }
  warnings.warning(
      fmt::format("could not read repo-local KIV config {}: {}; skipping it", escaped_path(overlay), problem));
  return std::nullopt;
}

}  // namespace

std::string TrustStoreError::display() const {
  return fmt::format("trust store error for {}: {}", escaped_path(path), reason);
}

std::filesystem::path trust_store_path(const HostFacts& facts) {
  std::filesystem::path base = config_dir(facts).value_or(std::filesystem::path("~/.config"));
  return base / "kiv" / "trusted-repo-overlays.txt";
}

std::expected<TrustedRoots, TrustStoreError> read_trust_store(const std::filesystem::path& store_path) {
  auto text = read_regular_file(store_path, MAX_STORE_BYTES);
  if (!text) {
    if (text.error().os_code == ENOENT) return TrustedRoots{};
    return std::unexpected(TrustStoreError{store_path, text.error().display()});
  }
  if (!is_valid_utf8(*text)) return std::unexpected(TrustStoreError{store_path, "stream did not contain valid UTF-8"});
  TrustedRoots roots;
  for (std::string_view line : split_lines(*text)) {
    std::string_view trimmed = trim_unicode_whitespace(line);
    if (trimmed.empty()) continue;
    if (auto recorded = digest_line(trimmed)) {
      roots.insert_or_assign(without_redundant_separators(recorded->second), std::move(recorded->first));
    } else {
      roots.insert_or_assign(without_redundant_separators(trimmed), std::nullopt);
    }
  }
  return roots;
}

std::string format_trust_store(const TrustedRoots& roots) {
  std::string text;
  for (const auto& [root, digest] : roots) {
    if (digest) text += fmt::format("{}{} ", DIGEST_PREFIX, *digest);
    text += to_utf8_lossy(root.native()) + "\n";
  }
  return text;
}

std::expected<void, TrustStoreError> add_trusted_repo(const std::filesystem::path& store_path,
                                                      const std::filesystem::path& root, std::string_view digest) {
  std::filesystem::path directory = store_path.parent_path();
  if (!directory.empty()) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return std::unexpected(store_error(directory, error.value()));
  }
  // Two programs that add a root at once must not lose each other's line: the read and the
  // rewrite happen under one lock.
  std::filesystem::path lock_path = store_path;
  lock_path += ".lock";
  auto lock_file = open_lock_file(lock_path);
  if (!lock_file) return std::unexpected(TrustStoreError{lock_path, lock_file.error().display()});
  auto lock = FileLock::lock(std::move(*lock_file), LockMode::exclusive);
  if (!lock) return std::unexpected(TrustStoreError{lock_path, lock.error().display()});

  auto roots = read_trust_store(store_path);
  if (!roots) return std::unexpected(roots.error());
  roots->insert_or_assign(without_redundant_separators(root.native()), ascii_lowercase(digest));
  if (auto written = atomic_write_file(store_path, format_trust_store(*roots), 0644); !written) {
    return std::unexpected(TrustStoreError{store_path, written.error().display()});
  }
  return {};
}

std::string unconfirmed_trust_warning(const TrustQuestion& question) {
  const std::string overlay = escaped_path(question.overlay_path);
  if (question.kind == TrustQuestionKind::first_time) {
    return fmt::format(
        "repo-local KIV config present at {}, but no interactive terminal is available to confirm trust; skipping it",
        overlay);
  }
  return fmt::format(
      "repo-local KIV config at {} is not the content you trusted, and no interactive terminal is available to "
      "confirm trust again; skipping it",
      overlay);
}

TrustAnswer prompt_repo_trust(const TrustQuestion& question, int input_fd, int error_fd) {
  auto say = [error_fd](const std::string& text) { (void)write_all(error_fd, text); };
  const std::string overlay = escaped_path(question.overlay_path);
  if (!isatty(input_fd) || !isatty(error_fd)) {
    say(fmt::format("warning: {}\n", unconfirmed_trust_warning(question)));
    return TrustAnswer{};
  }
  // A run notes termination signals and carries on so that its guards can clean up; here
  // that would leave the question waiting, so they end it instead.
  TerminationSignalPipe signals;
  say(fmt::format("Found repo-local KIV config: {}\n", overlay));
  say(reason_line(question));
  say("This file comes from the current repository and can add mounts, tools, and secrets.\n");
  say(overlay_host_reach(question.content, question.overlay_path));
  say("Its content:\n");
  say(shown_content(question.content, question.overlay_path));
  say(fmt::format("Trust this repo-local KIV config for {}? [y/N] \n", escaped_path(question.repository_root)));
  while (true) {
    say("> ");
    auto line = read_answer_line(input_fd, signals);
    if (!line) {
      say(fmt::format("warning: failed to read trust prompt response: {}\n", line.error().display()));
      return TrustAnswer{};
    }
    if (line->interrupted_by != 0) {
      say("\n");
      return TrustAnswer{false, line->interrupted_by};
    }
    if (!line->text) return TrustAnswer{};
    std::string answer = ascii_lowercase(trim_unicode_whitespace(*line->text));
    if (answer.empty() || answer == "n" || answer == "no") return TrustAnswer{};
    if (answer == "y" || answer == "yes") return TrustAnswer{true};
    say("Please answer y or n.\n");
  }
}

TrustPrompt terminal_trust_prompt() {
  return [](const TrustQuestion& question, Warnings& warnings) {
    print_warnings(warnings);
    warnings.lines.clear();
    return prompt_repo_trust(question, STDIN_FILENO, STDERR_FILENO);
  };
}

TrustPrompt never_ask_trust_prompt() {
  return [](const TrustQuestion& question, Warnings& warnings) {
    warnings.warning(unconfirmed_trust_warning(question));
    return TrustAnswer{};
  };
}

namespace {

/// `overlay_trust` for the overlay's content as `held` gives it, or as read from the file once
/// when it gives none.
std::expected<std::optional<OverlayTrust>, TrustStoreError> overlay_trust_for(
    const std::filesystem::path& overlay_path, const std::filesystem::path& global_config_path,
    const std::filesystem::path& store_path, std::optional<std::string> held, Warnings& warnings) {
  using Nothing = std::optional<OverlayTrust>;
  std::error_code error;
  if (!std::filesystem::exists(overlay_path, error) || error) return Nothing();

  auto canonical_overlay = canonical_or_nothing(overlay_path);
  auto canonical_global = canonical_or_nothing(global_config_path);
  if (canonical_overlay && canonical_global && *canonical_overlay == *canonical_global) return Nothing();

  const std::filesystem::path top_level = overlay_work_tree(overlay_path);
  std::filesystem::path root = canonical_or_nothing(top_level).value_or(top_level);
  // The repository is the sandbox's to write: an overlay that is a link out of it would show,
  // and offer to merge, some other file of the user's.
  if (canonical_overlay && !lies_within(*canonical_overlay, root)) {
    warnings.warning(fmt::format("repo-local KIV config {} leads outside the repository (to {}); skipping it",
                                 escaped_path(overlay_path), escaped_path(*canonical_overlay)));
    return Nothing();
  }
  auto trusted = read_trust_store(store_path);
  if (!trusted) return std::unexpected(trusted.error());

  // The sandbox can rewrite the overlay at will, so trust holds for the content the user saw,
  // and what is merged is exactly the text whose digest was compared.
  std::optional<std::string> text = held ? std::move(held) : read_overlay_text(overlay_path, warnings);
  if (!text) return Nothing();
  OverlayTrust found{root, overlay_path, std::move(*text), TrustQuestionKind::first_time, {}};
  found.digest = sha256_hex(found.text);
  if (auto entry = trusted->find(without_redundant_separators(root.native())); entry != trusted->end()) {
    if (entry->second == found.digest) {
      found.question.reset();
    } else {
      found.question = entry->second ? TrustQuestionKind::changed : TrustQuestionKind::unrecorded;
    }
  }
  // Merging an overlay that sets nothing changes nothing, whoever wrote it: there is nothing
  // to ask about. Its exact bytes are still what is merged.
  if (found.question) {
    auto tree = parse_toml_text(found.text, overlay_path);
    if (tree && sets_nothing(*tree)) found.question.reset();
  }
  return found;
}

}  // namespace

std::expected<std::optional<OverlayTrust>, TrustStoreError> overlay_trust(
    const std::filesystem::path& overlay_path, const std::filesystem::path& global_config_path,
    const std::filesystem::path& store_path, Warnings& warnings) {
  return overlay_trust_for(overlay_path, global_config_path, store_path, std::nullopt, warnings);
}

std::expected<std::optional<OverlayTrust>, TrustStoreError> overlay_trust_of_text(
    const std::filesystem::path& overlay_path, const std::filesystem::path& global_config_path,
    const std::filesystem::path& store_path, std::string text, Warnings& warnings) {
  return overlay_trust_for(overlay_path, global_config_path, store_path, std::move(text), warnings);
}

std::expected<std::optional<RepoOverlay>, RepoOverlayError> resolve_trusted_repo_overlay(
    const GitRepositoryFacts& git, const std::filesystem::path& global_config_path,
    const std::filesystem::path& store_path, const TrustPrompt& prompt, Warnings& warnings) {
  using Overlay = std::optional<RepoOverlay>;
  if (!git.inside_work_tree || !git.top_level) return Overlay();
  auto trust = overlay_trust(repo_overlay_path(*git.top_level), global_config_path, store_path, warnings);
  if (!trust) return std::unexpected(trust.error());
  if (!*trust) return Overlay();
  OverlayTrust& overlay = **trust;
  if (overlay.trusted()) return Overlay(RepoOverlay{overlay.overlay_path, std::move(overlay.text)});

  TrustAnswer answer =
      prompt(TrustQuestion{overlay.repository_root, overlay.overlay_path, overlay.text, *overlay.question}, warnings);
  if (answer.interrupted_by != 0) return std::unexpected(TrustQuestionInterrupted{answer.interrupted_by});
  if (!answer.trust) {
    warnings.warning(fmt::format("skipping untrusted repo-local KIV config: {}", escaped_path(overlay.overlay_path)));
    return Overlay();
  }
  if (auto added = add_trusted_repo(store_path, overlay.repository_root, overlay.digest); !added) {
    return std::unexpected(added.error());
  }
  warnings.note(fmt::format("Trusted repo-local KIV config for {} (saved in {}).",
                            escaped_path(overlay.repository_root), escaped_path(store_path)));
  return Overlay(RepoOverlay{overlay.overlay_path, std::move(overlay.text)});
}

}  // namespace kiv
