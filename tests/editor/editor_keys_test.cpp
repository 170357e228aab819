/*
 * Drives the configuration editor through its keys and checks what a user would find afterwards:
 * the mode, the dialog, the status line, the TOML text and the files on disk. A test builds a
 * fixture, which holds the app and its global and repo-local files, sends it key presses, typed
 * text or pastes, and then reads the app's state back. Two helpers do the navigation: one opens a
 * section by number, the other walks down to a field, and they have to run in that order.
 * Table-driven suites cover value parsing, unchanged commits, pastes, line-editing keys, Ctrl-S
 * and list edits. The single tests after them cover target switches, quitting, saving, restoring,
 * filters, forms and the doctor.
 */
#include "editor/editor_keys.h"

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/repo_overlay_trust.h"
#include "crypto/sha256.h"
#include "editor/editor_rows.h"
#include "editor/editor_save.h"
#include "support/editor_fixture.h"
#include "tomldoc/document.h"

namespace kiv::editor {
namespace {

using terminal::KeyCode;
using terminal::KeyEvent;
using test_support::EditorFixture;
using kiv::test_support::read_text;

KeyEvent key(KeyCode code) { return KeyEvent::of(code); }

// Sidebar down to section `index`, then focus the main panel.
void open_section(EditorFixture& f, std::size_t index) {
  // The presses count from the first section, so the sidebar must have the focus, the selection
  // must be at section 0 and no filter may hide a section. A test that calls this a second time
  // goes back to the sidebar with Esc first.
  for (std::size_t i = 0; i < index; ++i) f.press(key(KeyCode::Down));
  f.press(key(KeyCode::Enter));
  // A failed ASSERT leaves this helper but not the test that called it; the test runs on in
  // whatever state the keys produced. These checks therefore name the first thing that went wrong.
  ASSERT_EQ(f.app.selected_section, index);
  ASSERT_EQ(f.app.focus, EditorFocus::Main);
}

// Moves the selection to a field by pressing j until its row is reached. It moves down only: when
// the selection is already below the field, no key is pressed and the selection stays where it
// was.
void select_row(EditorFixture& f, std::string_view field) {
  // The rows are held in a local variable, so the reference taken from them stays valid while the
  // key presses change the app. A section made of entries instead of fields makes std::get throw.
  SectionRows rows = section_rows(f.app, f.app.selected_section);
  const auto& fields = std::get<FieldRows>(rows).rows;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The index in this list is compared with selected_row, so the two must count rows the same
    // way. A field already selected needs no press.
    if (fields[i].key == field) {
      while (f.app.selected_row < i) f.press(KeyEvent::of(U'j'));
      return;
    }
  }
  // Reached when the section has no such field. The failure is recorded and the selection has not
  // moved, but the calling test continues.
  FAIL() << "no row " << field;
}

// The port is missing from the file, so the input opens with the default 9222. The commit has to
// add one line below the last key of [browser] and leave the other bytes as they were.
TEST(EditorKeys, EditingAnIntegerStartsFromTheEditorDefaultAndWritesOneLine) {
  EditorFixture f;
  open_section(f, 5);  // Browser
  select_row(f, "debug_port");
  f.press(key(KeyCode::Enter));
  auto* edit = std::get_if<EditValueMode>(&f.app.mode);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->input.text(), "9222");
  // Four presses, one for each digit of 9222, since the cursor starts at the end of the text.
  for (int i = 0; i < 4; ++i) f.press(key(KeyCode::Backspace));
  f.type("9333");
  f.press(key(KeyCode::Enter));
  EXPECT_TRUE(std::holds_alternative<NormalMode>(f.app.mode));
  EXPECT_TRUE(f.app.docs.target_dirty());
  std::string expected(test_support::VALID_GLOBAL);
  // 16 is the length of "enabled = false\n", newline included. The first match is replaced by
  // itself plus the new line, which builds the expected file out of the original text.
  expected.replace(expected.find("enabled = false\n"), 16, "enabled = false\ndebug_port = 9333\n");
  EXPECT_EQ(f.target_text(), expected);
}

// One value typed into one field. An accepted case fills in `stored` and leaves `status` empty; a
// refused case does the opposite.
struct ValueCase {
  std::size_t section;
  std::string field;
  std::string typed;
  std::string status;  // empty: accepted
  std::string stored;  // the value's TOML text when accepted
};

class EditorValueCommit : public ::testing::TestWithParam<ValueCase> {};

// The same keys run for accepted and refused values; the two branches check opposite outcomes. An
// accepted value closes the input and reaches the document, a refused one leaves both as they were
// before Enter.
TEST_P(EditorValueCommit, ParsesByKind) {
  const ValueCase& c = GetParam();
  EditorFixture f;
  open_section(f, c.section);
  select_row(f, c.field);
  f.press(key(KeyCode::Enter));
  auto* edit = std::get_if<EditValueMode>(&f.app.mode);
  ASSERT_NE(edit, nullptr);
  // The input opens with the field's present or default text, so it is emptied first; otherwise
  // the typed text would be added to the end of it.
  edit->input.set_text("");
  f.type(c.typed);
  f.press(key(KeyCode::Enter));
  if (c.status.empty()) {
    EXPECT_TRUE(std::holds_alternative<NormalMode>(f.app.mode)) << f.status();
    // The section's number is turned into its TOML key through SECTIONS, the same table whose
    // order the numbers in the cases rely on.
    auto item = f.app.docs.global_doc.get({std::string(SECTIONS[c.section].key), c.field});
    ASSERT_TRUE(item);
    // Compares the rendered TOML and not the typed text: "+80" is stored as 80, and read is stored
    // with its quotes.
    EXPECT_EQ(item->value.render(), c.stored);
  } else {
    // A refusal is shown as an error and the input stays open, so the user can correct the text
    // without typing it again.
    EXPECT_EQ(f.status(), c.status);
    EXPECT_EQ(f.app.status->level, StatusLevel::Error);
    EXPECT_TRUE(std::holds_alternative<EditValueMode>(f.app.mode));
    EXPECT_FALSE(f.app.docs.target_dirty());
  }
}

// The long integers mark two different limits. 9223372036854775807 is the largest signed 64-bit
// value and is accepted; one more is a whole number but too large to store; the 21-digit number
// does not fit in 64 bits at all and gets the whole-number message. Numbers and booleans are not
// trimmed, so " 80" and "true " are refused. Lists are: " A , ,B,, C " is split at the commas,
// trimmed and rid of its empty pieces, which leaves A, B and C.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditorValueCommit,
    ::testing::Values(ValueCase{5, "debug_port", "+80", "", "80"},
                      ValueCase{5, "debug_port", "-1", "browser.debug_port must be a whole number", ""},
                      ValueCase{5, "debug_port", " 80", "browser.debug_port must be a whole number", ""},
                      ValueCase{5, "debug_port", "", "browser.debug_port must be a whole number", ""},
                      ValueCase{5, "debug_port", "8a", "browser.debug_port must be a whole number", ""},
                      ValueCase{5, "debug_port", "70000", "browser.debug_port must be between 0 and 65535", ""},
                      ValueCase{5, "debug_port", "123456789012345678901", "browser.debug_port must be a whole number",
                                ""},
                      ValueCase{5, "startup_timeout_ms", "9223372036854775808",
                                "browser.startup_timeout_ms is too large to store", ""},
                      ValueCase{5, "startup_timeout_ms", "9223372036854775807", "", "9223372036854775807"},
                      ValueCase{5, "enabled", "True", "browser.enabled must be 'true' or 'false'", ""},
                      ValueCase{5, "enabled", "true ", "browser.enabled must be 'true' or 'false'", ""},
                      ValueCase{5, "enabled", "true", "", "true"},
                      ValueCase{8, "mode", "rw", "clipboard.mode must be one of: off, read, readwrite", ""},
                      ValueCase{8, "mode", "read", "", "\"read\""},
                      ValueCase{0, "passthrough_env", " A , ,B,, C ", "", "[\"A\", \"B\", \"C\"]"},
                      ValueCase{7, "binary", "", "", "\"\""}));

// A starting file and the field to open in it. The field needs some text when its input opens,
// because the test deletes its last character and types it again.
struct UnchangedCommitCase {
  std::string description;
  std::string global;
  std::size_t section;
  std::string field;
  // GoogleTest finds this function by argument lookup and prints the description for the
  // parameter; without it a failure would show the raw bytes of the struct.
  friend void PrintTo(const UnchangedCommitCase& c, std::ostream* out) { *out << c.description; }
};

