#pragma once

// What the user did at the keyboard, as the key decoder reports it.

#include <cstdint>
#include <string>
#include <variant>

namespace kiv::terminal {

/// Which key was pressed. `Char` carries the character in `KeyEvent::character`, `Function`
/// its number in `KeyEvent::function_number`.
enum class KeyCode {
  Char,
  Enter,
  Tab,
  BackTab,
  Backspace,
  Esc,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  Function,
};

/// Modifier keys held with a key, combinable with `|`.
enum class KeyModifier : std::uint8_t { None = 0, Shift = 1, Alt = 2, Control = 4 };
/// Both sets of modifiers.
constexpr KeyModifier operator|(KeyModifier a, KeyModifier b) {
  return static_cast<KeyModifier>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
/// Whether `set` includes `wanted`.
constexpr bool has_key_modifier(KeyModifier set, KeyModifier wanted) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(wanted)) != 0;
}

/// One key press. A Ctrl-letter comes as the lower-case letter with `Control`; a typed
/// upper-case letter comes as itself (its Shift is not reported separately).
struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t character = 0;
  int function_number = 0;
  KeyModifier modifiers = KeyModifier::None;

  /// The key `c` with `mods`.
  static constexpr KeyEvent of(char32_t c, KeyModifier mods = KeyModifier::None) {
    return KeyEvent{KeyCode::Char, c, 0, mods};
  }
  /// The key `code` with `mods`.
  static constexpr KeyEvent of(KeyCode code, KeyModifier mods = KeyModifier::None) {
    return KeyEvent{code, 0, 0, mods};
  }
  /// Function key `number` with `mods`.
  static constexpr KeyEvent function(int number, KeyModifier mods = KeyModifier::None) {
    return KeyEvent{KeyCode::Function, 0, number, mods};
  }
  /// Whether this is the character `c` with Control held (Alt may be held too).
  constexpr bool is_control(char32_t c) const {
    return code == KeyCode::Char && character == c && has_key_modifier(modifiers, KeyModifier::Control);
  }
  friend constexpr bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

/// Text pasted while bracketed paste was on, as it arrived (it may hold line breaks and
/// controls: whoever uses it sanitizes it).
struct PasteEvent {
  std::string text;
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

/// The screen must be drawn anew at the terminal's current size (it was resized, or the
/// program was continued after a stop and the screen was cleared): the UI calls
/// `Screen::invalidate` and draws.
struct ResizeEvent {
  friend constexpr bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

/// One input event.
using Event = std::variant<KeyEvent, PasteEvent, ResizeEvent>;

/// A readable name of `key` for messages and test output, such as "Ctrl+Alt+x", "Shift+Up",
/// "F5" or "Enter".
std::string describe_key(const KeyEvent& key);

}  // namespace kiv::terminal
