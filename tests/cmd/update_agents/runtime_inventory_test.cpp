/*
 * Checks the runtime inventory from both ends: the exact text and JSON that are generated, and
 * what the generated script records when it runs on fake installations. The script tests set up a
 * generation directory on the host, bind it at the paths the script expects, run some setup shell
 * code followed by the script, and parse the resulting JSON into a manifest. Directories persist
 * between runs within one test, so a later run sees the earlier installation and replaces its
 * output file. These tests skip themselves where private mounts are unavailable, while the script
 * text, request and image ID tests run without them.
 */
#include "cmd/update_agents/runtime_inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_runtime/runtime_manifest.h"
#include "assets/embedded.h"
#include "crypto/sha256.h"
#include "support/fake_agents.h"
#include "support/fake_podman.h"
#include "support/private_mounts.h"
#include "support/sample_locks.h"
#include "support/test_support.h"
#include "util/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

TEST(RuntimeInventoryScript, IsAQuotedHereDocumentOfTheProgramAndTheDriver) {
  // The shell agent has no runtime to record, so it is dropped from the expected list, while pi
  // and claude keep the order they were passed in.
  const std::string script = build_runtime_inventory_script({AgentKind::pi, AgentKind::shell, AgentKind::claude});
  const std::string program(embedded_asset("agent_runtime/runtime_inventory.js"));
  // The quotes around the delimiter keep the shell from expanding dollar signs and backticks in
  // the JavaScript. The leading newline lets the script follow setup text that lacks a final one.
  // The driver asks pnpm for its packages only when pi or gemini is listed; the other agents work
  // with an empty map.
  EXPECT_EQ(script, "\nnode <<'KIV_RUNTIME_INVENTORY'\n" + program +
                        "const agents = [\"pi\",\"claude\"];\n"
                        "const dependencies = agents.includes(\"pi\") || agents.includes(\"gemini\") ? "
                        "pnpmGlobalDependencies() : new Map();\n"
                        "fs.writeFileSync(INVENTORY_FILE, JSON.stringify(snapshot(agents, dependencies)));\n"
                        "KIV_RUNTIME_INVENTORY\n");
  // The here-document cannot end early.
  for (std::string_view line : split_lines(program)) EXPECT_NE(line, "KIV_RUNTIME_INVENTORY");
}

TEST(RuntimeRequest, NamesEachEnabledAgentsProviderWithPiAsInstalled) {
  Config config;
  config.enabled_agents = {AgentKind::pi, AgentKind::codex};
  config.agent_providers = test_support::built_in_agent_providers();
  // Keys come out sorted, so codex precedes pi although pi was enabled first. The pi package is
  // the name passed as the second argument.
  EXPECT_EQ(json::write_compact(build_runtime_request(config, "@a/pi")),
            R"({"codex":{"installer":"codex","type":"builtin_installer"},"pi":{"package":"@a/pi","type":"pnpm"}})");
  config.enabled_agents = {AgentKind::gemini, AgentKind::opencode};
  // Keeps only the gemini provider, which leaves opencode enabled but without one. The next
  // expectation shows that such an agent is written as null and not omitted.
  config.agent_providers = {config.agent_providers[3]};
  EXPECT_EQ(json::write_compact(build_runtime_request(config, "@a/pi")),
            R"({"gemini":{"package":"@google/gemini-cli","type":"pnpm"},"opencode":null})");
  config.enabled_agents = {};
  EXPECT_EQ(json::write_compact(build_runtime_request(config, "@a/pi")), "{}");
}

class SandboxImageId : public test_support::FakePodmanTest {};

TEST_F(SandboxImageId, AcceptsSixtyFourHexDigitsWithOrWithoutPrefix) {
  // Upper-case digits are accepted and returned unchanged, not lowered.
  const std::string digits(64, 'A');
  struct Case {
    std::string output;
    std::string expected;
  } cases[] = {
      {digits + "\n", digits},
      {"  sha256:" + std::string(64, 'f') + "\r\n", "sha256:" + std::string(64, 'f')},
      {"sha256:" + std::string(63, 'f') + "\n", "Podman returned an invalid image ID"},
      {std::string(63, 'f') + "g\n", "Podman returned an invalid image ID"},
      {"\n", "Podman returned an invalid image ID"},
  };
  // Each expected string is either the ID or the error message, and one comparison covers both
  // outcomes. Surrounding blanks and line ends are trimmed and a sha256: prefix is kept. The
  // rejected cases are one digit short (63), the right length but ending in a non-hex g, and empty
  // after trimming.
  for (const Case& item : cases) {
    // The output goes through a file so that spaces and the carriage return reach the caller
    // exactly, without shell quoting.
    write_text(temp_ / "image-id", item.output);
    install_script("cat \"" + (temp_ / "image-id").string() + "\"\n");
    auto id = inspect_sandbox_image_id(host(), "localhost/img");
    EXPECT_EQ(id ? *id : id.error().message, item.expected) << item.output;
  }
  EXPECT_EQ(calls().back(), "image inspect --format {{.Id}} localhost/img");

  // When podman itself fails, its stderr is appended to the advice without the trailing newline.
  install_script("echo 'Error: localhost/img: image not known' >&2; exit 125\n");
  auto missing = inspect_sandbox_image_id(host(), "localhost/img");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "cannot identify sandbox image; run kiv update-image: Error: localhost/img: image not known");
}

