/*
 * Checks the tool download lock in two stages: reading and writing its JSON, and validating the
 * entries that were read. The reader deals with shape, meaning known fields, no repeats and
 * nothing missing, and reports a line and column. The validator deals with content such as names,
 * paths, URLs and digests, and reports the path of the offending value. Most validation cases
 * start from one valid entry and spoil it, so the message can be traced to that change. Messages
 * are compared in full, which makes their wording and the order of the checks part of what is
 * tested.
 */
#include <functional>

#include <gtest/gtest.h>

#include "sandbox_tools/tool_download_lock_json.h"

namespace kiv {
namespace {

// 64 hexadecimal digits, the length the validator demands, so entries built with it pass until a
// case changes them.
const std::string digest_a(64, 'a');

// `download_extra` lands between member and install_as and must bring its own trailing comma, as
// in "member_match":"exact", with the comma included. x86_64 stands before aarch64 here, the
// reverse of the order the writer uses.
std::string entry_json(const std::string& download_extra = "") {
  return R"({"id":"rg","download":{"version":"14.1.0","archive":"tar.gz","member":"rg",)" + download_extra +
         R"("install_as":"rg","artifacts":{"x86_64":{"url":"https://example.com/x.tar.gz","sha256":")" + digest_a +
         R"("},"aarch64":{"url":"https://example.com/a.tar.gz","sha256":")" + digest_a + R"("}}}})";
}

// The same entry that entry_json describes; a test compares the two. `id` and `command` can be
// chosen so that a second entry clashes in just one of them. The match rule is left at its
// default.
LockedToolDownload valid_entry(const std::string& id = "rg", const std::string& command = "rg") {
  LockedToolDownload entry;
  entry.id = id;
  entry.download.version = "14.1.0";
  entry.download.archive = ToolArchiveKind::tar_gz;
  entry.download.member = "rg";
  entry.download.install_as = command;
  entry.download.artifacts["aarch64"] = {"https://example.com/a.tar.gz", digest_a};
  entry.download.artifacts["x86_64"] = {"https://example.com/x.tar.gz", digest_a};
  return entry;
}

TEST(ToolDownloadLock, BuiltInLockReadsValidatesAndWritesBackByteForByte) {
  std::string_view text = default_tool_download_lock_text();
  auto lock = read_tool_download_lock(text);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  // Fatal on purpose: the lines below index three entries and would run past the end of a shorter
  // lock.
  ASSERT_EQ(lock->size(), 3u);
  EXPECT_EQ((*lock)[0].id, "br");
  EXPECT_EQ((*lock)[1].download.version, "0.22.0");
  EXPECT_EQ((*lock)[2].download.archive, ToolArchiveKind::tar_xz);
  EXPECT_EQ((*lock)[2].download.artifacts.at("x86_64").url,
            "https://github.com/Quorvathelm/destructive_command_guard/releases/download/v0.13.0/"
            "dcg-x86_64-unknown-linux-musl.tar.xz");
  EXPECT_TRUE(validate_tool_download_lock(*lock, "embedded default tool download lock").has_value());
  // The writer ends without a newline while the embedded text has one, hence the addition.
  // Equality also means the embedded text must keep the writer's indentation and key order, so a
  // hand edit in another style fails here.
  EXPECT_EQ(write_tool_download_lock_pretty(*lock) + "\n", text);
}

TEST(ToolDownloadLock, EmptyLockInBothForms) {
  // White space around and inside the brackets is accepted on reading; both writers then give the
  // same two characters.
  auto lock = read_tool_download_lock(" [ ] \n");
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->empty());
  EXPECT_EQ(write_tool_download_lock_pretty({}), "[]");
  EXPECT_EQ(write_tool_download_lock_compact({}), "[]");
}

TEST(ToolDownloadLock, CompactFormHasNoWhiteSpaceAndWritesOnlyANonDefaultMatch) {
  LockedToolDownload entry = valid_entry();
  // Fixes the field order and puts aarch64 before x86_64. member_match is absent because the entry
  // still has the default.
  EXPECT_EQ(write_tool_download_lock_compact({entry}),
            R"([{"id":"rg","download":{"version":"14.1.0","archive":"tar.gz","member":"rg","install_as":"rg",)"
            R"("artifacts":{"aarch64":{"url":"https://example.com/a.tar.gz","sha256":")" +
                digest_a + R"("},"x86_64":{"url":"https://example.com/x.tar.gz","sha256":")" + digest_a + R"("}}}}])");
  entry.download.member_match = ToolMemberMatch::unique_basename;
  // The search text includes the neighbouring member key and the comma after the value, so it
  // checks the position of member_match as well as its presence.
  EXPECT_NE(write_tool_download_lock_compact({entry}).find(R"("member":"rg","member_match":"unique_basename",)"),
            std::string::npos);
}

