/*
 * Collects input bytes in `kept_` and takes keys off its front until it is empty or begins with
 * something incomplete. The decode functions hold no state: each looks at the start of a byte view
 * and reports a status with the number of bytes used, and `decode_one` then removes those bytes
 * and records the event. A paste-start sequence switches `feed` from decoding keys to
 * `feed_paste`, which gathers text until the end marker. The `final` flag, set only by `expire`,
 * makes an incomplete start resolve at once instead of waiting.
 */
#include "terminal/key_decoder.h"

#include <optional>

#include "terminal/text_width.h"

namespace kiv::terminal {

namespace {

constexpr char ESC = '\x1b';
constexpr std::string_view PASTE_END = "\x1b[201~";

/// What decoding at the start of some bytes found.
struct Decoded {
  // `NeedMore` leaves `consumed` at 0, so the bytes stay kept; `Dropped` uses up bytes without
  // producing an event.
  enum class Status { Key, PasteStart, Dropped, NeedMore } status = Status::NeedMore;
  std::size_t consumed = 0;
  KeyEvent key;
};

Decoded key_of(KeyEvent key, std::size_t consumed) { return Decoded{Decoded::Status::Key, consumed, key}; }
Decoded dropped(std::size_t consumed) { return Decoded{Decoded::Status::Dropped, consumed, {}}; }
Decoded need_more() { return Decoded{}; }

/// xterm's modifier parameter: 1 + (1 for Shift, 2 for Alt, 4 for Ctrl).
KeyModifier modifiers_from_parameter(int parameter) {
  if (parameter < 2) return KeyModifier::None;
  // Parameter 6 gives bits 5, which is Shift and Ctrl. Bits above the lowest three are ignored.
  const int bits = parameter - 1;
  KeyModifier mods = KeyModifier::None;
  if ((bits & 1) != 0) mods = mods | KeyModifier::Shift;
  if ((bits & 2) != 0) mods = mods | KeyModifier::Alt;
  if ((bits & 4) != 0) mods = mods | KeyModifier::Control;
  return mods;
}

/// The key of a final byte that names it without a number (CSI and SS3 alike).
std::optional<KeyEvent> lettered_key(char final_byte, KeyModifier mods) {
  switch (final_byte) {
    case 'A': return KeyEvent::of(KeyCode::Up, mods);
    case 'B': return KeyEvent::of(KeyCode::Down, mods);
    case 'C': return KeyEvent::of(KeyCode::Right, mods);
    case 'D': return KeyEvent::of(KeyCode::Left, mods);
    case 'H': return KeyEvent::of(KeyCode::Home, mods);
    case 'F': return KeyEvent::of(KeyCode::End, mods);
    case 'P': return KeyEvent::function(1, mods);
    case 'Q': return KeyEvent::function(2, mods);
    case 'R': return KeyEvent::function(3, mods);
    case 'S': return KeyEvent::function(4, mods);
    default: return std::nullopt;
  }
}

/// The key of "CSI number ~".
std::optional<KeyEvent> tilde_key(int number, KeyModifier mods) {
  switch (number) {
    case 1:
    case 7: return KeyEvent::of(KeyCode::Home, mods);
    case 2: return KeyEvent::of(KeyCode::Insert, mods);
    case 3: return KeyEvent::of(KeyCode::Delete, mods);
    case 4:
    case 8: return KeyEvent::of(KeyCode::End, mods);
    case 5: return KeyEvent::of(KeyCode::PageUp, mods);
    case 6: return KeyEvent::of(KeyCode::PageDown, mods);
    // The numbering skips 16 and 22, so the amount subtracted grows by one after each gap: 15 is
    // F5, 17 is F6, 21 is F10 and 23 is F11.
    case 11: case 12: case 13: case 14: case 15: return KeyEvent::function(number - 10, mods);
    case 17: case 18: case 19: case 20: case 21: return KeyEvent::function(number - 11, mods);
    case 23: case 24: return KeyEvent::function(number - 12, mods);
    default: return std::nullopt;
  }
}

/// A control byte (below 0x20, or DEL) on its own.
KeyEvent control_key(unsigned char byte) {
  switch (byte) {
    case 0x00: return KeyEvent::of(U' ', KeyModifier::Control);
    case 0x08:
    case 0x7F: return KeyEvent::of(KeyCode::Backspace);
    case 0x09: return KeyEvent::of(KeyCode::Tab);
    case 0x0D: return KeyEvent::of(KeyCode::Enter);
    case 0x1B: return KeyEvent::of(KeyCode::Esc);
    default: break;
  }
  // 0x01 becomes Ctrl+a and 0x1A Ctrl+z. Line feed (0x0A) therefore reads as Ctrl+j, while only
  // carriage return is Enter.
  if (byte <= 0x1A) return KeyEvent::of(static_cast<char32_t>('a' + byte - 1), KeyModifier::Control);
  // Only 0x1C to 0x1F get here, giving Ctrl+4 to Ctrl+7.
  return KeyEvent::of(static_cast<char32_t>('4' + byte - 0x1C), KeyModifier::Control);
}

/// "ESC [" and what follows, from `bytes` (which begins with those two).
Decoded decode_csi(std::string_view bytes, bool final) {
  std::size_t index = 2;
  bool private_marker = false;
  // Starts with one zero so that `back()` is valid before any digit or separator has come.
  std::vector<int> parameters{0};
  bool any_digit = false;
  for (; index < bytes.size(); ++index) {
    // The limit keeps a sequence that never ends from being held and rescanned with every feed.
    if (index >= KeyDecoder::MAX_SEQUENCE_BYTES) return dropped(index);
    const auto byte = static_cast<unsigned char>(bytes[index]);
    if (byte >= '0' && byte <= '9') {
      // Digits stop counting once the value reaches 100000, so it stays below 1000000 and cannot
      // overflow an int.
      if (parameters.back() < 100000) parameters.back() = parameters.back() * 10 + (byte - '0');
      any_digit = true;
    } else if (byte == ';' || byte == ':') {
      // Past 16 parameters, further digits run into the last one; this does no harm because only
      // the first two are read.
      if (parameters.size() < 16) parameters.push_back(0);
    } else if (byte >= 0x3C && byte <= 0x3F) {
      private_marker = true;
    } else if (byte >= 0x20 && byte <= 0x2F) {
      private_marker = true;  // intermediate bytes: nothing we understand
    } else if (byte >= 0x40 && byte <= 0x7E) {
      break;
    } else {
      // Not part of a sequence: the sequence was cut; what follows is decoded on its own.
      return dropped(index);
    }
  }
  if (index >= bytes.size()) {
    // The loop ran out of bytes before a final byte. Unless time is up, the whole sequence stays
    // kept and is scanned again from its start on the next feed.
    if (!final) return need_more();
    if (bytes.size() == 2) return key_of(KeyEvent::of(U'[', KeyModifier::Alt), 2);
    return dropped(bytes.size());
  }
  const std::size_t consumed = index + 1;
  // Tested only once the final byte is found, so the whole sequence is consumed and its tail does
  // not turn up as typed characters.
  if (private_marker) return dropped(consumed);
  const char final_byte = bytes[index];
  const int first = any_digit ? parameters[0] : 1;
  // "CSI 1;5A" has the parameters 1 and 5; 5 means Ctrl, so the key is Ctrl+Up. A missing second
  // parameter counts as 1, no modifier.
  const KeyModifier mods = modifiers_from_parameter(parameters.size() > 1 ? parameters[1] : 1);
  if (final_byte == '~') {
    if (first == 200) return Decoded{Decoded::Status::PasteStart, consumed, {}};
    if (auto key = tilde_key(first, mods)) return key_of(*key, consumed);
    return dropped(consumed);
  }
  if (final_byte == 'Z') return key_of(KeyEvent::of(KeyCode::BackTab, mods), consumed);
  if (auto key = lettered_key(final_byte, mods)) return key_of(*key, consumed);
  return dropped(consumed);
}

/// "ESC O" and what follows.
Decoded decode_ss3(std::string_view bytes, bool final) {
  if (bytes.size() < 3) {
    if (!final) return need_more();
    return key_of(KeyEvent::of(U'O', KeyModifier::Alt), 2);
  }
  std::size_t index = 2;
  KeyModifier mods = KeyModifier::None;
  // A single digit before the letter is a modifier parameter: "ESC O 5 P" is Ctrl+F1.
  if (bytes[index] >= '1' && bytes[index] <= '9') {
    if (bytes.size() < 4) return final ? dropped(bytes.size()) : need_more();
    mods = modifiers_from_parameter(bytes[index] - '0');
    ++index;
  }
  // Handled here and not in `lettered_key`, because a CSI sequence ending in M must not read as
  // Enter.
  if (bytes[index] == 'M') return key_of(KeyEvent::of(KeyCode::Enter, mods), index + 1);
  if (auto key = lettered_key(bytes[index], mods)) return key_of(*key, index + 1);
  return dropped(index + 1);
}

/// One UTF-8 character.
Decoded decode_text(std::string_view bytes, bool final) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  // A byte that cannot begin a multi-byte character keeps length 1, so it never causes a wait.
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  // Waits only while the bytes so far could still form the character: E2 82 waits for a third
  // byte, but E2 41 is decoded at once because 41 is no continuation byte.
  if (bytes.size() < length && !final) {
    bool continuations = true;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
      continuations = continuations && (static_cast<unsigned char>(bytes[i]) & 0xC0u) == 0x80u;
    }
    if (continuations) return need_more();
  }
  auto [c, consumed] = decode_code_point(bytes, 0);
  return key_of(KeyEvent::of(c), consumed);
}