/// A verification container's world on the host: the four runtime directories of one
/// generation, an output directory, and a fake pnpm with a registry.
class RuntimeInventoryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp and also prevents the test body from running, so generation_
    // stays empty in that case.
    if (auto reason = test_support::private_mounts_unavailable()) GTEST_SKIP() << *reason;
    fs::create_directories(dir_ / "generation");
    // Canonicalising needs an existing path, so the directory is created first.
    generation_ = fs::canonical(dir_ / "generation");
    for (std::string_view name : {"pnpm-home", "codex-install", "opencode-install", "claude-install"}) {
      fs::create_directories(generation_ / name);
    }
    fs::create_directories(dir_ / "out");
    test_support::write_fake_registry(dir_ / "registry");
  }

  /// Runs `setup` (bash, as the install would have left things), then the inventory.
  CapturedOutput inventory(const std::string& setup, const std::vector<AgentKind>& agents) const {
    test_support::PrivateMountRun run;
    // These pairs define how container paths become manifest paths: a file at
    // /usr/local/pnpm/bin/pi is recorded as pnpm-home/bin/pi, relative to the generation. The
    // registry and the output directory lie outside the generation.
    run.binds = {{generation_ / "pnpm-home", "/usr/local/pnpm"},
                 {generation_ / "codex-install", "/opt/codex-home"},
                 {generation_ / "opencode-install", "/opt/opencode-home"},
                 {generation_ / "claude-install", "/opt/claude-home"},
                 {dir_ / "registry", "/opt/fake-registry"},
                 {dir_ / "out", "/run/kiv-update"}};
    run.files = {{test_support::fake_pnpm_program(), "/usr/local/bin/pnpm"}};
    run.environment = {"PNPM_HOME=/usr/local/pnpm", "PNPM_CONFIG_GLOBAL_BIN_DIR=/usr/local/pnpm/bin"};
    // With set -e, a failing setup command ends the run before the inventory starts, so its status
    // is reported instead of a result from a half-built installation.
    run.script = "set -e\n" + setup + build_runtime_inventory_script(agents);
    return test_support::run_in_private_mounts(run);
  }

  RuntimeManifest manifest() const {
    // Reads whatever the latest run wrote, so call it before the next run if the earlier result is
    // still needed.
    auto built = manifest_from_inventory(read_text(dir_ / "out" / "inventory.json"), "image", json::Value::object());
    // ASSERT macros cannot be used in a function that returns a value; googletest reports the
    // exception as a test failure.
    if (!built) throw std::runtime_error(built.error().message);
    return *built;
  }

  // The result points into the manifest passed in, so that manifest must outlive it. A missing key
  // gives null.
  const RuntimeManifest::Entry* find(const RuntimeManifest& manifest, std::string_view key) const {
    for (const auto& entry : manifest.entries) {
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }

  TempDir dir_;
  fs::path generation_;
};

std::string describe(const CapturedOutput& output) {
  return "status " + output.status.display() + "\nstdout:\n" + output.stdout_text + "\nstderr:\n" + output.stderr_text;
}

