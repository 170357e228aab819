#include "tomldoc/array_edit.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tomldoc/document.h"

namespace kiv::tomldoc {

namespace {

// The array's text is read as places and what fills them. A place (a slot) is where an
// element stands: the whole comment and blank lines above it, the text before the value on
// its line, and the line break after it. What fills a place (a unit) is the element itself:
// its value, the blanks before its comma, and the blanks and comment after the comma up to
// the end of its line. Places stay; units move, go, or come new.

struct Unit {
  std::string value;
  std::string before_comma;
  std::string trail;  ///< blanks and the comment after the comma, without the line break
};

struct Slot {
  std::string gap;      ///< whole lines above the element's line
  std::string indent;   ///< the text before the value on its line
  std::string newline;  ///< the line break after it; empty when the next element follows on the line
};

struct Layout {
  std::string open;  ///< after "[" through the end of its line, when the first element is on a later line
  std::vector<Slot> slots;
  std::vector<Unit> units;
  std::string end_gap;         ///< whole lines after the last element's line
  std::string closing_indent;  ///< the text before "]" on its line
  bool trailing_comma = false;
};

/// `text` up to and including its first line break, and the rest; nothing and all of `text`
/// when it holds no line break.
std::pair<std::string, std::string> split_first_line(const std::string& text) {
  const std::size_t end = text.find('\n');
  if (end == std::string::npos) return {"", text};
  return {text.substr(0, end + 1), text.substr(end + 1)};
}

/// `text`'s whole lines and what follows its last line break.
std::pair<std::string, std::string> split_last_line(const std::string& text) {
  const std::size_t end = text.rfind('\n');
  if (end == std::string::npos) return {"", text};
  return {text.substr(0, end + 1), text.substr(end + 1)};
}

/// The line break that ends `line` ("\r\n" or "\n"), which must end in one.
std::string line_break_of(std::string_view line) { return line.ends_with("\r\n") ? "\r\n" : "\n"; }

/// Reads the text after an element's comma (or after the element, for a last one without a
/// comma) into the element's trail and line break, and the next slot's gap and indent.
void read_after(const std::string& text, Unit& unit, Slot& slot, std::string& next_gap, std::string& next_indent) {
  auto [line, rest] = split_first_line(text);
  if (!line.empty()) {
    slot.newline = line_break_of(line);
    unit.trail = line.substr(0, line.size() - slot.newline.size());
  }
  std::tie(next_gap, next_indent) = split_last_line(rest);
}

Layout read_layout(const Value& array) {
  Layout layout;
  const std::size_t n = array.elements.size();
  layout.trailing_comma = array.trailing_comma && n > 0;
  layout.slots.resize(n);
  layout.units.resize(n);
  if (n == 0) {
    std::string rest;
    std::tie(layout.open, rest) = split_first_line(array.closing);
    std::tie(layout.end_gap, layout.closing_indent) = split_last_line(rest);
    return layout;
  }
  std::string rest;
  std::tie(layout.open, rest) = split_first_line(array.elements[0].before);
  std::tie(layout.slots[0].gap, layout.slots[0].indent) = split_last_line(rest);
  for (std::size_t i = 0; i < n; ++i) {
    const ArrayElement& element = array.elements[i];
    Unit& unit = layout.units[i];
    unit.value = element.value.render();
    const bool comma = i + 1 < n || layout.trailing_comma;
    std::string after_comma = i + 1 < n ? array.elements[i + 1].before : array.closing;
    if (!comma) {
      after_comma = element.after + array.closing;
    } else if (element.after.find_first_of("\n#") == std::string::npos) {
      unit.before_comma = element.after;
    } else {
      // A comma written on a later line than its element moves up behind it.
      after_comma = element.after + after_comma;
    }
    if (i + 1 < n) {
      read_after(after_comma, unit, layout.slots[i], layout.slots[i + 1].gap, layout.slots[i + 1].indent);
    } else {
      read_after(after_comma, unit, layout.slots[i], layout.end_gap, layout.closing_indent);
    }
  }
  return layout;
}

bool same_element(const Value& a, const Value& b) {
  if (a.is_string() || b.is_string()) return a.is_string() && b.is_string() && a.string_value == b.string_value;
  return a.kind == b.kind && a.render() == b.render();
}

bool holds_comment(std::string_view trail) { return trail.find('#') != std::string_view::npos; }

/// One element of the result: its unit, the slot it fills (none for a new element) and the
/// lines written above it.
struct Placed {
  Unit unit;
  std::optional<std::size_t> slot;
  std::string gap;
};

}  // namespace

Value edit_array_elements(const Value& array, const std::vector<Value>& wanted) {
  if (!array.is_array()) return Value::array(wanted);
  const std::size_t n = array.elements.size();
  if (wanted.size() == n) {
    bool same = true;
    for (std::size_t i = 0; i < n && same; ++i) same = same_element(array.elements[i].value, wanted[i]);
    if (same) return array;
  }
  const Layout layout = read_layout(array);

  // Which old element each wanted one reuses, and the slots of the kept ones in their order.
  std::vector<std::optional<std::size_t>> reused(wanted.size());
  std::vector<bool> kept(n, false);
  for (std::size_t j = 0; j < wanted.size(); ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!kept[i] && same_element(array.elements[i].value, wanted[j])) {
        kept[i] = true;
        reused[j] = i;
        break;
      }
    }
  }
  std::vector<std::size_t> kept_slots;
  for (std::size_t i = 0; i < n; ++i) {
    if (kept[i]) kept_slots.push_back(i);
  }
  // The kept elements fill the kept slots in their new order; a new element comes after the
  // element before it, or at the front.
  std::vector<std::optional<Unit>> filling(n);
  std::vector<std::vector<Unit>> news_after(n);
  std::vector<Unit> news_in_front;
  std::optional<std::size_t> anchor;
  std::size_t next_kept = 0;
  for (std::size_t j = 0; j < wanted.size(); ++j) {
    if (reused[j]) {
      anchor = kept_slots[next_kept++];
      filling[*anchor] = layout.units[*reused[j]];
      continue;
    }
    Unit unit{wanted[j].render(), "", ""};
    if (anchor) {
      news_after[*anchor].push_back(std::move(unit));
    } else {
      news_in_front.push_back(std::move(unit));
    }
  }
  const std::size_t front_slot = kept_slots.empty() ? 0 : kept_slots.front();

  std::vector<Placed> placed;
  std::string pending_gap;
  auto place = [&](Unit unit, std::optional<std::size_t> slot) {
    placed.push_back(Placed{std::move(unit), slot, std::move(pending_gap)});
    pending_gap.clear();
  };
  for (std::size_t i = 0; i < n; ++i) {
    pending_gap += layout.slots[i].gap;
    if (i == front_slot) {
      for (Unit& unit : news_in_front) place(std::move(unit), std::nullopt);
    }
    if (!filling[i]) continue;
    place(std::move(*filling[i]), i);
    for (Unit& unit : news_after[i]) place(std::move(unit), std::nullopt);
  }
  if (n == 0) {
    for (Unit& unit : news_in_front) place(std::move(unit), std::nullopt);
  }
  const std::string end_gap = pending_gap + layout.end_gap;

  // The array's style, for new elements and for the first and last places.
  bool several_lines = !layout.open.empty() || (n == 0 && array.closing.find('\n') != std::string::npos);
  std::string style_newline;
  std::optional<std::string> line_indent;
  if (!layout.open.empty()) style_newline = line_break_of(layout.open);
  for (std::size_t i = 0; i < n; ++i) {
    const bool starts_line = i == 0 ? !layout.open.empty() : !layout.slots[i - 1].newline.empty();
    if (starts_line) line_indent = layout.slots[i].indent;
    if (!layout.slots[i].newline.empty()) {
      several_lines = true;
      if (style_newline.empty()) style_newline = layout.slots[i].newline;
    }
  }
  if (style_newline.empty()) style_newline = "\n";
  const std::string style_indent = line_indent.value_or(layout.closing_indent + "  ");

  std::string text = "[" + layout.open;
  for (std::size_t k = 0; k < placed.size(); ++k) {
    const Placed& entry = placed[k];
    const bool first = k == 0;
    const bool last = k + 1 == placed.size();
    text += entry.gap;
    std::string indent;
    if (first) {
      indent = n > 0 ? layout.slots[0].indent : (several_lines ? style_indent : "");
    } else if (entry.slot && *entry.slot != 0) {
      indent = layout.slots[*entry.slot].indent;
    } else {
      const bool after_break = text.ends_with('\n');
      indent = after_break ? style_indent : " ";
    }
    std::string newline;
    if (last) {
      newline = n > 0 ? layout.slots[n - 1].newline : (several_lines ? style_newline : "");
    } else if (entry.slot && *entry.slot + 1 != n) {
      newline = layout.slots[*entry.slot].newline;
    } else {
      newline = several_lines ? style_newline : "";
    }
    // A comment runs to the end of its line, and lines written above the next element begin
    // on a line of their own.
    const std::string& gap_after = last ? end_gap : placed[k + 1].gap;
    if (newline.empty() && (holds_comment(entry.unit.trail) || !gap_after.empty())) newline = style_newline;
    text += indent;
    text += entry.unit.value;
    text += entry.unit.before_comma;
    if (!last || layout.trailing_comma) text += ',';
    text += entry.unit.trail;
    text += newline;
  }
  text += end_gap;
  text += layout.closing_indent;
  text += ']';
  auto parsed = parse_value(text);
  if (!parsed || !parsed->is_array()) return Value::array(wanted);
  return *parsed;
}

}  // namespace kiv::tomldoc
