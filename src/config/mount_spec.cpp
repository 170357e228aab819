/*
 * Turns raw `[[mount]]`, `[[agent_mount]]` and `[[tool]]` entries into checked specs. An expander
 * runs its checks in a fixed order and returns the first error, so an entry yields either a
 * complete spec or one message. The caller's label grows with the key at each step, which lets a
 * message name the exact place. A tool goes through the mount expander for its directories and the
 * secret expander for its secrets, then marks the results with its own name.
 */
#include "config/mount_spec.h"

#include <fmt/format.h>

#include "util/text.h"

namespace kiv {

// Relies on `MountKind` having two members: a third one would also come out as "file".
std::string_view format_mount_kind(MountKind kind) { return kind == MountKind::dir ? "dir" : "file"; }

// Only case is forgiven: "RW" gives `rw`, while "rw " with a trailing space falls through to the
// error.
ConfigResult<MountMode> parse_mount_mode(std::string_view value, std::string_view label) {
  const std::string word = ascii_lowercase(value);
  if (word == "ro") return MountMode::ro;
  if (word == "rw") return MountMode::rw;
  return invalid_config("{} must be 'ro' or 'rw'", label);
}

ConfigResult<MountKind> parse_mount_kind(std::string_view value, std::string_view label) {
  const std::string word = ascii_lowercase(value);
  if (word == "dir") return MountKind::dir;
  if (word == "file") return MountKind::file;
  return invalid_config("{} must be 'dir' or 'file'", label);
}

ConfigResult<MountWhen> parse_mount_when(std::string_view value, std::string_view label) {
  const std::string word = ascii_lowercase(value);
  if (word == "always") return MountWhen::always;
  if (word == "browser") return MountWhen::browser;
  return invalid_config("{} must be 'always' or 'browser'", label);
}

// The container path and `source` are copied as written; only the host path is resolved. When the
// entry belongs to a tool, the caller replaces `source` afterwards.
ConfigResult<MountSpec> expand_mount(const RawMount& raw, std::string_view label, const ExpansionHost& host) {
  auto host_path = resolve_config_path(raw.host, fmt::format("{}.host", label), host);
  if (!host_path) return std::unexpected(std::move(host_path.error()));
  if (is_blank(raw.container)) return non_empty_failure(fmt::format("{}.container", label));
  if (auto clean = refuse_control_characters(raw.container, fmt::format("{}.container", label)); !clean) {
    return std::unexpected(clean.error());
  }
  auto mode = parse_mount_mode(raw.mode, fmt::format("{}.mode", label));
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto kind = parse_mount_kind(raw.kind, fmt::format("{}.kind", label));
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto when = parse_mount_when(raw.when, fmt::format("{}.when", label));
  if (!when) return std::unexpected(std::move(when.error()));
  // The values are matched to `MountSpec` by position. `create` and `optional` are both bool, so
  // swapping them, or reordering the struct, would still compile.
  return MountSpec{std::move(*host_path), raw.container, raw.source, *mode, *kind, *when, raw.create, raw.optional};
}

// Only host, container and kind come from the entry; the remaining members are fixed in the return
// statement.
ConfigResult<MountSpec> expand_agent_mount(const RawAgentMount& raw, std::string_view label,
                                           const ExpansionHost& host) {
  auto host_path = resolve_config_path(raw.host, fmt::format("{}.host", label), host);
  if (!host_path) return std::unexpected(std::move(host_path.error()));
  if (is_blank(raw.container)) return non_empty_failure(fmt::format("{}.container", label));
  if (auto clean = refuse_control_characters(raw.container, fmt::format("{}.container", label)); !clean) {
    return std::unexpected(clean.error());
  }
  auto kind = parse_mount_kind(raw.kind, fmt::format("{}.kind", label));
  if (!kind) return std::unexpected(std::move(kind.error()));
  // The two trailing false values are `create` and `optional`, in the struct's order.
  return MountSpec{std::move(*host_path), raw.container, "agent_mount", MountMode::rw, *kind,
                   MountWhen::always,     false,         false};
}

ConfigResult<ExpandedTool> expand_tool(const RawTool& raw, std::string_view label, const ExpansionHost& host) {
  if (is_blank(raw.name)) return non_empty_failure(fmt::format("{}.name", label));
  if (auto clean = refuse_control_characters(raw.name, fmt::format("{}.name", label)); !clean) {
    return std::unexpected(clean.error());
  }
  auto path = resolve_config_path(raw.path, fmt::format("{}.path", label), host);
  if (!path) return std::unexpected(std::move(path.error()));
  if (is_blank(raw.container_path)) return non_empty_failure(fmt::format("{}.container_path", label));
  if (auto clean = refuse_control_characters(raw.container_path, fmt::format("{}.container_path", label)); !clean) {
    return std::unexpected(clean.error());
  }
  auto mode = parse_mount_mode(raw.mode, fmt::format("{}.mode", label));
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto when = parse_mount_when(raw.when, fmt::format("{}.when", label));
  if (!when) return std::unexpected(std::move(when.error()));

  // `*path` is copied here rather than moved, because the program mount just below needs it again.
  ExpandedTool expanded{ToolSpec{raw.name, *path, raw.container_path, *mode, *when, raw.optional}, {}, {}};
  // Pushed before the directories so that the program mount is always first. A tool named "rg"
  // gets the source "tool:rg:binary".
  expanded.mounts.push_back(MountSpec{*path, raw.container_path, fmt::format("tool:{}:binary", raw.name), *mode,
                                      MountKind::file, *when, false, raw.optional});
  // The index goes into the label, so a bad host in the second directory of "[[tool]] #0" is
  // reported under "[[tool]] #0.directory[1].host".
  for (std::size_t index = 0; index < raw.directory.size(); ++index) {
    auto mount = expand_mount(raw.directory[index], fmt::format("{}.directory[{}]", label, index), host);
    if (!mount) return std::unexpected(std::move(mount.error()));
    // Overwrites any `source` the entry set itself. Mode, kind, when, create and optional stay
    // those of the directory entry and are not inherited from the tool.
    mount->source = fmt::format("tool:{}:directory", raw.name);
    expanded.mounts.push_back(std::move(*mount));
  }
  for (std::size_t index = 0; index < raw.secret.size(); ++index) {
    // One raw secret may expand to several specs, so the tool's name is set on each of them before
    // it is moved out.
    auto specs = expand_secret(raw.secret[index], fmt::format("{}.secret[{}]", label, index), host);
    if (!specs) return std::unexpected(std::move(specs.error()));
    for (SecretSpec& item : *specs) {
      item.tool = raw.name;
      expanded.secrets.push_back(std::move(item));
    }
  }
  return expanded;
}

}  // namespace kiv