// Lays out each tool with the indirection the inventory must follow. The codex launcher goes
// through current to releases/0.50.0, which holds one binary under two hard-linked names. The
// claude launcher is a relative link: from .local/bin, ../share/claude/versions/2.0.0 leads to
// .local/share/claude/versions/2.0.0. The doubled backslashes leave \n for the shell's printf to
// interpret.
const std::string install_all =
    "pnpm add -g @morvaine-works/pi-coding-agent >/dev/null\n"
    "pnpm add -g @google/gemini-cli >/dev/null\n"
    "mkdir -p /opt/codex-home/packages/standalone/releases/0.50.0/bin\n"
    "printf '#!/bin/sh\\necho codex\\n' >/opt/codex-home/packages/standalone/releases/0.50.0/bin/codex\n"
    "chmod 755 /opt/codex-home/packages/standalone/releases/0.50.0/bin/codex\n"
    "ln /opt/codex-home/packages/standalone/releases/0.50.0/bin/codex "
    "/opt/codex-home/packages/standalone/releases/0.50.0/bin/codex-again\n"
    "ln -s releases/0.50.0 /opt/codex-home/packages/standalone/current\n"
    "ln -s /opt/codex-home/packages/standalone/current/bin/codex /usr/local/pnpm/codex\n"
    "mkdir -p /opt/claude-home/.local/bin /opt/claude-home/.local/share/claude/versions\n"
    "printf 'claude binary' >/opt/claude-home/.local/share/claude/versions/2.0.0\n"
    "ln -s ../share/claude/versions/2.0.0 /opt/claude-home/.local/bin/claude\n"
    "printf '#!/usr/bin/env bash\\n' >/usr/local/pnpm/claude\n"
    "mkdir -p /opt/opencode-home/.opencode/bin\n"
    "printf 'opencode binary' >/opt/opencode-home/.opencode/bin/opencode\n";

TEST_F(RuntimeInventoryRun, OnlyShellGivesAnEmptyInventoryWithoutAskingPnpm) {
  // Removing pnpm first means that a call to it could not succeed.
  auto run = inventory("rm /usr/local/bin/pnpm\n", {AgentKind::shell});
  ASSERT_TRUE(run.status.success()) << describe(run);
  EXPECT_EQ(read_text(dir_ / "out" / "inventory.json"), "[]");
}