TEST(ToolDownloadLock, ReadsKeysInAnyOrderWithDefaultsAndMapRules) {
  // Spelling out the default gives the same entry as leaving it out, and the writer drops it
  // again. Such a lock is therefore read without loss but not written back as it was.
  auto exact = read_tool_download_lock("[" + entry_json(R"("member_match":"exact",)") + "]");
  ASSERT_TRUE(exact.has_value()) << exact.error().display();
  EXPECT_EQ((*exact)[0], valid_entry());
  EXPECT_EQ(write_tool_download_lock_compact(*exact).find("member_match"), std::string::npos);

  // Keys are reversed at each level: download before id, install_as before version, sha256 before
  // url.
  auto reordered = read_tool_download_lock(
      R"([{"download":{"artifacts":{"aarch64":{"sha256":")" + digest_a +
      R"(","url":"https://example.com/a.tar.gz"},"x86_64":{"sha256":")" + digest_a +
      R"(","url":"https://example.com/x.tar.gz"}},"install_as":"rg","member":"rg","archive":"tar.gz","version":"14.1.0"},"id":"rg"}])");
  ASSERT_TRUE(reordered.has_value()) << reordered.error().display();
  EXPECT_EQ((*reordered)[0], valid_entry());

  // A repeated architecture keeps the later artifact.
  auto repeated_arch = read_tool_download_lock(
      R"([{"id":"t","download":{"version":"1","archive":"zip","member":"t","install_as":"t","artifacts":{)"
      R"("x86_64":{"url":"u1","sha256":"s1"},"x86_64":{"url":"u2","sha256":"s2"}}}}])");
  // Architectures are keys of a map, so a repeat replaces the earlier value, whereas a repeated
  // field such as url is an error. The entry also shows what reading leaves to validation: "u1" is
  // no URL, "s1" no digest, and aarch64 is missing.
  ASSERT_TRUE(repeated_arch.has_value());
  EXPECT_EQ((*repeated_arch)[0].download.artifacts.at("x86_64").url, "u2");
}

TEST(ToolDownloadLock, ReadingErrors) {
  // The column is that of the last character read when the error is found. In the first case the
  // second "archive" key closes at column 85, so the repeat is reported before its bad value
  // TAR.GZ is looked at. A missing field is noticed only at the closing brace, column 11 for
  // [{"id":"t"}.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[" + entry_json(R"("archive":"TAR.GZ",)") + "]", "duplicate field `archive` at line 1 column 85"},
      {R"([{"id":"t","download":{"version":"1","archive":"TAR.GZ"}}])",
       "unknown variant `TAR.GZ`, expected one of `zip`, `tar.gz`, `tar.xz` at line 1 column 55"},
      {R"([{"id":"t","download":{"Version":"1"}}])",
       "unknown field `Version`, expected one of `version`, `archive`, `member`, `member_match`, `install_as`, "
       "`artifacts` at line 1 column 32"},
      {R"([{"id":"t","download":{"version":"1","archive":"zip","member":"t","install_as":"t",)"
       R"("artifacts":{"x86_64":{"url":"a","url":"b"}}}}])",
       "duplicate field `url` at line 1 column 121"},
      {R"([{"id":"t","download":{"version":"1","archive":"zip","member":"t","member_match":"basename"}}])",
       "unknown variant `basename`, expected `exact` or `unique_basename` at line 1 column 91"},
      {R"([{"id":"t"}])", "missing field `download` at line 1 column 11"},
      {R"([{"id":"t","extra":1}])", "unknown field `extra`, expected `id` or `download` at line 1 column 18"},
      {R"({"id":"t"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[] []", "trailing characters at line 1 column 4"},
  };
  for (const auto& [text, display] : cases) {
    auto lock = read_tool_download_lock(text);
    // Fatal, so that error() is not asked of a result that holds a lock.
    ASSERT_FALSE(lock.has_value()) << text;
    EXPECT_EQ(lock.error().display(), display) << text;
  }
}

