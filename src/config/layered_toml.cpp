#include "config/layered_toml.h"

#include "config/parse.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/text.h"

namespace kiv {

namespace {

/// Index of `command` among a secret's fields in the positional form, and of `secret` among
/// a tool's.
constexpr std::size_t POSITIONAL_SECRET_COMMAND = 3;
constexpr std::size_t POSITIONAL_TOOL_SECRETS = 7;

bool is_appended_array_key(std::string_view key) {
  return key == "tool" || key == "mount" || key == "secret" || key == "agent_mount";
}

/// Whether one secret entry, in either form, sets `command`. A positional secret always sets
/// every source key, so any array long enough to reach `command` counts.
bool defines_command(const toml::node& secret) {
  if (const toml::table* table = secret.as_table()) return table->contains("command");
  if (const toml::array* positional = secret.as_array()) return positional->size() > POSITIONAL_SECRET_COMMAND;
  return false;
}

/// The secret list of one tool entry, in either form.
const toml::array* tool_secrets(const toml::node& tool) {
  if (const toml::table* table = tool.as_table()) {
    const toml::node* secrets = table->get("secret");
    return secrets ? secrets->as_array() : nullptr;
  }
  if (const toml::array* positional = tool.as_array()) {
    if (positional->size() > POSITIONAL_TOOL_SECRETS) return positional->get(POSITIONAL_TOOL_SECRETS)->as_array();
  }
  return nullptr;
}

}  // namespace

ConfigResult<toml::table> read_toml_file(const std::filesystem::path& path, std::string& text) {
  auto content = read_regular_file(path, MAX_CONFIG_FILE_BYTES);
  if (!content) return std::unexpected(ConfigError::read(path, content.error()));
  if (!is_valid_utf8(*content)) {
    return std::unexpected(ConfigError::read(path, Error("stream did not contain valid UTF-8")));
  }
  text = std::move(*content);
  return parse_toml_text(text, path);
}

void merge_toml_tables(toml::table& base, toml::table&& overlay, bool top_level) {
  for (auto&& [key, value] : overlay) {
    std::string name(key.str());
    toml::node* existing = base.get(name);
    if (top_level && is_appended_array_key(name)) {
      if (existing && existing->is_array() && value.is_array()) {
        toml::array& target = *existing->as_array();
        for (toml::node& element : *value.as_array()) {
          element.visit([&target](auto&& typed) { target.push_back(std::move(typed)); });
        }
        continue;
      }
    } else if (existing && existing->is_table() && value.is_table()) {
      merge_toml_tables(*existing->as_table(), std::move(*value.as_table()), false);
      continue;
    }
    value.visit([&base, &name](auto&& typed) { base.insert_or_assign(name, std::move(typed)); });
  }
}

ConfigResult<void> refuse_overlay_command_secrets(const toml::table& overlay,
                                                  const std::filesystem::path& overlay_path) {
  std::string shown = escaped_path(overlay_path);
  if (const toml::array* secrets = overlay["secret"].as_array()) {
    for (std::size_t i = 0; i < secrets->size(); ++i) {
      if (defines_command(*secrets->get(i))) {
        return invalid_config(
            "repo-local config {} may not define [[secret]] #{}.command; command secret sources are allowed only in "
            "the user/global config",
            shown, i);
      }
    }
  }
  if (const toml::array* tools = overlay["tool"].as_array()) {
    for (std::size_t i = 0; i < tools->size(); ++i) {
      const toml::array* secrets = tool_secrets(*tools->get(i));
      if (!secrets) continue;
      for (std::size_t j = 0; j < secrets->size(); ++j) {
        if (defines_command(*secrets->get(j))) {
          return invalid_config(
              "repo-local config {} may not define [[tool]] #{}.secret[{}].command; command secret sources are "
              "allowed only in the user/global config",
              shown, i, j);
        }
      }
    }
  }
  return {};
}

}  // namespace kiv
