/*
 * Checks the file that hands environment variables to podman: its content and modes, the entries
 * it refuses, and its removal. The returned guard owns the file, so most tests hold it in an inner
 * scope and look at the directory afterwards. Writing also clears out files left by processes that
 * are gone.
 */
#include "podman/env_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;

TEST(WritePodmanEnvFile, PrivateFileWithOneLinePerEntryRemovedWithItsGuard) {
  TempDir temp;
  std::filesystem::path path;
  {
    // The empty value keeps its "=": podman would take a bare "_B2" as a request to copy that
    // variable from its own environment.
    auto file = write_podman_env_file({{"A", "x=y z"}, {"_B2", ""}}, temp / "run", 4242);
    ASSERT_TRUE(file.has_value()) << file.error().display();
    path = file->path();
    EXPECT_EQ(path, temp / "run" / "kiv-env.4242");
    EXPECT_EQ(read_text(path), "A=x=y z\n_B2=\n");
    EXPECT_EQ(test_support::mode_of(path), 0600u);
    EXPECT_EQ(test_support::mode_of(temp / "run"), 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // No entries still give a file, so there is a path to pass on.
  auto empty = write_podman_env_file({}, temp / "run", 4242);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(read_text(empty->path()), "");
}

TEST(WritePodmanEnvFile, RefusesBadEntriesBeforeWriting) {
  TempDir temp;
  auto bad_name = write_podman_env_file({{"1A", "x"}}, temp.path(), 7);
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error().display(), "invalid environment variable name: \"1A\"");
  // A carriage return counts as a newline too. One line holds one entry, so a line break in a
  // value could not be represented.
  auto newline = write_podman_env_file({{"A", "x\ry"}}, temp.path(), 7);
  ASSERT_FALSE(newline.has_value());
  EXPECT_EQ(newline.error().display(), "environment variable A contains a newline");
  EXPECT_FALSE(std::filesystem::exists(temp / "kiv-env.7"));
}

TEST(WritePodmanEnvFile, ReplacesAStaleFileButNeverWritesThroughALink) {
  TempDir temp;
  std::filesystem::create_directories(temp / "run");
  // The link's target does not exist, so writing through the link would create "elsewhere" and
  // show up below.
  std::filesystem::create_symlink(temp / "elsewhere", temp / "run" / "kiv-env.9");
  auto file = write_podman_env_file({{"A", "1"}}, temp / "run", 9);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_FALSE(std::filesystem::exists(temp / "elsewhere"));
  EXPECT_EQ(read_text(temp / "run" / "kiv-env.9"), "A=1\n");
}

TEST(WritePodmanEnvFile, RemovesThisUsersStaleFilesWhoseProcessIsGone) {
  TempDir temp;
  const std::filesystem::path run = temp / "run";
  std::filesystem::create_directories(run);
  // The mode from create_directories depends on the umask, so it is set explicitly.
  chmod(run.c_str(), 0700);
  // A process id that exists (this one's parent) and one that cannot.
  const std::string alive = "kiv-env." + std::to_string(getppid());
  test_support::write_text(run / alive, "A=kept\n", 0600);
  // Far above the largest process id Linux hands out, so no such process can be running.
  test_support::write_text(run / "kiv-env.2147483646", "SECRET=stale\n", 0600);
  test_support::write_text(run / "kiv-env.x", "not ours\n", 0600);
  std::filesystem::create_directories(run / "kiv-env.2147483645");  // not a file
  {
    auto file = write_podman_env_file({{"A", "1"}}, run, 4242);
    ASSERT_TRUE(file.has_value()) << file.error().display();
  }
  EXPECT_TRUE(std::filesystem::exists(run / alive));
  EXPECT_FALSE(std::filesystem::exists(run / "kiv-env.2147483646"));
  EXPECT_TRUE(std::filesystem::exists(run / "kiv-env.x"));
  EXPECT_TRUE(std::filesystem::exists(run / "kiv-env.2147483645"));
  EXPECT_FALSE(std::filesystem::exists(run / "kiv-env.4242"));
}

// The guard has to remember the directory itself and not just its path. Removal by path would
// delete the other file and leave the written one, with its values, in "moved".
TEST(WritePodmanEnvFile, IsRemovedFromTheDirectoryItWasWrittenIn) {
  TempDir temp;
  std::filesystem::path written;
  {
    auto file = write_podman_env_file({{"A", "1"}}, temp / "run", 11);
    ASSERT_TRUE(file.has_value());
    written = file->path();
    // The path now leads somewhere else; the guard still removes the file it wrote.
    std::filesystem::rename(temp / "run", temp / "moved");
    std::filesystem::create_directories(temp / "run");
    test_support::write_text(temp / "run" / "kiv-env.11", "someone else's\n");
  }
  EXPECT_FALSE(std::filesystem::exists(temp / "moved" / "kiv-env.11"));
  EXPECT_EQ(read_text(temp / "run" / "kiv-env.11"), "someone else's\n");
}

}  // namespace
}  // namespace kiv