class EditorUnchangedCommit : public ::testing::TestWithParam<UnchangedCommitCase> {};

// Opening a value and pressing Enter must not rewrite it in the editor's own spelling. The file
// text is compared byte for byte, because a changed quote or a lost comment would still parse to
// the same value.
TEST_P(EditorUnchangedCommit, EnterEnterChangesNothing) {
  const UnchangedCommitCase& c = GetParam();
  SCOPED_TRACE(c.description);
  EditorFixture f(c.global);
  open_section(f, c.section);
  select_row(f, c.field);
  f.press(key(KeyCode::Enter));
  ASSERT_TRUE(std::holds_alternative<EditValueMode>(f.app.mode));
  f.press(key(KeyCode::Enter));
  EXPECT_TRUE(std::holds_alternative<NormalMode>(f.app.mode));
  EXPECT_FALSE(f.app.docs.target_dirty());
  EXPECT_EQ(f.target_text(), c.global);
  // Typing the same text again is no change either.
  f.press(key(KeyCode::Enter));
  // Takes the last character away and types it back: 9222 becomes 922 and then 9222 again. The
  // text has then been edited but ends up equal to its start.
  f.press(key(KeyCode::Backspace));
  // Copied out of the mode, because the Enter below replaces the mode and its text with it. The
  // substr that follows takes one byte, so the last character has to be ASCII.
  const std::string text = std::get<EditValueMode>(f.app.mode).start_text;
  f.type(text.substr(text.size() - 1));
  f.press(key(KeyCode::Enter));
  EXPECT_FALSE(f.app.docs.target_dirty());
  EXPECT_EQ(f.target_text(), c.global);
  // With no unsaved edits q quits at once, without a question, and the file on disk still has its
  // first bytes.
  f.press(KeyEvent::of(U'q'));
  EXPECT_FALSE(f.app.running);
  EXPECT_EQ(read_text(f.global), c.global);
}

// VALID_GLOBAL with its first `from` replaced by `to`.
std::string global_replacing(std::string_view from, std::string_view to) {
  // `from` must occur in the text: otherwise find returns npos and replace throws, so a case
  // cannot run on an unchanged file by mistake.
  std::string text(test_support::VALID_GLOBAL);
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Each case has something a rewrite would lose or alter: the comment inside an array, the single
// quotes of a literal string, the hexadecimal 0x12c (300 in decimal), or the absence of a field
// that is shown with its default.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditorUnchangedCommit,
    ::testing::Values(
        UnchangedCommitCase{"multi-line array with a comment inside",
                            global_replacing("\n\n[browser]", "\ncontainer_boot_dirs = [\n  \"/home/dev/.ssh\", # keys\n"
                                                                "  \"/x\",\n]\n\n[browser]"),
                            0, "container_boot_dirs"},
        UnchangedCommitCase{"literal string", global_replacing("\"/c/gitconfig\"", "'/c/gitconfig'"), 0,
                            "gitconfig_path"},
        UnchangedCommitCase{"integer in another spelling",
                            std::string(test_support::VALID_GLOBAL) + "\n[clipboard]\napproval_seconds = 0x12c\n", 8,
                            "approval_seconds"},
        UnchangedCommitCase{"unset field with a default", std::string(test_support::VALID_GLOBAL), 5, "debug_port"}));

// How to bring a text input into focus, how to read its text, and what that text must be after the
// shared paste.
struct PasteCase {
  std::string description;
  std::function<void(EditorFixture&)> open;
  std::function<std::string(const EditorFixture&)> text;  ///< the focused input's text
  std::string expected;
  friend void PrintTo(const PasteCase& c, std::ostream* out) { *out << c.description; }
};

class EditorPaste : public ::testing::TestWithParam<PasteCase> {};

// Every input gets the same pasted text, so the rule for cleaning it is checked as one rule for
// the three of them.
TEST_P(EditorPaste, GoesInAtTheCursorOnOneLineWithoutControls) {
  const PasteCase& c = GetParam();
  SCOPED_TRACE(c.description);
  EditorFixture f;
  c.open(f);
  // Holds one of each thing a single-line input must change. The "\r\n" pair becomes one space,
  // and the lone "\n" and the tab one space each. The escape and bell characters are dropped,
  // while the printable "[2J" behind the escape stays as plain text.
  f.paste("one\r\ntwo\nthree\tfour\x1b[2J\x07");
  EXPECT_EQ(c.text(f), c.expected);
  // The pasted line breaks did not act as Enter: nothing was committed to the document.
  EXPECT_FALSE(f.app.docs.target_dirty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditorPaste,
    ::testing::Values(
        PasteCase{"value input",
                  [](EditorFixture& f) {
                    open_section(f, 0);
                    select_row(f, "image");
                    f.press(key(KeyCode::Enter));
                    // The image is "img", so one step left puts the cursor before the g. The
                    // expected text starts with "im" and ends with "g", which shows that the paste
                    // went in at the cursor and not at the end.
                    f.press(key(KeyCode::Left));
                  },
                  [](const EditorFixture& f) { return std::get<EditValueMode>(f.app.mode).input.text(); },
                  "imone two three four[2Jg"},
        PasteCase{"form field",
                  [](EditorFixture& f) {
                    open_section(f, 2);
                    f.press(KeyEvent::of(U'a'));
                    f.type("/h");
                  },
                  [](const EditorFixture& f) {
                    // The form has an input for each field; the pasted text belongs in the focused
                    // one, which is the first after the form opens.
                    const auto& form = std::get<EntryFormMode>(f.app.mode);
                    return form.fields[form.focus].input.text();
                  },
                  "/hone two three four[2J"},
        PasteCase{"filter",
                  [](EditorFixture& f) { f.press(KeyEvent::of(U'/')); },
                  [](const EditorFixture& f) { return std::get<FilterMode>(f.app.mode).input.text(); },
                  "one two three four[2J"}));

// Text pasted while no input is open must not be taken for key presses, and a form field that
// offers choices must not accept it either.
TEST(EditorPaste, OutsideATextInputChangesNothing) {
  EditorFixture f;
  open_section(f, 0);
  // The characters would do something as keys: q quits, a carriage return is Enter, j moves down
  // and a adds an entry. The checks below would show any of these having run.
  f.paste("q\rjj a");
  EXPECT_TRUE(std::holds_alternative<NormalMode>(f.app.mode));
  EXPECT_TRUE(f.app.running);
  EXPECT_EQ(f.app.selected_row, 0u);
  EXPECT_EQ(f.app.focus, EditorFocus::Main);
  EXPECT_TRUE(f.app.filter.empty());
  EXPECT_FALSE(f.app.docs.target_dirty());
  EXPECT_EQ(f.target_text(), test_support::VALID_GLOBAL);

  // A form's choice field takes no text.
  f.press(key(KeyCode::Esc));
  // The Esc before this gave the focus back to the sidebar, still at section 0, which is where
  // open_section has to start counting.
  open_section(f, 2);
  f.press(KeyEvent::of(U'a'));
  // The reference points into the mode variant and is good only while the form stays open. Tab
  // moves the focus between fields until one is found that is not a text field.
  auto& form = std::get<EntryFormMode>(f.app.mode);
  while (form.fields[form.focus].kind.type == FormFieldKind::Type::Text) f.press(key(KeyCode::Tab));
  const std::string before = form.fields[form.focus].input.text();
  f.paste("rw");
  EXPECT_EQ(form.fields[form.focus].input.text(), before);
}

// The editor's three text inputs, each opened by `open`; `input` reaches it.
struct TextInputSite {
  std::string name;
  std::function<void(EditorFixture&)> open;
  // A function and not a stored reference, because the input exists only once `open` has run and
  // belongs to that one fixture's mode.
  std::function<terminal::TextInputState&(EditorFixture&)> input;
  friend void PrintTo(const TextInputSite& s, std::ostream* out) { *out << s.name; }
};

// The order is relied on: the Ctrl-S cases take the value input as 0, the form field as 1 and the
// filter as 2. The list is built on the first call, so it is ready whenever the test parameters
// are made.
const std::vector<TextInputSite>& text_input_sites() {
  static const std::vector<TextInputSite> sites = {
      {"value input",
       [](EditorFixture& f) {
         open_section(f, 0);
         select_row(f, "enabled_agents");
         f.press(key(KeyCode::Enter));
       },
       [](EditorFixture& f) -> terminal::TextInputState& { return std::get<EditValueMode>(f.app.mode).input; }},
      {"form field",
       [](EditorFixture& f) {
         open_section(f, 2);
         f.press(KeyEvent::of(U'a'));
       },
       [](EditorFixture& f) -> terminal::TextInputState& {
         auto& form = std::get<EntryFormMode>(f.app.mode);
         return form.fields[form.focus].input;
       }},
      {"filter", [](EditorFixture& f) { f.press(KeyEvent::of(U'/')); },
       [](EditorFixture& f) -> terminal::TextInputState& { return std::get<FilterMode>(f.app.mode).input; }},
  };
  return sites;
}

// Keys to press on a known line, and the text they must leave behind once the marker has been
// typed.
struct LineKeyCase {
  std::string name;
  std::vector<KeyEvent> keys;
  std::string expected;  ///< the text after the keys and a typed X, which shows where the cursor was
  friend void PrintTo(const LineKeyCase& c, std::ostream* out) { *out << c.name; }
};

KeyEvent ctrl_key(char32_t c) { return KeyEvent::of(c, terminal::KeyModifier::Control); }

// Moves the cursor left before the key under test. Eight steps from the end of "codex, gemini
// opencode" put it right before "opencode", so Ctrl-U then deletes "codex, gemini " and the marker
// gives "Xopencode".
std::vector<KeyEvent> lefts_then(std::size_t lefts, KeyEvent last) {
  std::vector<KeyEvent> keys(lefts, key(KeyCode::Left));
  keys.push_back(last);
  return keys;
}

// Runs the seven key cases in each of the three inputs, 21 tests in all, so that the inputs cannot
// come to differ in how they treat a key.
class EditorTextInputKeys : public ::testing::TestWithParam<std::tuple<TextInputSite, LineKeyCase>> {};

TEST_P(EditorTextInputKeys, EditTheLineAndNeverTypeTheirLetter) {
  const auto& [site, c] = GetParam();
  EditorFixture f;
  site.open(f);
  // The same line goes into each input, and the cursor is at its end afterwards; the expected
  // texts count on both.
  site.input(f).set_text("codex, gemini opencode");
  // The variant's index tells which mode is active. The same index after the keys means that none
  // of them closed the input.
  const std::size_t mode = f.app.mode.index();
  for (const KeyEvent& pressed : c.keys) f.press(pressed);
  f.type("X");
  ASSERT_EQ(f.app.mode.index(), mode) << f.status();
  EXPECT_EQ(site.input(f).text(), c.expected);
  // Outside an input Ctrl-V switches to the merged view and Ctrl-S saves. The checks from here on
  // show that no key under test got through to such a shortcut.
  EXPECT_EQ(f.app.docs.view, EditorView::Raw);
  EXPECT_FALSE(f.app.docs.target_dirty());
  EXPECT_TRUE(f.saved_texts.empty());
}

// Ctrl-W stops at the space and takes away "opencode" alone. Ctrl-E is pressed after Ctrl-A, since
// the cursor is at the end to begin with and Ctrl-E by itself would show nothing. The Alt and
// Ctrl-V cases expect the line unchanged with the marker at its end.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditorTextInputKeys,
    ::testing::Combine(
        ::testing::ValuesIn(text_input_sites()),
        ::testing::Values(
            LineKeyCase{"Ctrl-U clears before the cursor", {ctrl_key(U'u')}, "X"},
            LineKeyCase{"Ctrl-U mid-text", lefts_then(8, ctrl_key(U'u')), "Xopencode"},
            LineKeyCase{"Ctrl-W deletes the word before", {ctrl_key(U'w')}, "codex, gemini X"},
            LineKeyCase{"Ctrl-A goes to the start", {ctrl_key(U'a')}, "Xcodex, gemini opencode"},
            LineKeyCase{"Ctrl-E goes to the end", {ctrl_key(U'a'), ctrl_key(U'e')}, "codex, gemini opencodeX"},
            LineKeyCase{"Alt-x types nothing",
                        {KeyEvent::of(U'x', terminal::KeyModifier::Alt)},
                        "codex, gemini opencodeX"},
            LineKeyCase{"Ctrl-V neither types nor switches the view", {ctrl_key(U'v')}, "codex, gemini opencodeX"})));