TEST_F(RuntimeInventoryRun, FingerprintsEveryToolAndVerifiesAgainstTheGeneration) {
  auto run = inventory(install_all,
                       {AgentKind::pi, AgentKind::claude, AgentKind::codex, AgentKind::gemini, AgentKind::opencode});
  ASSERT_TRUE(run.status.success()) << describe(run);
  const RuntimeManifest built = manifest();
  // Checks the manifest against the host directories, which works because its paths are relative
  // to the generation and not to the container's mounts.
  auto verified = verify_manifest_on_disk(built, generation_);
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_TRUE(*verified);

  // Keys join the package name and the path below its node_modules directory, so the root has an
  // empty remainder and ends in a slash. The random installation directory appears in the path but
  // not in the key.
  const auto* pi_root = find(built, "pnpm:@morvaine-works/pi-coding-agent/");
  ASSERT_NE(pi_root, nullptr);
  EXPECT_EQ(pi_root->kind, EntryKind::directory);
  EXPECT_TRUE(pi_root->path.starts_with("pnpm-home/global/v10/")) << pi_root->path;
  EXPECT_TRUE(pi_root->path.ends_with("/node_modules")) << pi_root->path;
  // The installation's bookkeeping is left out, a file of that name deeper in is not.
  EXPECT_EQ(find(built, "pnpm:@morvaine-works/pi-coding-agent/.modules.yaml"), nullptr);
  const auto* deeper = find(built,
                            "pnpm:@morvaine-works/pi-coding-agent/.pnpm/@morvaine-works+pi-coding-agent@0.9.0/"
                            "node_modules/@morvaine-works/pi-coding-agent/dist/lib/.modules.yaml");
  ASSERT_NE(deeper, nullptr);
  EXPECT_EQ(deeper->raw, sha256_hex("deeper bookkeeping of the package itself\n"));
  const auto* package_link = find(built, "pnpm:@morvaine-works/pi-coding-agent/@morvaine-works/pi-coding-agent");
  ASSERT_NE(package_link, nullptr);
  EXPECT_EQ(package_link->kind, EntryKind::link);
  // For a link, raw is the target text itself, not a hash of what it points to.
  EXPECT_EQ(package_link->raw,
            "../.pnpm/@morvaine-works+pi-coding-agent@0.9.0/node_modules/@morvaine-works/pi-coding-agent");

  // Launchers are shims: their digest forgets pnpm's random installation directory.
  const auto* launcher = find(built, "launcher:pi");
  ASSERT_NE(launcher, nullptr);
  EXPECT_EQ(launcher->path, "pnpm-home/bin/pi");
  // The raw value covers the file as written, including the random directory, while digest covers
  // the normalised text below.
  EXPECT_NE(launcher->digest, launcher->raw);
  const std::string normalised =
      "#!/bin/sh\n# cmd-shim-target=$PNPM_INSTALL/node_modules/@morvaine-works/pi-coding-agent/dist/cli.js\n"
      "exec node \"$PNPM_INSTALL/node_modules/@morvaine-works/pi-coding-agent/dist/cli.js\" \"$@\"\n";
  EXPECT_EQ(launcher->digest, sha256_hex(normalised));
  ASSERT_NE(find(built, "launcher:gemini"), nullptr);
  ASSERT_NE(find(built, "pnpm:@google/gemini-cli/.bin/gemini"), nullptr);

  // codex: the release tree the current link leads to, hard links hashed once, the launcher.
  const auto* codex = find(built, "codex:release/bin/codex");
  const auto* again = find(built, "codex:release/bin/codex-again");
  ASSERT_NE(codex, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(codex->path, "codex-install/packages/standalone/releases/0.50.0/bin/codex");
  EXPECT_EQ(codex->raw, again->raw);
  EXPECT_EQ(find(built, "launcher:codex")->kind, EntryKind::link);
  // The setup creates no such launcher, and its absence leaves out the entry without failing the
  // run.
  EXPECT_EQ(find(built, "launcher:codex-code-mode-host"), nullptr);
  // claude: the launcher link, the binary it resolves to, the wrapper.
  EXPECT_EQ(find(built, "launcher:claude")->raw, "../share/claude/versions/2.0.0");
  EXPECT_EQ(find(built, "claude:binary")->path, "claude-install/.local/share/claude/versions/2.0.0");
  EXPECT_EQ(find(built, "launcher:claude-wrapper")->path, "pnpm-home/claude");
  EXPECT_EQ(find(built, "opencode:bin/opencode")->raw, sha256_hex("opencode binary"));
  EXPECT_EQ(find(built, "opencode:bin/")->kind, EntryKind::directory);
}

TEST_F(RuntimeInventoryRun, TwoInstallationsOfTheSamePackagesAreEquivalent) {
  auto first = inventory(install_all, {AgentKind::pi, AgentKind::gemini});
  ASSERT_TRUE(first.status.success()) << describe(first);
  // Must be parsed before the second run, which writes to the same inventory.json.
  const RuntimeManifest before = manifest();
  // Reinstalling moves both packages to new randomly named installations.
  auto second =
      inventory("pnpm add -g @morvaine-works/pi-coding-agent >/dev/null\npnpm add -g @google/gemini-cli >/dev/null\n",
                {AgentKind::pi, AgentKind::gemini});
  ASSERT_TRUE(second.status.success()) << describe(second);
  const RuntimeManifest after = manifest();
  // The raw values differ because the shim names its installation directory, which shows that the
  // reinstall really moved it. Equivalence therefore has to rest on the normalised content.
  EXPECT_NE(find(before, "launcher:pi")->raw, find(after, "launcher:pi")->raw);
  EXPECT_TRUE(manifests_equivalent(before, after));
}

TEST_F(RuntimeInventoryRun, ALinkOutOfAPnpmInstallationAbortsTheInventory) {
  // The glob stands in for the random directory name, which the test cannot know beforehand.
  auto run = inventory(
      "pnpm add -g @google/gemini-cli >/dev/null\n"
      "for scope in /usr/local/pnpm/global/v10/*/node_modules/@google; do ln -s /etc \"$scope/escape\"; done\n",
      {AgentKind::gemini});
  EXPECT_FALSE(run.status.success());
  EXPECT_THAT(run.stderr_text, HasSubstr("pnpm dependency escapes isolated installation: "));
  // The script writes its file only after the whole snapshot is built, so an aborted run leaves
  // nothing behind to be mistaken for a result.
  EXPECT_FALSE(fs::exists(dir_ / "out" / "inventory.json"));
}

TEST_F(RuntimeInventoryRun, AnEmptyPnpmRuntimeOrAFileOutsideTheMountsAbortsTheInventory) {
  auto empty = inventory("", {AgentKind::pi});
  EXPECT_FALSE(empty.status.success());
  EXPECT_THAT(empty.stderr_text, HasSubstr("pnpm runtime has no installed dependencies"));

  // Asks for claude alone, so the still empty pnpm runtime plays no part. The wrapper file is
  // supplied to leave the link's target as the only problem, and the error names that resolved
  // target, not the link.
  auto escaping = inventory(
      "mkdir -p /opt/claude-home/.local/bin\nln -s /etc/hostname /opt/claude-home/.local/bin/claude\n"
      "printf x >/usr/local/pnpm/claude\n",
      {AgentKind::claude});
  EXPECT_FALSE(escaping.status.success());
  EXPECT_THAT(escaping.stderr_text, HasSubstr("runtime file escapes managed mounts: /etc/hostname"));
}

}  // namespace
}  // namespace kiv
