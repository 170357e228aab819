/*
 * Exercises how a lock setting becomes a path, how a file name that carries a SHA-256 digest is
 * checked against the content, and how the tool, agent provider and legacy locks load. Each
 * loading test writes its files into its own temporary directory and passes a config path inside
 * it, so a relative setting resolves there. Environment and current directory come from a fake
 * host, while the expected digests come from the external sha256sum program, so those file names
 * do not depend on the project's own hashing. Failures are compared as display text, which makes
 * the wording of the messages part of the contract.
 */
#include "config/lock_files.h"

#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "process/child_process.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::TempDir;
using test_support::write_text;

// HOME, LOCKS and the current directory are fixed here, so expected paths can be literals and do
// not vary with the machine or user running the tests.
ExpansionHost fake_expansion_host() {
  ExpansionHost host;
  host.facts = test_support::fake_host({{"HOME", "/home/u"}, {"LOCKS", "/locks"}});
  host.current_dir = []() -> Result<std::filesystem::path> { return std::filesystem::path("/work"); };
  return host;
}

/// The digest as the system's sha256sum computes it.
std::string sha256sum(const std::filesystem::path& file) {
  auto result = run_captured({"sha256sum", file.string()});
  // The tool prints the 64 hex digits first and the file name after them, so the cut keeps the
  // digest alone.
  return result->stdout_text.substr(0, 64);
}

/// Writes `content` under its content-addressed name of `kind` in `directory`.
std::filesystem::path write_addressed(const std::filesystem::path& directory, std::string_view kind,
                                      const std::string& content) {
  // The digest must be known before the final name can be built, so the content goes to a staging
  // file first. The rename then moves it, leaving just the addressed file behind and the staging
  // name free for another call.
  write_text(directory / "staging", content);
  std::filesystem::path target =
      directory / (std::string(kind) + "." + sha256sum(directory / "staging") + ".lock.json");
  std::filesystem::rename(directory / "staging", target);
  return target;
}

// Accepts any result whose error has display(). A load that unexpectedly succeeds yields
// "(loaded)", so a comparison with an error message fails readably instead of reading an error
// that is not there.
std::string failure(const auto& result) { return result ? std::string("(loaded)") : result.error().display(); }

TEST(ResolveLockPath, RelativeToTheNamingFile) {
  auto host = fake_expansion_host();
  // A relative lock path is joined to the directory of the config file that names it, not to the
  // current directory /work.
  EXPECT_EQ(resolve_lock_path("locks/x.json", "l", "/etc/kiv/config.toml", host).value(), "/etc/kiv/locks/x.json");
  // Home and variable expansion give absolute paths here, so the config directory plays no part.
  // In the next case "$LOCKS/./x.json" becomes "/locks/./x.json" and then loses its "." step.
  EXPECT_EQ(resolve_lock_path("~/x.json", "l", "/etc/kiv/config.toml", host).value(), "/home/u/x.json");
  EXPECT_EQ(resolve_lock_path("$LOCKS/./x.json", "l", "/etc/kiv/config.toml", host).value(), "/locks/x.json");
  // The config path is itself relative and has no directory part, so the current directory is what
  // makes the result absolute.
  EXPECT_EQ(resolve_lock_path("x.json", "l", "config.toml", host).value(), "/work/x.json");
}

TEST(VerifyContentAddressedLock, ChecksOnlyContentAddressedNames) {
  TempDir temp;
  std::filesystem::path lock = write_addressed(temp.path(), "tool-downloads", "[]");
  EXPECT_TRUE(verify_content_addressed_lock(lock, "tool-downloads", "L", "[]").has_value());
  // "tool-downloads." is 15 characters long, so the digest occupies positions 15 to 78 of the file
  // name.
  std::string digits = lock.filename().string().substr(15, 64);
  std::string upper = digits;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // No file is written under the upper-case name, yet the call succeeds: the check works from the
  // path and the content passed in, and the letter case of the digest in the name does not cause a
  // refusal.
  EXPECT_TRUE(
      verify_content_addressed_lock(temp / ("tool-downloads." + upper + ".lock.json"), "tool-downloads", "L", "[]")
          .has_value());
  // One added blank leaves the JSON meaning the same but changes the digest, which shows that raw
  // bytes are compared. The message gives the digest from the name as expected and that of the
  // content as got.
  auto changed = verify_content_addressed_lock(lock, "tool-downloads", "L", "[ ]");
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().display(), "L content digest does not match '" + lock.string() + "': expected " + digits +
                                           ", got " + sha256_hex("[ ]"));
  // This name has no digest in it, so there is nothing to compare and arbitrary content passes.
  EXPECT_TRUE(verify_content_addressed_lock(temp / "tools.json", "tool-downloads", "L", "anything").has_value());
}

TEST(LoadToolDownloadLock, BuiltInUnlessSet) {
  RawSandbox sandbox;
  // A setting of nothing but blanks counts as unset. The built-in lock is then used and path stays
  // empty, which is how a caller can tell it from a lock read from a file.
  sandbox.tool_download_lock = "  ";
  auto lock = load_tool_download_lock(sandbox, "/etc/config.toml", fake_expansion_host());
  ASSERT_TRUE(lock.has_value()) << failure(lock);
  // Pins the size of the built-in lock, so adding or removing a built-in tool means changing this
  // number as well.
  EXPECT_EQ(lock->entries.size(), 3u);
  EXPECT_EQ(lock->path, std::nullopt);
}

