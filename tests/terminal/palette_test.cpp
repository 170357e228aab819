#include "terminal/palette.h"

#include <gtest/gtest.h>

#include "editor/editor_loop.h"
#include "editor/editor_render.h"
#include "support/editor_fixture.h"
#include "support/tool_catalog_fixture.h"
#include "terminal/buffer.h"
#include "tools/tool_configurator_render.h"

namespace kiv::terminal {
namespace {

constexpr int WIDTH = 100;
constexpr int HEIGHT = 30;

Buffer draw_editor(editor::ConfigEditorApp& app) {
  editor::prepare_editor_turn(app);
  Buffer buffer(Rect{0, 0, WIDTH, HEIGHT});
  Frame frame{buffer, std::nullopt};
  editor::render_config_editor(app, frame);
  return buffer;
}

Buffer draw_tools(tools::ToolConfiguratorApp& app) {
  Buffer buffer(Rect{0, 0, WIDTH, HEIGHT});
  Frame frame{buffer, std::nullopt};
  tools::clamp_configurator_cursor(app);
  tools::render_tool_configurator(frame, app);
  return buffer;
}

CellStyle look_at(const Buffer& buffer, int x, int y) { return buffer.cell(Position{x, y})->style; }

CellStyle drawn_with(Style style) { return CellStyle{}.patched(style); }

struct SharedPalette : ::testing::Test {
  editor::test_support::EditorFixture editor_fixture;
  tools::ToolConfiguratorApp tools_app =
      tools::make_tool_configurator_app(test_support::sample_model(), "/cfg/config.toml", "catalog.json", 0);

  SharedPalette() {
    editor_fixture.app.focus = editor::EditorFocus::Main;
    editor_fixture.app.selected_row = 0;
  }
};

TEST_F(SharedPalette, TheSelectedRowAndTheFramesLookTheSame) {
  const Buffer editor_frame = draw_editor(editor_fixture.app);
  const Buffer tools_frame = draw_tools(tools_app);
  // The editor's first field row lies under its 3-row header and the main panel's border; the
  // configurator's cursor row under its header, strip, table border, header row and divider.
  const CellStyle editor_selected = look_at(editor_frame, 40, 4);
  const CellStyle tools_selected = look_at(tools_frame, 30, 10);
  EXPECT_EQ(editor_selected, drawn_with(palette::SELECTED_ROW));
  EXPECT_EQ(tools_selected, editor_selected);
  // The header's frame, in front in both.
  EXPECT_EQ(look_at(editor_frame, 0, 0), drawn_with(palette::BORDER));
  EXPECT_EQ(look_at(tools_frame, 0, 0), look_at(editor_frame, 0, 0));
}

TEST_F(SharedPalette, AnErrorStatusLooksTheSame) {
  editor_fixture.app.status = Status{"Save failed: boom", StatusLevel::Error};
  tools_app.status = Status{"Save failed: boom", StatusLevel::Error};
  const Buffer editor_frame = draw_editor(editor_fixture.app);
  const Buffer tools_frame = draw_tools(tools_app);
  // The editor's status sits on its footer bar, one blank in; the configurator's on a plain line.
  EXPECT_EQ(look_at(editor_frame, 1, HEIGHT - 1), drawn_with(palette::BAR.patched(palette::ERROR)));
  EXPECT_EQ(look_at(tools_frame, 0, HEIGHT - 1), drawn_with(palette::ERROR));
  EXPECT_EQ(look_at(tools_frame, 0, HEIGHT - 1).fg, look_at(editor_frame, 1, HEIGHT - 1).fg);
}

}  // namespace
}  // namespace kiv::terminal
