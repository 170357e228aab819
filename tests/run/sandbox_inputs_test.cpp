/*
 * Checks the lines missing_sandbox_key_warnings builds from a Config's two key paths and an
 * optional configuration path. The cases share one temporary directory in which keys are whole,
 * lack their .pub, are empty or cannot be reached. The loop compares the full list of lines and
 * changes nothing on disk, so the cases do not depend on their order.
 */
#include "run/sandbox_inputs.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_text;

TEST(MissingSandboxKeyWarnings, NameEachMissingKeyWhatFailsWithoutItAndKivSetup) {
  TempDir temp;
  const fs::path there = temp / "there";
  // This pair, a key with its .pub beside it, is the one that gives no line.
  write_text(there, "key\n");
  write_text(temp / "there.pub", "ssh-ed25519 AAAA\n");
  const fs::path without_public_half = temp / "alone";
  write_text(without_public_half, "key\n");
  const fs::path empty = temp / "empty";
  write_text(empty, "");
  // The link exists but its target does not, so a check that did not follow links would wrongly
  // count this key as there.
  fs::create_symlink(temp / "nowhere", temp / "dangling");
  struct Case {
    std::string description;
    fs::path auth_key;
    fs::path sign_key;
    std::optional<std::string> config_path;
    std::vector<std::string> lines;
  };
  // The two keys differ in what fails without them: the auth key stops pushes, the signing key
  // stops commits.
  const std::string auth_missing = "warning: auth key file is missing: " + (temp / "auth").string() +
                                   "; pushes over SSH from the sandbox fail without it; run `kiv setup` to create it";
  const std::string sign_missing = "warning: signing key file is missing: " + (temp / "sign").string() +
                                   "; the sandbox signs its commits, so they fail without it; run `kiv setup` to "
                                   "create it";
  // The auth key's line comes before the signing key's, even when both name the same file. A
  // missing private key gives one line and no second one about its .pub; the public half is named
  // only when the private key is there. Below a regular file, as in there/key, the lookup fails
  // with "not a directory", which counts as missing too. Control characters are written out, so
  // the newline in the configuration path becomes a backslash and an n and the warning stays on
  // one line.
  const std::vector<Case> cases = {
      {"both there", there, there, std::nullopt, {}},
      {"both missing, each said once", temp / "auth", temp / "sign", std::nullopt, {auth_missing, sign_missing}},
      {"only the signing key missing", there, temp / "sign", std::nullopt, {sign_missing}},
      {"the signing key without its public half", there, without_public_half, std::nullopt,
       {"warning: signing key's public half is missing: " + (temp / "alone.pub").string() +
        "; the sandbox signs its commits, so they fail without it; run `kiv setup` to make it again"}},
      // An empty key is there: the agent's setup says what is wrong with it.
      {"an empty key", empty, empty, std::nullopt,
       {"warning: auth key's public half is missing: " + (temp / "empty.pub").string() +
        "; pushes over SSH from the sandbox fail without it; run `kiv setup` to make it again",
        "warning: signing key's public half is missing: " + (temp / "empty.pub").string() +
        "; the sandbox signs its commits, so they fail without it; run `kiv setup` to make it again"}},
      {"a link that leads nowhere", temp / "dangling", there, std::nullopt,
       {"warning: auth key file is missing: " + (temp / "dangling").string() +
        "; pushes over SSH from the sandbox fail without it; run `kiv setup` to create it"}},
      {"a directory where a directory cannot be", there / "key", there, std::nullopt,
       {"warning: auth key file is missing: " + (there / "key").string() +
        "; pushes over SSH from the sandbox fail without it; run `kiv setup` to create it"}},
      {"the run's configuration file is named for setup, quoted for the shell", temp / "auth", there,
       "/home/u/my kiv.toml",
       {"warning: auth key file is missing: " + (temp / "auth").string() +
        "; pushes over SSH from the sandbox fail without it; run `kiv setup --config '/home/u/my kiv.toml'` to "
        "create it"}},
      {"control characters in the path and the configuration are escaped", temp / "a\x1b[2Jb", there,
       "/c\nd.toml",
       {"warning: auth key file is missing: " + temp.path().string() +
        "/a\\u{1b}[2Jb; pushes over SSH from the sandbox fail without it; run `kiv setup --config '/c\\nd.toml'` "
        "to create it"}},
  };
  for (const Case& c : cases) {
    Config config;
    config.auth_key = c.auth_key;
    config.sign_key = c.sign_key;
    // Comparing the whole vector also catches an extra line or a changed order.
    EXPECT_EQ(missing_sandbox_key_warnings(config, c.config_path).lines, c.lines) << c.description;
  }
}

}  // namespace
}  // namespace kiv
