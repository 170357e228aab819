/*
 * Loads the lock data that the `[sandbox]` settings name, or the embedded defaults when they are
 * blank. A lock file passes through fixed stages, and the first failure ends the load: resolve the
 * path, read the text, compare it with the digest in the file name, parse the JSON, validate the
 * entries. The digest covers the text as read, so it is checked before parsing. Agent provider
 * locks must carry a digest in their name, while for tool download and legacy locks it is checked
 * when present. A legacy lock supplies just the OpenCode provider, laid over the embedded list.
 */
#include "config/lock_files.h"

#include "agent_runtime/agent_provider_lock_json.h"
#include "crypto/sha256.h"
#include "sandbox_tools/tool_download_lock_json.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::string_view LOCK_SUFFIX = ".lock.json";

// Accepts both letter cases, and an empty text too; the caller here passes 64 characters. Explicit
// ranges keep the answer independent of the locale.
bool is_hex_digits(std::string_view text) {
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

/// The 64 digits of a content-addressed name "<kind>.<digits>.lock.json", else nothing.
std::optional<std::string> content_address_digits(const std::filesystem::path& path, std::string_view kind) {
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  // For the kind "tool-downloads" this is 14 + 1 + 64 + 10 = 89 characters.
  std::size_t expected_size = kind.size() + 1 + 64 + LOCK_SUFFIX.size();
  // The exact size is tested first: it puts the index `kind.size()` in range and guarantees that
  // prefix, digits and suffix do not overlap.
  if (name.size() != expected_size || !name.starts_with(kind) || name[kind.size()] != '.' ||
      !name.ends_with(LOCK_SUFFIX)) {
    return std::nullopt;
  }
  std::string digits = name.substr(kind.size() + 1, 64);
  // A name of the right shape with other characters in the digit positions counts as an ordinary
  // name, not as an error at this point.
  if (!is_hex_digits(digits)) return std::nullopt;
  return digits;
}

// The digits from the name are lowered before the comparison, so a name written in capitals still
// matches. The message shows them as they stand in the name.
ConfigResult<void> check_digest(const std::filesystem::path& path, std::string_view label, std::string_view content,
                                const std::string& digits) {
  std::string actual = sha256_hex(content);
  if (ascii_lowercase(digits) == actual) return {};
  return invalid_config("{} content digest does not match '{}': expected {}, got {}", label, escaped_path(path), digits,
                        actual);
}

/// The whole file as UTF-8 text, or the "could not read" message of `label`.
ConfigResult<std::string> read_lock_text(const std::filesystem::path& path, std::string_view label) {
  // At most 64 * 1024 * 1024 = 67,108,864 bytes are accepted. A failed read and bad UTF-8 share
  // the message below and differ only in the reason.
  auto text = read_regular_file(path, 64 * 1024 * 1024);
  std::string reason;
  if (!text) {
    reason = text.error().display();
  } else if (!is_valid_utf8(*text)) {
    reason = "stream did not contain valid UTF-8";
  } else {
    return std::move(*text);
  }
  return invalid_config("{} could not read '{}': {}", label, escaped_path(path), reason);
}

// The lock validators return a plain `Result`, whose error type differs from `ConfigError`; this
// rewraps the message as an invalid-configuration error.
ConfigResult<void> as_config_result(const Result<void>& validated) {
  if (validated) return {};
  return std::unexpected(ConfigError::invalid(validated.error().display()));
}

}  // namespace

// Expands the home directory, then environment variables, then anchors a relative result at the
// directory of `base_config`. With the base /etc/kiv/config.toml, "locks/a.json" becomes
// /etc/kiv/locks/a.json. The file itself is not opened here.
ConfigResult<std::filesystem::path> resolve_lock_path(std::string_view value, std::string_view label,
                                                      const std::filesystem::path& base_config,
                                                      const ExpansionHost& host) {
  if (auto clean = refuse_control_characters(value, label); !clean) return std::unexpected(clean.error());
  auto home_expanded = expand_home(value, host.facts);
  if (!home_expanded) return std::unexpected(home_expanded.error());
  // Home expansion has already run, so a "~" that comes out of a variable is not passed through
  // `expand_home`.
  std::filesystem::path expanded(expand_env_vars(*home_expanded, host.facts));
  // Repeated after expansion, because a variable's value can bring in control characters that the
  // setting did not contain.
  if (auto clean = refuse_control_characters(expanded.native(), label); !clean) return std::unexpected(clean.error());
  if (expanded.is_relative()) {
    std::filesystem::path base_directory = base_config.parent_path();
    // A bare file name such as "config.toml" has an empty parent path; "." makes the current
    // directory explicit.
    if (base_directory.empty()) base_directory = ".";
    expanded = base_directory / expanded;
  }
  auto absolute = make_absolute_lexically(expanded.native(), host);
  if (!absolute) {
    return invalid_config("{}: failed to resolve path '{}': {}", label, escaped_text(value),
                          absolute.error().display());
  }
  return std::filesystem::path(*absolute);
}

