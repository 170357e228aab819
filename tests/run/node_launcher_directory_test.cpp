/*
 * Checks that write_node_launcher_directory puts the launcher script in a private directory named
 * after the given process id, and that dropping the returned object removes it. The second test
 * first plants directories for an ended process and a running one, to show which of them a new
 * call clears away. Both tests work inside their own temporary runtime directory.
 */
#include "run/node_launcher_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plan/node_launcher.h"
#include "process/child_process.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::mode_of;
using test_support::read_text;
using test_support::TempDir;

TEST(NodeLauncherDirectory, HoldsTheLauncherForTheRunAndGoesWithIt) {
  TempDir temp;
  const std::filesystem::path runtime = temp / "runtime";
  std::filesystem::create_directories(runtime);
  const auto own = static_cast<std::uint32_t>(getpid());
  const std::filesystem::path expected = runtime / ("kiv-node-launcher-" + std::to_string(own));
  {
    auto directory = write_node_launcher_directory(runtime, own);
    ASSERT_TRUE(directory.has_value()) << directory.error().display();
    EXPECT_EQ(directory->path(), expected);
    EXPECT_EQ(mode_of(expected), 0700u);
    EXPECT_EQ(read_text(expected / "kiv-node-runtime"), node_launcher_script());
    EXPECT_EQ(mode_of(expected / "kiv-node-runtime"), 0755u);
  }
  // The object went out of scope with the block above, so this looks at what its destructor left.
  EXPECT_FALSE(std::filesystem::exists(expected));
}

TEST(NodeLauncherDirectory, KilledRunsLeftoversGoLiveRunsStay) {
  TempDir temp;
  const std::filesystem::path runtime = temp / "runtime";
  const std::filesystem::path gone =
      runtime / ("kiv-node-launcher-" + std::to_string(test_support::ended_process_id()));
  // The parent process is still running during the test, so its id marks a directory in use.
  const std::filesystem::path alive = runtime / ("kiv-node-launcher-" + std::to_string(getppid()));
  test_support::write_text(gone / "kiv-node-runtime", "old");
  test_support::write_text(alive / "kiv-node-runtime", "another run's");
  auto directory = write_node_launcher_directory(runtime, static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(directory.has_value()) << directory.error().display();
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_EQ(read_text(alive / "kiv-node-runtime"), "another run's");
}

}  // namespace
}  // namespace kiv
