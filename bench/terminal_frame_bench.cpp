// Time per frame and bytes written per key press for a full-screen UI at 200×60: a header
// block with tabs, a bordered table of 120 tool rows with a selection, a wrapped details
// paragraph and a footer, rendered into the cell buffer, compared with the previous frame and
// encoded into the one write the terminal gets. One "key press" moves the selection one row
// down, which changes the two highlighted rows, the details and the footer. Not a test: it
// prints medians.
//
//   build/bench/terminal_frame_bench [frames per round=2000] [rounds=5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "terminal/block.h"
#include "terminal/layout.h"
#include "terminal/paragraph.h"
#include "terminal/screen.h"
#include "terminal/table.h"

using namespace kiv::terminal;

namespace {

/// A terminal that only counts what is written.
class CountingTerminal : public Terminal {
 public:
  // The size is fixed, so the figures do not depend on the window the bench is started from. Every
  // frame has 200 × 60 = 12,000 cells to render and compare.
  kiv::Result<Size> size() override { return Size{200, 60}; }
  kiv::Result<TerminalInput> read(std::optional<std::chrono::milliseconds>) override { return TerminalInput{}; }
  kiv::Result<void> write(std::string_view bytes) override {
    // Bytes are added up and dropped, so the cost of a real terminal's output stays out of the
    // timings. main takes the difference of this counter around a draw to get the bytes of one key
    // press.
    written += bytes.size();
    return {};
  }
  kiv::Result<void> enter_raw_mode() override { return {}; }
  kiv::Result<void> leave_raw_mode() override { return {}; }
  kiv::Result<void> restore_raw_mode() override { return {}; }
  std::size_t written = 0;
};

// The three vectors run in parallel: render uses a position in `names` to index `descriptions` and
// `selected` as well, so all of them must keep the same length.
struct Model {
  std::vector<std::string> names;
  std::vector<std::string> descriptions;
  // The ticked checkbox of each row, which is separate from `table.selected`, the one highlighted
  // row that a key press moves.
  std::vector<bool> selected;
  TableState table;
};

Model make_model() {
  Model model;
  for (int i = 0; i < 120; ++i) {
    model.names.push_back(fmt::format("tool-{:03}", i));
    // Each of the two CJK characters takes three bytes in UTF-8 but normally two columns, so byte
    // count, character count and display width differ in every row.
    model.descriptions.push_back(fmt::format("Description of tool {} with a few words about what it does for 漢字 users", i));
    // Ticks rows 0, 3, 6 up to 117, which is 40 of the 120 and agrees with the fixed "40" in the
    // header that render draws.
    model.selected.push_back(i % 3 == 0);
  }
  model.table.selected = 0;
  return model;
}

// Builds all strings, spans and widgets anew on each call and keeps none of them, so that work is
// part of the measured frame time.
void render(Frame& frame, Model& model) {
  // Of the 60 rows, 4 go to the header (two text lines inside a border) and 1 to the footer, which
  // leaves 55 for the middle.
  const auto parts = split(frame.area(), Direction::Vertical, {Constraint::length(4), Constraint::min(1), Constraint::length(1)});
  std::vector<Span> tabs;
  for (int view = 0; view < 8; ++view) {
    tabs.emplace_back(fmt::format(" View {} ({}/{}) ", view, view * 2, 20),
                      view == 2 ? fg(Color::Black).with_bg(Color::Cyan).with(Modifier::Bold) : fg(Color::Yellow));
  }
  Paragraph({Line({Span(" Config: "), Span("/home/user/.config/kiv/config.toml", fg(Color::Yellow)), Span("    Tools: "),
                   Span("40", fg(Color::Green))}),
             Line(tabs)})
      .with_block(Block::bordered().titled_centered(" Choose Tools ").with_border_style(fg(Color::Cyan)))
      .render(parts[0], frame.buffer);

  // From the 55 rows, 3 and 8 are taken by the fixed blocks, leaving 44 for the table. Its border
  // and header line take about 3 of them, so some 41 tool rows are visible. The timed loop in main
  // relies on this when it keeps the selection below row 40.
  const auto body = split(parts[1], Direction::Vertical, {Constraint::length(3), Constraint::min(5), Constraint::length(8)});
  Paragraph({Line({Span(" Profession: "), Span("General", fg(Color::Cyan).with(Modifier::Bold))})})
      .with_block(Block::bordered().titled(" Profession view ").with_border_style(fg(Color::DarkGray)))
      .render(body[0], frame.buffer);

  Table table;
  table.header = Row({"", "Tool", "Default", "Purpose"}, fg(Color::DarkGray).with(Modifier::Bold));
  table.widths = {Constraint::length(4), Constraint::length(24), Constraint::length(13), Constraint::min(24)};
  table.block = Block::bordered().titled(" Tools by area ").with_border_style(fg(Color::Cyan));
  table.highlight_style = fg(Color::Black).with_bg(Color::White);
  for (std::size_t i = 0; i < model.names.size(); ++i) {
    // All 120 rows are built for every frame, although only about a third of them fit into the
    // table's area.
    table.rows.push_back(Row({Line(model.selected[i] ? "[x]" : "[ ]", fg(model.selected[i] ? Color::Green : Color::Yellow)),
                              model.names[i], i % 2 == 0 ? "recommended" : "", model.descriptions[i]}));
  }
  table.render(body[1], frame.buffer, model.table);

  const std::size_t current = model.table.selected.value_or(0);
  Paragraph({Line({Span(model.names[current], fg(Color::Cyan).with(Modifier::Bold)), Span(" selected")}),
             Line(model.descriptions[current]), Line("Appears in: General / Basics; Backend / Databases")})
      .wrapped()
      .with_block(Block::bordered().titled(" Tool details ").with_border_style(fg(Color::DarkGray)))
      .render(body[2], frame.buffer);

  Paragraph({Line(fmt::format("{} selected in every profession view.", model.names[current]), fg(Color::Cyan))})
      .render(parts[2], frame.buffer);
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count the upper of the
// two middle values is returned: {1, 2, 3, 4} gives values[2] = 3. There must be at least one
// value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  Model model = make_model();
  CountingTerminal terminal;
  Screen screen(terminal);
  (void)screen.draw([&](Frame& frame) { render(frame, model); });
  // The first draw happens before the clock starts, so its output is reported separately and each
  // timed draw has an earlier frame to be compared with.
  const std::size_t first_frame = terminal.written;

  std::vector<double> per_frame;
  std::vector<double> per_key;
  for (int round = 0; round < rounds; ++round) {
    std::size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
      // The first frame showed row 0, so the first press goes to row 1; at i = 39 the selection
      // returns from row 39 to row 0. With 2000 frames a round ends on row 0 (2000 % 40 = 0), so
      // the next round also starts with a real move.
      model.table.selected = static_cast<std::size_t>((i + 1) % 40);  // one row down, wrapping within the view
      const std::size_t before = terminal.written;
      (void)screen.draw([&](Frame& frame) { render(frame, model); });
      bytes += terminal.written - before;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Average microseconds of one frame in this round: 0.5 s for 2000 frames gives 250. The
    // printed median is taken over these round averages, not over single frames.
    per_frame.push_back(seconds * 1e6 / frames);
    per_key.push_back(static_cast<double>(bytes) / frames);
  }
  std::printf("frame 200x60: first frame %zu bytes\n", first_frame);
  std::printf("one key press (selection one row down): median %.1f us per frame (render + diff + encode), %.0f bytes written\n",
              median(per_frame), median(per_key));
  return 0;
}