/// One key or sequence at the start of `bytes` (not empty). `alt_prefix_allowed` is false
/// inside an Alt prefix, so "ESC ESC x" reads as Alt+Esc and then x, while "ESC ESC [ A" is
/// Alt+Up.
Decoded decode_at(std::string_view bytes, bool final, bool alt_prefix_allowed) {
  const auto byte = static_cast<unsigned char>(bytes[0]);
  if (byte == ESC) {
    if (bytes.size() == 1) return final ? key_of(KeyEvent::of(KeyCode::Esc), 1) : need_more();
    if (bytes[1] == '[') return decode_csi(bytes, final);
    if (bytes[1] == 'O') return decode_ss3(bytes, final);
    if (!alt_prefix_allowed) return key_of(KeyEvent::of(KeyCode::Esc), 1);
    // Recurses at most once, since the inner call forbids another Alt prefix.
    Decoded inner = decode_at(bytes.substr(1), final, false);
    // Returned with `consumed` still 0, so the leading Esc stays kept together with the unfinished
    // rest.
    if (inner.status == Decoded::Status::NeedMore) return inner;
    if (inner.status != Decoded::Status::Key) {
      // Counts the outer Esc too; a dropped sequence or a paste start has no key to carry Alt.
      inner.consumed += 1;
      return inner;
    }
    inner.key.modifiers = inner.key.modifiers | KeyModifier::Alt;
    // For "ESC ESC [ A" the inner call uses 3 bytes, and the outer Esc makes it 4.
    inner.consumed += 1;
    return inner;
  }
  if (byte < 0x20 || byte == 0x7F) return key_of(control_key(byte), 1);
  if (byte < 0x80) return key_of(KeyEvent::of(byte), 1);
  return decode_text(bytes, final);
}

}  // namespace

