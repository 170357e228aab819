/*
 * Feeds terminal bytes to a KeyDecoder and compares the events that come out, for the larger part
 * as readable names. feed() returns the events completed so far and holds back an unfinished tail,
 * pending() tells whether there is such a tail, and expire() settles it as a time-out would. The
 * tests cover whole sequences, sequences cut at any byte, and input too long to keep.
 */
#include "terminal/key_decoder.h"

#include <gtest/gtest.h>

namespace kiv::terminal {
namespace {

using M = KeyModifier;

/// The events as readable names: keys by `describe_key`, pastes as "paste:" and the text.
std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& event : events) {
    // An event holds one alternative, so at most one of these three checks adds a name.
    if (const auto* key = std::get_if<KeyEvent>(&event)) out.push_back(describe_key(*key));
    if (const auto* paste = std::get_if<PasteEvent>(&event)) out.push_back("paste:" + paste->text);
    if (std::holds_alternative<ResizeEvent>(event)) out.push_back("resize");
  }
  return out;
}

// Decodes with a fresh decoder, so cases cannot affect each other, and expires it at the end, so a
// tail such as a lone Esc is settled too.
std::vector<std::string> decode_all(std::string_view bytes) {
  KeyDecoder decoder;
  std::vector<Event> events = decoder.feed(bytes);
  for (Event& event : decoder.expire()) events.push_back(std::move(event));
  return names(events);
}

// The bytes are a std::string because one case holds a NUL, at which a plain C string would end.
struct ByteCase {
  const char* description;
  std::string bytes;
  std::vector<std::string> keys;
};

// The modifier number in a sequence is 1 plus a sum of Shift 1, Alt 2 and Ctrl 4: 5 is Ctrl, and 8
// is all three. After two Esc bytes the next byte decides: "q" gives Alt+Esc and then q, while
// "[A" gives Alt+Up. In the invalid UTF-8 case \xc3 opens a two-byte character that "(" cannot
// finish, so \xc3 is replaced and "(" still counts as a key.
TEST(KeyDecoder, DecodesByteTables) {
  const ByteCase cases[] = {
      {"plain letters and digits", "aZ7", {"a", "Z", "7"}},
      {"space", " ", {"Space"}},
      {"enter is carriage return", "\r", {"Enter"}},
      {"line feed is Ctrl+J", "\n", {"Ctrl+j"}},
      {"tab", "\t", {"Tab"}},
      {"backspace as DEL and as ^H", "\x7f\x08", {"Backspace", "Backspace"}},
      {"Ctrl letters", "\x01\x03\x13\x1a", {"Ctrl+a", "Ctrl+c", "Ctrl+s", "Ctrl+z"}},
      {"Ctrl+Space", std::string("\0", 1), {"Ctrl+Space"}},
      {"Ctrl+backslash", "\x1c", {"Ctrl+4"}},
      {"arrows (CSI)", "\x1b[A\x1b[B\x1b[C\x1b[D", {"Up", "Down", "Right", "Left"}},
      {"arrows (SS3)", "\x1bOA\x1bOD", {"Up", "Left"}},
      {"Home and End in three forms", "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       {"Home", "End", "Home", "End", "Home", "End", "Home", "End"}},
      {"Insert, Delete, PageUp, PageDown", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {"Insert", "Delete", "PageUp", "PageDown"}},
      {"BackTab", "\x1b[Z", {"BackTab"}},
      {"F1 to F4 (SS3)", "\x1bOP\x1bOQ\x1bOR\x1bOS", {"F1", "F2", "F3", "F4"}},
      {"F5, F10 and F12", "\x1b[15~\x1b[21~\x1b[24~", {"F5", "F10", "F12"}},
      {"modified arrows", "\x1b[1;5A\x1b[1;2B\x1b[1;3C\x1b[1;8D",
       {"Ctrl+Up", "Shift+Down", "Alt+Right", "Ctrl+Alt+Shift+Left"}},
      {"modified Delete and F1", "\x1b[3;5~\x1b[1;2P", {"Ctrl+Delete", "Shift+F1"}},
      {"Alt as an Esc prefix", "\x1bx\x1bS", {"Alt+x", "Alt+S"}},
      {"Ctrl+Alt letter", "\x1b\x01", {"Ctrl+Alt+a"}},
      {"Alt+Esc then a key", "\x1b\x1bq", {"Alt+Esc", "q"}},
      {"Alt before an arrow sequence", "\x1b\x1b[A", {"Alt+Up"}},
      {"UTF-8 text", "é漢😀", {"é", "漢", "😀"}},
      {"invalid UTF-8 becomes the replacement", "\xff\xc3(", {"\uFFFD", "\uFFFD", "("}},
      {"lone Esc after the time-out", "\x1b", {"Esc"}},
      {"Esc then [ after the time-out", "\x1b[", {"Alt+["}},
      {"Esc then O after the time-out", "\x1bO", {"Alt+O"}},
      {"unfinished sequence dropped after the time-out", "\x1b[1;5", {}},
      {"mouse report dropped", "\x1b[<0;10;5M" "a", {"a"}},
      {"focus report dropped", "\x1b[I\x1b[O" "b", {"b"}},
      {"key release report (never enabled) dropped", "\x1b[97;1:3u" "c", {"c"}},
      {"unknown tilde number dropped", "\x1b[99~d", {"d"}},
      {"stray paste end dropped", "\x1b[201~e", {"e"}},
      {"keypad Enter", "\x1bOM", {"Enter"}},
      {"bracketed paste", "\x1b[200~hello\r\nworld\x1b[201~x", {"paste:hello\r\nworld", "x"}},
      {"paste holding escape sequences stays text", "\x1b[200~\x1b[A\x03\x1b[201~", {"paste:\x1b[A\x03"}},
      {"empty paste", "\x1b[200~\x1b[201~", {"paste:"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.bytes), c.keys) << c.description;
}

TEST(KeyDecoder, CompletesSequencesSplitAcrossReads) {
  const std::string bytes = "a\x1b[1;5A\xe6\xbc\xa2\x1b[200~pa\x1b[201~\x1bOPz";
  const std::vector<std::string> whole = {"a", "Ctrl+Up", "漢", "paste:pa", "F1", "z"};
  // Both ends are included, so the uncut input is tried as well. The other cuts fall inside escape
  // sequences, the three-byte character and both paste markers.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    KeyDecoder decoder;
    std::vector<Event> events = decoder.feed(std::string_view(bytes).substr(0, cut));
    for (Event& event : decoder.feed(std::string_view(bytes).substr(cut))) events.push_back(std::move(event));
    EXPECT_EQ(names(events), whole) << "cut at " << cut;
    // expire() is not called here: the events must be complete from the bytes alone, with nothing
    // left waiting.
    EXPECT_FALSE(decoder.pending()) << "cut at " << cut;
  }
}

TEST(KeyDecoder, ByteByByteFeedingGivesTheSameKeys) {
  const std::string bytes = "\x1b[3~\x1bx\xf0\x9f\x98\x80\x1b[Z";
  KeyDecoder decoder;
  std::vector<Event> events;
  for (char byte : bytes) {
    // The view points at the loop variable, which is gone after the round, so the decoder has to
    // keep its own copy of unfinished bytes.
    for (Event& event : decoder.feed(std::string_view(&byte, 1))) events.push_back(std::move(event));
  }
  EXPECT_EQ(names(events), (std::vector<std::string>{"Delete", "Alt+x", "😀", "BackTab"}));
}

TEST(KeyDecoder, WaitsForTheTimeOutBeforeALoneEsc) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  EXPECT_TRUE(decoder.pending());
  // The held Esc joins the next bytes and makes one key, not Esc followed by two letters.
  EXPECT_EQ(names(decoder.feed("[A")), std::vector<std::string>{"Up"});
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  EXPECT_EQ(names(decoder.expire()), std::vector<std::string>{"Esc"});
  EXPECT_FALSE(decoder.pending());
}

