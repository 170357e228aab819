// The layout-keeping TOML document takes configuration files a user (or a repository) wrote:
// any text must end in a document that renders back to exactly that text, or in a clean
// error; and a text the configuration's TOML reader accepts must never be refused by it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/toml_library.h"

#include "tomldoc/document.h"
#include "tomldoc/parse_depth.h"

namespace {

bool reader_accepts(std::string_view text) {
  if (kiv::find_excessive_nesting(text)) return false;
  try {
    (void)toml::parse(text);
    return true;
  } catch (const toml::parse_error&) {
    return false;
  }
}

bool inserted_in_one_piece(std::string_view before, std::string_view after) {
  if (after.size() < before.size()) return false;
  std::size_t prefix = 0;
  while (prefix < before.size() && before[prefix] == after[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < before.size() - prefix && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
    ++suffix;
  }
  return prefix + suffix + 2 >= before.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = kiv::tomldoc::Document::parse(text);
  if (!document) {
    if (reader_accepts(text)) std::abort();  // both readers must agree on what is valid
    (void)document.error().display();
    return 0;
  }
  if (document->render() != text) std::abort();
  // An edit keeps the document valid or is refused.
  kiv::tomldoc::Document copy = *document;
  if (copy.set({"sandbox", "extra_dnf_packages"}, kiv::tomldoc::Value::string_array({"git", "a\nb"}))) {
    if (!reader_accepts(copy.render())) std::abort();
  }
  kiv::tomldoc::Document removed = *document;
  (void)removed.remove({"tool"});
  if (!reader_accepts(removed.render())) std::abort();

  // What is set reads back, and what is removed is gone, for the first few top-level keys.
  auto root = document->get({});
  if (!root) std::abort();
  std::size_t tried = 0;
  for (const kiv::tomldoc::TableEntry& entry : root->entries) {
    if (++tried > 6) break;
    kiv::tomldoc::Document edited = *document;
    const bool had_key = entry.item.is_table_like() && entry.item.get("fuzz").has_value();
    if (edited.set({entry.key, "fuzz"}, kiv::tomldoc::Value::string("v\x01"))) {
      auto back = edited.get({entry.key, "fuzz"});
      if (!back || back->value.string_value != "v\x01") std::abort();
      const std::string after = edited.render();
      if (!reader_accepts(after)) std::abort();
      // A new key is one inserted piece of text (and at most a line break for a last line
      // that had none): everything else stays byte for byte.
      if (!had_key && !inserted_in_one_piece(text, after)) std::abort();
    }
    kiv::tomldoc::Document without = *document;
    if (!without.remove({entry.key}) || without.get({entry.key})) std::abort();
    if (entry.item.is_array_of_tables()) {
      kiv::tomldoc::Document appended = *document;
      if (!appended.append_table({entry.key}, kiv::tomldoc::Item::table())) std::abort();
      auto grown = appended.get({entry.key});
      if (!grown || grown->tables.size() != entry.item.tables.size() + 1) std::abort();
    }
  }
  return 0;
}
