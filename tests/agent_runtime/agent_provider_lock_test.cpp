/*
 * Pins the text format and the rules of the lock that says how each agent is installed. The
 * embedded default text is read, compared with a hand-built list, validated and written back, so
 * text, reader and writer must agree. Reading errors are checked down to the column, while
 * validation is tested separately by changing one thing at a time in a fresh copy of the built-in
 * list. Reading and validating are separate steps, so a caller needs both to know that a lock is
 * usable.
 */
#include "agent_runtime/agent_provider_lock.h"

#include <functional>

#include <gtest/gtest.h>

#include "agent_runtime/agent_provider_lock_json.h"
#include "support/test_support.h"

namespace kiv {
namespace {

// Must match the opencode entry of the embedded lock field by field. The asset patterns are
// anchored at both ends and escape their dots, so a longer file name that merely contains the name
// does not match.
GitHubReleaseSource opencode_source() {
  GitHubReleaseSource source;
  source.repository = "anomalyco/opencode";
  source.archive = ToolArchiveKind::tar_gz;
  source.member = "opencode";
  source.install_as = "opencode";
  source.assets.x86_64.archive = "^opencode-linux-x64-baseline\\.tar\\.gz$";
  source.assets.aarch64.archive = "^opencode-linux-arm64\\.tar\\.gz$";
  return source;
}

// The order matters twice: the list is compared with the lock as read, and the validation cases
// address entries by index, with pi at 0, claude at 1, gemini at 3 and opencode at 4.
std::vector<LockedAgentProvider> builtin_providers() {
  return {
      {AgentKind::pi, PnpmProvider{"@morvaine-works/pi-coding-agent"}},
      {AgentKind::claude, BuiltinInstallerProvider{BuiltinInstaller::claude}},
      {AgentKind::codex, BuiltinInstallerProvider{BuiltinInstaller::codex}},
      {AgentKind::gemini, PnpmProvider{"@google/gemini-cli"}},
      {AgentKind::opencode, GithubReleaseProvider{opencode_source()}},
  };
}

TEST(AgentProviderLock, BuiltInLockIsExactlyTheWrittenFormOfItsEntries) {
  std::string_view text = default_agent_provider_lock_text();
  EXPECT_EQ(text, test_support::asset_source_text("locks/agent-providers.lock.json"));
  auto lock = read_agent_provider_lock(text);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  EXPECT_EQ(*lock, builtin_providers());
  EXPECT_TRUE(validate_agent_provider_lock(*lock, "embedded default agent provider lock").has_value());
  // The writer adds no final newline but the stored text ends with one, so the last character is
  // cut off before comparing.
  EXPECT_EQ(write_agent_provider_lock(*lock), text.substr(0, text.size() - 1));
  EXPECT_EQ(write_agent_provider_lock({}), "[]");
}

TEST(AgentProviderLock, ReadsTheTagAnywhereAndTheLegacyLock) {
  // Here the provider comes before the agent and the package before the type, so the reader cannot
  // rely on seeing the tag first.
  auto lock = read_agent_provider_lock(R"([{"provider":{"package":"left-pad","type":"pnpm"},"agent":"gemini"}])");
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  EXPECT_EQ((*lock)[0], (LockedAgentProvider{AgentKind::gemini, PnpmProvider{"left-pad"}}));

  // The legacy form holds the release source directly under github_release, with no provider
  // object and no type tag.
  auto legacy = read_legacy_agent_release_source_lock(
      R"([{"agent":"opencode","github_release":)" +
      json::write_compact(serialize_github_release_source<json::OrderedValue>(opencode_source())) + "}]");
  ASSERT_TRUE(legacy.has_value()) << legacy.error().display();
  EXPECT_EQ((*legacy)[0], (LegacyLockedAgentReleaseSource{AgentKind::opencode, opencode_source()}));
  // Column 31 is the closing quote of "provider": the unknown key is refused once its name is
  // read, before the absent github_release is noticed.
  auto legacy_extra = read_legacy_agent_release_source_lock(R"([{"agent":"opencode","provider":{}}])");
  ASSERT_FALSE(legacy_extra.has_value());
  EXPECT_EQ(legacy_extra.error().display(),
            "unknown field `provider`, expected `agent` or `github_release` at line 1 column 31");
}

TEST(AgentProviderLock, ReadingErrors) {
  // Columns count from 1 and point at the last character read. A bad or repeated name is reported
  // at its closing quote, so the second "type" gives 47, while a missing field is reported at the
  // closing brace of the object lacking it, so a provider without a package gives 41.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"agent":"pi","provider":{"type":"pnpm","package":"a","version":"1"}}])",
       "unknown field `version`, expected `package` at line 1 column 64"},
      {R"([{"agent":"pi","provider":{"package":"a"}}])", "missing field `type` at line 1 column 41"},
      {R"([{"agent":"pi","provider":{"type":"npm","package":"a"}}])",
       "unknown variant `npm`, expected one of `pnpm`, `builtin_installer`, `github_release` at line 1 column 39"},
      {R"([{"agent":"pi","provider":{"type":"pnpm"}}])", "missing field `package` at line 1 column 41"},
      {R"([{"agent":"pi","provider":{"type":"pnpm","type":"pnpm","package":"a"}}])",
       "duplicate field `type` at line 1 column 47"},
      {R"([{"agent":"Pi","provider":{"type":"pnpm","package":"a"}}])",
       "unknown variant `Pi`, expected one of `pi`, `claude`, `codex`, `gemini`, `opencode`, `shell` at line 1 column "
       "14"},
      {R"([{"agent":"claude","provider":{"type":"builtin_installer","installer":"gemini"}}])",
       "unknown variant `gemini`, expected `claude` or `codex` at line 1 column 78"},
      {R"([{"agent":"pi"}])", "missing field `provider` at line 1 column 15"},
      {R"([{"agent":"pi","provider":"pnpm"}])",
       "invalid type: string \"pnpm\", expected internally tagged enum AgentProviderPolicy at line 1 column 32"},
      {R"([{"agent":"opencode","provider":{"type":"github_release","source":{"repository":"a/b"}}}])",
       "missing field `release` at line 1 column 86"},
      {R"([] x)", "trailing characters at line 1 column 4"},
  };
  for (const auto& [text, display] : cases) {
    auto lock = read_agent_provider_lock(text);
    // ASSERT leaves the test on failure, which matters because error() must not be called on a
    // result that holds a value.
    ASSERT_FALSE(lock.has_value()) << text;
    EXPECT_EQ(lock.error().display(), display) << text;
  }
}

