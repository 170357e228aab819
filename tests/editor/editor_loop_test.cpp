#include "editor/editor_loop.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/test_support.h"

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
      auto app = boot_config_editor(dir / "global.toml");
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
    auto app = boot_config_editor(dir / "global.toml");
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
    auto app = boot_config_editor(dir / "none.toml");
    ASSERT_FALSE(app);
    EXPECT_NE(app.error().display().find("failed to read"), std::string::npos);
  });
}

}  // namespace
}  // namespace kiv::editor