// An open input with something in it, and what one Ctrl-S must make of it. An empty `saved` marks
// the cases whose commit is refused.
struct CommitAndSaveCase {
  std::string name;
  std::function<void(EditorFixture&)> fill;  ///< opens an input and types into it
  std::string saved;                         ///< a piece of the saved file; empty: nothing is saved
  std::string status;                        ///< the status begins with this
  friend void PrintTo(const CommitAndSaveCase& c, std::ostream* out) { *out << c.name; }
};

class EditorCtrlS : public ::testing::TestWithParam<CommitAndSaveCase> {};

// Ctrl-S first commits the open input and saves only if that worked, so a value the commit refuses
// cannot reach the file.
TEST_P(EditorCtrlS, CommitsTheOpenInputAndSavesAsEnterThenCtrlSWould) {
  const CommitAndSaveCase& c = GetParam();
  EditorFixture f;
  c.fill(f);
  f.ctrl(U's');
  // Compares the beginning only, because the doctor's summary follows the validation result in the
  // status.
  EXPECT_TRUE(f.status().starts_with(c.status)) << f.status();
  // A refused commit ends here: the save was not called, the input is still open for a correction,
  // and the file on disk is as it was.
  if (c.saved.empty()) {
    EXPECT_TRUE(f.saved_texts.empty());
    EXPECT_FALSE(std::holds_alternative<NormalMode>(f.app.mode));
    EXPECT_EQ(read_text(f.global), test_support::VALID_GLOBAL);
    return;
  }
  EXPECT_TRUE(std::holds_alternative<NormalMode>(f.app.mode));
  // One save, also in the filter case, where the document has no edits: the save still runs and
  // reports that there was nothing to write.
  ASSERT_EQ(f.saved_texts.size(), 1u);
  EXPECT_NE(read_text(f.global).find(c.saved), std::string::npos) << read_text(f.global);
  EXPECT_FALSE(f.app.docs.target_dirty());
}

// The form case fills two fields and leaves the focus on the first, so Ctrl-S has to commit the
// whole form and not just move on as Enter does there. For the filter the expected piece,
// "[sandbox]", was in the file from the start; its status is the telling part. The refused form is
// empty, and its required host stops the commit.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditorCtrlS,
    ::testing::Values(CommitAndSaveCase{"value input",
                                        [](EditorFixture& f) {
                                          text_input_sites()[0].open(f);
                                          text_input_sites()[0].input(f).set_text("pi, codex");
                                        },
                                        "enabled_agents = [\"pi\", \"codex\"]\n", "Saved. Validation passed."},
                      CommitAndSaveCase{"form, focus on its first field",
                                        [](EditorFixture& f) {
                                          text_input_sites()[1].open(f);
                                          auto& form = std::get<EntryFormMode>(f.app.mode);
                                          form.fields[0].input.set_text("/h");
                                          form.fields[1].input.set_text("/c");
                                        },
                                        "[[mount]]\nhost = \"/h\"\ncontainer = \"/c\"\n", "Saved. Validation passed."},
                      CommitAndSaveCase{"filter",
                                        [](EditorFixture& f) {
                                          text_input_sites()[2].open(f);
                                          f.type("psp");
                                        },
                                        "[sandbox]\n", "No changes to save. Validation passed."},
                      CommitAndSaveCase{"value the commit refuses",
                                        [](EditorFixture& f) {
                                          open_section(f, 5);
                                          select_row(f, "debug_port");
                                          f.press(key(KeyCode::Enter));
                                          std::get<EditValueMode>(f.app.mode).input.set_text("8a");
                                        },
                                        "", "browser.debug_port must be a whole number"},
                      CommitAndSaveCase{"form the commit refuses",
                                        [](EditorFixture& f) { text_input_sites()[1].open(f); }, "",
                                        "host is required"}));

TEST(EditorCtrlS, TheFilterItCommitsStaysApplied) {
  EditorFixture f;
  f.press(KeyEvent::of(U'/'));
  f.type("psp");
  f.ctrl(U's');
  EXPECT_EQ(f.app.filter, "psp");
  // Section 10 is the one that matches; the filter still hides the others after the save.
  EXPECT_EQ(visible_sections(f.app), (std::vector<std::size_t>{10}));
}

// VALID_GLOBAL whose [sandbox] ends with `enabled_agents` written as `array`.
std::string global_with_agents(std::string_view array) {
  // Puts the list right after the sign_key line, which VALID_GLOBAL has to contain. `array` must
  // bring its own final newline, or the next line of the file would be joined to it.
  std::string text(test_support::VALID_GLOBAL);
  const std::string_view after = "sign_key = \"/k/sign\"\n";
  text.insert(text.find(after) + after.size(), "enabled_agents = " + std::string(array));
  return text;
}