// Succeeds in two cases: the digest matches, or the name is not of the content-addressed form and
// there is nothing to compare. A caller that requires a digest must test for it separately, as
// `load_agent_provider_lock` does.
ConfigResult<void> verify_content_addressed_lock(const std::filesystem::path& path, std::string_view kind,
                                                 std::string_view label, std::string_view content) {
  auto digits = content_address_digits(path, kind);
  if (!digits) return {};
  return check_digest(path, label, content, *digits);
}

// The embedded text goes through the same parsing and validation as a lock file, so a defect in it
// comes back as a configuration error.
ConfigResult<std::vector<LockedAgentProvider>> load_default_agent_provider_lock() {
  auto entries = read_agent_provider_lock(default_agent_provider_lock_text());
  if (!entries) {
    return invalid_config("embedded default agent provider lock contains invalid JSON: {}", entries.error().display());
  }
  if (auto valid = as_config_result(validate_agent_provider_lock(*entries, "embedded default agent provider lock"));
      !valid) {
    return std::unexpected(valid.error());
  }
  return std::move(*entries);
}

// Converts the older format into a full provider list. The file has to hold exactly one entry, for
// OpenCode; its release source then replaces the provider of that agent in the embedded lock, and
// the other agents keep their embedded providers.
ConfigResult<std::vector<LockedAgentProvider>> load_legacy_agent_release_source_lock(
    const std::filesystem::path& path) {
  constexpr std::string_view label = "[sandbox].agent_release_source_lock";
  auto text = read_lock_text(path, label);
  if (!text) return std::unexpected(text.error());
  if (auto verified = verify_content_addressed_lock(path, "agent-release-sources", label, *text); !verified) {
    return std::unexpected(verified.error());
  }
  auto legacy = read_legacy_agent_release_source_lock(*text);
  if (!legacy) {
    return invalid_config("{} contains invalid JSON in '{}': {}", label, escaped_path(path), legacy.error().display());
  }
  // Also protects the `front()` calls below, which are undefined on an empty vector.
  if (legacy->size() != 1) {
    return invalid_config(
        "[sandbox].agent_release_source_lock must contain exactly the legacy OpenCode release source; run `kiv "
        "tools` to create an agent provider lock");
  }
  if (legacy->front().agent != AgentKind::opencode) {
    return invalid_config(
        "[sandbox].agent_release_source_lock must contain the legacy OpenCode release source; run `kiv tools` to "
        "create an agent provider lock");
  }
  auto providers = load_default_agent_provider_lock();
  if (!providers) return std::unexpected(providers.error());
  auto opencode = std::find_if(providers->begin(), providers->end(),
                               [](const LockedAgentProvider& entry) { return entry.agent == AgentKind::opencode; });
  if (opencode == providers->end())
    return invalid_config("embedded default agent provider lock does not include OpenCode");
  // `opencode` points into `*providers`, so this edits the list in place. Only the provider is
  // replaced; the entry's other fields keep their embedded values.
  opencode->provider = GithubReleaseProvider{legacy->front().github_release};
  // The embedded list was validated before the replacement, so the combined list has to be
  // validated again.
  if (auto valid = as_config_result(validate_agent_provider_lock(*providers, "legacy agent release source lock"));
      !valid) {
    return std::unexpected(valid.error());
  }
  return std::move(*providers);
}

// A blank setting selects the embedded lock and returns no path; otherwise the returned path is
// the resolved file the entries came from.
ConfigResult<LoadedToolDownloadLock> load_tool_download_lock(const RawSandbox& sandbox,
                                                             const std::filesystem::path& base_config,
                                                             const ExpansionHost& host) {
  if (is_blank(sandbox.tool_download_lock)) {
    auto entries = read_tool_download_lock(default_tool_download_lock_text());
    if (!entries) {
      return invalid_config("embedded default tool download lock contains invalid JSON: {}", entries.error().display());
    }
    if (auto valid = as_config_result(validate_tool_download_lock(*entries, "embedded default tool download lock"));
        !valid) {
      return std::unexpected(valid.error());
    }
    return LoadedToolDownloadLock{std::move(*entries), std::nullopt};
  }
  constexpr std::string_view label = "[sandbox].tool_download_lock";
  auto path = resolve_lock_path(sandbox.tool_download_lock, label, base_config, host);
  if (!path) return std::unexpected(path.error());
  auto text = read_lock_text(*path, label);
  if (!text) return std::unexpected(text.error());
  // A file with an ordinary name passes here without a digest comparison; only a
  // "tool-downloads.<64 digits>.lock.json" name ties the content to its name.
  if (auto verified = verify_content_addressed_lock(*path, "tool-downloads", label, *text); !verified) {
    return std::unexpected(verified.error());
  }
  auto entries = read_tool_download_lock(*text);
  if (!entries) {
    return invalid_config("{} contains invalid JSON in '{}': {}", label, escaped_path(*path),
                          entries.error().display());
  }
  if (auto valid = as_config_result(validate_tool_download_lock(*entries, "tool download lock")); !valid) {
    return std::unexpected(valid.error());
  }
  return LoadedToolDownloadLock{std::move(*entries), *path};
}