TEST(KeyDecoder, AnUnfinishedPasteIsDeliveredAtTheTimeOut) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b[200~some text\x1b[20").empty());
  EXPECT_TRUE(decoder.pending());
  // The start of an end marker is held back while it could still be completed; at the time-out it
  // turns out to be text. The next feed shows that paste mode has ended too.
  EXPECT_EQ(names(decoder.expire()), std::vector<std::string>{"paste:some text\x1b[20"});
  EXPECT_EQ(names(decoder.feed("q")), std::vector<std::string>{"q"});
}

TEST(KeyDecoder, BoundsPastesAndSequences) {
  KeyDecoder decoder;
  decoder.feed("\x1b[200~");
  const std::string chunk(64 * 1024, 'x');
  // Twenty chunks of 64 KiB are 1,310,720 bytes. What exceeds the limit is dropped, but the paste
  // stays open until its end marker, so the excess does not turn into keys.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(decoder.feed(chunk).empty());
  auto events = decoder.feed("\x1b[201~");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<PasteEvent>(events[0]).text.size(), KeyDecoder::MAX_PASTE_BYTES);

  const std::string long_sequence = "\x1b[" + std::string(200, '1') + "A" + "k";
  // Only the last event is checked: the key after an overlong sequence must still arrive, whatever
  // the sequence itself gives.
  EXPECT_EQ(decode_all(long_sequence).back(), "k");
}

TEST(KeyDecoder, ReportsCtrlLettersAsLowerCaseWithControl) {
  KeyDecoder decoder;
  auto events = decoder.feed("\x07");
  ASSERT_EQ(events.size(), 1u);
  // A control byte is the letter's place in the alphabet, so 7 is g.
  EXPECT_EQ(std::get<KeyEvent>(events[0]), KeyEvent::of(U'g', M::Control));
  EXPECT_TRUE(std::get<KeyEvent>(events[0]).is_control(U'g'));
}

}  // namespace
}  // namespace kiv::terminal
