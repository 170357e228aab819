/*
 * Feeds raw terminal bytes through the key decoder into the secret line editor and checks which
 * lines come out. The editor takes one decoded event at a time until it reports the line ended;
 * finish() then yields the value or the reason for refusing it. Each line gets a new editor, told
 * whether the previous line ended in a carriage return, so that CR LF counts as one Enter.
 */
#include "cmd/setup_secret_line.h"

#include <gtest/gtest.h>

#include "terminal/key_decoder.h"

namespace kiv {
namespace {

/// The keys of a terminal with the usual settings: DEL, ^U, ^W, ^D.
LineEditingKeys usual_keys() {
  return LineEditingKeys{key_of_byte('\x7f'), key_of_byte('\x15'), key_of_byte('\x17'), key_of_byte('\x04')};
}

/// The lines `bytes` type, each as its value or "refused: <what>" / "too long"; the last line
/// only when it was ended.
std::vector<std::string> lines_of(std::string_view bytes, std::size_t max_bytes = 64) {
  terminal::KeyDecoder decoder;
  std::vector<terminal::Event> events = decoder.feed(bytes);
  for (terminal::Event& event : decoder.expire()) events.push_back(std::move(event));
  std::vector<std::string> lines;
  bool after_carriage_return = false;
  std::optional<SecretLineEditor> editor;
  for (const terminal::Event& event : events) {
    // The editor is made only when another event arrives, so input that stops after an Enter adds
    // no empty line. For "one\r\ntwo\r\n" the second editor starts with the flag set, ignores the
    // LF and collects "two"; the last LF opens a third editor that never ends and is not reported.
    if (!editor) editor.emplace(usual_keys(), max_bytes, after_carriage_return);
    if (!editor->take(event)) continue;
    after_carriage_return = editor->ended_by_carriage_return();
    auto line = std::move(*editor).finish();
    editor.reset();
    if (const auto* value = std::get_if<std::string>(&line)) {
      lines.push_back(*value);
    } else if (const auto* control = std::get_if<SecretLineControl>(&std::get<SecretLineRefusal>(line))) {
      lines.push_back("refused: " + control->typed);
    } else {
      lines.push_back("too long");
    }
  }
  return lines;
}

TEST(SecretLineEditor, KeepsOnlyWhatWasTypedOrPasted) {
  struct Case {
    std::string description, bytes;
    std::vector<std::string> lines;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x01b" would
  // be the single byte 0x1b, which is Esc. In the erase case, ^W cuts "one two" to "one ", DEL
  // cuts "thre" to "thr", and "ee" completes "one three". The 65 bytes of the last case exceed the
  // default limit by one.
  const std::vector<Case> cases = {
      {"an arrow key is dropped", "abc\x1b[DX\r", {"abcX"}},
      {"SS3 keys and function keys are dropped", "\x1bOHa\x1b[1;5Cb\x1b[15~c\x1bOP\r", {"abc"}},
      {"paste markers are stripped", "\x1b[200~pasted\x1b[201~\r", {"pasted"}},
      {"a pasted line end is not part of the value", "\x1b[200~pasted\r\n\x1b[201~\r", {"pasted"}},
      {"CR LF is one Enter", "one\r\ntwo\r\n", {"one", "two"}},
      {"LF alone ends a line", "one\n\ntwo\n", {"one", "", "two"}},
      {"CR CR is two Enters", "one\r\rtwo\r", {"one", "", "two"}},
      {"a control key refuses the line", "a\x01" "b\r", {"refused: Ctrl+a"}},
      {"so does Esc with a letter", "a\x1bxb\r", {"refused: Alt+x"}},
      {"and a Tab", "a\tb\r", {"refused: Tab"}},
      {"and a pasted control byte", "\x1b[200~a\x07" "b\x1b[201~\r", {"refused: a pasted Ctrl+g"}},
      {"kill starts afresh", "a\x01\x15ok\r", {"ok"}},
      {"erase and word-erase", "one two\x17thre\x7f" "ee\r", {"one three"}},
      {"end-of-file on an empty line ends it", "\x04", {""}},
      {"a value over the limit", std::string(65, 'x').append("\rok\r"), {"too long", "ok"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines_of(c.bytes), c.lines) << c.description;
}

}  // namespace
}  // namespace kiv
