/*
 * Builds a readable key name from modifier prefixes in the fixed order Ctrl, Alt, Shift, followed
 * by the character, the function key's number or a name from `key_name`.
 */
#include "terminal/keys.h"

#include <fmt/format.h>

#include "terminal/text_width.h"

namespace kiv::terminal {

namespace {

const char* key_name(KeyCode code) {
  switch (code) {
    case KeyCode::Char: return "Char";
    case KeyCode::Enter: return "Enter";
    case KeyCode::Tab: return "Tab";
    case KeyCode::BackTab: return "BackTab";
    case KeyCode::Backspace: return "Backspace";
    case KeyCode::Esc: return "Esc";
    case KeyCode::Left: return "Left";
    case KeyCode::Right: return "Right";
    case KeyCode::Up: return "Up";
    case KeyCode::Down: return "Down";
    case KeyCode::Home: return "Home";
    case KeyCode::End: return "End";
    case KeyCode::PageUp: return "PageUp";
    case KeyCode::PageDown: return "PageDown";
    case KeyCode::Insert: return "Insert";
    case KeyCode::Delete: return "Delete";
    case KeyCode::Function: return "F";
  }
  // Reached only by a value outside the enumeration, since every `KeyCode` has a case above.
  return "?";
}

}  // namespace

std::string describe_key(const KeyEvent& key) {
  std::string out;
  if (has_key_modifier(key.modifiers, KeyModifier::Control)) out += "Ctrl+";
  if (has_key_modifier(key.modifiers, KeyModifier::Alt)) out += "Alt+";
  if (has_key_modifier(key.modifiers, KeyModifier::Shift)) out += "Shift+";
  if (key.code == KeyCode::Char) {
    // Spelled out because a bare space would be invisible after a prefix such as "Ctrl+".
    if (key.character == U' ') {
      out += "Space";
    } else if (is_control_code_point(key.character) || is_dropped_code_point(key.character) ||
               is_combining_code_point(key.character)) {
      // These characters would not show properly on their own, so their code point is given in at
      // least four hex digits: a combining acute accent reads "U+0301".
      out += fmt::format("U+{:04X}", static_cast<std::uint32_t>(key.character));
    } else {
      append_utf8(out, key.character);
    }
  } else if (key.code == KeyCode::Function) {
    out += fmt::format("F{}", key.function_number);
  } else {
    out += key_name(key.code);
  }
  return out;
}

}  // namespace kiv::terminal
