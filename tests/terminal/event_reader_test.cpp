/*
 * Scripts a MemoryTerminal with input pieces, time-outs and resizes, then checks the events that
 * an EventReader returns, one for each next() call. The terminal records the time-out given to
 * each read, which shows when the reader waits without limit and when it waits only for the rest
 * of something begun.
 */
#include "terminal/event_reader.h"

#include <gtest/gtest.h>

#include "terminal/memory_terminal.h"

namespace kiv::terminal {
namespace {

TEST(EventReader, DeliversKeysOneAtATime) {
  MemoryTerminal terminal(Size{10, 2});
  terminal.push_input("ab\x1b[B");
  EventReader reader(terminal);
  EXPECT_EQ(std::get<KeyEvent>(*reader.next()), KeyEvent::of(U'a'));
  EXPECT_EQ(std::get<KeyEvent>(*reader.next()), KeyEvent::of(U'b'));
  EXPECT_EQ(std::get<KeyEvent>(*reader.next()), KeyEvent::of(KeyCode::Down));
  // One read without a time-out served all three keys: the decoded events are kept and handed out
  // by later calls.
  EXPECT_EQ(terminal.read_timeouts().size(), 1u);
  EXPECT_FALSE(terminal.read_timeouts()[0].has_value());
}

TEST(EventReader, TellsALoneEscFromASplitSequenceByTheTimeOut) {
  MemoryTerminal terminal(Size{10, 2});
  terminal.push_input("\x1b");
  terminal.push_input("[A");
  terminal.push_input("\x1b");
  terminal.push_timeout();
  EventReader reader(terminal, std::chrono::milliseconds(25));
  EXPECT_EQ(std::get<KeyEvent>(*reader.next()), KeyEvent::of(KeyCode::Up));
  EXPECT_EQ(std::get<KeyEvent>(*reader.next()), KeyEvent::of(KeyCode::Esc));
  // The reads alternate: an unlimited wait gets the Esc byte, then a 25 ms wait gets either "[A",
  // which makes Up, or the time-out, which makes Esc.
  ASSERT_EQ(terminal.read_timeouts().size(), 4u);
  EXPECT_EQ(terminal.read_timeouts()[1], std::chrono::milliseconds(25));
  EXPECT_EQ(terminal.read_timeouts()[3], std::chrono::milliseconds(25));
}

TEST(EventReader, APasteArrivingInPiecesWaitsForItsEndMarker) {
  MemoryTerminal terminal(Size{10, 2});
  terminal.push_input("\x1b[200~first line\r");
  terminal.push_input("second");
  terminal.push_input(" line\x1b[201~x");
  EventReader reader(terminal, std::chrono::milliseconds(25));
  EXPECT_EQ(std::get<PasteEvent>(*reader.next()).text, "first line\rsecond line");
  EXPECT_EQ(std::get<KeyEvent>(*reader.next()), KeyEvent::of(U'x'));
  ASSERT_EQ(terminal.read_timeouts().size(), 3u);
  // Inside a paste the idle limit replaces the 25 ms one, so a slow paste is not cut short.
  EXPECT_EQ(terminal.read_timeouts()[1], EventReader::PASTE_IDLE_TIMEOUT);
  EXPECT_EQ(terminal.read_timeouts()[2], EventReader::PASTE_IDLE_TIMEOUT);
}

TEST(EventReader, ReportsResizesBeforeTheKeysReadWithThem) {
  MemoryTerminal terminal(Size{10, 2});
  terminal.push_resize(Size{20, 4});
  terminal.push_input("\x1b[200~x\x1b[201~");
  EventReader reader(terminal);
  EXPECT_TRUE(std::holds_alternative<ResizeEvent>(*reader.next()));
  EXPECT_EQ(terminal.size()->width, 20);
  EXPECT_EQ(std::get<PasteEvent>(*reader.next()).text, "x");
  // The used-up script surfaces as an error from next().
  auto end = reader.next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "no more scripted input");
}

}  // namespace
}  // namespace kiv::terminal
