#include "config/repo_overlay_trust.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "git/repository.h"
#include "util/atomic_file.h"
#include "util/file_io.h"
#include "util/file_lock.h"
#include "util/output.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::size_t MAX_STORE_BYTES = 16 * 1024 * 1024;
constexpr std::size_t MAX_ANSWER_BYTES = 4096;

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

/// Reads one line from `fd` byte by byte, so nothing after the line is consumed. Nothing at
/// end of input; an error value on a read failure.
Result<std::optional<std::string>> read_answer_line(int fd) {
  std::string line;
  bool any = false;
  while (true) {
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
  if (!any) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

}  // namespace

std::string TrustStoreError::display() const {
  return fmt::format("trust store error for {}: {}", path.string(), reason);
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
    if (!trimmed.empty()) roots.insert(without_redundant_separators(trimmed));
  }
  return roots;
}

std::expected<void, TrustStoreError> add_trusted_repo(const std::filesystem::path& store_path,
                                                      const std::filesystem::path& root) {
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
  roots->insert(without_redundant_separators(root.native()));
  std::string text;
  for (const std::filesystem::path& entry : *roots) text += to_utf8_lossy(entry.native()) + "\n";
  if (auto written = atomic_write_file(store_path, text, 0644); !written) {
    return std::unexpected(TrustStoreError{store_path, written.error().display()});
  }
  return {};
}

bool prompt_repo_trust(const std::filesystem::path& repository_root, const std::filesystem::path& overlay_path,
                       int input_fd, int error_fd) {
  auto say = [error_fd](const std::string& text) { (void)write_all(error_fd, text); };
  if (!isatty(input_fd) || !isatty(error_fd)) {
    say(
        fmt::format("warning: repo-local KIV config present at {}, but no interactive terminal is available to "
                    "confirm trust; skipping it\n",
                    overlay_path.string()));
    return false;
  }
  say(fmt::format("Found repo-local KIV config: {}\n", overlay_path.string()));
  say("This file comes from the current repository and can add mounts, tools, and secrets.\n");
  say(fmt::format("Trust this repo-local KIV config for {}? [y/N] \n", repository_root.string()));
  while (true) {
    say("> ");
    auto line = read_answer_line(input_fd);
    if (!line) {
      say(fmt::format("warning: failed to read trust prompt response: {}\n", line.error().display()));
      return false;
    }
    if (!*line) return false;
    std::string answer = ascii_lowercase(trim_unicode_whitespace(**line));
    if (answer.empty() || answer == "n" || answer == "no") return false;
    if (answer == "y" || answer == "yes") return true;
    say("Please answer y or n.\n");
  }
}

bool TerminalTrustPrompt::confirm_trust(const std::filesystem::path& repository_root,
                                        const std::filesystem::path& overlay_path) {
  return prompt_repo_trust(repository_root, overlay_path, STDIN_FILENO, STDERR_FILENO);
}

std::expected<std::optional<std::filesystem::path>, TrustStoreError> resolve_trusted_repo_overlay(
    const GitRepositoryFacts& git, const std::filesystem::path& global_config_path,
    const std::filesystem::path& store_path, TrustPrompt& prompt) {
  using Overlay = std::optional<std::filesystem::path>;
  if (!git.inside_work_tree) return Overlay();
  const auto& top_level = git.top_level;
  if (!top_level) return Overlay();
  std::filesystem::path overlay = *top_level / ".kiv" / "config.toml";
  std::error_code error;
  if (!std::filesystem::exists(overlay, error) || error) return Overlay();

  auto canonical_overlay = canonical_or_nothing(overlay);
  auto canonical_global = canonical_or_nothing(global_config_path);
  if (canonical_overlay && canonical_global && *canonical_overlay == *canonical_global) return Overlay();

  std::filesystem::path root = canonical_or_nothing(*top_level).value_or(*top_level);
  auto trusted = read_trust_store(store_path);
  if (!trusted) return std::unexpected(trusted.error());
  if (trusted->contains(without_redundant_separators(root.native()))) return Overlay(overlay);

  if (!prompt.confirm_trust(root, overlay)) {
    (void)write_stderr(fmt::format("warning: skipping untrusted repo-local KIV config: {}\n", overlay.string()));
    return Overlay();
  }
  if (auto added = add_trusted_repo(store_path, root); !added) return std::unexpected(added.error());
  (void)write_stderr(
      fmt::format("Trusted repo-local KIV config for {} (saved in {}).\n", root.string(), store_path.string()));
  return Overlay(overlay);
}

}  // namespace kiv