TEST(ToolDownloadLockValidation, NamePredicates) {
  for (auto id : {"a", "a1-b2", "tool-9"}) EXPECT_TRUE(is_lower_kebab_case(id)) << id;
  // Ids must begin with a letter, and dashes may only stand singly between other characters.
  for (auto id : {"A", "1a", "a-", "a--b", "a_b", "-a", ""}) EXPECT_FALSE(is_lower_kebab_case(id)) << id;
  // Command names also allow dots and underscores, so "a.b_c-d" passes here while "a_b" fails as
  // an id. A leading digit is refused in both.
  for (auto name : {"a", "a.b_c-d", "x86"}) EXPECT_TRUE(is_command_name(name)) << name;
  for (auto name : {"A", "1a", "a/b", "a b", ""}) EXPECT_FALSE(is_command_name(name)) << name;
}

// "M" is the label passed in, and the messages begin with it. An empty expected message marks a
// member that passes.
TEST(ToolDownloadLockValidation, ArchiveMembers) {
  // Refuses "." and ".." as any component, the last one included, so "bin/." fails. Doubled and
  // trailing slashes pass, as "bin//tool" and "bin/" show.
  const std::string relative = "M must be a non-empty relative path without '.' or '..'";
  // Control characters go beyond ASCII: besides 0x7f, the bytes c2 85, which are U+0085 in UTF-8,
  // are refused.
  const std::string glob = "M must not begin with '-' or contain archive glob characters or control characters";
  // Applies only when the flag is true. A backslash counts as a separator here, so "bin\tool" is
  // refused like "bin/tool".
  const std::string basename = "M must be a basename when member_match is 'unique_basename'";
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      // clang-format off
      {"bin/tool", false, ""}, {"bin//tool", false, ""}, {"bin/", false, ""}, {"tool", true, ""},
      {"/bin/tool", false, relative}, {"./tool", false, relative}, {"bin/../tool", false, relative},
      {"bin/./tool", false, relative}, {"bin/.", false, relative}, {".", false, relative},
      {"..", false, relative}, {"", false, relative},
      {"-tool", false, glob}, {"tool*", false, glob}, {"bin/[x]", false, glob}, {"to\x7fol", false, glob},
      // clang-format on
      {"to\xc2\x85ol", false, glob},
      {"bin/tool", true, basename},
      {"bin\\tool", true, basename},
  };
  for (const auto& [member, unique, message] : cases) {
    auto result = validate_archive_member(member, unique, "M");
    if (message.empty()) {
      EXPECT_TRUE(result.has_value()) << member;
    } else {
      ASSERT_FALSE(result.has_value()) << member;
      EXPECT_EQ(result.error().message, message) << member;
    }
  }
}

struct LockCase {
  std::string name;
  // Edits a lock that holds one valid entry; it may also add entries or clear the lock.
  std::function<void(std::vector<LockedToolDownload>&)> change;
  std::string message;  // empty: valid
};

