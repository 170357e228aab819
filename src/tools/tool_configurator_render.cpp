/*
 * Draws one frame into a cell buffer from the app state. render_tool_configurator cuts the frame
 * into header, body and footer; render_body cuts the body again and builds the row list once, so
 * the tool table and the details below it count rows the same way. The agent panel, the help and
 * the quit question are painted afterwards over the finished body, so the order of the calls
 * decides what lies on top. The one value written back to the app is the scroll offset of the tool
 * table.
 */
#include "tools/tool_configurator_render.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "terminal/block.h"
#include "terminal/layout.h"
#include "terminal/palette.h"
#include "terminal/paragraph.h"
#include "terminal/table.h"
#include "terminal/unsaved_changes.h"
#include "util/display_text.h"

namespace kiv::tools {

namespace {

using terminal::Block;
using terminal::Constraint;
using terminal::Direction;
using terminal::Line;
using terminal::Paragraph;
using terminal::Rect;
using terminal::Span;
using terminal::Style;

namespace palette = terminal::palette;
using palette::bold;
using terminal::Alignment;
using terminal::framed_block;

std::string checkbox(bool selected) { return selected ? "[x]" : "[ ]"; }

/// A tool or agent chosen or not, and a view with all or some of its tools chosen.
Style choice_style(bool chosen) { return chosen ? palette::SUCCESS : palette::WARNING; }

/// The Default column of a tool: "always" for a fixed tool, which no selection goes without.
std::string default_column(const ToolDefinition& tool) {
  // The fixed test comes first, so a fixed tool reads "always" even if the catalog also selects it
  // by default.
  if (is_fixed_tool(tool)) return "always";
  return tool.default_selected ? "recommended" : "";
}

/// How the details line of a tool ends: whether the catalog recommends it, or why it is fixed.
std::string default_note(const ToolDefinition& tool) {
  // Tests in the same order as default_column, so the details line and the table column agree
  // about a tool.
  if (is_fixed_tool(tool)) return fmt::format("    always in the image: {}", FIXED_TOOL_REASON);
  return tool.default_selected ? "    recommended by default" : "    optional";
}

void render_header(const ToolConfiguratorApp& app, Rect area, terminal::Buffer& buffer) {
  const ToolConfiguratorModel& model = app.model;
  terminal::Text lines;
  lines.push_back(Line(std::vector<Span>{
      Span(" Config: "),
      Span(escaped_path(app.config_path), palette::LABEL),
      Span("    Catalog: "),
      Span(escaped_path(app.catalog_path), palette::LABEL),
      Span("    Tools: "),
      Span(std::to_string(selected_tool_count(model)), palette::SUCCESS),
      Span("    Agents: "),
      Span(fmt::format("{}/{}", selected_agent_count(model), model.agents.size()), palette::SUCCESS),
      Span("    [a] Agent CLIs", palette::ACCENT),
  }));
  // Without views there is no tab line, and render_body shows a message in place of the table.
  if (!model.views.empty()) {
    std::vector<Span> tabs;
    for (std::size_t index = 0; index < model.views.size(); ++index) {
      // A view with 5 of its 7 tools chosen reads "(5/7)" in the warning colour and turns to the
      // success colour at 7/7. If both counts are 0 they are equal too, so the view is shown as
      // complete. The current view has the selection colour whatever its counts are.
      std::size_t selected = selected_tools_in_view(model, index);
      std::size_t total = view_tool_count(model.views[index]);
      Style look = index == app.view_index ? palette::SELECTED_ITEM : choice_style(selected == total);
      tabs.emplace_back(fmt::format(" {} ({}/{}) ", model.views[index].name, selected, total), look);
    }
    lines.push_back(Line(std::move(tabs)));
  }
  Paragraph(std::move(lines))
      .with_block(framed_block(" Choose Tools for Your KIV Sandbox ", palette::BORDER, Alignment::Center))
      .render(area, buffer);
}

// Indexes `views` without a check of its own; render_body has already returned if view_index is
// out of range.
void render_strip(const ToolConfiguratorApp& app, Rect area, terminal::Buffer& buffer) {
  const ProfessionView& view = app.model.views[app.view_index];
  Line line(std::vector<Span>{
      Span(" Profession: "),
      Span(view.name, palette::HEADING),
      Span("    Selected tools visible here: "),
      Span(fmt::format("{}/{}", selected_tools_in_view(app.model, app.view_index), view_tool_count(view)),
           palette::SUCCESS),
  });
  Paragraph({std::move(line)})
      .with_block(framed_block(" Profession view ", palette::BORDER_MUTED))
      .render(area, buffer);
}

// Pushes exactly one table row for each ViewRow, dividers included. The table's selected row and
// offset therefore count the same positions as `rows`, and leaving a divider out would shift the
// highlight away from the tool described in the details.
void render_tool_table(ToolConfiguratorApp& app, const std::vector<ViewRow>& rows, Rect area,
                       terminal::Buffer& buffer) {
  terminal::Table table;
  table.block = framed_block(" Tools by area ", palette::BORDER);
  table.header = terminal::Row{{Line(""), Line("Tool"), Line("Default"), Line("Purpose")}, bold(palette::MUTED)};
  // The checkbox takes 3 of its 4 cells and "recommended" 11 of its 13. The three fixed columns
  // need 41 cells, and the purpose column asks for at least 24 more.
  table.widths = {Constraint::length(4), Constraint::length(24), Constraint::length(13), Constraint::min(24)};
  table.highlight_style = palette::SELECTED_ROW;
  for (const ViewRow& row : rows) {
    // The position points into the model's full tool list, not into this view. A tool listed in
    // several views thus reads the same ToolChoice in each, and its checkbox matches everywhere.
    if (std::optional<std::size_t> position = row.tool()) {
      const ToolChoice& choice = app.model.tools[*position];
      table.rows.push_back(
          terminal::Row{{
                            Line(std::vector<Span>{Span(checkbox(choice.selected), choice_style(choice.selected))}),
                            Line(choice.definition.name),
                            Line(default_column(choice.definition)),
                            Line(choice.definition.description),
                        },
                        {}});
    } else {
      table.rows.push_back(terminal::Row{
          {
              Line(""),
              Line(std::vector<Span>{Span(fmt::format("\u2500\u2500 {} ", row.divider_name), palette::HEADING)}),
              Line(""),
              Line(""),
          },
          {}});
    }
  }
  // The table works on a copy of the state, and rendering may move the offset. Copying the offset
  // back lets the next frame continue from there, while the selection stays as the app set it.
  terminal::TableState state{app.table_state.selected, app.table_state.offset};
  table.render(area, buffer, state);
  app.table_state.offset = state.offset;
}

// The position stays empty if row_index is past the end, as in a view without rows, or if the row
// is a divider. Both cases end in the single fallback line, so `tools` is indexed only with a
// position that a row supplied.
void render_details(const ToolConfiguratorApp& app, const std::vector<ViewRow>& rows, Rect area,
                    terminal::Buffer& buffer) {
  terminal::Text lines;
  std::optional<std::size_t> position;
  if (app.row_index < rows.size()) position = rows[app.row_index].tool();
  if (position) {
    const ToolChoice& choice = app.model.tools[*position];
    const ToolDefinition& tool = choice.definition;
    std::string places;
    // The separator goes in front of every place but the first, so two places read "A; B" with
    // nothing trailing.
    for (const std::string& place : tool_places(app.model, *position)) {
      if (!places.empty()) places += "; ";
      places += place;
    }
    lines.push_back(Line(std::vector<Span>{
        Span(tool.name, palette::HEADING),
        Span(choice.selected ? " selected" : " deselected"),
        Span(default_note(tool), palette::MUTED),
    }));
    lines.push_back(Line(tool.description));
    lines.push_back(Line(std::vector<Span>{Span("Appears in: "), Span(std::move(places), palette::SUCCESS)}));
    lines.push_back(Line("A shared tool has one selection across every profession view.", palette::MUTED));
    lines.push_back(Line("Changes apply after `kiv update-image` or the next automatic image build.", palette::MUTED));
  } else {
    lines.push_back(Line("No tools in this profession view.", palette::MUTED));
  }
  Paragraph(std::move(lines))
      .with_block(framed_block(" Tool details ", palette::BORDER_MUTED))
      .wrapped(terminal::Wrap{true})
      .render(area, buffer);
}

void render_body(ToolConfiguratorApp& app, Rect area, terminal::Buffer& buffer) {
  // This check also covers an empty view list, and it must stay ahead of the calls below, which
  // index `views` with view_index directly.
  if (app.view_index >= app.model.views.size()) {
    Paragraph({Line("No profession groups loaded.", palette::MUTED)}).render(area, buffer);
    return;
  }
  // The strip and the details have fixed heights of 3 and 8 rows, and the table gets the rest: 19
  // rows in a body of 30.
  std::vector<Rect> parts =
      terminal::split(area, Direction::Vertical, {Constraint::length(3), Constraint::min(5), Constraint::length(8)});
  std::vector<ViewRow> rows = view_rows(app.model.views[app.view_index]);
  render_strip(app, parts[0], buffer);
  render_tool_table(app, rows, parts[1], buffer);
  render_details(app, rows, parts[2], buffer);
}

void render_agent_panel(const ToolConfiguratorApp& app, Rect body, terminal::Buffer& buffer) {
  Rect area = centered_percent_area(82, 78, body);
  // The body has already been drawn here, so the cells are cleared first; otherwise old text would
  // show through wherever the panel writes nothing.
  buffer.clear(area);
  terminal::Table table;
  table.block =
      framed_block(" Agent CLIs (persistent runtime volumes, not the base image) ", palette::BORDER, Alignment::Center);
  table.header = terminal::Row{{Line(""), Line("Agent CLI"), Line("Purpose")}, bold(palette::TEXT)};
  table.widths = {Constraint::length(4), Constraint::length(16), Constraint::min(28)};
  for (std::size_t index = 0; index < app.model.agents.size(); ++index) {
    const AgentChoice& choice = app.model.agents[index];
    // This table is rendered without a TableState, so the current agent is marked through the
    // style of its own row. That style replaces the chosen or not chosen colour, which leaves the
    // checkbox to show the choice on that row.
    Style look = index == app.agent_index ? palette::SELECTED_ROW : choice_style(choice.selected);
    Line purpose(choice.definition.description);
    if (awaits_pinning(app.model, index)) {
      purpose = Line(std::vector<Span>{Span(std::string(NOT_PINNED_YET), bold(palette::WARNING)),
                                       Span(choice.definition.description)});
    }
    table.rows.push_back(
        terminal::Row{{Line(checkbox(choice.selected)), Line(choice.definition.name), std::move(purpose)}, look});
  }
  table.render(area, buffer);
}

// The key names are plain text, as are the hints in render_footer, so a changed key binding has to
// be changed in both places. Like the agent panel, the help clears its rectangle before drawing.
void render_help(Rect body, terminal::Buffer& buffer) {
  Rect area = centered_percent_area(74, 72, body);
  buffer.clear(area);
  terminal::Text lines = {
      Line("Choose image tools and persistent agent CLI runtimes for KIV."),
      Line(""),
      Line("Left/Right or h/l  Change profession view"),
      Line("Up/Down or j/k     Move through tools and areas"),
      Line("Space              Toggle the selected tool everywhere"),
      Line("a                  Open/close the Agent CLIs panel"),
      Line("d                  Restore the recommended tools (agents stay)"),
      Line("s                  Save tool selection and quit"),
      Line("q or Esc           Quit (asks first over unsaved choices)"),
      Line("?                  Show/close this help"),
      Line(""),
      Line("Area dividers are informational and are skipped by navigation."),
      Line("Saving does not apply changes; run `kiv update-image` and `kiv update-agents`."),
  };
  Paragraph(std::move(lines))
      .with_block(framed_block(" Help ", palette::BORDER, Alignment::Center))
      .wrapped(terminal::Wrap{true})
      .render(area, buffer);
}

void render_footer(const ToolConfiguratorApp& app, Rect area, terminal::Buffer& buffer) {
  Line line;
  // A status message takes the whole line and hides the key hints for as long as it is set. The
  // hints depend on the agent panel alone; an open help or quit question does not change them.
  if (app.status) {
    line = Line(app.status->text, palette::status_style(app.status->level));
  } else if (app.agent_panel_open) {
    line = Line("j/k agent  Space toggle  a/Esc close  d defaults  s save  q quit  ? help", palette::MUTED);
  } else {
    line = Line("h/l profession  j/k tool  Space toggle  a agents  d defaults  s save  q quit  ? help", palette::MUTED);
  }
  Paragraph({std::move(line)}).render(area, buffer);
}

}  // namespace

terminal::Rect centered_percent_area(int width_percent, int height_percent, terminal::Rect area) {
  // For 82 by 78 the vertical parts are 11, 78 and 11 percent and the horizontal ones 9, 82 and 9.
  // Integer division drops a half: a height of 75 gives margins of 12, which add up to 99. A
  // percentage above 101 would make the margins negative.
  int vertical_margin = (100 - height_percent) / 2;
  std::vector<Rect> rows =
      terminal::split(area, Direction::Vertical,
                      {Constraint::percentage(vertical_margin), Constraint::percentage(height_percent),
                       Constraint::percentage(vertical_margin)});
  int horizontal_margin = (100 - width_percent) / 2;
  std::vector<Rect> columns =
      terminal::split(rows[1], Direction::Horizontal,
                      {Constraint::percentage(horizontal_margin), Constraint::percentage(width_percent),
                       Constraint::percentage(horizontal_margin)});
  return columns[1];
}

// The overlays receive the body's rectangle, so the header and footer stay visible around them.
// Several can be open at once; the quit question is drawn last and so covers the help, which
// covers the agent panel.
void render_tool_configurator(terminal::Frame& frame, ToolConfiguratorApp& app) {
  std::vector<Rect> parts = terminal::split(frame.area(), Direction::Vertical,
                                            {Constraint::length(4), Constraint::min(1), Constraint::length(1)});
  render_header(app, parts[0], frame.buffer);
  render_body(app, parts[1], frame.buffer);
  if (app.agent_panel_open) render_agent_panel(app, parts[1], frame.buffer);
  if (app.help_visible) render_help(parts[1], frame.buffer);
  if (app.quit_question_open) terminal::render_unsaved_changes_dialog(parts[1], frame.buffer);
  render_footer(app, parts[2], frame.buffer);
}

}  // namespace kiv::tools
