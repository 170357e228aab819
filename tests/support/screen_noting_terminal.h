#pragma once

// A memory terminal that notes what it shows each time the program waits for input, so a test
// can read every frame afterwards: a full-screen loop clears its screen on the way out, and a
// command may drop its terminal before the test gets to look.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/memory_terminal.h"

namespace kiv::test_support {

/// The rows of `screen`, each followed by a line feed.
inline std::string screen_text(const terminal::ScreenModel& screen) {
  std::string text;
  for (int y = 0; y < screen.cells().area().height; ++y) text += screen.row_text(y) + "\n";
  return text;
}

class ScreenNotingTerminal : public terminal::Terminal {
 public:
  /// A memory terminal of `size` whose screens go to `screens`, which must outlive it.
  ScreenNotingTerminal(terminal::Size size, std::vector<std::string>& screens) : inner_(size), screens_(screens) {}

  /// Scripts input as `MemoryTerminal::push_input` does.
  void push_input(std::string bytes) { inner_.push_input(std::move(bytes)); }
  const terminal::MemoryTerminal& inner() const { return inner_; }

  Result<terminal::Size> size() override { return inner_.size(); }
  /// Notes the screen, then reads.
  Result<terminal::TerminalInput> read(std::optional<std::chrono::milliseconds> timeout) override {
    screens_.push_back(screen_text(inner_.screen()));
    return inner_.read(timeout);
  }
  Result<void> write(std::string_view bytes) override { return inner_.write(bytes); }
  Result<void> enter_raw_mode() override { return inner_.enter_raw_mode(); }
  Result<void> leave_raw_mode() override { return inner_.leave_raw_mode(); }
  Result<void> restore_raw_mode() override { return inner_.restore_raw_mode(); }

 private:
  terminal::MemoryTerminal inner_;
  std::vector<std::string>& screens_;
};

}  // namespace kiv::test_support