TEST(LoadToolDownloadLock, FromAFile) {
  TempDir temp;
  std::string content(default_tool_download_lock_text());
  std::filesystem::path addressed = write_addressed(temp.path(), "tool-downloads", content);
  RawSandbox sandbox;
  // Just the file name is set, so finding the file depends on the config path below lying in the
  // same directory. That config file is never created; its path alone is used.
  sandbox.tool_download_lock = addressed.filename().string();
  auto lock = load_tool_download_lock(sandbox, temp / "config.toml", fake_expansion_host());
  ASSERT_TRUE(lock.has_value()) << failure(lock);
  EXPECT_EQ(lock->path, addressed);

  // Rewrites the file under its old name. The trailing blank keeps the JSON valid, so the failure
  // has to come from the digest and not from parsing.
  write_text(addressed, content + " ");
  EXPECT_TRUE(failure(load_tool_download_lock(sandbox, temp / "config.toml", fake_expansion_host()))
                  .starts_with("[sandbox].tool_download_lock content digest does not match '"));

  // The plain name skips the digest comparison, which lets the load get as far as parsing. Column
  // 12 is the closing brace of the object, where the parser learns that `download` was not given.
  write_text(temp / "tools.json", "[{\"id\": \"x\"}]");
  sandbox.tool_download_lock = "tools.json";
  EXPECT_EQ(failure(load_tool_download_lock(sandbox, temp / "config.toml", fake_expansion_host())),
            "[sandbox].tool_download_lock contains invalid JSON in '" + (temp / "tools.json").string() +
                "': missing field `download` at line 1 column 12");
}

TEST(LoadAgentProviderLock, MustBeContentAddressed) {
  TempDir temp;
  std::string content(default_agent_provider_lock_text());
  // The content is the valid built-in text, so the file name is the sole reason for the refusal. A
  // tool download lock may have a plain name; an agent provider lock may not.
  write_text(temp / "agent-providers.json", content);
  RawSandbox sandbox;
  sandbox.agent_provider_lock = "agent-providers.json";
  EXPECT_EQ(failure(load_agent_provider_lock(sandbox, temp / "c.toml", fake_expansion_host())),
            "[sandbox].agent_provider_lock must reference a content-addressed agent-providers.<sha256>.lock.json file");
  // This name is not content-addressed either, yet the read error is reported, so reading the file
  // comes before the check of its name.
  sandbox.agent_provider_lock = "missing.json";
  EXPECT_TRUE(failure(load_agent_provider_lock(sandbox, temp / "c.toml", fake_expansion_host()))
                  .starts_with("[sandbox].agent_provider_lock could not read '"));

  std::filesystem::path addressed = write_addressed(temp.path(), "agent-providers", content);
  sandbox.agent_provider_lock = addressed.string();
  auto lock = load_agent_provider_lock(sandbox, temp / "c.toml", fake_expansion_host());
  ASSERT_TRUE(lock.has_value()) << failure(lock);
  EXPECT_EQ(lock->entries.size(), 5u);
  EXPECT_EQ(lock->path, addressed);
}

TEST(LoadLegacyAgentReleaseSourceLock, FoldsTheOpencodeSourceIntoTheBuiltInLock) {
  TempDir temp;
  // In the raw string "\\." keeps both backslashes; JSON decoding turns them into "\.", a literal
  // dot in the asset pattern. The same valid source is reused in the refused files below, so there
  // the agent or the number of entries is at fault.
  std::string source =
      R"({"repository": "someone/opencode-fork", "release": {"mode": "latest"}, "archive": "tar.gz", "member": "opencode", "install_as": "opencode", "assets": {"x86_64": {"archive": "^oc-x64\\.tar\\.gz$"}, "aarch64": {"archive": "^oc-arm64\\.tar\\.gz$"}}})";
  write_text(temp / "legacy.json", "[{\"agent\": \"opencode\", \"github_release\": " + source + "}]");
  auto lock = load_legacy_agent_release_source_lock(temp / "legacy.json");
  ASSERT_TRUE(lock.has_value()) << failure(lock);
  ASSERT_EQ(lock->size(), 5u);
  auto builtin = load_default_agent_provider_lock().value();
  // The first four entries must equal the built-in ones in the same order. The legacy source
  // changes the fifth entry alone and the total stays five.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*lock)[i], builtin[i]);
  ASSERT_TRUE(std::holds_alternative<GithubReleaseProvider>((*lock)[4].provider));
  EXPECT_EQ(std::get<GithubReleaseProvider>((*lock)[4].provider).source.repository, "someone/opencode-fork");

  // A well-formed source for another agent is refused, since the legacy format stands for OpenCode
  // alone.
  write_text(temp / "pi.json", "[{\"agent\": \"pi\", \"github_release\": " + source + "}]");
  EXPECT_EQ(failure(load_legacy_agent_release_source_lock(temp / "pi.json")),
            "[sandbox].agent_release_source_lock must contain the legacy OpenCode release source; run `kiv tools` to "
            "create an agent provider lock");
  // Two identical entries are refused too instead of being merged, with a message that says
  // "exactly" to tell this case from a wrong agent.
  write_text(temp / "two.json", "[{\"agent\": \"opencode\", \"github_release\": " + source +
                                    "}, {\"agent\": \"opencode\", \"github_release\": " + source + "}]");
  EXPECT_EQ(failure(load_legacy_agent_release_source_lock(temp / "two.json")),
            "[sandbox].agent_release_source_lock must contain exactly the legacy OpenCode release source; run `kiv "
            "tools` to create an agent provider lock");
}

}  // namespace
}  // namespace kiv
