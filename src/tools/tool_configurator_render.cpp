#include "tools/tool_configurator_render.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "terminal/block.h"
#include "terminal/layout.h"
#include "terminal/paragraph.h"
#include "terminal/table.h"
#include "util/display_text.h"

namespace kiv::tools {

namespace {

using terminal::Block;
using terminal::Color;
using terminal::Constraint;
using terminal::Direction;
using terminal::Line;
using terminal::Modifier;
using terminal::Paragraph;
using terminal::Rect;
using terminal::Span;
using terminal::Style;

constexpr Style cyan = terminal::fg(Color::Cyan);
constexpr Style yellow = terminal::fg(Color::Yellow);
constexpr Style green = terminal::fg(Color::Green);
constexpr Style red = terminal::fg(Color::Red);
constexpr Style dark_gray = terminal::fg(Color::DarkGray);
constexpr Style bold = terminal::modified(Modifier::Bold);
constexpr Style black_on_white = Style{}.with_fg(Color::Black).with_bg(Color::White);

std::string checkbox(bool selected) { return selected ? "[x]" : "[ ]"; }

Block framed(Style border, std::string title) {
  return Block::bordered().with_border_style(border).titled(Line(std::move(title)));
}

Block framed_centered(Style border, std::string title) {
  return Block::bordered().with_border_style(border).titled_centered(Line(std::move(title)));
}

void render_header(const ToolConfiguratorApp& app, Rect area, terminal::Buffer& buffer) {
  const ToolConfiguratorModel& model = app.model;
  terminal::Text lines;
  lines.push_back(Line(std::vector<Span>{
      Span(" Config: "),
      Span(escaped_path(app.config_path), yellow),
      Span("    Catalog: "),
      Span(escaped_path(app.catalog_path), yellow),
      Span("    Tools: "),
      Span(std::to_string(selected_tool_count(model)), green),
      Span("    Agents: "),
      Span(fmt::format("{}/{}", selected_agent_count(model), model.agents.size()), green),
      Span("    [a] Agent CLIs", cyan),
  }));
  if (!model.views.empty()) {
    std::vector<Span> tabs;
    for (std::size_t index = 0; index < model.views.size(); ++index) {
      std::size_t selected = selected_tools_in_view(model, index);
      std::size_t total = view_tool_count(model.views[index]);
      Style look = index == app.view_index ? Style{}.with_fg(Color::Black).with_bg(Color::Cyan).with(Modifier::Bold)
                   : selected == total     ? green
                                           : yellow;
      tabs.emplace_back(fmt::format(" {} ({}/{}) ", model.views[index].name, selected, total), look);
    }
    lines.push_back(Line(std::move(tabs)));
  }
  Paragraph(std::move(lines)).with_block(framed_centered(cyan, " Choose Tools for Your KIV Sandbox ")).render(area, buffer);
}

void render_strip(const ToolConfiguratorApp& app, Rect area, terminal::Buffer& buffer) {
  const ProfessionView& view = app.model.views[app.view_index];
  Line line(std::vector<Span>{
      Span(" Profession: "),
      Span(view.name, cyan.patched(bold)),
      Span("    Selected tools visible here: "),
      Span(fmt::format("{}/{}", selected_tools_in_view(app.model, app.view_index), view_tool_count(view)), green),
  });
  Paragraph({std::move(line)}).with_block(framed(dark_gray, " Profession view ")).render(area, buffer);
}

void render_tool_table(ToolConfiguratorApp& app, const std::vector<ViewRow>& rows, Rect area,
                       terminal::Buffer& buffer) {
  terminal::Table table;
  table.block = framed(cyan, " Tools by area ");
  table.header = terminal::Row{{Line(""), Line("Tool"), Line("Default"), Line("Purpose")}, dark_gray.patched(bold)};
  table.widths = {Constraint::length(4), Constraint::length(24), Constraint::length(13), Constraint::min(24)};
  table.highlight_style = black_on_white;
  for (const ViewRow& row : rows) {
    if (std::optional<std::size_t> position = row.tool()) {
      const ToolChoice& choice = app.model.tools[*position];
      table.rows.push_back(terminal::Row{{
          Line(std::vector<Span>{Span(checkbox(choice.selected), choice.selected ? green : yellow)}),
          Line(choice.definition.name),
          Line(choice.definition.default_selected ? "recommended" : ""),
          Line(choice.definition.description),
      }, {}});
    } else {
      table.rows.push_back(terminal::Row{{
          Line(""),
          Line(std::vector<Span>{Span(fmt::format("\u2500\u2500 {} ", row.divider_name), cyan.patched(bold))}),
          Line(""),
          Line(""),
      }, {}});
    }
  }
  terminal::TableState state{app.table_state.selected, app.table_state.offset};
  table.render(area, buffer, state);
  app.table_state.offset = state.offset;
}

void render_details(const ToolConfiguratorApp& app, const std::vector<ViewRow>& rows, Rect area,
                    terminal::Buffer& buffer) {
  terminal::Text lines;
  std::optional<std::size_t> position;
  if (app.row_index < rows.size()) position = rows[app.row_index].tool();
  if (position) {
    const ToolChoice& choice = app.model.tools[*position];
    const ToolDefinition& tool = choice.definition;
    std::string places;
    for (const std::string& place : tool_places(app.model, *position)) {
      if (!places.empty()) places += "; ";
      places += place;
    }
    lines.push_back(Line(std::vector<Span>{
        Span(tool.name, cyan.patched(bold)),
        Span(choice.selected ? " selected" : " deselected"),
        Span(tool.default_selected ? "    recommended by default" : "    optional", dark_gray),
    }));
    lines.push_back(Line(tool.description));
    lines.push_back(Line(std::vector<Span>{Span("Appears in: "), Span(std::move(places), green)}));
    lines.push_back(Line("A shared tool has one selection across every profession view.", dark_gray));
    lines.push_back(Line("Changes apply after `kiv update-image` or the next automatic image build.", dark_gray));
  } else {
    lines.push_back(Line("No tools in this profession view.", dark_gray));
  }
  Paragraph(std::move(lines)).with_block(framed(dark_gray, " Tool details ")).wrapped(terminal::Wrap{true}).render(area, buffer);
}

void render_body(ToolConfiguratorApp& app, Rect area, terminal::Buffer& buffer) {
  if (app.view_index >= app.model.views.size()) {
    Paragraph({Line("No profession groups loaded.", dark_gray)}).render(area, buffer);
    return;
  }
  std::vector<Rect> parts = terminal::split(area, Direction::Vertical,
                                            {Constraint::length(3), Constraint::min(5), Constraint::length(8)});
  std::vector<ViewRow> rows = view_rows(app.model.views[app.view_index]);
  render_strip(app, parts[0], buffer);
  render_tool_table(app, rows, parts[1], buffer);
  render_details(app, rows, parts[2], buffer);
}

void render_agent_panel(const ToolConfiguratorApp& app, Rect body, terminal::Buffer& buffer) {
  Rect area = centered_percent_area(82, 78, body);
  buffer.clear(area);
  terminal::Table table;
  table.block = framed_centered(cyan, " Agent CLIs (persistent runtime volumes, not the base image) ");
  table.header = terminal::Row{{Line(""), Line("Agent CLI"), Line("Purpose")}, bold};
  table.widths = {Constraint::length(4), Constraint::length(16), Constraint::min(28)};
  for (std::size_t index = 0; index < app.model.agents.size(); ++index) {
    const AgentChoice& choice = app.model.agents[index];
    Style look = index == app.agent_index ? black_on_white : choice.selected ? green : yellow;
    table.rows.push_back(terminal::Row{
        {Line(checkbox(choice.selected)), Line(choice.definition.name), Line(choice.definition.description)}, look});
  }
  table.render(area, buffer);
}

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
      Line("d                  Restore catalog defaults"),
      Line("s                  Save tool selection and quit"),
      Line("q or Esc           Quit without saving"),
      Line("?                  Show/close this help"),
      Line(""),
      Line("Area dividers are informational and are skipped by navigation."),
      Line("Saving does not apply changes; run `kiv update-image` and `kiv update-agents`."),
  };
  Paragraph(std::move(lines)).with_block(framed_centered(cyan, " Help ")).wrapped(terminal::Wrap{true}).render(area, buffer);
}

