#include "cmd/setup_secret_line.h"

#include <vector>

#include <fmt/format.h>

#include "terminal/key_decoder.h"
#include "terminal/text_width.h"

namespace kiv {

namespace {

using terminal::KeyCode;
using terminal::KeyEvent;
using terminal::KeyModifier;

bool is_blank_byte(char c) { return c == ' ' || c == '\t'; }

bool is_control_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// What a terminal sends as an escape sequence: the decoder makes it one key, which has no
// place in a secret and is left out, as a cursor key does nothing in a hidden line.
bool is_sequence_key(const KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Left:
    case KeyCode::Right:
    case KeyCode::Up:
    case KeyCode::Down:
    case KeyCode::Home:
    case KeyCode::End:
    case KeyCode::PageUp:
    case KeyCode::PageDown:
    case KeyCode::Insert:
    case KeyCode::Delete:
    case KeyCode::Function:
    case KeyCode::BackTab: return true;
    default: return false;
  }
}

// A line feed on its own: Ctrl+j to the decoder.
constexpr KeyEvent LINE_FEED = KeyEvent::of(U'j', KeyModifier::Control);

bool is_text_key(const KeyEvent& key) {
  return key.code == KeyCode::Char && key.modifiers == KeyModifier::None &&
         !terminal::is_control_code_point(key.character);
}

}  // namespace

KeyEvent key_of_byte(char byte) {
  terminal::KeyDecoder decoder;
  std::vector<terminal::Event> events = decoder.feed(std::string_view(&byte, 1));
  if (events.empty()) events = decoder.expire();
  if (events.size() == 1) {
    if (const auto* key = std::get_if<KeyEvent>(&events.front())) return *key;
  }
  return KeyEvent::of(static_cast<char32_t>(static_cast<unsigned char>(byte)));
}

SecretLineEditor::SecretLineEditor(LineEditingKeys keys, std::size_t max_bytes, bool after_carriage_return)
    : keys_(std::move(keys)), max_bytes_(max_bytes), after_carriage_return_(after_carriage_return) {}

bool SecretLineEditor::take(const terminal::Event& event) {
  const bool first_after_carriage_return = after_carriage_return_;
  after_carriage_return_ = false;
  if (const auto* paste = std::get_if<terminal::PasteEvent>(&event)) {
    take_paste(paste->text);
    return false;
  }
  const auto* key = std::get_if<KeyEvent>(&event);
  if (key == nullptr) return false;
  if (*key == LINE_FEED) {
    // The line feed of a CR LF whose CR ended the line before.
    return !first_after_carriage_return;
  }
  return take_key(*key);
}

bool SecretLineEditor::take_key(const KeyEvent& key) {
  if (key.code == KeyCode::Enter && !has_key_modifier(key.modifiers, KeyModifier::Alt)) {
    ended_by_carriage_return_ = true;
    return true;
  }
  if (key == keys_.end_of_file) return line_.empty() && !too_long_ && !refused_;
  if (key.code == KeyCode::Backspace || key == keys_.erase) {
    // A whole UTF-8 character goes, not its last byte.
    while (!line_.empty() && (static_cast<unsigned char>(line_.back()) & 0xC0) == 0x80) line_.pop_back();
    if (!line_.empty()) line_.pop_back();
  } else if (key == keys_.kill) {
    // A fresh start, even after a paste that was too long or a key that was refused.
    line_.clear();
    too_long_ = false;
    refused_.reset();
  } else if (key == keys_.word_erase) {
    while (!line_.empty() && is_blank_byte(line_.back())) line_.pop_back();
    while (!line_.empty() && !is_blank_byte(line_.back())) line_.pop_back();
  } else if (is_sequence_key(key)) {
    // Dropped.
  } else if (is_text_key(key)) {
    std::string text;
    terminal::append_utf8(text, key.character);
    append(text);
  } else {
    refuse(terminal::describe_key(key));
  }
  return false;
}

void SecretLineEditor::take_paste(std::string_view text) {
  // A copied line often brings its line end along; the value is what stands before it.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  for (char c : text) {
    if (is_control_byte(c)) {
      refuse("a pasted " + terminal::describe_key(key_of_byte(c)));
      return;
    }
  }
  append(text);
}

void SecretLineEditor::append(std::string_view text) {
  if (too_long_) return;
  if (line_.size() + text.size() > max_bytes_) {
    too_long_ = true;
    line_.clear();
    return;
  }
  line_.append(text);
}

void SecretLineEditor::refuse(std::string typed) {
  if (!refused_) refused_ = std::move(typed);
}

std::variant<std::string, SecretLineRefusal> SecretLineEditor::finish() && {
  if (refused_) return SecretLineRefusal{SecretLineControl{std::move(*refused_)}};
  if (too_long_) return SecretLineRefusal{SecretLineTooLong{}};
  return std::move(line_);
}

std::string secret_line_refusal_warning(const SecretLineRefusal& refusal, std::string_view shown,
                                        std::size_t max_bytes) {
  if (const auto* control = std::get_if<SecretLineControl>(&refusal)) {
    return fmt::format("the value typed for {} contains {}, which a secret cannot hold; skipped {}", shown,
                       control->typed, shown);
  }
  return fmt::format("the value typed for {} is longer than {} bytes; skipped {}", shown, max_bytes, shown);
}

}  // namespace kiv