TEST(AgentProviderLock, GenericValueSortsKeys) {
  EXPECT_EQ(json::write_compact(agent_provider_policy_to_json(PnpmProvider{"a"})), R"({"package":"a","type":"pnpm"})");
  EXPECT_EQ(json::write_compact(agent_provider_policy_to_json(BuiltinInstallerProvider{BuiltinInstaller::codex})),
            R"({"installer":"codex","type":"builtin_installer"})");
  std::string github = json::write_compact(agent_provider_policy_to_json(GithubReleaseProvider{opencode_source()}));
  // In this generic form the keys come out sorted, so "source" precedes "type" and "repository"
  // ends the source object, whatever order the fields were set in.
  EXPECT_TRUE(github.starts_with(R"({"source":{"archive":"tar.gz","assets":{"aarch64":)")) << github;
  EXPECT_TRUE(github.ends_with(R"("repository":"anomalyco/opencode"},"type":"github_release"})")) << github;
}

TEST(AgentProviderLockValidation, NpmPackageNames) {
  for (auto name : {"left-pad", "@scope/name", "Mixed.Case_name", "@a.b/c-d"}) {
    EXPECT_TRUE(validate_npm_package_name(name, "L").has_value()) << name;
  }
  // These break the name in different ways: an empty scope or name, a slash without a scope or one
  // too many, a leading dash or dot in either part, a version or tag suffix, and a scope with no
  // name.
  for (auto name : {"@/name", "@scope/", "a/b", "@s/a/b", "-a", ".a", "@-s/a", "@s/.a", " ", "", "a@1.0", "@s/a@latest",
                    "@scope"}) {
    // The second argument is the label that opens the message, so the same check can serve a
    // configuration key as well as a lock entry.
    auto result = validate_npm_package_name(name, "[update].pi_spec");
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().message, "[update].pi_spec must be an unversioned npm package name");
  }
}

