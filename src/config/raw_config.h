#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

// The configuration file as read: every string exactly as written, nothing expanded or
// checked beyond its TOML kind. The member initialisers are the defaults that a key takes
// when it is left out; keys that must be present start empty and are never left at that
// value by a successful read.

/// One `[[mount]]` entry, or one `directory` entry of a `[[tool]]`.
struct RawMount {
  std::string host{};
  std::string container{};
  std::string mode{};
  std::string kind = "dir";
  bool create = false;
  bool optional = false;
  std::string when = "always";
  std::string source = "config";

  bool operator==(const RawMount&) const = default;
};

/// One `[[agent_mount]]` entry.
struct RawAgentMount {
  std::string host{};
  std::string container{};
  std::string kind = "dir";

  bool operator==(const RawAgentMount&) const = default;
};

/// One `[[secret]]` entry, or one `secret` entry of a `[[tool]]`. Every source key may be
/// absent, which differs from being present and empty.
struct RawSecret {
  std::string env{};
  std::optional<std::string> from_env{};
  /// Keyring lookup attributes, in ascending byte order of their names.
  std::optional<std::map<std::string, std::string>> secret_store{};
  std::optional<std::vector<std::string>> command{};
  std::optional<std::string> provider{};
  std::optional<std::string> var{};
  std::optional<std::map<std::string, std::string>> attributes{};

  bool operator==(const RawSecret&) const = default;
};

/// One `[[tool]]` entry with its nested directory and secret entries.
struct RawTool {
  std::string name{};
  std::string path{};
  std::string container_path{};
  std::string mode = "ro";
  std::string when = "always";
  bool optional = false;
  std::vector<RawMount> directory{};
  std::vector<RawSecret> secret{};

  bool operator==(const RawTool&) const = default;
};

/// The agent names enabled when `enabled_agents` is left out: every agent but `shell`.
std::vector<std::string> default_enabled_agents();

/// The distribution packages installed into the image when `extra_dnf_packages` is left out.
std::vector<std::string> default_extra_dnf_packages();

/// The `[sandbox]` table.
struct RawSandbox {
  std::string image{};
  std::string containerfile{};
  std::string cache_dir{};
  std::string gitconfig_path{};
  std::string auth_key{};
  std::string sign_key{};
  std::vector<std::string> bootstrap_files{};
  std::vector<std::string> container_boot_dirs{};
  std::vector<std::string> passthrough_env{};
  std::vector<std::string> enabled_agents = default_enabled_agents();
  std::vector<std::string> extra_dnf_packages = default_extra_dnf_packages();
  /// The three lock paths: empty (or blank) means not set.
  std::string tool_download_lock{};
  std::string agent_provider_lock{};
  std::string agent_release_source_lock{};

  bool operator==(const RawSandbox&) const = default;
};

/// `[browser]`.
struct RawBrowser {
  /// The one service key that stays unset when absent; expansion supplies the fallback.
  std::optional<std::string> window_class{};
  bool enabled = false;
  std::string command{};
  std::string profile_dir{};
  std::uint16_t debug_port = 0;
  std::uint64_t startup_timeout_ms = 5000;
  std::string pi_skill_path{};
  std::vector<std::string> command_args{};

  bool operator==(const RawBrowser&) const = default;
};

/// `[update]`.
struct RawUpdate {
  std::string pi_spec = "@morvaine-works/pi-coding-agent";
  std::uint32_t minimum_release_age = 1440;

  bool operator==(const RawUpdate&) const = default;
};

/// The `auth_proxy` table.
struct RawAuthProxy {
  std::vector<std::string> auto_allow_domains{};

  bool operator==(const RawAuthProxy&) const = default;
};

/// `[host_ui]`.
struct RawHostUi {
  bool enabled = false;
  std::string binary = "vistrel-host-ui";
  std::string renderer = "stub";
  std::string renderer_bin{};
  std::uint64_t idle_timeout_ms = 0;
  std::string log_level = "info";

  bool operator==(const RawHostUi&) const = default;
};

/// `[clipboard]`.
struct RawClipboard {
  bool enabled = true;
  std::string mode = "readwrite";
  std::uint64_t max_bytes = 33554432;
  bool approval_required = true;
  std::uint64_t approval_seconds = 300;
  bool approve_writes = false;

  bool operator==(const RawClipboard&) const = default;
};

/// `[desktop_passthrough]`.
struct RawDesktopPassthrough {
  bool wayland = false;

  bool operator==(const RawDesktopPassthrough&) const = default;
};

/// `[psp]`.
struct RawPsp {
  std::string binary{};

  bool operator==(const RawPsp&) const = default;
};

/// The whole file. Only `sandbox` is required; absent sections hold their defaults.
struct RawConfig {
  RawSandbox sandbox;
  std::vector<RawMount> mount{};
  std::vector<RawAgentMount> agent_mount{};
  std::vector<RawTool> tool{};
  std::vector<RawSecret> secret{};
  RawBrowser browser;
  RawUpdate update;
  RawAuthProxy auth_proxy;
  RawHostUi host_ui;
  RawClipboard clipboard;
  RawDesktopPassthrough desktop_passthrough;
  RawPsp psp;

  bool operator==(const RawConfig&) const = default;
};

}  // namespace kiv