// Has a comment in each place that matters: after the opening bracket, behind an element, and on a
// line of its own. The last element has none, and the commas are aligned with extra spaces, so a
// reformatted list would show.
constexpr std::string_view AGENTS_WITH_COMMENTS =
    "[ # the agents I run\n"
    "  \"pi\",     # the default\n"
    "  # a second opinion\n"
    "  \"codex\",  # reviews\n"
    "  \"gemini\",\n"
    "]\n";

// A list as the file has it, the one-line text typed over it, and the list that must come out.
struct ListEditCase {
  std::string name;
  std::string array;  ///< as in the file
  std::string typed;  ///< the list's new one-line text
  std::string expected;
  friend void PrintTo(const ListEditCase& c, std::ostream* out) { *out << c.name; }
};

class EditorListEdit : public ::testing::TestWithParam<ListEditCase> {};

// The input shows the list as one line of names, so the commit has to match the typed names to the
// old elements and move or keep their text. Comparing whole files also proves that nothing around
// the list moved.
TEST_P(EditorListEdit, KeepsTheCommentsAndLinesOfTheElementsThatStay) {
  const ListEditCase& c = GetParam();
  EditorFixture f(global_with_agents(c.array));
  open_section(f, 0);
  select_row(f, "enabled_agents");
  f.press(key(KeyCode::Enter));
  std::get<EditValueMode>(f.app.mode).input.set_text(c.typed);
  f.press(key(KeyCode::Enter));
  ASSERT_TRUE(std::holds_alternative<NormalMode>(f.app.mode)) << f.status();
  EXPECT_TRUE(f.app.docs.target_dirty());
  EXPECT_EQ(f.target_text(), global_with_agents(c.expected));
  // The edited text must still be valid TOML; a misplaced comma or comment could break the array.
  EXPECT_TRUE(tomldoc::Document::parse(f.target_text()));
}

// A comment behind an element belongs to it: it moves with pi in "reorder" and goes with codex in
// "remove one". A comment on its own line stays in the list even when the element below it is
// removed, and then stands above gemini. When the last element has no comma, codex gets one in
// front of its comment and the new last element goes without. Elements that stay keep their
// quotes, as 'codex' does, while new ones get double quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditorListEdit,
    ::testing::Values(ListEditCase{"add at the end", std::string(AGENTS_WITH_COMMENTS), "pi, codex, gemini, opencode",
                                   "[ # the agents I run\n"
                                   "  \"pi\",     # the default\n"
                                   "  # a second opinion\n"
                                   "  \"codex\",  # reviews\n"
                                   "  \"gemini\",\n"
                                   "  \"opencode\",\n"
                                   "]\n"},
                      ListEditCase{"add in the middle", std::string(AGENTS_WITH_COMMENTS), "pi, claude, codex, gemini",
                                   "[ # the agents I run\n"
                                   "  \"pi\",     # the default\n"
                                   "  \"claude\",\n"
                                   "  # a second opinion\n"
                                   "  \"codex\",  # reviews\n"
                                   "  \"gemini\",\n"
                                   "]\n"},
                      ListEditCase{"remove one with its comment", std::string(AGENTS_WITH_COMMENTS), "pi, gemini",
                                   "[ # the agents I run\n"
                                   "  \"pi\",     # the default\n"
                                   "  # a second opinion\n"
                                   "  \"gemini\",\n"
                                   "]\n"},
                      ListEditCase{"reorder", std::string(AGENTS_WITH_COMMENTS), "gemini, codex, pi",
                                   "[ # the agents I run\n"
                                   "  \"gemini\",\n"
                                   "  # a second opinion\n"
                                   "  \"codex\",  # reviews\n"
                                   "  \"pi\",     # the default\n"
                                   "]\n"},
                      ListEditCase{"last element without a comma", "[\n  \"pi\", # one\n  \"codex\" # two\n]\n",
                                   "codex, claude", "[\n  \"codex\", # two\n  \"claude\"\n]\n"},
                      ListEditCase{"one line", "[\"pi\", 'codex']  # mine\n", "codex, gemini",
                                   "['codex', \"gemini\"]  # mine\n"}));

// After a `kiv tools` save the lock pins only the agents chosen there: an agent added here
// would make the saved file one that no run loads, so the commit says so before any save.
TEST(EditorKeys, AnAgentTheLockDoesNotPinIsAWarningAtItsCommitBeforeTheSave) {
  // The lock file's name contains the hash of its content. The same "[]\n" is hashed here and
  // written below, so the two strings must be changed together.
  const std::string lock_name = "agent-providers." + sha256_hex("[]\n") + ".lock.json";
  std::string text = global_with_agents("[]\n");
  text.insert(text.find("enabled_agents"), "agent_provider_lock = \"" + lock_name + "\"\n");
  EditorFixture f(text);
  // The lock lies beside the global file, where the bare file name in the setting is looked up.
  // Its empty list pins no agent, so enabling pi is enough for the warning.
  kiv::test_support::write_text(f.global.parent_path() / lock_name, "[]\n");
  open_section(f, 0);
  select_row(f, "enabled_agents");
  f.press(key(KeyCode::Enter));
  std::get<EditValueMode>(f.app.mode).input.set_text("pi");
  f.press(key(KeyCode::Enter));
  // The commit itself succeeds: the agent is in the document, and the message is a warning, not a
  // refusal.
  ASSERT_TRUE(std::holds_alternative<NormalMode>(f.app.mode)) << f.status();
  EXPECT_EQ(f.status(),
            "[sandbox].enabled_agents includes 'pi' but the agent provider lock does not; choose pi in `kiv tools "
            "<catalog.json>`, or remove [sandbox].agent_provider_lock to use the built-in providers");
  ASSERT_TRUE(f.app.status);
  EXPECT_EQ(f.app.status->level, StatusLevel::Warning);
  // No save has happened yet, so the warning comes from the commit alone and the file still has
  // its old text.
  EXPECT_TRUE(f.saved_texts.empty());
  EXPECT_EQ(read_text(f.global), text);

  // A commit that leaves every enabled agent pinned says nothing of the lock.
  select_row(f, "enabled_agents");
  f.press(key(KeyCode::Enter));
  // With no agent enabled there is none that the lock could lack, and the earlier warning is gone
  // from the status.
  std::get<EditValueMode>(f.app.mode).input.set_text("");
  f.press(key(KeyCode::Enter));
  EXPECT_EQ(f.status(), "");
}

// An entry's form shows defaults for keys the file leaves out. Going through it without a change
// must not write those defaults or drop the comment on the line.
TEST(EditorKeys, AnEntryFormCommittedAsItOpenedChangesNothing) {
  const std::string global = std::string(test_support::VALID_GLOBAL) +
                             "\n[[secret]]\nenv = \"TOKEN\"  # read from the environment by default\n";
  for (std::size_t section : {std::size_t{2}, std::size_t{4}}) {
    SCOPED_TRACE(section);
    EditorFixture f(global);
    open_section(f, section);
    f.press(key(KeyCode::Enter));
    auto* form = std::get_if<EntryFormMode>(&f.app.mode);
    ASSERT_NE(form, nullptr);
    // Counted before the presses, because the last Enter commits the form and ends the mode that
    // `form` points into. Each Enter before that moves to the next field, so as many presses as
    // there are fields commit it.
    const std::size_t fields = form->fields.size();
    for (std::size_t i = 0; i < fields; ++i) f.press(key(KeyCode::Enter));
    EXPECT_TRUE(std::holds_alternative<NormalMode>(f.app.mode)) << f.status();
    EXPECT_FALSE(f.app.docs.target_dirty());
    // No status at all, not even a message about an entry having been updated.
    EXPECT_FALSE(f.app.status);
    EXPECT_EQ(f.target_text(), global);
  }
}

TEST(EditorKeys, SpaceTogglesBooleansAndStepsChoices) {
  EditorFixture f;
  open_section(f, 8);  // Clipboard: mode unset (default readwrite) steps to off
  select_row(f, "mode");
  f.press(KeyEvent::of(U' '));
  EXPECT_EQ(f.app.docs.global_doc.get({"clipboard", "mode"})->value.string_value, "off");
  select_row(f, "enabled");
  // select_row cannot go up from the mode row, so the selection is set to the first row by hand.
  // That field is unset as well; the space turns its default of true into a stored false.
  f.app.selected_row = 0;
  f.press(KeyEvent::of(U' '));
  EXPECT_FALSE(f.app.docs.global_doc.get({"clipboard", "enabled"})->value.bool_value);
  EXPECT_TRUE(f.app.docs.target_dirty());
}

