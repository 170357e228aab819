#include "editor/editor_save.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_write.h"
#include "config/repo_overlay_trust.h"
#include "support/editor_fixture.h"
#include "support/repo_with_overlay.h"

namespace kiv::editor {
namespace {

using kiv::test_support::RepoWithOverlay;
using kiv::test_support::write_text;

constexpr std::string_view OVERLAY = "[sandbox]\nimage = \"local\"\n";

/// The configuration directory (and with it the trust store the editor reads) pointed into
/// the test's directory while it lives.
class ConfigHome {
 public:
  explicit ConfigHome(const std::filesystem::path& directory) {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    setenv("XDG_CONFIG_HOME", directory.c_str(), 1);
  }
  ~ConfigHome() {
    if (saved_) {
      setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
  }
  ConfigHome(const ConfigHome&) = delete;
  ConfigHome& operator=(const ConfigHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The editor lets the doctor use an overlay exactly when a run would merge it without asking.
TEST(EditorSave, TheDoctorsTrustAnswerIsTheRuns) {
  struct Case {
    const char* why;
    std::function<void(RepoWithOverlay&)> arrange;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"no store", [](RepoWithOverlay&) {}, false},
      {"the content is trusted", [](RepoWithOverlay& w) { write_text(w.store, w.store_line(OVERLAY)); }, true},
      {"the content changed since", [](RepoWithOverlay& w) { write_text(w.store, w.store_line("[sandbox]\n")); },
       false},
      {"a root written with a trailing slash",
       [](RepoWithOverlay& w) { write_text(w.store, w.store_line(OVERLAY, w.repo.string() + "/")); }, true},
      {"a root written with doubled separators",
       [](RepoWithOverlay& w) {
         std::string doubled = w.repo.string();
         doubled.insert(doubled.rfind('/'), "/");
         write_text(w.store, w.store_line(OVERLAY, doubled));
       },
       true},
      {"an entry without a digest", [](RepoWithOverlay& w) { write_text(w.store, w.repo.string() + "\n"); }, false},
      {"an overlay that is a link out of the repository",
       [](RepoWithOverlay& w) {
         write_text(w.base / "elsewhere.toml", std::string(OVERLAY));
         std::filesystem::remove(w.overlay);
         std::filesystem::create_symlink(w.base / "elsewhere.toml", w.overlay);
         write_text(w.store, w.store_line(OVERLAY));
       },
       false},
      {"a .kiv directory that leads out of the repository",
       [](RepoWithOverlay& w) {
         write_text(w.base / "outside/config.toml", std::string(OVERLAY));
         std::filesystem::remove_all(w.repo / ".kiv");
         std::filesystem::create_directory_symlink(w.base / "outside", w.repo / ".kiv");
         write_text(w.store, w.store_line(OVERLAY));
       },
       false},
      {"a link within the repository",
       [](RepoWithOverlay& w) {
         write_text(w.repo / "shared.toml", std::string(OVERLAY));
         std::filesystem::remove(w.overlay);
         std::filesystem::create_symlink("../shared.toml", w.overlay);
         write_text(w.store, w.store_line(OVERLAY));
       },
       true},
      {"the overlay is the global file itself",
       [](RepoWithOverlay& w) {
         w.global = w.overlay;
         write_text(w.store, w.store_line(OVERLAY));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RepoWithOverlay world(OVERLAY);
    ConfigHome home(world.config_home);
    c.arrange(world);

    Warnings warnings;
    auto run = resolve_trusted_repo_overlay(query_git_repository(world.repo), world.global, world.store,
                                            never_ask_trust_prompt(), warnings);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->has_value(), c.trusted);

    ConfigDocuments docs;
    docs.global_path = world.global;
    docs.local_path = world.overlay;
    docs.local_doc = *tomldoc::Document::parse(kiv::test_support::read_text(world.overlay));
    docs.local_exists = true;
    docs.target = EditTarget::Local;
    EXPECT_EQ(overlay_trusted_for_doctor(docs), c.trusted);
  }
}

// The doctor is driven by the editor's own text, so that text is what must be trusted: a
// trusted file put at the overlay's path after the save does not vouch for other text, and
// the editor's trusted text stays trusted whatever the path holds by then.
TEST(EditorSave, TheDoctorsTrustIsForTheEditorsOwnTextNotWhatThePathHoldsNow) {
  const std::string edited = std::string(OVERLAY) + "network = \"none\"\n";
  struct Case {
    const char* why;
    std::string trusted_text;
    std::string text_at_the_path;
    std::string editors_text;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"trusted content swapped in under untrusted text", std::string(OVERLAY), std::string(OVERLAY), edited, false},
      {"the editor's trusted text, the path changed since", std::string(OVERLAY), edited, std::string(OVERLAY), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RepoWithOverlay world(c.text_at_the_path);
    ConfigHome home(world.config_home);
    write_text(world.store, world.store_line(c.trusted_text));

    ConfigDocuments docs;
    docs.global_path = world.global;
    docs.local_path = world.overlay;
    docs.local_doc = *tomldoc::Document::parse(c.editors_text);
    docs.local_exists = true;
    docs.target = EditTarget::Local;
    EXPECT_EQ(overlay_trusted_for_doctor(docs), c.trusted);
  }
}

// Ctrl-Z over a file that another program changed since the editor read it is held as a save
// is: the first press says so and changes nothing, the second restores and keeps that change
// beside the file, naming it.
TEST(EditorSave, UndoOverAFileAnotherProgramChangedAsksForASecondUndo) {
  test_support::EditorFixture f;
  const std::filesystem::path backup = f.global.parent_path() / "config.toml.bak";
  const std::string older = std::string(test_support::VALID_GLOBAL) + "# the older one\n";
  write_text(backup, older);
  const std::string theirs = std::string(test_support::VALID_GLOBAL) + "# added by another program\n";
  write_text(f.global, theirs);

  const std::filesystem::path kept = f.global.parent_path() / "config.toml.replaced-1";
  f.ctrl(U'z');
  EXPECT_EQ(f.status(), "Not restored: " + f.global.string() +
                            " was changed by another program since the editor read it. Press Ctrl-Z again to "
                            "replace it with the backup (that version is then kept beside it as " +
                            f.global.string() + ".replaced-<n>).");
  EXPECT_EQ(f.app.status->level, StatusLevel::Warning);
  EXPECT_EQ(kiv::test_support::read_text(f.global), theirs);
  EXPECT_EQ(f.target_text(), test_support::VALID_GLOBAL);
  EXPECT_TRUE(f.doctor_images.empty());
  EXPECT_FALSE(std::filesystem::exists(kept));

  f.ctrl(U'z');
  EXPECT_EQ(f.status(), "Restored from backup (the other program's version is kept as " + kept.string() +
                            " and is now the backup: Ctrl-Z again brings it back). Validation passed. Doctor: all "
                            "checks passed.");
  EXPECT_EQ(kiv::test_support::read_text(f.global), older);
  EXPECT_EQ(kiv::test_support::read_text(kept), theirs);
  EXPECT_EQ(kiv::test_support::read_text(backup), theirs);
  EXPECT_EQ(f.target_text(), older);

  // The editor knows what it restored: the next undo is not held, and brings that version back;
  // the version it replaces is kept in a copy of its own.
  f.ctrl(U'z');
  const std::filesystem::path second = f.global.parent_path() / "config.toml.replaced-2";
  EXPECT_EQ(f.status(), "Restored from backup (the file it replaced is kept as " + second.string() +
                            " and is now the backup: Ctrl-Z again brings it back). Validation passed. Doctor: all "
                            "checks passed.");
  EXPECT_EQ(kiv::test_support::read_text(f.global), theirs);
  EXPECT_EQ(kiv::test_support::read_text(backup), older);
  EXPECT_EQ(kiv::test_support::read_text(second), older);
  EXPECT_EQ(kiv::test_support::read_text(kept), theirs);
  EXPECT_EQ(f.target_text(), theirs);
}

// A second save with nothing changed writes nothing: the backup still holds the text before
// the edit, so that the undo after it brings that text back.
TEST(EditorSave, EditSaveSaveUndoGivesBackTheTextBeforeTheEdit) {
  struct Case {
    const char* name;
    EditTarget target;
    std::string expected_second;
  };
  const std::vector<Case> cases = {
      {"global", EditTarget::Global, "No changes to save. Validation passed. Doctor: all checks passed."},
      {"overlay", EditTarget::Local,
       std::string("No changes to save. Layered validation passed. Doctor: all checks passed.") +
           std::string(UNTRUSTED_OVERLAY_NOTE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string overlay = "# the overlay\n[browser]\nenabled = false\n";
    test_support::EditorFixture f(test_support::VALID_GLOBAL, overlay);
    ConfigHome home(f.dir / "xdg");
    if (c.target == EditTarget::Local) f.ctrl(U't');
    const std::filesystem::path path = c.target == EditTarget::Global ? f.global : f.local;
    const std::string before = kiv::test_support::read_text(path);
    // Desktop Passthrough, its first row (wayland), toggled.
    for (int i = 0; i < 9; ++i) f.press(terminal::KeyEvent::of(terminal::KeyCode::Down));
    f.press(terminal::KeyEvent::of(terminal::KeyCode::Enter));
    f.press(terminal::KeyEvent::of(U' '));
    ASSERT_TRUE(f.app.docs.target_dirty());

    f.ctrl(U's');
    ASSERT_TRUE(f.status().starts_with("Saved.")) << f.status();
    const std::string edited = kiv::test_support::read_text(path);
    ASSERT_NE(edited, before);
    struct stat first {};
    ASSERT_EQ(stat(path.c_str(), &first), 0);

    f.ctrl(U's');
    EXPECT_EQ(f.status(), c.expected_second);
    EXPECT_EQ(f.doctor_images.size(), 2u);  // the checks ran again
    struct stat second {};
    ASSERT_EQ(stat(path.c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);  // not replaced
    EXPECT_EQ(kiv::test_support::read_text(config_backup_path(path)), before);

    f.ctrl(U'z');
    EXPECT_EQ(kiv::test_support::read_text(path), before);
    EXPECT_EQ(f.target_text(), before);
    EXPECT_FALSE(f.app.docs.target_dirty());
  }
}

// A second save of a configuration that does not load still says what is wrong, and that
// nothing was written.
TEST(EditorSave, ASecondSaveOfAnInvalidFileStillValidates) {
  test_support::EditorFixture f;
  ASSERT_TRUE(f.app.docs.target_doc().set({"sandbox", "image"}, tomldoc::Value::string(" ")));
  f.app.docs.target_dirty() = true;
  f.ctrl(U's');
  ASSERT_TRUE(std::holds_alternative<ValidationErrorOverlay>(f.app.overlay));
  f.press(terminal::KeyEvent::of(U'k'));
  f.ctrl(U's');
  EXPECT_TRUE(f.status().starts_with("No changes to save. Validation error: ")) << f.status();
  EXPECT_TRUE(std::holds_alternative<ValidationErrorOverlay>(f.app.overlay));
  EXPECT_EQ(kiv::test_support::read_text(f.global.parent_path() / "config.toml.bak"), test_support::VALID_GLOBAL);
}

}  // namespace
}  // namespace kiv::editor