// Chooses between three sources: the legacy lock, the embedded default when neither setting is
// given, and the provider lock file. Blank settings count as not given.
ConfigResult<LoadedAgentProviderLock> load_agent_provider_lock(const RawSandbox& sandbox,
                                                               const std::filesystem::path& base_config,
                                                               const ExpansionHost& host) {
  std::optional<std::filesystem::path> provider_path;
  std::optional<std::filesystem::path> legacy_path;
  if (!is_blank(sandbox.agent_provider_lock)) {
    auto resolved = resolve_lock_path(sandbox.agent_provider_lock, "[sandbox].agent_provider_lock", base_config, host);
    if (!resolved) return std::unexpected(resolved.error());
    provider_path = *resolved;
  }
  if (!is_blank(sandbox.agent_release_source_lock)) {
    auto resolved =
        resolve_lock_path(sandbox.agent_release_source_lock, "[sandbox].agent_release_source_lock", base_config, host);
    if (!resolved) return std::unexpected(resolved.error());
    legacy_path = *resolved;
  }
  // Tested after both paths are resolved, so a setting that cannot be resolved is reported before
  // the conflict between the two.
  if (provider_path && legacy_path) {
    return invalid_config(
        "[sandbox] must not define both agent_provider_lock and the legacy agent_release_source_lock");
  }
  if (legacy_path) {
    auto entries = load_legacy_agent_release_source_lock(*legacy_path);
    if (!entries) return std::unexpected(entries.error());
    // The path returned is the legacy file's, although the entries of the other agents come from
    // the embedded lock.
    return LoadedAgentProviderLock{std::move(*entries), legacy_path};
  }
  if (!provider_path) {
    auto entries = load_default_agent_provider_lock();
    if (!entries) return std::unexpected(entries.error());
    return LoadedAgentProviderLock{std::move(*entries), std::nullopt};
  }
  constexpr std::string_view label = "[sandbox].agent_provider_lock";
  auto text = read_lock_text(*provider_path, label);
  if (!text) return std::unexpected(text.error());
  // Extracts the digits directly instead of calling `verify_content_addressed_lock`, which would
  // accept a name without a digest. The file has been read by now, so an unreadable file is
  // reported before an unsuitable name.
  auto digits = content_address_digits(*provider_path, "agent-providers");
  if (!digits)
    return invalid_config("{} must reference a content-addressed {}.<sha256>.lock.json file", label, "agent-providers");
  if (auto verified = check_digest(*provider_path, label, *text, *digits); !verified) {
    return std::unexpected(verified.error());
  }
  auto entries = read_agent_provider_lock(*text);
  if (!entries) {
    return invalid_config("{} contains invalid JSON in '{}': {}", label, escaped_path(*provider_path),
                          entries.error().display());
  }
  if (auto valid = as_config_result(validate_agent_provider_lock(*entries, "agent provider lock")); !valid) {
    return std::unexpected(valid.error());
  }
  return LoadedAgentProviderLock{std::move(*entries), provider_path};
}

namespace {

// Shared by the message and by its recognizer below, so that a change of wording keeps the two in
// step. It ends with the opening quote, directly before the agent's name.
constexpr std::string_view UNLOCKED_AGENT_START = "[sandbox].enabled_agents includes '";

}  // namespace

std::string unlocked_agent_message(AgentKind agent) {
  // An agent added by hand after a `kiv tools` save meets the lock that save wrote: the message
  // says both ways on, since the lock alone is why the configuration stops loading.
  const std::string_view name = format_agent_kind(agent);
  return fmt::format(
      "{}{}' but the agent provider lock does not; choose {} in `kiv tools <catalog.json>`, or remove "
      "[sandbox].agent_provider_lock to use the built-in providers",
      UNLOCKED_AGENT_START, name, name);
}

// Recognizes the error by the start of its message. `get_if` gives null for other kinds of error,
// and text put in front of the message would stop it from being recognized.
bool is_unlocked_agent_error(const ConfigError& error) {
  const auto* invalid = std::get_if<ConfigError::Invalid>(&error.detail());
  return invalid != nullptr && invalid->message.starts_with(UNLOCKED_AGENT_START);
}

}  // namespace kiv
