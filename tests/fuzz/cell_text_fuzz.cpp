// Text from configuration files and the sandbox is drawn into cells: whatever its bytes, what
// the screen writes must hold no control character beyond the layer's own sequences, keep
// every row within its width, and show exactly what the buffer holds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal/ansi.h"
#include "terminal/buffer.h"
#include "terminal/memory_terminal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::terminal;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Rect area{0, 0, 17, 4};
  Buffer blank(area);
  Buffer first(area);
  Buffer second(area);
  for (int y = 0; y < area.height; ++y) {
    const std::size_t start = text.size() * static_cast<std::size_t>(y) / 4;
    first.set_string(y % 3, y, text.substr(start), fg(Color::Cyan));
    second.set_string(0, y, text.substr(start / 2), bg(Color::Blue));
  }
  second.set_string(1, 1, text, {}, 5);
  ScreenModel screen(Size{area.width, area.height});
  screen.apply(ansi::encode_updates(Buffer::diff(blank, first)));
  screen.apply(ansi::encode_updates(Buffer::diff(first, second)));
  if (screen.unexpected_bytes() != 0) std::abort();
  for (int y = 0; y < area.height; ++y) {
    if (screen.row_text(y) != second.row_text(y)) std::abort();
    for (int x = 0; x < area.width; ++x) {
      if (screen.cells().cell({x, y})->style != second.cell({x, y})->style) std::abort();
    }
  }
  return 0;
}