// The merged view mixes the entries of both files, so it refuses an edit there and Enter leads to
// the file the value came from.
TEST(EditorKeys, MergedViewRefusesEditsAndJumpsToTheRawValue) {
  EditorFixture f(test_support::VALID_GLOBAL, "[[mount]]\nhost = \"/c\"\ncontainer = \"/c\"\n");
  f.ctrl(U'v');
  EXPECT_EQ(f.status(), "View: Merged");
  open_section(f, 2);
  // The global file has two mounts, so two steps down reach the third row, the overlay's one
  // mount.
  f.press(KeyEvent::of(U'j'));
  f.press(KeyEvent::of(U'j'));
  f.press(KeyEvent::of(U'a'));
  EXPECT_EQ(f.status(), "Press Enter to jump to the originating Raw value, or Ctrl-V to switch views.");
  f.press(key(KeyCode::Enter));
  EXPECT_EQ(f.app.docs.target, EditTarget::Local);
  EXPECT_EQ(f.app.docs.view, EditorView::Raw);
  // The row is counted anew for the file jumped to: the third row of the merged list is row 0 of
  // the overlay's own list.
  EXPECT_EQ(f.app.selected_row, 0U);
  EXPECT_EQ(f.status(), "Jumped to local raw value.");
}

TEST(EditorKeys, TargetSwitchOutsideARepositoryOnlyWarns) {
  // The last argument puts the fixture outside a git repository, so there is no place for a
  // repo-local file and the target must stay global.
  EditorFixture f(test_support::VALID_GLOBAL, std::nullopt, false);
  f.ctrl(U't');
  EXPECT_EQ(f.status(), "Repo-local target is disabled because this directory is not in a git repo.");
  EXPECT_EQ(f.app.docs.target, EditTarget::Global);
}

TEST(EditorKeys, TargetSwitchWithoutOverlayOffersToCreateIt) {
  EditorFixture f;
  f.ctrl(U't');
  // The target is already the local file while the dialog is open. Esc therefore has to set it
  // back, which the check after that key confirms.
  EXPECT_EQ(f.app.docs.target, EditTarget::Local);
  EXPECT_TRUE(std::holds_alternative<CreateLocalOverlay>(f.app.overlay));
  f.press(key(KeyCode::Esc));
  EXPECT_EQ(f.app.docs.target, EditTarget::Global);
  EXPECT_EQ(f.status(), "Stayed on Global config.");
  f.ctrl(U't');
  // The capital C is accepted. Creating the overlay writes the file at once and leaves it as the
  // target, so the next Ctrl-T leads back to the global file.
  f.press(KeyEvent::of(U'C'));
  EXPECT_EQ(f.status(), "Created .kiv/config.toml for this repo.");
  EXPECT_TRUE(std::filesystem::exists(f.local));
  f.ctrl(U't');
  EXPECT_EQ(f.status(), "Target: Global (~/.config/kiv/config.toml)");
}

TEST(EditorKeys, QuitAsksAboutUnsavedChanges) {
  EditorFixture clean;
  clean.press(KeyEvent::of(U'q'));
  EXPECT_FALSE(clean.app.running);

  EditorFixture f;
  open_section(f, 9);
  // Section 9 has wayland in its first row, and one space turns it on. Many of the tests below use
  // these two lines as the shortest way to an unsaved edit.
  f.press(KeyEvent::of(U' '));
  f.press(KeyEvent::of(U'q'));
  EXPECT_TRUE(std::holds_alternative<UnsavedChangesOverlay>(f.app.overlay));
  EXPECT_EQ(f.status(), "Unsaved changes. Save before quitting? [Y]es / [N]o / [C]ancel");
  f.press(KeyEvent::of(U'c'));
  EXPECT_TRUE(f.app.running);
  // Cancelling takes the question out of the status line too, so the next q has to ask it again.
  EXPECT_FALSE(f.app.status);
  f.press(KeyEvent::of(U'q'));
  // Capital or small, N drops the edits: the editor ends and the file is untouched.
  f.press(KeyEvent::of(U'N'));
  EXPECT_FALSE(f.app.running);
  EXPECT_EQ(read_text(f.global), test_support::VALID_GLOBAL);
}

constexpr std::string_view BROWSER_OVERLAY = "[browser]\nenabled = false\n";
// Starts with a blank line because a section that is not yet in the file is added at its end, set
// apart from the text before it. The same bytes are expected in either file.
constexpr std::string_view WAYLAND_ADDED = "\n[desktop_passthrough]\nwayland = true\n";

// Each file keeps its own mark of unsaved edits: a switch of the target neither moves nor
// clears it, a save of the other file leaves it, and q asks while either file has edits.
TEST(EditorKeys, EachFileKeepsItsOwnMarkOfUnsavedEdits) {
  EditorFixture f(test_support::VALID_GLOBAL, BROWSER_OVERLAY);
  open_section(f, 9);
  f.press(KeyEvent::of(U' '));  // wayland in the global file
  EXPECT_TRUE(f.app.docs.global_dirty);
  f.ctrl(U't');
  ASSERT_EQ(f.app.docs.target, EditTarget::Local);
  EXPECT_TRUE(f.app.docs.global_dirty);
  EXPECT_FALSE(f.app.docs.local_dirty);
  f.ctrl(U's');
  // The overlay has no edits, yet its text went through the save. What matters is the other side:
  // the global file was not written and its mark stays.
  EXPECT_EQ(f.saved_texts, std::vector<std::string>{std::string(BROWSER_OVERLAY)});
  EXPECT_TRUE(f.app.docs.global_dirty);
  f.press(KeyEvent::of(U'q'));
  // The file being shown has no edits, so the question can come only from the other file's mark.
  EXPECT_TRUE(std::holds_alternative<UnsavedChangesOverlay>(f.app.overlay));
  EXPECT_EQ(f.status(), "Unsaved changes. Save before quitting? [Y]es / [N]o / [C]ancel");
  f.press(KeyEvent::of(U'c'));
  f.ctrl(U't');
  ASSERT_EQ(f.app.docs.target, EditTarget::Global);
  EXPECT_TRUE(f.app.docs.target_dirty());
  // The edit itself came through both switches and the save of the other file, not just its mark.
  EXPECT_EQ(f.target_text(), std::string(test_support::VALID_GLOBAL) + std::string(WAYLAND_ADDED));
  f.press(KeyEvent::of(U'q'));
  EXPECT_TRUE(std::holds_alternative<UnsavedChangesOverlay>(f.app.overlay));
  f.press(KeyEvent::of(U'n'));
  EXPECT_FALSE(f.app.running);
  EXPECT_EQ(read_text(f.global), test_support::VALID_GLOBAL);
}

// Y to the question saves each file with unsaved edits, the target's first; the editor quits
// once both are written.
TEST(EditorKeys, YesToTheQuestionSavesEveryFileWithUnsavedEdits) {
  EditorFixture f(test_support::VALID_GLOBAL, BROWSER_OVERLAY);
  open_section(f, 9);
  f.press(KeyEvent::of(U' '));
  f.ctrl(U't');
  f.press(KeyEvent::of(U' '));  // wayland in the overlay
  EXPECT_TRUE(f.app.docs.global_dirty);
  EXPECT_TRUE(f.app.docs.local_dirty);
  f.press(KeyEvent::of(U'q'));
  f.press(KeyEvent::of(U'y'));
  const std::string local = std::string(BROWSER_OVERLAY) + std::string(WAYLAND_ADDED);
  const std::string global = std::string(test_support::VALID_GLOBAL) + std::string(WAYLAND_ADDED);
  // The overlay comes first because it was the target when q was pressed; the global file follows.
  EXPECT_EQ(f.saved_texts, (std::vector<std::string>{local, global}));
  EXPECT_EQ(read_text(f.local), local);
  EXPECT_EQ(read_text(f.global), global);
  EXPECT_FALSE(f.app.docs.has_unsaved_edits());
  EXPECT_FALSE(f.app.running);
}

