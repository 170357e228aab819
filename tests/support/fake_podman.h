#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "plan/build.h"
#include "podman/host.h"
#include "support/test_support.h"

namespace kiv::test_support {

/// A small plan podman can be asked to run.
RunPlan sample_plan();

/// The body of a fake podman for `update-agents`, after the logging line of
/// `FakePodmanTest::install_script`, answering from files beside it: "image" names the image,
/// "ps" lists the file "ps" (or, when there is a file "ps-error", fails with it as its
/// message, as podman does when a container's network namespace is gone), an install run
/// puts "tool.js" (content from the file "content") into the candidate's pnpm-home, copies
/// the file "install-section" (when there is one) into the update directory as the install
/// script would and exits with the number in "install-exit", a verification run (no
/// network) writes the inventory of that file (and then changes the file when there is a
/// file "change-after-verify"). Each run's arguments are kept NUL-separated in "run-N.args".
std::string_view update_agents_podman_body();

/// A fixture with a fake `podman` in a temporary directory, reached through a `PodmanHost`
/// (the process's PATH is never changed). The fake logs each call's words, one call per line.
class FakePodmanTest : public ::testing::Test {
 protected:
  /// A fake that answers "image exists" with `image_exit`, "version" with `version`, "build"
  /// with 0, and runs `run_body` (bash) for "run" calls; "$log" names the call log.
  void install(const std::string& run_body, int image_exit = 0, const std::string& version = "5.0.0");
  /// A fake with the given script body after the logging line.
  void install_script(const std::string& body);

  /// The host that reaches the fake, with its runtime directory and cache in the temporary
  /// directory.
  PodmanHost host() const;

  /// The calls so far, one line each.
  std::vector<std::string> calls() const;

  TempDir temp_;
};

}  // namespace kiv::test_support
