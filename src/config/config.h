#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_runtime/agent_provider_lock.h"
#include "agents/agent_kind.h"
#include "config/config_error.h"
#include "config/mount_spec.h"
#include "config/parse_expand.h"
#include "config/raw_config.h"
#include "config/secret_spec.h"
#include "sandbox_tools/tool_download_lock.h"

namespace kiv {

/// The `[browser]` settings; all defaults when the browser is disabled.
struct BrowserConfig {
  bool enabled = false;
  std::string command;
  std::vector<std::string> command_args;
  std::filesystem::path profile_dir;
  std::string window_class;
  std::uint16_t debug_port = 0;
  std::uint64_t startup_timeout_ms = 5000;
  std::string pi_skill_path;
  bool operator==(const BrowserConfig&) const = default;
};

/// The `[host_ui]` settings.
struct HostUiConfig {
  bool enabled = false;
  std::string binary;
  std::string renderer;
  std::optional<std::filesystem::path> renderer_bin;
  std::uint64_t idle_timeout_ms = 0;
  std::string log_level;
  bool operator==(const HostUiConfig&) const = default;
};

enum class ClipboardMode { off, read, readwrite };

/// "off", "read" or "readwrite".
std::string_view format_clipboard_mode(ClipboardMode mode);

/// The `[clipboard]` settings.
struct ClipboardConfig {
  bool enabled = true;
  ClipboardMode mode = ClipboardMode::readwrite;
  std::uint64_t max_bytes = 0;
  bool approval_required = true;
  std::uint64_t approval_seconds = 0;
  bool approve_writes = false;
  bool operator==(const ClipboardConfig&) const = default;
};

/// The validated, expanded configuration every command and run receives.
struct Config {
  std::filesystem::path config_path;
  std::string image;
  std::filesystem::path containerfile;
  /// kiv's own place for the Containerfile on the host the configuration was read on
  /// (`default_containerfile_path`), which the build context's rules tell apart from any other.
  std::optional<std::filesystem::path> default_containerfile;
  std::filesystem::path cache_dir;
  std::filesystem::path gitconfig_path;
  std::filesystem::path auth_key;
  std::filesystem::path sign_key;
  std::vector<std::string> bootstrap_files;
  std::vector<std::string> container_boot_dirs;
  std::vector<std::string> passthrough_env;
  std::vector<AgentKind> enabled_agents;
  std::vector<std::string> extra_dnf_packages;
  std::vector<LockedToolDownload> tool_downloads;
  std::vector<LockedAgentProvider> agent_providers;
  std::optional<std::filesystem::path> tool_download_lock_path;
  std::optional<std::filesystem::path> agent_lock_path;
  std::vector<MountSpec> mounts;
  std::vector<ToolSpec> tools;
  std::vector<SecretSpec> secrets;
  BrowserConfig browser;
  std::string pi_spec;
  std::uint32_t minimum_release_age = 0;
  std::vector<std::string> auto_allow_domains;
  HostUiConfig host_ui;
  std::string psp_binary;
  ClipboardConfig clipboard;
  bool wayland = false;

  /// Whether `[sandbox].enabled_agents` holds `agent`; never true for shell, which the list
  /// refuses.
  bool enables(AgentKind agent) const;
};

/// What `expand_config` does with enabled agents that the agent provider lock lacks.
enum class UnlockedAgents {
  refuse,  ///< the configuration fails with `unlocked_agent_message` (every run and command)
  allow,   ///< they stay enabled without a lock entry, for the command that pins them (`kiv tools`)
};

/// Validates and expands `raw` in the fixed order; the first failure is the only one
/// reported. Relative lock paths resolve against the directories of the two base files.
ConfigResult<Config> expand_config(RawConfig raw, const std::filesystem::path& config_path,
                                   const std::filesystem::path& tool_lock_base,
                                   const std::filesystem::path& agent_lock_base,
                                   const ExpansionHost& host = ExpansionHost::real(),
                                   UnlockedAgents unlocked = UnlockedAgents::refuse);

/// The agents of `enabled` that no entry of `providers` pins, in the order of `enabled`.
std::vector<AgentKind> agents_missing_from_lock(const std::vector<AgentKind>& enabled,
                                                const std::vector<LockedAgentProvider>& providers);

/// The enabled agents in canonical order; refuses shell, unknown names and duplicates.
ConfigResult<std::vector<AgentKind>> parse_enabled_agents(const std::vector<std::string>& names);

/// `image` unchanged unless blank.
ConfigResult<std::string> require_non_empty_image(const std::string& image);

/// The `[clipboard]` table checked: a known mode (after lower-casing) and a positive size cap.
ConfigResult<ClipboardConfig> expand_clipboard(const RawClipboard& raw);

}  // namespace kiv