// A file that does not validate stops the saves at its dialog; the answer carries on with
// what is left (nothing here: the target's file went first) and then quits.
TEST(EditorKeys, AnInvalidFileAmongTheSavesOnQuitStopsAtItsDialog) {
  EditorFixture f(test_support::VALID_GLOBAL, BROWSER_OVERLAY);
  open_section(f, 0);
  select_row(f, "image");
  f.press(key(KeyCode::Enter));
  // A single space gets through the commit but not through the validation after a save, which
  // makes it a handy way to an invalid file.
  std::get<EditValueMode>(f.app.mode).input.set_text(" ");
  f.press(key(KeyCode::Enter));  // an image the global file cannot have
  // Back to the sidebar, where section 0 is still selected, so that open_section can count its
  // steps.
  f.press(key(KeyCode::Esc));
  open_section(f, 9);
  f.ctrl(U't');
  f.press(KeyEvent::of(U' '));
  f.press(KeyEvent::of(U'q'));
  f.press(KeyEvent::of(U'y'));
  // Two saves: the overlay as the target's file, then the invalid global file, which is written
  // before it is validated.
  ASSERT_EQ(f.saved_texts.size(), 2u);
  EXPECT_EQ(f.saved_texts[0], std::string(BROWSER_OVERLAY) + std::string(WAYLAND_ADDED));
  ASSERT_TRUE(std::holds_alternative<ValidationErrorOverlay>(f.app.overlay));
  // The target has moved to the file with the error, so the dialog's keys act on that file and not
  // on the overlay that was shown before.
  EXPECT_EQ(f.app.docs.target, EditTarget::Global);
  EXPECT_TRUE(f.status().starts_with("Saved with validation error: ")) << f.status();
  EXPECT_TRUE(f.app.running);
  // k keeps the invalid file as saved. Nothing is left to save, so the editor quits and the number
  // of saves stays at two.
  f.press(KeyEvent::of(U'k'));
  EXPECT_FALSE(f.app.running);
  EXPECT_EQ(f.saved_texts.size(), 2u);
}

// Follows one save through its steps, then takes it back with Ctrl-Z. The doctor gets the image
// named in the saved configuration, and its warnings raise the status to a warning although the
// save went well.
TEST(EditorKeys, SaveWritesBacksUpValidatesAndRunsTheDoctor) {
  EditorFixture f;
  f.doctor_warnings = 2;
  open_section(f, 9);
  f.press(KeyEvent::of(U' '));
  f.ctrl(U's');
  EXPECT_EQ(f.status(), "Saved. Validation passed. Doctor: 2 warnings.");
  EXPECT_EQ(f.app.status->level, StatusLevel::Warning);
  EXPECT_FALSE(f.app.docs.target_dirty());
  EXPECT_EQ(read_text(f.global), std::string(test_support::VALID_GLOBAL) + "\n[desktop_passthrough]\nwayland = true\n");
  // The backup holds the bytes from before the save, which is what Ctrl-Z below brings back.
  EXPECT_EQ(read_text(f.global.parent_path() / "config.toml.bak"), test_support::VALID_GLOBAL);
  EXPECT_EQ(f.doctor_images, std::vector<std::string>{"img"});

  f.doctor_warnings = 0;
  f.ctrl(U'z');
  // The restore does not throw away the file it replaces: it is kept under a numbered name and
  // becomes the next backup, so a second Ctrl-Z would undo the first.
  EXPECT_EQ(f.status(), "Restored from backup (the file it replaced is kept as " +
                            (f.global.parent_path() / "config.toml.replaced-1").string() +
                            " and is now the backup: Ctrl-Z again brings it back). Validation passed. Doctor: all "
                            "checks passed.");
  EXPECT_EQ(read_text(f.global), test_support::VALID_GLOBAL);
}

// The two ways to save must hand the same text to the fixture's save function. They differ in what
// follows: Ctrl-S leaves the editor open, Y in the dialog ends it.
TEST(EditorKeys, BothSavingKeysWriteThroughTheSaveSeam) {
  const std::string edited = std::string(test_support::VALID_GLOBAL) + "\n[desktop_passthrough]\nwayland = true\n";
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
    bool running_after;
  };
  const std::vector<Case> cases = {
      {"Ctrl-S", {KeyEvent::of(U's', terminal::KeyModifier::Control)}, true},
      {"Y in the unsaved-changes dialog", {KeyEvent::of(U'q'), KeyEvent::of(U'y')}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorFixture f;
    open_section(f, 9);
    f.press(KeyEvent::of(U' '));
    // Inside this loop `key` is the event to press and hides the helper function of the same name.
    for (const KeyEvent& key : c.keys) f.press(key);
    EXPECT_EQ(f.saved_texts, std::vector<std::string>{edited});
    EXPECT_EQ(read_text(f.global), edited);
    EXPECT_EQ(f.app.running, c.running_after);
  }
}

TEST(EditorKeys, ASaveTheSeamRefusesIsShownAndNothingIsValidated) {
  EditorFixture f;
  // Replaces the save with one that fails before it writes, as a full disk might. The path in the
  // error is the one the status has to name.
  f.save = [](ConfigDocuments& docs) -> ConfigWriteResult<SaveWrite> {
    return std::unexpected(ConfigWriteError{ConfigWriteError::Kind::Io, docs.global_path, Error("disk full")});
  };
  open_section(f, 9);
  f.press(KeyEvent::of(U' '));
  f.ctrl(U's');
  EXPECT_EQ(f.status(), "Save failed: " + f.global.string() + ": disk full");
  EXPECT_EQ(f.app.status->level, StatusLevel::Error);
  // The edit keeps its mark, so a later save or the question on quit still knows about it. The
  // doctor is not run, since no new file is there to check.
  EXPECT_TRUE(f.app.docs.target_dirty());
  EXPECT_TRUE(f.doctor_images.empty());
  EXPECT_EQ(read_text(f.global), test_support::VALID_GLOBAL);
}

TEST(EditorKeys, SavingOverAFileAnotherProgramChangedAsksForASecondSave) {
  EditorFixture f;
  open_section(f, 9);
  f.press(KeyEvent::of(U' '));
  const std::string theirs = std::string(test_support::VALID_GLOBAL) + "# added by another program\n";
  // Written after the fixture has loaded the file: the editor finds the change by comparing the
  // disk with what it read.
  kiv::test_support::write_text(f.global, theirs);

  f.ctrl(U's');
  EXPECT_EQ(f.status(), "Not saved: " + f.global.string() +
                            " was changed by another program since the editor read it. Press Ctrl-S again to "
                            "overwrite it (its backup then keeps that version).");
  EXPECT_EQ(f.app.status->level, StatusLevel::Warning);
  EXPECT_TRUE(f.app.docs.target_dirty());
  // The first Ctrl-S touches nothing: the other program's text stays and no backup is made. It
  // only arms the second press.
  EXPECT_EQ(read_text(f.global), theirs);
  EXPECT_FALSE(std::filesystem::exists(f.global.parent_path() / "config.toml.bak"));
  EXPECT_TRUE(f.doctor_images.empty());

  f.ctrl(U's');
  EXPECT_EQ(f.status(), "Saved. Validation passed. Doctor: all checks passed.");
  const std::string mine = std::string(test_support::VALID_GLOBAL) + "\n[desktop_passthrough]\nwayland = true\n";
  EXPECT_EQ(read_text(f.global), mine);
  // The overwritten version is the other program's, so that is what the backup must hold, and not
  // the text the editor first read.
  EXPECT_EQ(read_text(f.global.parent_path() / "config.toml.bak"), theirs);

  // After its own save the editor knows what the file holds: the next save is not held, and
  // with nothing changed it writes nothing and the backup keeps the other program's version.
  f.ctrl(U's');
  EXPECT_EQ(f.status(), "No changes to save. Validation passed. Doctor: all checks passed.");
  EXPECT_EQ(read_text(f.global.parent_path() / "config.toml.bak"), theirs);
  EXPECT_EQ(read_text(f.global), mine);
}

// Calls the summary directly with a report made by hand. One failure with no warnings still names
// both counts, and the level is a warning, not an error, because the save before it succeeded.
TEST(EditorKeys, DoctorSummaryForms) {
  EditorFixture f;
  DoctorReport report;
  report.failures = 1;
  report_doctor_summary(f.app, "X", report);
  EXPECT_EQ(f.status(), "X Doctor: 0 warnings, 1 failures.");
  EXPECT_EQ(f.app.status->level, StatusLevel::Warning);
}