void render_footer(const ToolConfiguratorApp& app, Rect area, terminal::Buffer& buffer) {
  Line line;
  if (app.status) {
    line = Line(app.status->text, app.status->kind == ConfiguratorStatusKind::Error ? red : cyan);
  } else if (app.agent_panel_open) {
    line = Line("j/k agent  Space toggle  a/Esc close  d defaults  s save  q quit  ? help", dark_gray);
  } else {
    line = Line("h/l profession  j/k tool  Space toggle  a agents  d defaults  s save  q quit  ? help", dark_gray);
  }
  Paragraph({std::move(line)}).render(area, buffer);
}

}  // namespace

terminal::Rect centered_percent_area(int width_percent, int height_percent, terminal::Rect area) {
  int vertical_margin = (100 - height_percent) / 2;
  std::vector<Rect> rows = terminal::split(area, Direction::Vertical,
                                           {Constraint::percentage(vertical_margin), Constraint::percentage(height_percent),
                                            Constraint::percentage(vertical_margin)});
  int horizontal_margin = (100 - width_percent) / 2;
  std::vector<Rect> columns = terminal::split(rows[1], Direction::Horizontal,
                                              {Constraint::percentage(horizontal_margin),
                                               Constraint::percentage(width_percent),
                                               Constraint::percentage(horizontal_margin)});
  return columns[1];
}

void render_tool_configurator(terminal::Frame& frame, ToolConfiguratorApp& app) {
  std::vector<Rect> parts = terminal::split(frame.area(), Direction::Vertical,
                                            {Constraint::length(4), Constraint::min(1), Constraint::length(1)});
  render_header(app, parts[0], frame.buffer);
  render_body(app, parts[1], frame.buffer);
  if (app.agent_panel_open) render_agent_panel(app, parts[1], frame.buffer);
  if (app.help_visible) render_help(parts[1], frame.buffer);
  render_footer(app, parts[2], frame.buffer);
}

}  // namespace kiv::tools
