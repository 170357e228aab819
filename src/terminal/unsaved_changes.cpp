/*
 * Turns a key into an answer to the unsaved-changes question and draws the dialog that asks it.
 * The two halves share no state: the caller draws the dialog, passes keys in and acts on the
 * answer.
 */
#include "terminal/unsaved_changes.h"

#include <string>
#include <vector>

#include "terminal/block.h"
#include "terminal/overlay.h"
#include "terminal/palette.h"

namespace kiv::terminal {

std::optional<UnsavedChangesAnswer> unsaved_changes_answer(const KeyEvent& key) {
  // Esc is recognised by its key code, before the character is looked at; `character` is consulted
  // only for `Char` keys.
  if (key.code == KeyCode::Esc) return UnsavedChangesAnswer::Cancel;
  if (key.code != KeyCode::Char) return std::nullopt;
  switch (key.character) {
    case U'y':
    case U'Y': return UnsavedChangesAnswer::SaveAndQuit;
    case U'n':
    case U'N': return UnsavedChangesAnswer::DiscardAndQuit;
    case U'c':
    case U'C': return UnsavedChangesAnswer::Cancel;
    default: return std::nullopt;
  }
}

void render_unsaved_changes_dialog(Rect area, Buffer& buffer, std::string_view question) {
  const Rect inner = draw_overlay(dialog_box(area, 56, 7),
                                  framed_block(" Unsaved Changes ", palette::WARNING, Alignment::Center), buffer);
  const std::vector<Line> lines = {
      Line(""),
      Line("  " + std::string(question)),
      Line(""),
      Line({Span("  "), Span("[Y]", palette::bold(palette::SUCCESS)), Span(" Save & quit  "),
            Span("[N]", palette::bold(palette::ERROR)), Span(" Discard & quit  "), Span("[C]", palette::KEY),
            Span(" Cancel")}),
  };
  // Rows past the inner height are skipped, so with three inner rows the line of answers is not
  // drawn. The index is cast to int so that a negative height also compares correctly and draws
  // nothing.
  for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < inner.height; ++i) {
    buffer.set_line(inner.x, inner.y + static_cast<int>(i), lines[i], inner.width);
  }
}

}  // namespace kiv::terminal
