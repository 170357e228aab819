/*
 * Turns the raw configuration tables into the checked Config, stopping at the first setting that
 * fails. expand_config drives the work: it loads the two lock files, checks the sandbox settings,
 * expands the repeated tables into shared lists, then handles the browser, host UI, clipboard and
 * remaining tables. Each helper returns either a finished value or an error that names the setting
 * by its table and key. Errors are passed up unchanged in nearly every step, so the order of the
 * steps decides which of several mistakes the user sees.
 */
#include "config/config.h"

#include <algorithm>

#include "assets/image_build_context.h"
#include "config/lock_files.h"
#include "util/display_text.h"
#include "util/text.h"

namespace kiv {

namespace {

ConfigResult<BrowserConfig> expand_browser(const RawBrowser& raw, const ExpansionHost& host) {
  BrowserConfig browser;
  // A disabled browser returns before any check, so a blank profile_dir or a bad command in its
  // table raises no error until it is enabled.
  if (!raw.enabled) return browser;
  auto command = resolve_command_path(raw.command, "[browser].command", host);
  if (!command) return std::unexpected(command.error());
  if (is_blank(raw.profile_dir)) return non_empty_failure("[browser].profile_dir");
  auto profile = resolve_config_path(raw.profile_dir, "[browser].profile_dir", host);
  if (!profile) return std::unexpected(profile.error());
  std::string window_class = raw.window_class.value_or("kiv-browser");
  if (is_blank(window_class)) return non_empty_failure("[browser].window_class");
  if (auto clean = refuse_control_characters(window_class, "[browser].window_class"); !clean) {
    return std::unexpected(clean.error());
  }
  // The index in the label counts from zero, so a bad second argument is reported as
  // [browser].command_args[1].
  for (std::size_t i = 0; i < raw.command_args.size(); ++i) {
    if (auto clean = refuse_control_characters(raw.command_args[i], fmt::format("[browser].command_args[{}]", i));
        !clean) {
      return std::unexpected(clean.error());
    }
  }
  // The result is filled only after the last check, and command and profile are moved from here
  // on.
  browser.enabled = true;
  browser.command = std::move(*command);
  browser.profile_dir = std::move(*profile);
  browser.window_class = std::move(window_class);
  browser.debug_port = raw.debug_port;
  browser.startup_timeout_ms = raw.startup_timeout_ms;
  browser.pi_skill_path = raw.pi_skill_path;
  browser.command_args = raw.command_args;
  return browser;
}

// Unlike the browser table, this one is checked in full even when enabled is false: the renderer,
// log level and binary must be valid either way.
ConfigResult<HostUiConfig> expand_host_ui(const RawHostUi& raw, const ExpansionHost& host) {
  if (is_blank(raw.renderer)) return non_empty_failure("[host_ui].renderer");
  if (is_blank(raw.log_level)) return non_empty_failure("[host_ui].log_level");
  // The pairs hold references into raw, so the strings are not copied; raw outlives the loop.
  for (auto [value, label] : {std::pair<const std::string&, std::string_view>{raw.renderer, "[host_ui].renderer"},
                              std::pair<const std::string&, std::string_view>{raw.log_level, "[host_ui].log_level"}}) {
    if (auto clean = refuse_control_characters(value, label); !clean) return std::unexpected(clean.error());
  }
  auto binary = resolve_command_path(raw.binary, "[host_ui].binary", host);
  if (!binary) return std::unexpected(binary.error());
  HostUiConfig host_ui;
  // A blank renderer_bin is not an error; it leaves the optional empty, which tells readers of the
  // result that no path was set.
  if (!is_blank(raw.renderer_bin)) {
    auto renderer_bin = resolve_config_path(raw.renderer_bin, "[host_ui].renderer_bin", host);
    if (!renderer_bin) return std::unexpected(renderer_bin.error());
    host_ui.renderer_bin = std::move(*renderer_bin);
  }
  host_ui.enabled = raw.enabled;
  host_ui.binary = std::move(*binary);
  host_ui.renderer = raw.renderer;
  host_ui.idle_timeout_ms = raw.idle_timeout_ms;
  host_ui.log_level = raw.log_level;
  return host_ui;
}

ConfigResult<void> require_enabled_agents_locked(const std::vector<AgentKind>& enabled,
                                                 const std::vector<LockedAgentProvider>& providers) {
  const std::vector<AgentKind> missing = agents_missing_from_lock(enabled, providers);
  // Only the first missing agent is named. With two agents unpinned, the user learns of the second
  // after pinning the first.
  if (!missing.empty()) return std::unexpected(ConfigError::invalid(unlocked_agent_message(missing.front())));
  return {};
}

}  // namespace

std::string_view format_clipboard_mode(ClipboardMode mode) {
  switch (mode) {
    case ClipboardMode::off: return "off";
    case ClipboardMode::read: return "read";
    case ClipboardMode::readwrite: return "readwrite";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new mode is added without a case.
  return "off";
}

std::vector<AgentKind> agents_missing_from_lock(const std::vector<AgentKind>& enabled,
                                                const std::vector<LockedAgentProvider>& providers) {
  std::vector<AgentKind> missing;
  for (AgentKind agent : enabled) {
    const bool locked = std::any_of(providers.begin(), providers.end(),
                                    [agent](const LockedAgentProvider& entry) { return entry.agent == agent; });
    if (!locked) missing.push_back(agent);
  }
  return missing;
}

bool Config::enables(AgentKind agent) const {
  return std::find(enabled_agents.begin(), enabled_agents.end(), agent) != enabled_agents.end();
}

// Marks each named agent in a table of flags, then walks all_agent_kinds to build the result. The
// output order therefore does not depend on the input: "codex", "claude" and "claude", "codex"
// give the same list. An empty input gives an empty list.
ConfigResult<std::vector<AgentKind>> parse_enabled_agents(const std::vector<std::string>& names) {
  std::vector<bool> seen(all_agent_kinds.size(), false);
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto agent = parse_agent_kind(names[i]);
    // Comparing an empty optional with shell is false, so an unknown name passes this test and is
    // caught by the next one. Testing shell first gives it its own message.
    if (agent == AgentKind::shell) {
      return invalid_config("[sandbox].enabled_agents[{}] must not be 'shell'; shell is always available", i);
    }
    if (!agent) {
      return invalid_config("[sandbox].enabled_agents[{}] must be one of: pi, claude, codex, gemini, opencode", i);
    }
    // The enumerator's value is the index into seen, which has as many slots as all_agent_kinds
    // has entries. A new agent kind must be added to that list too, and the values must stay below
    // its size.
    std::size_t slot = static_cast<std::size_t>(*agent);
    if (seen[slot]) return invalid_config("[sandbox].enabled_agents contains duplicate agent '{}'", names[i]);
    seen[slot] = true;
  }
  std::vector<AgentKind> enabled;
  for (AgentKind agent : all_agent_kinds) {
    if (seen[static_cast<std::size_t>(agent)]) enabled.push_back(agent);
  }
  return enabled;
}

ConfigResult<std::string> require_non_empty_image(const std::string& image) {
  if (is_blank(image)) return non_empty_failure("[sandbox].image");
  // The accepted name is returned as written; surrounding blanks are not trimmed.
  if (auto clean = refuse_control_characters(image, "[sandbox].image"); !clean) return std::unexpected(clean.error());
  return image;
}

ConfigResult<ClipboardConfig> expand_clipboard(const RawClipboard& raw) {
  // Lower-casing comes first, so "RW" matches the "rw" alias. The error below quotes the
  // lower-cased text, not the user's spelling.
  std::string mode = ascii_lowercase(raw.mode);
  ClipboardConfig clipboard;
  if (mode == "off") {
    clipboard.mode = ClipboardMode::off;
  } else if (mode == "read") {
    clipboard.mode = ClipboardMode::read;
  } else if (mode == "readwrite" || mode == "rw" || mode == "read_write") {
    clipboard.mode = ClipboardMode::readwrite;
  } else {
    return invalid_config("[clipboard].mode must be 'off', 'read', or 'readwrite', got '{}'", escaped_text(mode));
  }
  // A zero cap is refused even when the clipboard is disabled or its mode is "off".
  if (raw.max_bytes == 0) return invalid_config("[clipboard].max_bytes must be greater than zero");
  clipboard.enabled = raw.enabled;
  clipboard.max_bytes = raw.max_bytes;
  clipboard.approval_required = raw.approval_required;
  clipboard.approval_seconds = raw.approval_seconds;
  clipboard.approve_writes = raw.approve_writes;
  return clipboard;
}

// Works through raw from top to bottom and returns at the first failure, dropping the partly
// filled config. Moving a block changes which error is reported: with both a broken tool lock and
// a blank image, the lock is reported.
ConfigResult<Config> expand_config(RawConfig raw, const std::filesystem::path& config_path,
                                   const std::filesystem::path& tool_lock_base,
                                   const std::filesystem::path& agent_lock_base, const ExpansionHost& host,
                                   UnlockedAgents unlocked) {
  Config config;
  config.config_path = config_path;
  const RawSandbox& sandbox = raw.sandbox;

  auto tool_lock = load_tool_download_lock(sandbox, tool_lock_base, host);
  if (!tool_lock) return std::unexpected(tool_lock.error());
  config.tool_downloads = std::move(tool_lock->entries);
  config.tool_download_lock_path = std::move(tool_lock->path);

  // The provider lock must be loaded before the enabled agents are checked, because that check
  // reads config.agent_providers.
  auto agent_lock = load_agent_provider_lock(sandbox, agent_lock_base, host);
  if (!agent_lock) return std::unexpected(agent_lock.error());
  config.agent_providers = std::move(agent_lock->entries);
  config.agent_lock_path = std::move(agent_lock->path);

  auto enabled = parse_enabled_agents(sandbox.enabled_agents);
  if (!enabled) return std::unexpected(enabled.error());
  if (unlocked == UnlockedAgents::refuse) {
    // This must run before the list is moved into config.enabled_agents, since it still reads
    // *enabled.
    if (auto locked = require_enabled_agents_locked(*enabled, config.agent_providers); !locked) {
      return std::unexpected(locked.error());
    }
  }
  config.enabled_agents = std::move(*enabled);

  auto image = require_non_empty_image(sandbox.image);
  if (!image) return std::unexpected(image.error());
  config.image = std::move(*image);

  // One row ties a raw value to its label and its destination. The members are references, so
  // writing to target changes config directly even though the loop variable is const. A further
  // path setting that resolves the same way needs only another row.
  struct PathSetting {
    const std::string& value;
    std::string_view label;
    std::filesystem::path& target;
  };
  for (const PathSetting& setting :
       {PathSetting{sandbox.containerfile, "[sandbox].containerfile", config.containerfile},
        PathSetting{sandbox.cache_dir, "[sandbox].cache_dir", config.cache_dir},
        PathSetting{sandbox.gitconfig_path, "[sandbox].gitconfig_path", config.gitconfig_path},
        PathSetting{sandbox.auth_key, "[sandbox].auth_key", config.auth_key},
        PathSetting{sandbox.sign_key, "[sandbox].sign_key", config.sign_key}}) {
    auto resolved = resolve_absolute_config_path(setting.value, setting.label, host);
    if (!resolved) return std::unexpected(resolved.error());
    setting.target = std::move(*resolved);
  }
  // This comes from the host's facts and not from the raw settings, so the user's containerfile
  // value does not affect it.
  config.default_containerfile = default_containerfile_path(host.facts);

  struct ListSetting {
    const std::vector<std::string>& values;
    std::string_view label;
    std::vector<std::string>& target;
  };
  // The same table scheme as for the paths, here copying each list only after its validation
  // succeeds.
  for (const ListSetting& setting :
       {ListSetting{sandbox.bootstrap_files, "[sandbox].bootstrap_files", config.bootstrap_files},
        ListSetting{sandbox.container_boot_dirs, "[sandbox].container_boot_dirs", config.container_boot_dirs},
        ListSetting{sandbox.passthrough_env, "[sandbox].passthrough_env", config.passthrough_env}}) {
    auto validated = validate_string_list(setting.values, setting.label);
    if (!validated) return std::unexpected(validated.error());
    setting.target = std::move(*validated);
  }

  auto packages = validate_extra_dnf_packages(sandbox.extra_dnf_packages);
  if (!packages) return std::unexpected(packages.error());
  config.extra_dnf_packages = std::move(*packages);

  // Labels count from zero, so the first table is reported as "[[mount]] #0".
  for (std::size_t i = 0; i < raw.mount.size(); ++i) {
    auto mount = expand_mount(raw.mount[i], fmt::format("[[mount]] #{}", i), host);
    if (!mount) return std::unexpected(mount.error());
    config.mounts.push_back(std::move(*mount));
  }
  // Agent mounts join the same list after the plain ones, and the mounts that tools bring come
  // last.
  for (std::size_t i = 0; i < raw.agent_mount.size(); ++i) {
    auto mount = expand_agent_mount(raw.agent_mount[i], fmt::format("[[agent_mount]] #{}", i), host);
    if (!mount) return std::unexpected(mount.error());
    config.mounts.push_back(std::move(*mount));
  }
  for (std::size_t i = 0; i < raw.secret.size(); ++i) {
    auto specs = expand_secret(raw.secret[i], fmt::format("[[secret]] #{}", i), host);
    if (!specs) return std::unexpected(specs.error());
    // One secret table can expand to several specs, so its whole result is appended.
    config.secrets.insert(config.secrets.end(), specs->begin(), specs->end());
  }
  for (std::size_t i = 0; i < raw.tool.size(); ++i) {
    auto tool = expand_tool(raw.tool[i], fmt::format("[[tool]] #{}", i), host);
    if (!tool) return std::unexpected(tool.error());
    // A tool's expansion also yields mounts and secrets. They go to the shared lists, so code that
    // walks config.mounts or config.secrets sees them without looking at the tools.
    config.tools.push_back(std::move(tool->tool));
    config.mounts.insert(config.mounts.end(), tool->mounts.begin(), tool->mounts.end());
    config.secrets.insert(config.secrets.end(), tool->secrets.begin(), tool->secrets.end());
  }

  auto browser = expand_browser(raw.browser, host);
  if (!browser) return std::unexpected(browser.error());
  config.browser = std::move(*browser);

  auto host_ui = expand_host_ui(raw.host_ui, host);
  if (!host_ui) return std::unexpected(host_ui.error());
  config.host_ui = std::move(*host_ui);

  auto clipboard = expand_clipboard(raw.clipboard);
  if (!clipboard) return std::unexpected(clipboard.error());
  config.clipboard = *clipboard;

  // The validator's error is not a ConfigError, so its display text is wrapped in one to fit this
  // function's return type.
  if (auto valid = validate_npm_package_name(raw.update.pi_spec, "[update].pi_spec"); !valid) {
    return std::unexpected(ConfigError::invalid(valid.error().display()));
  }
  config.pi_spec = raw.update.pi_spec;
  config.minimum_release_age = raw.update.minimum_release_age;
  for (std::size_t i = 0; i < raw.auth_proxy.auto_allow_domains.size(); ++i) {
    const std::string label = fmt::format("[auth_proxy].auto_allow_domains[{}]", i);
    if (auto clean = refuse_control_characters(raw.auth_proxy.auto_allow_domains[i], label); !clean) {
      return std::unexpected(clean.error());
    }
  }
  // The domains are copied only after each entry has passed the loop above.
  config.auto_allow_domains = raw.auth_proxy.auto_allow_domains;
  config.psp_binary = raw.psp.binary;
  config.wayland = raw.desktop_passthrough.wayland;
  return config;
}

}  // namespace kiv
