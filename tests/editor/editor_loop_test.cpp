#include "editor/editor_loop.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/editor_fixture.h"
#include "support/git_repo.h"
#include "support/test_support.h"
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

TEST(EditorBoot, AMissingGlobalFileIsTheLoadError) {
  TempDir dir;
  in_directory(dir.path(), [&] {
    auto app = boot_config_editor(dir / "none.toml", repo_local_config_path(dir.path()));
    ASSERT_FALSE(app);
    EXPECT_NE(app.error().display().find("failed to read"), std::string::npos);
  });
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
  EXPECT_EQ(f.status(), "Saved. Validation passed. Doctor: 2 warnings.");
  EXPECT_FALSE(f.app.run_blocking_step) << "the loop's terminal is not lent past the loop";
}

TEST(EditorLoop, APasteReachesTheFocusedInputAndIsIgnoredElsewhere) {
  test_support::EditorFixture f;
  terminal::MemoryTerminal terminal(terminal::Size{100, 30});
  terminal.push_input("\x1b[200~q\x1b[201~");  // on the sidebar: not a key, so no quit
  terminal.push_input("\r");                    // the Sandbox rows; image is selected
  terminal.push_input("\r\x7f\x7f\x7f");        // edit it and clear "img"
  terminal.push_input("\x1b[200~local/a\nb\x1b[201~");
  terminal.push_input("\r");
  terminal.push_input("q");
  terminal.push_input("n");
  auto ran = run_config_editor(f.app, terminal, f.save);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(f.app.docs.global_doc.get({"sandbox", "image"})->value.string_value, "local/a b");
}

}  // namespace
}  // namespace kiv::editor