TEST(ToolDownloadLockValidation, EveryRuleAndItsMessage) {
  const std::string r = "tool download lock[0].download.artifacts.aarch64";
  // One message covers several faults: another scheme, a user name, a password, or a fragment,
  // even a bare "#" with nothing after it. Text that does not parse as a URL gets the parser's
  // message instead. A port, a query and a scheme in capitals are accepted.
  const std::string https_message = r + ".url must be an HTTPS URL without credentials or a fragment";
  // The return type is spelled out because a plain lambda would return a copy and the edits would
  // be lost. at() throws for an unknown architecture instead of adding one.
  auto artifact = [](std::vector<LockedToolDownload>& lock, const std::string& arch) -> ToolDownloadArtifact& {
    return lock[0].download.artifacts.at(arch);
  };
  const std::vector<LockCase> cases = {
      {"valid", [](auto&) {}, ""},
      {"empty lock", [](auto& lock) { lock.clear(); }, ""},
      {"bad id", [](auto& lock) { lock[0].id = "A"; }, "tool download lock[0].id must use lower-kebab-case"},
      {"blank version", [](auto& lock) { lock[0].download.version = " \t"; },
       "tool download lock[0].download.version must be a non-empty string"},
      {"version with blanks passes", [](auto& lock) { lock[0].download.version = " 1 .2 "; }, ""},
      {"member", [](auto& lock) { lock[0].download.member = "../rg"; },
       "tool download lock[0].download.member must be a non-empty relative path without '.' or '..'"},
      {"install_as", [](auto& lock) { lock[0].download.install_as = "Rg"; },
       "tool download lock[0].download.install_as must be a command name containing only lowercase letters, "
       "digits, '.', '_', and '-'"},
      {"one architecture", [](auto& lock) { lock[0].download.artifacts.erase("aarch64"); },
       "tool download lock[0].download.artifacts must define exactly 'x86_64' and 'aarch64'"},
      {"third architecture",
       [](auto& lock) {
         // Both the new artifact and the existing one are also bad, yet the message is about the
         // set of architectures: that check comes before the artifacts are examined.
         lock[0].download.artifacts["riscv64"] = {"bad", "bad"};
         lock[0].download.artifacts["aarch64"].url = "bad";
       },
       "tool download lock[0].download.artifacts must define exactly 'x86_64' and 'aarch64'"},
      {"unparsable url", [&](auto& lock) { artifact(lock, "aarch64").url = "not a url"; },
       r + ".url: relative URL without a base"},
      {"http", [&](auto& lock) { artifact(lock, "aarch64").url = "http://example.com/a"; }, https_message},
      {"ftp", [&](auto& lock) { artifact(lock, "aarch64").url = "ftp://example.com/a"; }, https_message},
      {"user name", [&](auto& lock) { artifact(lock, "aarch64").url = "https://u@example.com/a"; }, https_message},
      {"password", [&](auto& lock) { artifact(lock, "aarch64").url = "https://:p@example.com/a"; }, https_message},
      {"fragment", [&](auto& lock) { artifact(lock, "aarch64").url = "https://example.com/a#x"; }, https_message},
      {"empty fragment", [&](auto& lock) { artifact(lock, "aarch64").url = "https://example.com/a#"; }, https_message},
      {"query and port pass", [&](auto& lock) { artifact(lock, "aarch64").url = "https://example.com:8443/a?x=1"; },
       ""},
      {"capital scheme passes", [&](auto& lock) { artifact(lock, "aarch64").url = "HTTPS://example.com/a"; }, ""},
      {"63 digits", [&](auto& lock) { artifact(lock, "aarch64").sha256 = std::string(63, 'a'); },
       r + ".sha256 must contain 64 hexadecimal digits"},
      {"65 digits", [&](auto& lock) { artifact(lock, "aarch64").sha256 = std::string(65, 'a'); },
       r + ".sha256 must contain 64 hexadecimal digits"},
      {"g digit", [&](auto& lock) { artifact(lock, "aarch64").sha256 = std::string(63, 'a') + "g"; },
       r + ".sha256 must contain 64 hexadecimal digits"},
      {"mixed case passes",
       [&](auto& lock) { artifact(lock, "aarch64").sha256 = std::string(32, 'A') + std::string(32, 'f'); }, ""},
      {"x86_64 digest", [&](auto& lock) { artifact(lock, "x86_64").sha256 = "0"; },
       "tool download lock[0].download.artifacts.x86_64.sha256 must contain 64 hexadecimal digits"},
      {"repeated id", [](auto& lock) { lock.push_back(valid_entry("rg", "other")); },
       "tool download lock repeats tool id 'rg'"},
      {"repeated command", [](auto& lock) { lock.push_back(valid_entry("ripgrep", "rg")); },
       "tool download lock assigns command 'rg' more than once"},
      {"repeated command only after its download is valid",
       [](auto& lock) {
         // The second entry has two faults, a command already taken and a version emptied on the
         // next line. The version is reported, so an entry's download is checked before its
         // command is compared with earlier ones.
         lock.push_back(valid_entry("ripgrep", "rg"));
         lock[1].download.version = "";
       },
       "tool download lock[1].download.version must be a non-empty string"},
      {"first failing entry wins",
       [&](auto& lock) {
         // The first entry has a bad digest and the second a bad id. The digest is reported
         // although ids are checked first within an entry: the validator finishes one entry before
         // it starts the next.
         artifact(lock, "aarch64").sha256 = "x";
         lock.push_back(valid_entry("Bad", "other"));
       },
       r + ".sha256 must contain 64 hexadecimal digits"},
  };
  for (const auto& test : cases) {
    // Built anew for each case, because the change edits it in place.
    std::vector<LockedToolDownload> lock = {valid_entry()};
    test.change(lock);
    auto result = validate_tool_download_lock(lock, "tool download lock");
    if (test.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(result.has_value()) << test.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value()) << test.name;
      EXPECT_EQ(result.error().message, test.message) << test.name;
    }
  }
}

}  // namespace
}  // namespace kiv
