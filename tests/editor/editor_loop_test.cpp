#include "editor/editor_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "assets/image_build_context.h"
#include "doctor/doctor_checks.h"
#include "editor/editor_keys.h"
#include "editor/editor_render.h"
#include "support/editor_fixture.h"
#include "support/git_repo.h"
#include "support/scoped_variable.h"
#include "support/screen_noting_terminal.h"
#include "support/test_support.h"
#include "terminal/buffer.h"
#include "terminal/memory_terminal.h"

namespace kiv::editor {
namespace {

using kiv::test_support::TempDir;
using kiv::test_support::write_text;

// Runs `body` with `directory` as the working directory, restoring the previous one.
template <typename Body>
void in_directory(const std::filesystem::path& directory, Body body) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(directory);
  body();
  std::filesystem::current_path(previous);
}

constexpr std::string_view GLOBAL = "[sandbox]\nimage = \"img\"\n";

TEST(EditorBoot, OutsideARepositoryNoOverlayIsRead) {
  TempDir dir;
  write_text(dir / "global.toml", std::string(GLOBAL));
  // A stray overlay, a broken one and a link in its place neither appear nor stop the start.
  for (const char* overlay : {"[psp]\nbinary = \"x\"\n", "[psp\n", "<link>"}) {
    SCOPED_TRACE(overlay);
    std::filesystem::remove_all(dir / "work");
    if (std::string_view(overlay) == "<link>") {
      std::filesystem::create_directories(dir / "work/.kiv");
      std::filesystem::create_symlink(dir / "global.toml", dir / "work/.kiv/config.toml");
    } else {
      write_text(dir / "work/.kiv/config.toml", overlay);
    }
    in_directory(dir / "work", [&] {
      auto app = boot_config_editor(dir / "global.toml", repo_local_config_path(dir / "work"));
      ASSERT_TRUE(app) << app.error().display();
      EXPECT_FALSE(app->in_git_repo);
      EXPECT_FALSE(app->docs.local_exists);
      EXPECT_TRUE(app->docs.local_doc.empty());
      EXPECT_TRUE(app->running);
      EXPECT_EQ(app->focus, EditorFocus::Sidebar);
    });
  }
}

TEST(EditorBoot, InsideARepositoryTheOverlayAtItsTopLevelIsLoaded) {
  TempDir dir;
  write_text(dir / "global.toml", std::string(GLOBAL));
  kiv::test_support::make_repository(dir / "repo");
  write_text(dir / "repo/.kiv/config.toml", "[psp]\nbinary = \"x\"\n");
  std::filesystem::create_directories(dir / "repo/sub");
  in_directory(dir / "repo/sub", [&] {
    auto app = boot_config_editor(dir / "global.toml", repo_local_config_path(dir / "repo/sub"));
    ASSERT_TRUE(app) << app.error().display();
    EXPECT_TRUE(app->in_git_repo);
    EXPECT_TRUE(app->docs.local_exists);
    EXPECT_EQ(app->docs.local_doc.render(), "[psp]\nbinary = \"x\"\n");
    EXPECT_EQ(app->docs.target, EditTarget::Global);
  });
}

// The header names the global file as users know it, or the file a --config named instead.
TEST(EditorBoot, TheHeaderNamesTheGlobalFileTheEditorWorksOn) {
  TempDir dir;
  const std::filesystem::path config_home = dir / "config";
  const std::filesystem::path named = dir / "named.toml";
  write_text(config_home / "kiv/config.toml", std::string(GLOBAL));
  write_text(named, std::string(GLOBAL));
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  in_directory(dir.path(), [&] {
    auto default_file = boot_config_editor(config_home / "kiv/config.toml", repo_local_config_path(dir.path()));
    ASSERT_TRUE(default_file) << default_file.error().display();
    EXPECT_EQ(default_file->docs.global_label, "~/.config/kiv/config.toml");
    auto named_file = boot_config_editor(named, repo_local_config_path(dir.path()));
    ASSERT_TRUE(named_file) << named_file.error().display();
    EXPECT_EQ(named_file->docs.global_label, named.string());
    prepare_editor_turn(*named_file);
    terminal::Buffer buffer(terminal::Rect{0, 0, 160, 24});
    terminal::Frame frame{buffer, std::nullopt};
    render_config_editor(*named_file, frame);
    EXPECT_NE(buffer.row_text(1).find("Target: Global (" + named.string() + ")"), std::string::npos)
        << buffer.row_text(1);
  });
  if (previous) {
    setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(EditorBoot, AMissingGlobalFileIsTheLoadError) {
  TempDir dir;
  in_directory(dir.path(), [&] {
    auto app = boot_config_editor(dir / "none.toml", repo_local_config_path(dir.path()));
    ASSERT_FALSE(app);
    EXPECT_NE(app.error().display().find("failed to read"), std::string::npos);
  });
}

// A repository whose overlay is a link: the overlay is refused for everything, and the global
// file is still opened and edited, with the header and the status line saying why.
TEST(EditorBoot, ALinkedOverlayIsRefusedButTheGlobalFileIsEdited) {
  struct Case {
    const char* name;
    bool directory_link;
    std::string reason;
  };
  for (const Case& c : {Case{"linked .kiv", true, ".kiv is a symbolic link"},
                        Case{"linked config.toml", false, ".kiv/config.toml is a symbolic link"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path global = dir / "home/kiv/config.toml";
    write_text(global, std::string(test_support::VALID_GLOBAL));
    kiv::test_support::make_repository(dir / "repo");
    const std::filesystem::path repo = std::filesystem::canonical(dir / "repo");
    write_text(dir / "elsewhere/config.toml", "[psp\n");
    if (c.directory_link) {
      std::filesystem::create_symlink(dir / "elsewhere", repo / ".kiv");
    } else {
      std::filesystem::create_directories(repo / ".kiv");
      std::filesystem::create_symlink(dir / "elsewhere/config.toml", repo / ".kiv/config.toml");
    }
    auto app = boot_config_editor(global, repo_local_config_path(repo));
    ASSERT_TRUE(app) << app.error().display();
    app->doctor = [](DoctorReport&, const Config&) {};
    EXPECT_TRUE(app->in_git_repo);
    EXPECT_EQ(app->overlay_refusal, c.reason);
    EXPECT_FALSE(app->docs.local_exists);
    EXPECT_TRUE(app->docs.local_doc.empty());
    ASSERT_TRUE(app->status);
    EXPECT_EQ(app->status->text, "The repository overlay " + (repo / ".kiv/config.toml").string() +
                                     " is refused: " + c.reason + ". Only the global configuration is edited.");

    prepare_editor_turn(*app);
    terminal::Buffer buffer(terminal::Rect{0, 0, 160, 20});
    terminal::Frame frame{buffer, std::nullopt};
    render_config_editor(*app, frame);
    EXPECT_NE(buffer.row_text(1).find("Repo-local: refused (" + c.reason + ")"), std::string::npos)
        << buffer.row_text(1);

    const SaveConfigTarget save = save_target_document;
    handle_editor_key(*app, terminal::KeyEvent::of(U't', terminal::KeyModifier::Control), save);
    EXPECT_EQ(app->status->text,
              "Repo-local target is disabled: the repository overlay is refused (" + c.reason + ").");
    EXPECT_EQ(app->docs.target, EditTarget::Global);
    handle_editor_key(*app, terminal::KeyEvent::of(U's', terminal::KeyModifier::Control), save);
    EXPECT_TRUE(app->status->text.starts_with("No changes to save. Validation passed.")) << app->status->text;
    EXPECT_EQ(kiv::test_support::read_text(dir / "elsewhere/config.toml"), "[psp\n");
  }
}

/// A repository nested in a workspace the sandbox writes: after the editor started, the
/// sandbox moves it away and puts another repository under its name.
struct SwappedNestedRepository {
  TempDir dir;
  std::filesystem::path global = dir / "home/kiv/config.toml";
  std::filesystem::path nested;  ///< the name the editor started in
  std::filesystem::path moved;   ///< where the repository the editor opened went

  SwappedNestedRepository() {
    write_text(global, std::string(test_support::VALID_GLOBAL));
    kiv::test_support::make_repository(dir / "workspace");
    const std::filesystem::path workspace = std::filesystem::canonical(dir / "workspace");
    nested = workspace / "nested";
    moved = workspace / "moved";
    kiv::test_support::make_repository(nested);
  }
  /// Moves the repository away and makes another one, holding `theirs` as its overlay and
  /// backup, under its name.
  void swap(const std::string& theirs) const {
    std::filesystem::rename(nested, moved);
    kiv::test_support::make_repository(nested);
    write_text(nested / ".kiv/config.toml", theirs);
    write_text(nested / ".kiv/config.toml.bak", theirs);
  }
};

// The editor opens the work tree's top level once, when it starts, and does every overlay
// operation beneath it: the repository swapped in under the same name later never gets one.
TEST(EditorOverlayRoot, ANestedRepositorySwappedAfterStartNeverGetsTheOverlay) {
  const std::string mine = "[psp]\nbinary = \"mine\"\n";
  const std::string backup = "[psp]\nbinary = \"backed up\"\n";
  const std::string theirs = "[psp]\nbinary = \"theirs\"\n";
  struct Case {
    const char* name;
    bool overlay_at_start;
    std::function<void(ConfigDocuments&)> operation;
    std::string expected;  ///< the overlay of the repository the editor opened, afterwards
  };
  const std::vector<Case> cases = {
      {"save", true,
       [](ConfigDocuments& docs) {
         ASSERT_TRUE(docs.local_doc.set({"psp", "binary"}, tomldoc::Value::string("saved")));
         auto saved = save_target_document(docs);
         ASSERT_TRUE(saved) << saved.error().display();
       },
       "[psp]\nbinary = \"saved\"\n"},
      {"restore", true,
       [](ConfigDocuments& docs) {
         auto restored = restore_target_from_backup(docs);
         ASSERT_TRUE(restored) << restored.error().display();
         EXPECT_EQ(restored->outcome, RestoreOutcome::RestoredKeepingReplaced);
       },
       backup},
      {"create", false,
       [](ConfigDocuments& docs) {
         ASSERT_TRUE(docs.local_doc.set({"psp", "binary"}, tomldoc::Value::string("created")));
         auto created = create_local_config_file(docs);
         ASSERT_TRUE(created) << created.error().display();
       },
       "[psp]\nbinary = \"created\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwappedNestedRepository world;
    if (c.overlay_at_start) {
      write_text(world.nested / ".kiv/config.toml", mine);
      write_text(world.nested / ".kiv/config.toml.bak", backup);
    }
    auto app = boot_config_editor(world.global, repo_local_config_path(world.nested));
    ASSERT_TRUE(app) << app.error().display();
    EXPECT_EQ(app->docs.local_exists, c.overlay_at_start);
    app->docs.target = EditTarget::Local;
    world.swap(theirs);

    c.operation(app->docs);
    EXPECT_EQ(kiv::test_support::read_text(world.moved / ".kiv/config.toml"), c.expected);
    EXPECT_EQ(kiv::test_support::read_text(world.nested / ".kiv/config.toml"), theirs);
    EXPECT_EQ(kiv::test_support::read_text(world.nested / ".kiv/config.toml.bak"), theirs);
  }
}

TEST(EditorOverlayRoot, TheRepositoryRootIsNeverCreated) {
  TempDir dir;
  write_text(dir / "global.toml", std::string(test_support::VALID_GLOBAL));
  kiv::test_support::make_repository(dir / "repo");
  const std::filesystem::path repo = std::filesystem::canonical(dir / "repo");
  auto app = boot_config_editor(dir / "global.toml", repo_local_config_path(repo));
  ASSERT_TRUE(app) << app.error().display();
  app->docs.target = EditTarget::Local;
  ASSERT_TRUE(app->docs.local_doc.set({"psp", "binary"}, tomldoc::Value::string("x")));
  std::filesystem::remove_all(repo);

  EXPECT_FALSE(create_local_config_file(app->docs));
  EXPECT_FALSE(save_target_document(app->docs));
  EXPECT_FALSE(std::filesystem::exists(repo));

  // Nor by the writer given the overlay by its path alone.
  ConfigWriteOptions options;
  options.create_directory = true;
  EXPECT_FALSE(write_config_file(ConfigFile{repo / ".kiv/config.toml", ConfigFileRole::Overlay}, "", options));
  EXPECT_FALSE(std::filesystem::exists(repo));
}

TEST(EditorLoop, TheSilentDoctorRunsBehindAValidatingFrameAndTheTerminalIsRestoredAfterIt) {
  test_support::EditorFixture f;
  terminal::MemoryTerminal terminal(terminal::Size{120, 30});
  bool validating_shown = false;
  std::size_t restores_before = 99;
  f.app.doctor = [&](DoctorReport& report, const Config&) {
    // What the user sees while the checks run.
    for (int y = 0; y < 30; ++y) {
      if (terminal.screen().row_text(y).find("Validating\u2026") != std::string::npos) validating_shown = true;
    }
    restores_before = terminal.raw_mode_restores();
    report.warnings = 2;
  };
  terminal.push_input("\x13");  // Ctrl-S
  terminal.push_input("q");
  auto ran = run_config_editor(f.app, terminal, f.save);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_TRUE(validating_shown);
  EXPECT_EQ(restores_before, 0u);
  EXPECT_EQ(terminal.raw_mode_restores(), 1u);
  EXPECT_EQ(f.status(), "No changes to save. Validation passed. Doctor: 2 warnings.");
  EXPECT_FALSE(f.app.run_blocking_step) << "the loop's terminal is not lent past the loop";
}

TEST(EditorLoop, APasteReachesTheFocusedInputAndIsIgnoredElsewhere) {
  test_support::EditorFixture f;
  terminal::MemoryTerminal terminal(terminal::Size{100, 30});
  terminal.push_input("\x1b[200~q\x1b[201~");  // on the sidebar: not a key, so no quit
  terminal.push_input("\r");                   // the Sandbox rows; image is selected
  terminal.push_input("\r\x7f\x7f\x7f");       // edit it and clear "img"
  terminal.push_input("\x1b[200~local/a\nb\x1b[201~");
  terminal.push_input("\r");
  terminal.push_input("q");
  terminal.push_input("n");
  auto ran = run_config_editor(f.app, terminal, f.save);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(f.app.docs.global_doc.get({"sandbox", "image"})->value.string_value, "local/a b");
}

// Runs the editor on `terminal` until its scripted keys run out (the loop then ends with the
// script's error, the state kept for the next keys).
void run_until_the_keys_run_out(test_support::EditorFixture& f, kiv::test_support::ScreenNotingTerminal& terminal) {
  auto ran = run_config_editor(f.app, terminal, f.save);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), "no more scripted input");
  EXPECT_FALSE(terminal.inner().in_raw_mode());
}

// Ctrl-Z over edits not saved yet holds first and changes nothing; pressed again it puts the
// backup back and keeps the file it replaced (the last save) as the `.replaced` copy and as
// the backup, naming the copy; once more, and that save is back.
TEST(EditorLoop, UndoOverUnsavedEditsHoldsThenRestoresKeepingTheLastSave) {
  test_support::EditorFixture f;
  const std::filesystem::path backup = f.global.parent_path() / "config.toml.bak";
  const std::filesystem::path replaced = f.global.parent_path() / "config.toml.replaced-1";
  const std::string down = "\x1b[B";
  std::vector<std::string> screens;
  kiv::test_support::ScreenNotingTerminal terminal(terminal::Size{120, 30}, screens);
  // Desktop Passthrough, its first row (wayland) toggled and saved, then toggled again.
  for (int i = 0; i < 9; ++i) terminal.push_input(down);
  for (const char* key : {"\r", " ", "\x13", " ", "\x1a"}) terminal.push_input(key);
  run_until_the_keys_run_out(f, terminal);
  const std::string saved = std::string(test_support::VALID_GLOBAL) + "\n[desktop_passthrough]\nwayland = true\n";
  EXPECT_EQ(f.saved_texts, std::vector<std::string>{saved});
  EXPECT_EQ(f.status(), UNDO_DROPS_UNSAVED_EDITS);
  // The last frame before the keys ran out.
  EXPECT_NE(screens.back().find(UNDO_DROPS_UNSAVED_EDITS), std::string::npos) << screens.back();
  EXPECT_EQ(kiv::test_support::read_text(f.global), saved);
  EXPECT_EQ(kiv::test_support::read_text(backup), test_support::VALID_GLOBAL);
  EXPECT_FALSE(std::filesystem::exists(replaced));
  EXPECT_TRUE(f.app.docs.target_dirty());

  terminal.push_input("\x1a");
  run_until_the_keys_run_out(f, terminal);
  const std::string restored = "Restored from backup (the file it replaced is kept as " + replaced.string() +
                               " and is now the backup: Ctrl-Z again brings it back). Validation passed. Doctor: "
                               "all checks passed.";
  EXPECT_EQ(f.status(), restored);
  EXPECT_NE(screens.back().find("kept as " + replaced.string()), std::string::npos) << screens.back();
  EXPECT_EQ(kiv::test_support::read_text(f.global), test_support::VALID_GLOBAL);
  EXPECT_EQ(kiv::test_support::read_text(replaced), saved);
  EXPECT_EQ(kiv::test_support::read_text(backup), saved);
  EXPECT_EQ(f.target_text(), test_support::VALID_GLOBAL);
  EXPECT_FALSE(f.app.docs.target_dirty());

  terminal.push_input("\x1a");
  run_until_the_keys_run_out(f, terminal);
  const std::filesystem::path second = f.global.parent_path() / "config.toml.replaced-2";
  EXPECT_EQ(f.status(), "Restored from backup (the file it replaced is kept as " + second.string() +
                            " and is now the backup: Ctrl-Z again brings it back). Validation passed. Doctor: "
                            "all checks passed.");
  EXPECT_EQ(kiv::test_support::read_text(f.global), saved);
  EXPECT_EQ(kiv::test_support::read_text(backup), test_support::VALID_GLOBAL);
  EXPECT_EQ(kiv::test_support::read_text(second), test_support::VALID_GLOBAL);
  EXPECT_EQ(kiv::test_support::read_text(replaced), saved);
  EXPECT_EQ(f.target_text(), saved);
}

// A restore over copies kept before (one by an earlier kiv under the unnumbered name, one by
// an earlier restore) writes over neither: the save it replaces goes to a copy of its own,
// which the status names, and every version is on disk.
TEST(EditorLoop, ARestoreOverAnExistingReplacedCopyKeepsBothVersions) {
  test_support::EditorFixture f;
  const std::filesystem::path dir = f.global.parent_path();
  const std::string older_kivs = std::string(test_support::VALID_GLOBAL) + "# kept by an earlier kiv\n";
  const std::string earlier_restore = std::string(test_support::VALID_GLOBAL) + "# kept by an earlier restore\n";
  kiv::test_support::write_text(dir / "config.toml.replaced", older_kivs);
  kiv::test_support::write_text(dir / "config.toml.replaced-1", earlier_restore);
  std::vector<std::string> screens;
  kiv::test_support::ScreenNotingTerminal terminal(terminal::Size{160, 30}, screens);
  // Desktop Passthrough, its first row (wayland) toggled and saved, then Ctrl-Z.
  for (int i = 0; i < 9; ++i) terminal.push_input("\x1b[B");
  for (const char* key : {"\r", " ", "\x13", "\x1a"}) terminal.push_input(key);
  run_until_the_keys_run_out(f, terminal);

  const std::string saved = std::string(test_support::VALID_GLOBAL) + "\n[desktop_passthrough]\nwayland = true\n";
  const std::filesystem::path kept = dir / "config.toml.replaced-2";
  EXPECT_EQ(f.status(), "Restored from backup (the file it replaced is kept as " + kept.string() +
                            " and is now the backup: Ctrl-Z again brings it back). Validation passed. Doctor: "
                            "all checks passed.");
  EXPECT_NE(screens.back().find("kept as " + kept.string()), std::string::npos) << screens.back();
  EXPECT_EQ(kiv::test_support::read_text(f.global), test_support::VALID_GLOBAL);
  EXPECT_EQ(kiv::test_support::read_text(kept), saved);
  EXPECT_EQ(kiv::test_support::read_text(dir / "config.toml.replaced-1"), earlier_restore);
  EXPECT_EQ(kiv::test_support::read_text(dir / "config.toml.replaced"), older_kivs);
}

// The word to drop unsaved edits holds only for the Ctrl-Z right after the hold: another key
// in between (here a move down, then an edit) and the next Ctrl-Z holds again.
TEST(EditorLoop, AnyOtherKeyAfterTheHoldTakesTheWordBack) {
  struct Case {
    const char* name;
    std::vector<std::string> between;
  };
  for (const Case& c : {Case{"a move", {"j"}}, Case{"an edit", {" "}}, Case{"a paste", {"\x1b[200~x\x1b[201~"}}}) {
    SCOPED_TRACE(c.name);
    test_support::EditorFixture f;
    kiv::test_support::write_text(f.global.parent_path() / "config.toml.bak", "# older\n");
    std::vector<std::string> screens;
    kiv::test_support::ScreenNotingTerminal terminal(terminal::Size{120, 30}, screens);
    for (int i = 0; i < 9; ++i) terminal.push_input("\x1b[B");
    for (const char* key : {"\r", " ", "\x1a"}) terminal.push_input(key);
    for (const std::string& key : c.between) terminal.push_input(key);
    terminal.push_input("\x1a");
    run_until_the_keys_run_out(f, terminal);
    EXPECT_EQ(f.status(), UNDO_DROPS_UNSAVED_EDITS);
    EXPECT_EQ(kiv::test_support::read_text(f.global), test_support::VALID_GLOBAL);
    EXPECT_TRUE(f.app.docs.target_dirty());
  }
}

// An edit of the global file survives a switch to the overlay and back, its mark with it (in
// sight while the overlay is the target, and kept through a save of the overlay), and q asks
// before it goes.
TEST(EditorLoop, AGlobalEditStillAsksBeforeQuittingAfterASwitchToTheOverlayAndBack) {
  struct Case {
    const char* name;
    std::vector<std::string> between;
  };
  for (const Case& c : {Case{"there and back", {"\x14", "\x14"}},
                        Case{"the overlay saved on the way", {"\x14", "\x13", "\x14"}}}) {
    SCOPED_TRACE(c.name);
    test_support::EditorFixture f(test_support::VALID_GLOBAL, "[browser]\nenabled = false\n");
    std::vector<std::string> screens;
    kiv::test_support::ScreenNotingTerminal terminal(terminal::Size{120, 30}, screens);
    // Desktop Passthrough, its first row (wayland) toggled, then the switches, then q.
    for (int i = 0; i < 9; ++i) terminal.push_input("\x1b[B");
    for (const char* key : {"\r", " "}) terminal.push_input(key);
    for (const std::string& key : c.between) terminal.push_input(key);
    terminal.push_input("q");
    run_until_the_keys_run_out(f, terminal);
    EXPECT_TRUE(f.app.running);
    EXPECT_TRUE(std::holds_alternative<UnsavedChangesOverlay>(f.app.overlay));
    EXPECT_EQ(f.status(), "Unsaved changes. Save before quitting? [Y]es / [N]o / [C]ancel");
    EXPECT_NE(screens.back().find("Target: Global (~/.config/kiv/config.toml)    View: Raw  [modified]"),
              std::string::npos)
        << screens.back();
    EXPECT_NE(screens.back().find("│  Save before quitting? "), std::string::npos) << screens.back();
    EXPECT_NE(screens.back().find("[Y] Save & quit  [N] Discard & quit  [C] Cancel"), std::string::npos);
    const bool marked_on_the_overlay = std::any_of(screens.begin(), screens.end(), [](const std::string& screen) {
      return screen.find("Target: Local (.kiv/config.toml)    View: Raw  [Global modified]") != std::string::npos;
    });
    EXPECT_TRUE(marked_on_the_overlay);

    terminal.push_input("n");
    auto ran = run_config_editor(f.app, terminal, f.save);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(kiv::test_support::read_text(f.global), test_support::VALID_GLOBAL);
  }
}

// The doctor's repair after a save puts kiv's Containerfile back over an edited one at kiv's
// default place and keeps the edited one aside: the status names that copy, not only the
// doctor's counts.
TEST(EditorLoop, ASaveThatReplacedAnEditedContainerfileNamesTheKeptCopy) {
  // Every path the doctor may write to in the test's own home.
  std::string global(test_support::VALID_GLOBAL);
  for (const auto& [from, to] : {std::pair{"/c/Containerfile", "~/.config/kiv/Containerfile"},
                                 std::pair{"/c/cache", "~/.cache/kiv"}, std::pair{"/c/gitconfig", "~/gitconfig"},
                                 std::pair{"/k/auth", "~/auth"}, std::pair{"/k/sign", "~/sign"}}) {
    global.replace(global.find(from), std::string_view(from).size(), to);
  }
  test_support::EditorFixture f(global);
  const std::filesystem::path home = f.dir / "home";
  const kiv::test_support::ScopedVariable home_value("HOME", home.c_str());
  const std::filesystem::path containerfile = home / ".config/kiv/Containerfile";
  const std::string edited = std::string(containerfile_text()) + "RUN echo my own step\n";
  write_text(containerfile, edited);
  PodmanHost podman;
  podman.program = (f.dir / "no-podman").string();
  podman.cache_directory.reset();
  f.app.doctor = [&](DoctorReport& report, const Config& config) { run_doctor_checks(report, config, podman); };

  std::vector<std::string> screens;
  kiv::test_support::ScreenNotingTerminal terminal(terminal::Size{240, 30}, screens);
  for (int i = 0; i < 9; ++i) terminal.push_input("\x1b[B");
  for (const char* key : {"\r", " ", "\x13"}) terminal.push_input(key);
  run_until_the_keys_run_out(f, terminal);

  const std::filesystem::path kept = home / ".config/kiv/Containerfile.replaced-1";
  EXPECT_EQ(kiv::test_support::read_text(kept), edited);
  EXPECT_EQ(kiv::test_support::read_text(containerfile), containerfile_text());
  const std::string note =
      " The image build files were refreshed: the edited one kiv replaced is kept as " + kept.string() + ".";
  EXPECT_TRUE(f.status().starts_with("Saved. Validation passed. Doctor: ")) << f.status();
  EXPECT_TRUE(f.status().ends_with(note)) << f.status();
  EXPECT_NE(screens.back().find("kept as " + kept.string()), std::string::npos) << screens.back();
}

}  // namespace
}  // namespace kiv::editor