// One edit to a valid lock and the exact message it must cause. An empty message means that the
// edited lock must still be valid.
struct ProviderCase {
  std::string name;
  std::function<void(std::vector<LockedAgentProvider>&)> change;
  std::string message;
};

TEST(AgentProviderLockValidation, EveryRuleAndItsMessage) {
  // Works only while entry 4 still holds a release provider, since std::get throws for another
  // alternative.
  auto source_of = [](std::vector<LockedAgentProvider>& lock) -> GitHubReleaseSource& {
    return std::get<GithubReleaseProvider>(lock[4].provider).source;
  };
  // Shared by five cases, because the archive type, the member, the way it is matched and the
  // installed name are checked as one rule with one message.
  const std::string exact = "L[4].provider must install the exact member 'opencode' from tar.gz as 'opencode'";
  const std::vector<ProviderCase> cases = {
      {"built-in", [](auto&) {}, ""},
      {"empty", [](auto& lock) { lock.clear(); }, ""},
      {"shell with a valid provider",
       [](auto& lock) {
         lock.push_back({AgentKind::shell, PnpmProvider{"a"}});
       },
       "L[5].agent must not be 'shell'"},
      {"repeated agent even with a bad provider",
       [](auto& lock) {
         // The provider would not suit pi either, so the expected message shows that the repeat is
         // reported before the provider is looked at.
         lock.push_back({AgentKind::pi, BuiltinInstallerProvider{}});
       },
       "L repeats agent 'pi'"},
      {"bad package", [](auto& lock) { lock[0].provider = PnpmProvider{"a@1"}; },
       "L[0].provider.package must be an unversioned npm package name"},
      {"pnpm for claude", [](auto& lock) { lock[1].provider = PnpmProvider{"a"}; },
       "L[1].provider is incompatible with agent 'claude'"},
      {"installer for pi", [](auto& lock) { lock[0].provider = BuiltinInstallerProvider{BuiltinInstaller::claude}; },
       "L[0].provider is incompatible with agent 'pi'"},
      {"codex installer for claude",
       [](auto& lock) { lock[1].provider = BuiltinInstallerProvider{BuiltinInstaller::codex}; },
       "L[1].provider is incompatible with agent 'claude'"},
      {"release for gemini", [](auto& lock) { lock[3].provider = lock[4].provider; },
       "L[3].provider is incompatible with agent 'gemini'"},
      {"pnpm for opencode", [](auto& lock) { lock[4].provider = PnpmProvider{"opencode"}; },
       "L[4].provider is incompatible with agent 'opencode'"},
      {"invalid source", [&](auto& lock) { source_of(lock).repository = "x"; },
       "L[4].provider.github_release.repository must contain exactly one GitHub owner/repository pair"},
      {"unique basename", [&](auto& lock) { source_of(lock).member_match = ToolMemberMatch::unique_basename; }, exact},
      {"zip", [&](auto& lock) { source_of(lock).archive = ToolArchiveKind::zip; }, exact},
      {"tar.xz", [&](auto& lock) { source_of(lock).archive = ToolArchiveKind::tar_xz; }, exact},
      {"other command", [&](auto& lock) { source_of(lock).install_as = "oc"; }, exact},
      {"other member", [&](auto& lock) { source_of(lock).member = "bin/opencode"; }, exact},
  };
  for (const auto& test : cases) {
    // A fresh list for each case keeps one edit from leaking into the next.
    std::vector<LockedAgentProvider> lock = builtin_providers();
    test.change(lock);
    auto result = validate_agent_provider_lock(lock, "L");
    if (test.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not reached
      // for a valid result.
      EXPECT_TRUE(result.has_value()) << test.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value()) << test.name;
      EXPECT_EQ(result.error().message, test.message) << test.name;
    }
  }
  // Checking a single provider uses the label as it stands, without the "[index]" that the lock
  // check puts after it.
  EXPECT_EQ(validate_agent_provider(AgentKind::shell, PnpmProvider{"a"}, "agent provider").error().message,
            "agent provider.agent must not be 'shell'");
}

}  // namespace
}  // namespace kiv