// With `final` set, no decoder answers `NeedMore`, which is why `expire` can ignore the result.
bool KeyDecoder::decode_one(std::vector<Event>& out, bool final) {
  const Decoded decoded = decode_at(kept_, final, true);
  switch (decoded.status) {
    case Decoded::Status::NeedMore: return false;
    case Decoded::Status::Key: out.emplace_back(decoded.key); break;
    case Decoded::Status::PasteStart:
      in_paste_ = true;
      paste_.clear();
      break;
    case Decoded::Status::Dropped: break;
  }
  kept_.erase(0, decoded.consumed);
  return true;
}

void KeyDecoder::feed_paste(std::vector<Event>& out) {
  const std::size_t end = kept_.find(PASTE_END);
  // The end marker is 6 bytes long, so without a match the last 5 bytes stay: of 100 kept bytes,
  // 95 move to the paste. A marker split between two feeds is still found this way.
  std::size_t take = end;
  if (end == std::string::npos) {
    // Keep what could be the start of the end marker.
    take = kept_.size() > PASTE_END.size() - 1 ? kept_.size() - (PASTE_END.size() - 1) : 0;
  }
  // Cannot wrap around: each append is cut to the room left, so `paste_` never exceeds the limit.
  const std::size_t room = MAX_PASTE_BYTES - paste_.size();
  paste_.append(kept_, 0, std::min(take, room));
  if (end == std::string::npos) {
    // Erases all of `take`, including what did not fit, so an oversized paste does not pile up
    // here.
    kept_.erase(0, take);
    return;
  }
  // Bytes behind the marker stay kept, and `feed` goes on to decode them as keys.
  kept_.erase(0, end + PASTE_END.size());
  in_paste_ = false;
  out.emplace_back(PasteEvent{std::move(paste_)});
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  paste_.clear();
}

std::vector<Event> KeyDecoder::feed(std::string_view bytes) {
  std::vector<Event> out;
  kept_.append(bytes);
  while (!kept_.empty()) {
    if (in_paste_) {
      feed_paste(out);
      // Still in the paste means the marker has not come. Up to 5 bytes may remain kept, so
      // looping on would never end.
      if (in_paste_) break;
      continue;
    }
    if (!decode_one(out, false)) break;
  }
  return out;
}

std::vector<Event> KeyDecoder::expire() {
  std::vector<Event> out;
  if (in_paste_) {
    const std::size_t room = MAX_PASTE_BYTES - paste_.size();
    // The tail held back as a possible start of the end marker is now plain text of the paste.
    paste_.append(kept_, 0, std::min(kept_.size(), room));
    kept_.clear();
    in_paste_ = false;
    out.emplace_back(PasteEvent{std::move(paste_)});
    paste_.clear();
    return out;
  }
  while (!kept_.empty()) decode_one(out, true);
  return out;
}

}  // namespace kiv::terminal