TEST(EditorKeys, InvalidSaveOpensTheDialogAndQuitsAfterItWhenAskedToSaveOnQuit) {
  EditorFixture f;
  open_section(f, 0);
  select_row(f, "image");
  f.press(key(KeyCode::Enter));
  std::get<EditValueMode>(f.app.mode).input.set_text(" ");
  f.press(key(KeyCode::Enter));
  f.press(KeyEvent::of(U'q'));
  f.press(KeyEvent::of(U'y'));
  ASSERT_TRUE(std::holds_alternative<ValidationErrorOverlay>(f.app.overlay));
  EXPECT_TRUE(f.status().starts_with("Saved with validation error: ")) << f.status();
  // The wish to quit is kept but waits: the file has been written, and the dialog needs an answer
  // first.
  EXPECT_TRUE(f.app.running);
  // This dialog takes small letters only, and Esc does not close it, so a stray key cannot decide
  // about an invalid file. The question about unsaved changes is laxer and accepts a capital N.
  for (auto ignored : {KeyEvent::of(U'R'), KeyEvent::of(U'K'), key(KeyCode::Esc)}) f.press(ignored);
  EXPECT_TRUE(std::holds_alternative<ValidationErrorOverlay>(f.app.overlay));
  f.press(KeyEvent::of(U'k'));
  EXPECT_EQ(f.status(), "Saved (validation errors kept).");
  EXPECT_FALSE(f.app.running);
  // The doctor is left out when the configuration did not validate.
  EXPECT_TRUE(f.doctor_images.empty());
}

TEST(EditorKeys, RestoreFromTheValidationDialog) {
  EditorFixture f;
  open_section(f, 0);
  select_row(f, "image");
  f.press(key(KeyCode::Enter));
  std::get<EditValueMode>(f.app.mode).input.set_text(" ");
  f.press(key(KeyCode::Enter));
  f.ctrl(U's');
  // r answers the dialog by restoring the backup, with the same result and message as Ctrl-Z.
  f.press(KeyEvent::of(U'r'));
  EXPECT_TRUE(std::holds_alternative<NoOverlay>(f.app.overlay));
  EXPECT_EQ(read_text(f.global), test_support::VALID_GLOBAL);
  // The file the validation refused is what the restore replaced: kept, and named.
  const std::filesystem::path kept = f.global.parent_path() / "config.toml.replaced-1";
  EXPECT_EQ(f.status(), "Restored from backup (the file it replaced is kept as " + kept.string() +
                            " and is now the backup: Ctrl-Z again brings it back). Validation passed. Doctor: all "
                            "checks passed.");
  // The file kept aside has exactly the bytes of the last save, so the refused edit can still be
  // recovered.
  EXPECT_EQ(read_text(kept), f.saved_texts.back());
}

TEST(EditorKeys, UndoWithoutBackup) {
  EditorFixture f;
  // Nothing has been saved in this fixture, so no backup exists yet.
  f.ctrl(U'z');
  EXPECT_EQ(f.status(), "No backup available.");
}

TEST(EditorKeys, FilterAppliesLiveAndCommits) {
  EditorFixture f;
  f.press(KeyEvent::of(U'/'));
  f.type("MOUNT");
  // Checked before Enter: the sidebar narrows while the text is typed, and capital letters match
  // as small ones do.
  EXPECT_EQ(visible_sections(f.app), (std::vector<std::size_t>{1, 2}));
  f.press(key(KeyCode::Enter));
  EXPECT_EQ(f.status(), "Filter: MOUNT");
  // Section 0 was selected but is hidden by the filter, so the selection moves to the first
  // section still visible.
  EXPECT_EQ(f.app.selected_section, 1U);
  f.press(KeyEvent::of(U'/'));
  // Esc in the filter input clears the filter applied earlier, not just the text of this input.
  f.press(key(KeyCode::Esc));
  EXPECT_EQ(f.status(), "Search cleared.");
  EXPECT_EQ(visible_sections(f.app).size(), SECTION_COUNT);
  f.press(KeyEvent::of(U'/'));
  // The spaces around the word do not count; with them the search would not find the section.
  f.type(" psp ");
  f.press(key(KeyCode::Enter));
  EXPECT_EQ(visible_sections(f.app), (std::vector<std::size_t>{10}));
}

// A filter that matches nothing leaves an empty sidebar: Esc in normal mode clears it.
TEST(EditorKeys, EscClearsAnAppliedFilter) {
  // Run from both panels, because Esc also has a meaning in the main panel. From either one a
  // single Esc must clear the filter and end in the sidebar.
  for (const bool main_focus : {false, true}) {
    SCOPED_TRACE(main_focus ? "main panel" : "sidebar");
    EditorFixture f;
    if (main_focus) open_section(f, 2);
    f.press(KeyEvent::of(U'/'));
    f.type("zzz");
    f.press(key(KeyCode::Enter));
    ASSERT_TRUE(visible_sections(f.app).empty());
    f.press(key(KeyCode::Esc));
    EXPECT_EQ(f.app.filter, "");
    EXPECT_EQ(visible_sections(f.app).size(), SECTION_COUNT);
    EXPECT_EQ(f.status(), "Search cleared.");
    EXPECT_EQ(f.app.focus, EditorFocus::Sidebar);
  }
}

// The terminal is raw, so Ctrl-C comes as a key: on the editor itself it asks to quit as q
// does.
TEST(EditorKeys, CtrlCOnTheEditorAsksToQuitAsQDoes) {
  EditorFixture clean;
  // The help is open here, and Ctrl-C quits all the same. With no unsaved edits there is no
  // question.
  clean.press(KeyEvent::of(U'?'));
  clean.ctrl(U'c');
  EXPECT_FALSE(clean.app.running);

  EditorFixture f;
  open_section(f, 9);
  f.press(KeyEvent::of(U' '));
  f.ctrl(U'c');
  EXPECT_TRUE(f.app.running);
  EXPECT_TRUE(std::holds_alternative<UnsavedChangesOverlay>(f.app.overlay));
  EXPECT_EQ(f.status(), "Unsaved changes. Save before quitting? [Y]es / [N]o / [C]ancel");
  f.press(KeyEvent::of(U'n'));
  EXPECT_FALSE(f.app.running);
  EXPECT_EQ(read_text(f.global), test_support::VALID_GLOBAL);
}

/// What a key leaves of the editor that a user sees: the mode, the dialog, the status, the
/// filter, the target, the document and whether it runs.
std::string seen_state(const EditorFixture& f) {
  // The modes and dialogs are variants, so their index stands for which one is open. The selected
  // row and the panel in focus are not part of the string; a difference there would go unnoticed.
  return fmt::format("mode {} overlay {} status [{}] filter [{}] target {} running {} dirty {}\n{}", f.app.mode.index(),
                     f.app.overlay.index(), f.status(), f.app.filter, static_cast<int>(f.app.docs.target),
                     f.app.running, f.app.docs.target_dirty(), f.target_text());
}

