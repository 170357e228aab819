#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.h"
#include "config/parse_expand.h"
#include "config/raw_config.h"
#include "config/secret_spec.h"

namespace kiv {

/// Access of a bind mount inside the sandbox.
enum class MountMode { ro, rw };
/// Whether a mount's host path is a directory or a single file.
enum class MountKind { dir, file };
/// When a mount applies: on every run, or only on runs that use the browser.
enum class MountWhen { always, browser };

/// "dir" or "file".
std::string_view format_mount_kind(MountKind kind);

/// The value lower-cased (not trimmed) must be "ro" or "rw"; else "{label} must be 'ro' or 'rw'".
ConfigResult<MountMode> parse_mount_mode(std::string_view value, std::string_view label);
/// The value lower-cased must be "dir" or "file"; else "{label} must be 'dir' or 'file'".
ConfigResult<MountKind> parse_mount_kind(std::string_view value, std::string_view label);
/// The value lower-cased must be "always" or "browser"; else "{label} must be 'always' or 'browser'".
ConfigResult<MountWhen> parse_mount_when(std::string_view value, std::string_view label);

/// One bind mount from `[[mount]]`, `[[agent_mount]]` or a `[[tool]]`.
struct MountSpec {
  /// Absolute, resolved lexically; it need not exist.
  std::filesystem::path host;
  /// As written (non-blank, not trimmed).
  std::string container;
  /// The mount's origin: a mount entry's own `source`, "agent_mount", "tool:{name}:binary" or
  /// "tool:{name}:directory".
  std::string source;
  MountMode mode = MountMode::ro;
  MountKind kind = MountKind::dir;
  MountWhen when = MountWhen::always;
  bool create = false;
  bool optional = false;

  bool operator==(const MountSpec&) const = default;
};

/// One `[[tool]]` entry; its mounts and secrets are kept apart (see `ExpandedTool`).
struct ToolSpec {
  std::string name;
  std::filesystem::path path;
  std::string container_path;
  MountMode mode = MountMode::ro;
  MountWhen when = MountWhen::always;
  bool optional = false;

  bool operator==(const ToolSpec&) const = default;
};

/// A tool with what it adds to the configuration's lists: its program mount followed by its
/// directory mounts, and the specs of its secrets (each recording the tool's name).
struct ExpandedTool {
  ToolSpec tool;
  std::vector<MountSpec> mounts;
  std::vector<SecretSpec> secrets;
};

/// One `[[mount]]` entry, or one `directory` entry of a tool, under `label`
/// (e.g. "[[mount]] #0"): host, container, mode, kind, when, in that order.
ConfigResult<MountSpec> expand_mount(const RawMount& raw, std::string_view label, const ExpansionHost& host);

/// One `[[agent_mount]]` entry under `label`: always read-write, unconditional, not optional,
/// never created, source "agent_mount".
ConfigResult<MountSpec> expand_agent_mount(const RawAgentMount& raw, std::string_view label, const ExpansionHost& host);

/// One `[[tool]]` entry under `label` (e.g. "[[tool]] #0") with its directories
/// ("{label}.directory[j]") and secrets ("{label}.secret[j]"). The first failing check ends it.
ConfigResult<ExpandedTool> expand_tool(const RawTool& raw, std::string_view label, const ExpansionHost& host);

}  // namespace kiv
