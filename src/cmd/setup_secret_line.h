#pragma once

// The line a secret is typed into at `kiv setup`'s hidden prompt, edited by kiv because the
// terminal's own line editing is off. Keys come from the terminal's key decoder, so what a
// key sends as a sequence (an arrow, Home, a function key) is one key and never text, and a
// bracketed paste arrives without its markers.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "terminal/keys.h"

namespace kiv {

/// The key the byte `byte` is on its own, as the terminal's key decoder reads it (Esc for ESC).
terminal::KeyEvent key_of_byte(char byte);

/// The keys the terminal's own line editing had: erase, kill (the whole line), word-erase and
/// end-of-file, as the keys their bytes decode to; nothing for a disabled one.
struct LineEditingKeys {
  std::optional<terminal::KeyEvent> erase;
  std::optional<terminal::KeyEvent> kill;
  std::optional<terminal::KeyEvent> word_erase;
  std::optional<terminal::KeyEvent> end_of_file;
};

/// Why a typed line gives no value.
struct SecretLineTooLong {};
/// A key or pasted byte a secret cannot hold; `typed` names it ("Ctrl+a", "Esc", "Alt+x",
/// "a pasted Tab").
struct SecretLineControl {
  std::string typed;
};
using SecretLineRefusal = std::variant<SecretLineTooLong, SecretLineControl>;

/// One line being typed. Enter (CR), a line feed and keypad Enter end it; a line feed that
/// comes first after a line ended by CR is that CR's line end (a pasted CR LF is one Enter).
/// Printable characters and pasted text (its trailing line breaks dropped) are the value;
/// erase (and Backspace) takes back one character, kill the whole line (and any refusal),
/// word-erase the last word; end-of-file on an empty line ends it. Keys a terminal sends as a
/// sequence (arrows, Home, End, Page keys, Insert, Delete, function keys, BackTab) are
/// dropped. Any other control key or pasted control byte refuses the line, which still runs
/// to its Enter. Past `max_bytes` the rest is only counted off until Enter.
class SecretLineEditor {
 public:
  SecretLineEditor(LineEditingKeys keys, std::size_t max_bytes, bool after_carriage_return);

  /// Takes one event; true when it ended the line.
  bool take(const terminal::Event& event);
  /// Whether the line was ended by a carriage return (the next line passes this on).
  bool ended_by_carriage_return() const { return ended_by_carriage_return_; }
  /// The value, or why there is none.
  std::variant<std::string, SecretLineRefusal> finish() &&;

 private:
  bool take_key(const terminal::KeyEvent& key);
  void take_paste(std::string_view text);
  void append(std::string_view text);
  void refuse(std::string typed);

  LineEditingKeys keys_;
  std::size_t max_bytes_;
  bool after_carriage_return_;
  bool ended_by_carriage_return_ = false;
  std::string line_;
  bool too_long_ = false;
  std::optional<std::string> refused_;
};

/// The warning for a refused line typed for `shown` (a name already escaped), without the
/// "warning: " prefix.
std::string secret_line_refusal_warning(const SecretLineRefusal& refusal, std::string_view shown,
                                        std::size_t max_bytes);

}  // namespace kiv
