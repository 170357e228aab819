// What kiv's Containerfile installs of the tool selection: the packages every sandbox commit
// needs come from its fixed part, which no build argument kiv passes can change, and the
// selection's step asks for nothing the image holds already.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "assets/image_build_context.h"
#include "podman/image.h"
#include "process/child_process.h"
#include "support/fake_podman.h"
#include "support/test_support.h"
#include "tools/tool_catalog_validation.h"
#include "util/text.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

/// The final stage of the Containerfile: from its last FROM on.
std::string_view final_stage(std::string_view text) { return text.substr(text.rfind("\nFROM ") + 1); }

/// The instructions of `stage`, continuation lines joined as the build joins them.
std::vector<std::string> stage_instructions(std::string_view stage) {
  std::vector<std::string> instructions;
  std::string current;
  for (std::string_view line : split_lines(stage)) {
    if (current.empty() && (line.empty() || line.starts_with("#"))) continue;
    if (line.ends_with("\\")) {
      current.append(line.substr(0, line.size() - 1));
      continue;
    }
    current.append(line);
    instructions.push_back(std::move(current));
    current.clear();
  }
  return instructions;
}

/// The names of the build arguments in the last of `calls` to podman.
std::vector<std::string> passed_build_arguments(const std::vector<std::string>& calls) {
  std::vector<std::string> names;
  if (calls.empty()) return names;
  std::string_view call = calls.back();
  for (std::size_t at = call.find("--build-arg "); at != std::string_view::npos;
       at = call.find("--build-arg ", at + 1)) {
    const std::size_t name = at + std::string_view("--build-arg ").size();
    names.emplace_back(call.substr(name, call.find('=', name) - name));
  }
  return names;
}

using SandboxImagePackages = test_support::FakePodmanTest;

TEST_F(SandboxImagePackages, WhatEveryCommitNeedsIsInstalledBeforeAnyArgumentKivPasses) {
  // A build of a selection that names neither git nor openssh-clients.
  install("exit 0", 1);
  SandboxImageRecipe recipe{"localhost/img", "/ctx/Containerfile", {"ripgrep"}, {}};
  ASSERT_TRUE(build_sandbox_image(host(), recipe, false));
  const std::vector<std::string> arguments = passed_build_arguments(calls());
  ASSERT_EQ(arguments, (std::vector<std::string>{"EXTRA_DNF_PACKAGES", "EXTRA_TOOL_DOWNLOADS_B64"}));

  const std::vector<std::string> instructions = stage_instructions(final_stage(containerfile_text()));
  std::size_t first_argument = instructions.size();
  for (std::size_t index = 0; index < instructions.size(); ++index) {
    for (const std::string& name : arguments) {
      if (instructions[index].starts_with("ARG " + name + "=")) first_argument = std::min(first_argument, index);
    }
  }
  ASSERT_LT(first_argument, instructions.size()) << "the final stage declares none of kiv's build arguments";
  for (std::string_view package : tools::COMMIT_DNF_PACKAGES) {
    bool installed = false;
    for (std::size_t index = 0; index < first_argument; ++index) {
      const std::string& instruction = instructions[index];
      if (!instruction.starts_with("RUN dnf -y install ")) continue;
      const std::string_view command = std::string_view(instruction).substr(0, instruction.find(" && "));
      for (std::string_view word : split_unicode_whitespace(command)) installed = installed || word == package;
    }
    EXPECT_TRUE(installed) << package << " is not installed ahead of the build arguments";
  }
}

/// Runs the Containerfile's selection step on the host: `rpm` answers from a list of installed
/// packages and `dnf` notes each call, one a line, since neither can run here.
class SelectionStep : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string text(containerfile_text());
    const std::size_t declared = text.find("ARG EXTRA_DNF_PACKAGES=");
    ASSERT_NE(declared, std::string::npos);
    for (const std::string& instruction : stage_instructions(std::string_view(text).substr(declared))) {
      if (!instruction.starts_with("RUN ")) continue;
      script_ = instruction.substr(4);
      break;
    }
    write_text(dir_ / "bin/rpm",
               "#!/bin/sh\n[ \"$1 $2\" = '-q --quiet' ] || exit 2\ngrep -qxF -- \"$3\" '" +
                   (dir_ / "installed").string() + "'\n",
               0755);
    write_text(dir_ / "bin/dnf", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir_ / "dnf-calls").string() + "'\n", 0755);
  }

  /// The dnf calls of the step for the selection `packages` in an image holding `installed`.
  std::string dnf_calls(const std::string& packages, const std::string& installed) {
    write_text(dir_ / "installed", installed);
    std::filesystem::remove(dir_ / "dnf-calls");
    CaptureOptions options;
    options.environment = std::vector<std::string>{"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin",
                                                   "EXTRA_DNF_PACKAGES=" + packages};
    auto result = run_captured({"sh", "-c", script_}, options);
    EXPECT_TRUE(result && result->status.success()) << (result ? result->stderr_text : result.error().display());
    return std::filesystem::exists(dir_ / "dnf-calls") ? read_text(dir_ / "dnf-calls") : "";
  }

  TempDir dir_;
  std::string script_;
};

TEST_F(SelectionStep, AsksOnlyForWhatTheImageLacksAndEachPackageOnce) {
  struct Case {
    const char* name;
    std::string packages;
    std::string dnf_calls;
  };
  const Case cases[] = {
      {"an empty selection", "", ""},
      {"a selection written before the image installed git itself", "git gh openssh-clients ripgrep",
       "-y install gh ripgrep\nclean all\n"},
      {"a package named twice", "ripgrep gh ripgrep", "-y install ripgrep gh\nclean all\n"},
      {"nothing the image lacks", "git openssh-clients", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dnf_calls(c.packages, "bash\ngit\nopenssh-clients\n"), c.dnf_calls);
  }
}

}  // namespace
}  // namespace kiv
