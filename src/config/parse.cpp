/*
 * Holds the key tables of the configuration records and the path from TOML text to `RawConfig`.
 * Text is first checked for nesting depth, then parsed into a TOML tree, and the tree is read into
 * records by a generic reader that follows the tables. The same tables answer which keys an array
 * section accepts, so the reader and that list cannot drift apart. Failures in the text and in the
 * records both end as parse errors of the given path.
 */
#include "config/parse.h"

#include <string>

#include <fmt/format.h>

#include "assets/embedded.h"
#include "tomldoc/parse_depth.h"
#include "util/display_text.h"

namespace kiv {

// The declarations of the thirteen record types. Key order is declaration order, which the
// positional form follows; defaults are the records' member initialisers.

template <>
const RecordSchema<RawMount>& record_schema<RawMount>() {
  // A function-local static is built once, on the first call, and lives until the program ends, so
  // the returned reference stays valid; its initialisation is thread-safe. Inserting a key in the
  // middle shifts the later ones in the positional form: `mode` is the third value here, and a key
  // added before it would make it the fourth.
  static const RecordSchema<RawMount> schema{"RawMount",
                                             {
                                                 field("host", &RawMount::host, Presence::required),
                                                 field("container", &RawMount::container, Presence::required),
                                                 field("mode", &RawMount::mode, Presence::required),
                                                 field("kind", &RawMount::kind, Presence::defaulted),
                                                 field("create", &RawMount::create, Presence::defaulted),
                                                 field("optional", &RawMount::optional, Presence::defaulted),
                                                 field("when", &RawMount::when, Presence::defaulted),
                                                 field("source", &RawMount::source, Presence::defaulted),
                                             }};
  return schema;
}

// There is no `mode`, `when`, `create` or `optional` here because `expand_agent_mount` fixes them.
// As unknown keys are skipped, writing `mode = "ro"` in such an entry gives no error and has no
// effect.
template <>
const RecordSchema<RawAgentMount>& record_schema<RawAgentMount>() {
  static const RecordSchema<RawAgentMount> schema{"RawAgentMount",
                                                  {
                                                      field("host", &RawAgentMount::host, Presence::required),
                                                      field("container", &RawAgentMount::container, Presence::required),
                                                      field("kind", &RawAgentMount::kind, Presence::defaulted),
                                                  }};
  return schema;
}

template <>
const RecordSchema<RawSecret>& record_schema<RawSecret>() {
  // Only `env` is required. The table sets no rule on how the other six keys may be combined, so a
  // record that reads without error can still name none of them or several.
  static const RecordSchema<RawSecret> schema{
      "RawSecret",
      {
          field("env", &RawSecret::env, Presence::required),
          field("from_env", &RawSecret::from_env, Presence::optional_when_named),
          field("secret_store", &RawSecret::secret_store, Presence::optional_when_named),
          field("command", &RawSecret::command, Presence::optional_when_named),
          field("provider", &RawSecret::provider, Presence::optional_when_named),
          field("var", &RawSecret::var, Presence::optional_when_named),
          field("attributes", &RawSecret::attributes, Presence::optional_when_named),
      }};
  return schema;
}

template <>
const RecordSchema<RawTool>& record_schema<RawTool>() {
  // `directory` and `secret` hold nested entries, which `expand_tool` later hands to the mount and
  // secret expanders. Unlike in `RawMount`, `mode` may be left out. The specialisations for the
  // nested records stand above this one; C++ requires an explicit specialisation to be declared
  // before any use that would instantiate the template implicitly.
  static const RecordSchema<RawTool> schema{"RawTool",
                                            {
                                                field("name", &RawTool::name, Presence::required),
                                                field("path", &RawTool::path, Presence::required),
                                                field("container_path", &RawTool::container_path, Presence::required),
                                                field("mode", &RawTool::mode, Presence::defaulted),
                                                field("when", &RawTool::when, Presence::defaulted),
                                                field("optional", &RawTool::optional, Presence::defaulted),
                                                field("directory", &RawTool::directory, Presence::defaulted),
                                                field("secret", &RawTool::secret, Presence::defaulted),
                                            }};
  return schema;
}

template <>
const RecordSchema<RawSandbox>& record_schema<RawSandbox>() {
  // The first six keys are required, and `sandbox` is itself required in `RawConfig`, so no
  // document reads successfully without all six. The three lock keys may be absent, in which case
  // the members keep their initial values.
  static const RecordSchema<RawSandbox> schema{
      "RawSandbox",
      {
          field("image", &RawSandbox::image, Presence::required),
          field("containerfile", &RawSandbox::containerfile, Presence::required),
          field("cache_dir", &RawSandbox::cache_dir, Presence::required),
          field("gitconfig_path", &RawSandbox::gitconfig_path, Presence::required),
          field("auth_key", &RawSandbox::auth_key, Presence::required),
          field("sign_key", &RawSandbox::sign_key, Presence::required),
          field("bootstrap_files", &RawSandbox::bootstrap_files, Presence::defaulted),
          field("container_boot_dirs", &RawSandbox::container_boot_dirs, Presence::defaulted),
          field("passthrough_env", &RawSandbox::passthrough_env, Presence::defaulted),
          field("enabled_agents", &RawSandbox::enabled_agents, Presence::defaulted),
          field("extra_dnf_packages", &RawSandbox::extra_dnf_packages, Presence::defaulted),
          field("tool_download_lock", &RawSandbox::tool_download_lock, Presence::defaulted),
          field("agent_provider_lock", &RawSandbox::agent_provider_lock, Presence::defaulted),
          field("agent_release_source_lock", &RawSandbox::agent_release_source_lock, Presence::defaulted),
      }};
  return schema;
}

template <>
const RecordSchema<RawBrowser>& record_schema<RawBrowser>() {
  // `window_class` is the one key in these tables marked `Presence::optional`. It stands first, so
  // in the positional form it takes the slot ahead of `enabled`.
  static const RecordSchema<RawBrowser> schema{
      "RawBrowser",
      {
          field("window_class", &RawBrowser::window_class, Presence::optional),
          field("enabled", &RawBrowser::enabled, Presence::defaulted),
          field("command", &RawBrowser::command, Presence::defaulted),
          field("profile_dir", &RawBrowser::profile_dir, Presence::defaulted),
          field("debug_port", &RawBrowser::debug_port, Presence::defaulted),
          field("startup_timeout_ms", &RawBrowser::startup_timeout_ms, Presence::defaulted),
          field("pi_skill_path", &RawBrowser::pi_skill_path, Presence::defaulted),
          field("command_args", &RawBrowser::command_args, Presence::defaulted),
      }};
  return schema;
}

template <>
const RecordSchema<RawUpdate>& record_schema<RawUpdate>() {
  static const RecordSchema<RawUpdate> schema{
      "RawUpdate",
      {
          field("pi_spec", &RawUpdate::pi_spec, Presence::defaulted),
          field("minimum_release_age", &RawUpdate::minimum_release_age, Presence::defaulted),
      }};
  return schema;
}

template <>
const RecordSchema<RawAuthProxy>& record_schema<RawAuthProxy>() {
  static const RecordSchema<RawAuthProxy> schema{
      "RawAuthProxy",
      {
          field("auto_allow_domains", &RawAuthProxy::auto_allow_domains, Presence::defaulted),
      }};
  return schema;
}

template <>
const RecordSchema<RawHostUi>& record_schema<RawHostUi>() {
  static const RecordSchema<RawHostUi> schema{
      "RawHostUi",
      {
          field("enabled", &RawHostUi::enabled, Presence::defaulted),
          field("binary", &RawHostUi::binary, Presence::defaulted),
          field("renderer", &RawHostUi::renderer, Presence::defaulted),
          field("renderer_bin", &RawHostUi::renderer_bin, Presence::defaulted),
          field("idle_timeout_ms", &RawHostUi::idle_timeout_ms, Presence::defaulted),
          field("log_level", &RawHostUi::log_level, Presence::defaulted),
      }};
  return schema;
}

template <>
const RecordSchema<RawClipboard>& record_schema<RawClipboard>() {
  // `max_bytes` is the one key in these tables declared through `unsigned_field`, which also takes
  // a type name. Keep that in mind when changing the member's type or copying this table for a new
  // record.
  static const RecordSchema<RawClipboard> schema{
      "RawClipboard",
      {
          field("enabled", &RawClipboard::enabled, Presence::defaulted),
          field("mode", &RawClipboard::mode, Presence::defaulted),
          unsigned_field("max_bytes", &RawClipboard::max_bytes, Presence::defaulted, "usize"),
          field("approval_required", &RawClipboard::approval_required, Presence::defaulted),
          field("approval_seconds", &RawClipboard::approval_seconds, Presence::defaulted),
          field("approve_writes", &RawClipboard::approve_writes, Presence::defaulted),
      }};
  return schema;
}

template <>
const RecordSchema<RawDesktopPassthrough>& record_schema<RawDesktopPassthrough>() {
  static const RecordSchema<RawDesktopPassthrough> schema{
      "RawDesktopPassthrough",
      {
          field("wayland", &RawDesktopPassthrough::wayland, Presence::defaulted),
      }};
  return schema;
}

template <>
const RecordSchema<RawPsp>& record_schema<RawPsp>() {
  static const RecordSchema<RawPsp> schema{"RawPsp",
                                           {
                                               field("binary", &RawPsp::binary, Presence::defaulted),
                                           }};
  return schema;
}

template <>
const RecordSchema<RawConfig>& record_schema<RawConfig>() {
  // Only `sandbox` must be present; a section left out keeps the initial value of its member. An
  // empty document is valid TOML but still fails here. `mount`, `agent_mount`, `tool` and `secret`
  // are the sections whose names `array_section_keys` knows.
  static const RecordSchema<RawConfig> schema{
      "RawConfig",
      {
          field("sandbox", &RawConfig::sandbox, Presence::required),
          field("mount", &RawConfig::mount, Presence::defaulted),
          field("agent_mount", &RawConfig::agent_mount, Presence::defaulted),
          field("tool", &RawConfig::tool, Presence::defaulted),
          field("secret", &RawConfig::secret, Presence::defaulted),
          field("browser", &RawConfig::browser, Presence::defaulted),
          field("update", &RawConfig::update, Presence::defaulted),
          field("auth_proxy", &RawConfig::auth_proxy, Presence::defaulted),
          field("host_ui", &RawConfig::host_ui, Presence::defaulted),
          field("clipboard", &RawConfig::clipboard, Presence::defaulted),
          field("desktop_passthrough", &RawConfig::desktop_passthrough, Presence::defaulted),
          field("psp", &RawConfig::psp, Presence::defaulted),
      }};
  return schema;
}

// The body is visible only in this source file, so callers elsewhere link against the
// instantiations listed below.
template <typename Record>
ReadResult<Record> read_config_record(const toml::node& node, const SourceTexts& sources) {
  return read_record<Record>(node, sources);
}

// One line for each of the thirteen record types. A new record needs its schema above and a line
// here; without the line, a call from another source file compiles but fails to link.
template ReadResult<RawConfig> read_config_record<RawConfig>(const toml::node&, const SourceTexts&);
template ReadResult<RawSandbox> read_config_record<RawSandbox>(const toml::node&, const SourceTexts&);
template ReadResult<RawMount> read_config_record<RawMount>(const toml::node&, const SourceTexts&);
template ReadResult<RawAgentMount> read_config_record<RawAgentMount>(const toml::node&, const SourceTexts&);
template ReadResult<RawTool> read_config_record<RawTool>(const toml::node&, const SourceTexts&);
template ReadResult<RawSecret> read_config_record<RawSecret>(const toml::node&, const SourceTexts&);
template ReadResult<RawBrowser> read_config_record<RawBrowser>(const toml::node&, const SourceTexts&);
template ReadResult<RawUpdate> read_config_record<RawUpdate>(const toml::node&, const SourceTexts&);
template ReadResult<RawAuthProxy> read_config_record<RawAuthProxy>(const toml::node&, const SourceTexts&);
template ReadResult<RawHostUi> read_config_record<RawHostUi>(const toml::node&, const SourceTexts&);
template ReadResult<RawClipboard> read_config_record<RawClipboard>(const toml::node&, const SourceTexts&);
template ReadResult<RawDesktopPassthrough> read_config_record<RawDesktopPassthrough>(const toml::node&,
                                                                                     const SourceTexts&);
template ReadResult<RawPsp> read_config_record<RawPsp>(const toml::node&, const SourceTexts&);

namespace {

// The views stay usable after the return because they refer to keys in the static schema, which is
// never destroyed while the program runs. For `RawAgentMount` the result is host, container, kind.
template <typename Record>
std::vector<std::string_view> record_keys() {
  std::vector<std::string_view> keys;
  for (const FieldSpec<Record>& field : record_schema<Record>().fields) keys.push_back(field.key);
  return keys;
}

}  // namespace

// The name must match exactly, in lower case and without brackets. An empty result means that the
// name is not an array section: "sandbox" gives one too, although it is a valid section with keys.
std::vector<std::string_view> array_section_keys(std::string_view section) {
  if (section == "mount") return record_keys<RawMount>();
  if (section == "agent_mount") return record_keys<RawAgentMount>();
  if (section == "tool") return record_keys<RawTool>();
  if (section == "secret") return record_keys<RawSecret>();
  return {};
}

// The root table is read like any other record, so the schema of `RawConfig` drives the descent
// into the sections.
ReadResult<RawConfig> read_raw_config(const toml::table& root, const SourceTexts& sources) {
  return read_record<RawConfig>(root, sources);
}

namespace {

std::string syntax_error_text(const toml::parse_error& error) {
  const toml::source_position& where = error.source().begin;
  return fmt::format("{} at line {}, column {}\n", escaped_text(error.description()), where.line, where.column);
}

}  // namespace

ConfigResult<toml::table> parse_toml_text(std::string_view text, const std::filesystem::path& path) {
  // The reader recurses per key part and table level; a hostile file must not reach it.
  if (auto deep = find_excessive_nesting(text)) {
    // Uses the same wording and final line break as `syntax_error_text`, so a depth error looks
    // like any other syntax error to the caller.
    return std::unexpected(ConfigError::parse(
        path, fmt::format("{} at line {}, column {}\n", deep->description, deep->line, deep->column)));
  }
  // toml++ keeps its own copy of this path in the nodes' source information, so the local string
  // may go away on return. It must stay equal to the key under which `parse_raw_config` files the
  // text.
  const std::string source_path = path.string();
#if TOML_EXCEPTIONS
  // The macro decides how toml++ reports failure: by throwing, or through a result object. Both
  // branches have to give the same error for the same text, so a change to one belongs in the
  // other as well.
  try {
    return toml::parse(text, std::string_view(source_path));
  } catch (const toml::parse_error& error) {
    return std::unexpected(ConfigError::parse(path, syntax_error_text(error)));
  }
#else
  toml::parse_result result = toml::parse(text, std::string_view(source_path));
  // This check must come before `table()`, which may only be called on a successful result.
  if (!result) return std::unexpected(ConfigError::parse(path, syntax_error_text(result.error())));
  // Moving the result lets the table be moved out; without it the whole tree would be copied.
  return std::move(result).table();
#endif
}

// Syntax errors pass through unchanged, since they already carry the path. Reader errors do not,
// so they are wrapped with it below.
ConfigResult<RawConfig> parse_raw_config(std::string_view text, const std::filesystem::path& path) {
  auto tree = parse_toml_text(text, path);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // Files the text under the same string the nodes carry as their source. With a different
  // spelling of the path the reader could not find the text again to recover how a date-time was
  // written.
  const SourceTexts sources{{path.string(), text}};
  auto raw = read_raw_config(*tree, sources);
  if (!raw) return std::unexpected(ConfigError::parse(path, raw.error().display()));
  return std::move(*raw);
}

std::string_view starter_config_text() { return embedded_asset("config/starter.toml"); }

}  // namespace kiv
