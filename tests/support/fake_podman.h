#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plan/build.h"
#include "podman/host.h"
#include "support/test_support.h"

namespace kiv::test_support {

/// A small plan podman can be asked to run.
RunPlan sample_plan();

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
