/*
 * Holds the configuration schema, a table of sections and keys, against the parser that reads real
 * files, so that the two cannot drift apart unnoticed. Most tests walk the table, build a small
 * TOML text for one key and look at whether and how it parses. The rest check the values the
 * editor starts from, which may differ from the parser's defaults.
 */
#include "config/config_schema.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/parse.h"

namespace kiv {
namespace {

// Ends with a newline, so another line can be appended directly.
constexpr std::string_view REQUIRED_SANDBOX =
    "image = \"img\"\ncontainerfile = \"/c\"\ncache_dir = \"/d\"\ngitconfig_path = \"/g\"\n"
    "auth_key = \"/a\"\nsign_key = \"/s\"\n";

// A configuration with the required keys and `line` in `section`.
std::string config_with(std::string_view section, std::string_view line) {
  std::string text = fmt::format("[sandbox]\n{}", REQUIRED_SANDBOX);
  // A sandbox line has to join the table already open, since TOML does not allow the same table to
  // be defined twice.
  if (section == "sandbox") return text + std::string(line) + "\n";
  return text + fmt::format("[{}]\n{}\n", section, line);
}

// Each value is valid TOML of another type, so the refusal concerns the type and not the syntax.
// An integer key such as debug_port gets the quoted string "5".
std::string wrong_type_value(SchemaType type) {
  switch (type) {
    case SchemaType::String: return "1";
    case SchemaType::Boolean: return "\"yes\"";
    case SchemaType::Integer: return "\"5\"";
    case SchemaType::StringList: return "1";
  }
  return "1";
}

TEST(ConfigSchema, ParserDefaultsAreWhatTheParserTakesForAMissingKey) {
  auto bare = parse_raw_config(config_with("sandbox", ""), "/cfg.toml");
  ASSERT_TRUE(bare) << bare.error().display();
  for (const SchemaSection& section : config_schema()) {
    for (const SchemaKey& key : section.keys) {
      SCOPED_TRACE(fmt::format("[{}].{}", section.key, key.key));
      if (key.parser_default.empty()) continue;
      // The default is pasted in as TOML source, so a string default must carry its own quotes.
      // For example, debug_port = 0 under [browser] must parse to the same configuration as
      // leaving the section out.
      auto explicit_default =
          parse_raw_config(config_with(section.key, fmt::format("{} = {}", key.key, key.parser_default)), "/cfg.toml");
      ASSERT_TRUE(explicit_default) << explicit_default.error().display();
      EXPECT_EQ(*explicit_default, *bare);
    }
  }
}

TEST(ConfigSchema, KeysAndTypesAreTheParsers) {
  for (const SchemaSection& section : config_schema()) {
    for (const SchemaKey& key : section.keys) {
      SCOPED_TRACE(fmt::format("[{}].{}", section.key, key.key));
      // The parser refuses a value of another type, so it reads this key with this type.
      auto wrong = parse_raw_config(
          config_with(section.key, fmt::format("{} = {}", key.key, wrong_type_value(key.type))), "/cfg.toml");
      if (section.key == "sandbox" && key.required) continue;  // set twice: a syntax error either way
      EXPECT_FALSE(wrong);
    }
  }
}

TEST(ConfigSchema, RequiredKeysAreRequiredByTheParser) {
  const SchemaSection* sandbox = find_schema_section("sandbox");
  ASSERT_NE(sandbox, nullptr);
  for (const SchemaKey& key : sandbox->keys) {
    if (!key.required) continue;
    std::string text = "[sandbox]\n";
    // Writes every required key but one, so that the missing key is the only thing wrong with the
    // text.
    for (const SchemaKey& other : sandbox->keys) {
      if (other.required && other.key != key.key) text += fmt::format("{} = \"/x\"\n", other.key);
    }
    auto parsed = parse_raw_config(text, "/cfg.toml");
    EXPECT_FALSE(parsed) << key.key;
    EXPECT_TRUE(key.parser_default.empty());
    EXPECT_FALSE(key.editor_start.empty()) << "the editor offers a start value for " << key.key;
  }
}

TEST(ConfigSchema, EditorStartTextsFitTheirKeys) {
  for (const SchemaSection& section : config_schema()) {
    for (const SchemaKey& key : section.keys) {
      SCOPED_TRACE(fmt::format("[{}].{}", section.key, key.key));
      if (!key.options.empty()) {
        // Where a key has a fixed set of options, the editor must start from one of them.
        EXPECT_NE(std::find(key.options.begin(), key.options.end(), key.editor_start), key.options.end());
      }
      if (key.type == SchemaType::Integer) {
        // Throws when the text does not begin with a number, which fails the test as well. Both
        // bounds are inclusive.
        const std::uint64_t start = std::stoull(std::string(key.editor_start));
        EXPECT_GE(start, key.min);
        EXPECT_LE(start, key.max);
      }
      if (key.type == SchemaType::Boolean) {
        EXPECT_TRUE(key.editor_start == "true" || key.editor_start == "false");
      }
    }
  }
}

// A missing debug_port means 0 to the parser, while the editor proposes 9222.
TEST(ConfigSchema, TheTwoDefaultsDifferWhereTheEditorProposesAValue) {
  const SchemaSection* browser = find_schema_section("browser");
  ASSERT_NE(browser, nullptr);
  auto port = std::find_if(browser->keys.begin(), browser->keys.end(), [](const SchemaKey& k) { return k.key == "debug_port"; });
  ASSERT_NE(port, browser->keys.end());
  EXPECT_EQ(port->parser_default, "0");
  EXPECT_EQ(port->editor_start, "9222");
  EXPECT_EQ(port->max, 65535U);
  EXPECT_EQ(find_schema_section("mount"), nullptr);
  // Adding or dropping a section means changing this count too.
  EXPECT_EQ(config_schema().size(), 8U);
}

}  // namespace
}  // namespace kiv