// In a form, an input or a dialog, Ctrl-C backs out as Esc does there: what was typed in it
// goes, and the editor stays.
TEST(EditorKeys, CtrlCInAFormOrDialogClosesItAsEscDoes) {
  struct Case {
    const char* name;
    std::function<void(EditorFixture&)> arrange;
    /// Whether Esc (and so Ctrl-C) leaves the form or dialog; the validation dialog waits
    /// for its answer.
    bool closes;
  };
  const std::vector<Case> cases = {
      {"an entry form with typed text",
       [](EditorFixture& f) {
         open_section(f, 2);
         f.press(KeyEvent::of(U'a'));
         f.type("/typed");
       },
       true},
      {"an entry form over unsaved changes",
       [](EditorFixture& f) {
         open_section(f, 2);
         // Sets the mark directly and leaves the text alone. With it set, a Ctrl-C taken as a
         // request to quit would open the question instead of closing the form.
         f.app.docs.target_dirty() = true;
         f.press(KeyEvent::of(U'a'));
         f.type("/typed");
       },
       true},
      {"the value input",
       [](EditorFixture& f) {
         open_section(f, 0);
         f.press(key(KeyCode::Enter));
         f.type("typed");
       },
       true},
      {"the filter",
       [](EditorFixture& f) {
         f.press(KeyEvent::of(U'/'));
         f.type("mou");
       },
       true},
      {"a delete confirmation",
       [](EditorFixture& f) {
         open_section(f, 2);
         f.press(KeyEvent::of(U'd'));
       },
       true},
      {"the unsaved-changes dialog",
       [](EditorFixture& f) {
         open_section(f, 9);
         f.press(KeyEvent::of(U' '));
         f.press(KeyEvent::of(U'q'));
       },
       true},
      {"the dialog offering to create the repository's file", [](EditorFixture& f) { f.ctrl(U't'); }, true},
      {"the validation dialog",
       [](EditorFixture& f) {
         open_section(f, 0);
         select_row(f, "image");
         f.press(key(KeyCode::Enter));
         std::get<EditValueMode>(f.app.mode).input.set_text(" ");
         f.press(key(KeyCode::Enter));
         f.ctrl(U's');
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorFixture escaped;
    c.arrange(escaped);
    // Makes sure the arrangement opened something. Without this check, two editors in normal mode
    // would agree and the case would prove nothing.
    ASSERT_FALSE(std::holds_alternative<NormalMode>(escaped.app.mode) &&
                 std::holds_alternative<NoOverlay>(escaped.app.overlay));
    const std::string before = seen_state(escaped);
    escaped.press(key(KeyCode::Esc));

    EditorFixture f;
    c.arrange(f);
    f.ctrl(U'c');
    EXPECT_EQ(seen_state(f), seen_state(escaped));
    EXPECT_TRUE(f.app.running);
    EXPECT_EQ(std::holds_alternative<NormalMode>(f.app.mode) && std::holds_alternative<NoOverlay>(f.app.overlay),
              c.closes);
    // For the dialog that waits for an answer the key must change nothing, the status included.
    if (!c.closes) {
      EXPECT_EQ(seen_state(f), before);
    }
    // The text typed by the arrangements contains "typed", so finding it in the document would
    // mean that Ctrl-C had committed the input.
    EXPECT_EQ(f.target_text().find("typed"), std::string::npos);
  }
}

TEST(EditorKeys, HelpClosesOnAnyKeyButShortcutsWork) {
  EditorFixture f;
  f.press(KeyEvent::of(U'?'));
  EXPECT_TRUE(f.app.help_visible);
  // A control shortcut works while the help is shown and leaves it open.
  f.ctrl(U's');
  EXPECT_TRUE(f.app.help_visible);
  EXPECT_TRUE(f.status().starts_with("No changes to save. Validation passed.")) << f.status();
  f.press(KeyEvent::of(U'j'));
  EXPECT_FALSE(f.app.help_visible);
  // The j closed the help and was used up by that; it did not also move the selection.
  EXPECT_EQ(f.app.selected_section, 0U);
}

TEST(EditorKeys, UnknownFieldsAreShownButNotEditable) {
  EditorFixture f(std::string(test_support::VALID_GLOBAL) + "[psp]\nbinary = \"p\"\nextra = 1\n");
  open_section(f, 10);
  select_row(f, "extra");
  // The unknown key comes last, below the fields the editor knows, and its value is marked so that
  // a user sees why Enter refuses it.
  const auto& rows = std::get<FieldRows>(f.app.row_cache[10]).rows;
  EXPECT_EQ(rows.back().value_text, "[unknown] 1");
  f.press(key(KeyCode::Enter));
  EXPECT_EQ(f.status(), "Unknown fields are preserved but not editable in the structured editor.");
  EXPECT_TRUE(std::holds_alternative<NormalMode>(f.app.mode));
}

TEST(EditorKeys, DeletingTheLastEntriesNeverUnderflowsTheSelection) {
  EditorFixture f;
  open_section(f, 2);
  f.press(KeyEvent::of(U'j'));
  f.press(KeyEvent::of(U'd'));
  ASSERT_TRUE(std::holds_alternative<ConfirmDeleteMode>(f.app.mode));
  // The question counts entries from one, so row 1 is entry 2.
  EXPECT_EQ(f.status(), "Delete entry 2? [y/N]");
  f.press(KeyEvent::of(U'Y'));
  EXPECT_EQ(f.status(), "Entry deleted.");
  // The deleted row was the last one, so the selection steps back to the entry that is left.
  EXPECT_EQ(f.app.selected_row, 0U);
  f.press(KeyEvent::of(U'd'));
  f.press(KeyEvent::of(U'y'));
  // The list is now empty and the selection stays at 0. It is unsigned, so stepping back once more
  // would wrap to a huge number.
  EXPECT_EQ(f.app.selected_row, 0U);
  // With its last entry gone the mount key itself is gone from the document; no empty list is left
  // behind.
  EXPECT_FALSE(f.app.docs.global_doc.get({"mount"}));
  // With nothing to delete, d must not ask for a confirmation.
  f.press(KeyEvent::of(U'd'));
  EXPECT_TRUE(std::holds_alternative<NormalMode>(f.app.mode));
  // Comments and the untouched sections survive.
  EXPECT_TRUE(f.target_text().starts_with("# kiv configuration\n[sandbox]\nimage = \"img\" # the image\n"));
}

TEST(EditorKeys, AddingAMountThroughItsForm) {
  EditorFixture f;
  open_section(f, 2);
  f.press(KeyEvent::of(U'a'));
  ASSERT_TRUE(std::holds_alternative<EntryFormMode>(f.app.mode));
  f.type("/host/data");
  f.press(key(KeyCode::Tab));
  f.type("/data");
  // The form has eight fields and the focus is on the second. Six presses lead to the last one and
  // the seventh commits the form.
  for (int i = 0; i < 7; ++i) f.press(key(KeyCode::Enter));
  EXPECT_EQ(f.status(), "Entry added.");
  // A new entry is written with all eight keys, the six that were left at their defaults included.
  EXPECT_TRUE(f.target_text().ends_with(
      "\n[[mount]]\nhost = \"/host/data\"\ncontainer = \"/data\"\nmode = \"ro\"\nkind = \"dir\"\nwhen = \"always\"\n"
      "source = \"config\"\ncreate = false\noptional = false\n"))
      << f.target_text();
}

TEST(EditorKeys, CancelledFormLeavesTheDocument) {
  EditorFixture f;
  open_section(f, 2);
  f.press(key(KeyCode::Enter));
  ASSERT_TRUE(std::holds_alternative<EntryFormMode>(f.app.mode));
  // The letter goes into the form's own input; the document would change only at the commit, which
  // Esc prevents.
  f.type("x");
  f.press(key(KeyCode::Esc));
  EXPECT_TRUE(std::holds_alternative<NormalMode>(f.app.mode));
  EXPECT_FALSE(f.app.docs.target_dirty());
  EXPECT_EQ(f.target_text(), test_support::VALID_GLOBAL);
}

TEST(EditorKeys, UntrustedOverlayKeepsTheDoctorOnTheGlobalConfiguration) {
  EditorFixture f(test_support::VALID_GLOBAL, "[sandbox]\nimage = \"local-img\"\n");
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied, because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  // The trust store is looked up below this directory. Pointing it into the fixture keeps the test
  // away from the user's own store and starts it with no trusted overlay.
  setenv("XDG_CONFIG_HOME", (f.dir / "xdg").c_str(), 1);
  f.ctrl(U't');
  f.ctrl(U's');
  EXPECT_EQ(f.status(),
            "No changes to save. Layered validation passed. Doctor: all checks passed. (repository overlay not "
            "trusted: doctor checked the global configuration only)");
  // The doctor saw the global image and not the overlay's, although the validation covered both
  // layers.
  EXPECT_EQ(f.doctor_images, std::vector<std::string>{"img"});
  // Saving records nothing in the trust store.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "xdg/kiv/trusted-repo-overlays.txt"));

  // Once the overlay's bytes are trusted, the doctor checks the layered configuration.
  const std::string root = std::filesystem::canonical(f.dir / "repo").string();
  // An entry pairs the hash of the overlay's bytes with the repository's canonical path, so an
  // edit to the overlay would no longer match it.
  kiv::test_support::write_text(f.dir / "xdg/kiv/trusted-repo-overlays.txt",
                           "sha256:" + sha256_hex(read_text(f.local)) + " " + root + "\n");
  f.ctrl(U's');
  EXPECT_EQ(f.status(), "No changes to save. Layered validation passed. Doctor: all checks passed.");
  // The fixture collects the images over both saves: the first entry is from the untrusted run,
  // the second shows the overlay's image in use.
  EXPECT_EQ(f.doctor_images, (std::vector<std::string>{"img", "local-img"}));
  // The environment is shared by the tests in this process, so the old value is put back, and a
  // variable that was not set is removed again instead of being left empty. The checks above are
  // EXPECTs, which do not return early, so this part is reached when one of them fails.
  if (old) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

// With no input open, Ctrl-A does what a does and opens the form for a new entry. Inside a text
// input the same key goes to the start of the line.
TEST(EditorKeys, ControlLetterActsAsTheLetter) {
  EditorFixture f;
  open_section(f, 2);
  f.ctrl(U'a');
  EXPECT_TRUE(std::holds_alternative<EntryFormMode>(f.app.mode));
}

}  // namespace
}  // namespace kiv::editor
