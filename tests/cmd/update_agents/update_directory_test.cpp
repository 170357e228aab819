/*
 * Covers the temporary directory of an update: its creation under a guard, the owner's process id
 * in its name, the sweep of directories whose owner has ended, and the reading of the section line
 * kept inside. The name links the first three, because the sweep learns from it which process to
 * look for. The tests use real directories, links and permissions, since what matters is what
 * happens on disk.
 */
#include "cmd/update_agents/update_directory.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

TEST(UpdateDirectory, CarriesItsOwnersProcessIdAndGoesWithItsGuard) {
  TempDir temp;
  // Declared outside the block so that the path can still be checked once the guard has gone.
  fs::path made;
  {
    auto directory = make_update_directory(temp.path(), 4242);
    ASSERT_TRUE(directory) << directory.error().message;
    made = directory->path();
    EXPECT_EQ(made.parent_path(), temp.path());
    EXPECT_EQ(update_directory_owner(made.filename().string()), 4242);
    // Masked to the nine permission bits; the owner has full access and nobody else has any.
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(made));
}

// The suffix needs six characters, so abcde is refused. The number must be in the form the program
// writes: no sign, no leading zero, not 0, and within pid_t, which 99999999999 exceeds.
TEST(UpdateDirectory, OwnerIsReadOnlyFromItsOwnNames) {
  struct Case {
    const char* name;
    std::optional<pid_t> owner;
  };
  for (const Case& c : std::vector<Case>{{"kiv-update-123-abcdef", 123},
                                         {"kiv-update-123-abcde", std::nullopt},
                                         {"kiv-update-abcdef", std::nullopt},
                                         {"kiv-update-0-abcdef", std::nullopt},
                                         {"kiv-update-0123-abcdef", std::nullopt},
                                         {"kiv-update-+12-abcdef", std::nullopt},
                                         {"kiv-update-99999999999-abcdef", std::nullopt},
                                         {"kiv-env.123", std::nullopt}}) {
    EXPECT_EQ(update_directory_owner(c.name), c.owner) << c.name;
  }
}

TEST(UpdateDirectory, SweepRemovesOnlyDirectoriesOfEndedProcessesNeverFollowingALink) {
  TempDir temp;
  TempDir outside;
  write_text(outside / "keep", "mine\n");
  const pid_t ended = test_support::ended_process_id();
  const std::string dead = "kiv-update-" + std::to_string(ended) + "-abcdef";
  const std::string own = "kiv-update-" + std::to_string(getpid()) + "-abcdef";
  const std::string live = "kiv-update-" + std::to_string(getppid()) + "-abcdef";
  // This name and the next are well formed and carry the ended process's id, so only their file
  // type, a link and a regular file, can keep them from being removed.
  const std::string linked = "kiv-update-" + std::to_string(ended) + "-linked";
  const std::string file = "kiv-update-" + std::to_string(ended) + "-afile1";
  // The dead update's tree as a container may leave it: a link out, an unwritable directory.
  write_text(temp / dead / "inventory.json", "[]");
  fs::create_directory_symlink(outside.path(), temp / dead / "out");
  fs::create_directories(temp / dead / "locked" / "deep");
  // Without write permission on this directory an ordinary user cannot delete the entry deep in
  // it, so the sweep has to change the mode before it can empty the tree.
  fs::permissions(temp / dead / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directories(temp / own);
  fs::create_directories(temp / live);
  fs::create_directory_symlink(outside.path(), temp / linked);
  write_text(temp / file, "not a directory\n");

  // Only the dead directory counts; entries that are passed over do not add to the result.
  EXPECT_EQ(remove_stale_update_directories(temp.path(), getpid()), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / dead)));
  EXPECT_TRUE(fs::is_directory(temp / own));
  EXPECT_TRUE(fs::is_directory(temp / live));
  EXPECT_TRUE(fs::is_symlink(temp / linked));
  EXPECT_TRUE(fs::is_regular_file(temp / file));
  // Two links led here, one inside the removed tree and one beside it; following either could have
  // deleted this file.
  EXPECT_EQ(read_text(outside / "keep"), "mine\n");
}

TEST(UpdateDirectory, InstallSectionIsAShortLineOfPlainWordsInARegularFile) {
  TempDir temp;
  EXPECT_EQ(read_install_section(temp.path()), std::nullopt);
  write_text(temp / "install-section", "installing gemini\n");
  EXPECT_EQ(read_install_section(temp.path()), "installing gemini");
  // Refused in turn: a terminal escape sequence, 80 characters without a newline, and an empty
  // line.
  for (const std::string& refused : {std::string("installing \x1b[2Jx\n"), std::string(80, 'a'), std::string("\n")}) {
    write_text(temp / "install-section", refused);
    EXPECT_EQ(read_install_section(temp.path()), std::nullopt) << refused;
  }
  // The old file must go first, as a link cannot be created over it. The target holds an
  // acceptable line, so the refusal comes from the link alone.
  fs::remove(temp / "install-section");
  write_text(temp / "elsewhere", "installing pi\n");
  fs::create_symlink(temp / "elsewhere", temp / "install-section");
  EXPECT_EQ(read_install_section(temp.path()), std::nullopt);
}

}  // namespace
}  // namespace kiv
