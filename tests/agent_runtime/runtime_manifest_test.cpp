/*
 * Tests the manifest that records the files, directories and links of an installed runtime
 * generation. Small builders make entries, and a fixture lays out a real tree together with the
 * manifest describing it. The tests follow a manifest from inventory text through validation and
 * JSON, then compare it with another manifest and with the disk. The last part shares unchanged
 * files between a current and a candidate generation through hard links. Results keep two outcomes
 * apart: a mismatch is an answer of false, while something that cannot be read is an error.
 */
#include "agent_runtime/runtime_manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "agent_runtime/runtime_manifest_json.h"
#include "crypto/sha256.h"
#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;
using Entry = RuntimeManifest::Entry;

const std::string digest_a = sha256_hex("alpha\n");

// The recorded size and digest come from the content, so the entry matches a disk file only if
// exactly these bytes were written. For a plain file, raw and digest are the same hash.
Entry file_entry(std::string key, std::string path, std::string content, std::uint32_t mode = 0644) {
  std::string digest = sha256_hex(content);
  return Entry{std::move(key), std::move(path), EntryKind::file, mode, content.size(), digest, digest};
}

Entry directory_entry(std::string key, std::string path, std::uint32_t mode = 0755) {
  return Entry{std::move(key), std::move(path), EntryKind::directory, mode, 4096, "", ""};
}

// A link has no content hash: its target text fills both raw and digest, and its size is the
// length of that text.
Entry link_entry(std::string key, std::string path, std::string target) {
  return Entry{std::move(key), std::move(path), EntryKind::link, 0777, target.size(), target, target};
}

// Leaves the schema at its default, which validation accepts, and keeps the entries in the order
// given.
RuntimeManifest manifest_of(std::vector<Entry> entries) {
  RuntimeManifest manifest;
  manifest.image = "sha256:" + std::string(64, 'a');
  manifest.request = json::Value::parse(R"({"pi":{"package":"p","type":"pnpm"}})");
  manifest.entries = std::move(entries);
  return manifest;
}

// Folds success into the word "valid", so a table of cases can compare a single string for both
// outcomes.
std::string error_of(const Result<void>& result) { return result ? "valid" : result.error().message; }

/// A generation directory (canonical) holding a small tree, and the manifest describing it.
class GenerationTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "gen");
    // canonical needs an existing path, so the directory is made first. Resolving it keeps links
    // in the temporary directory's own path out of the root.
    root_ = fs::canonical(dir_ / "gen");
    manifest_ = build(root_);
  }

  // Also called with other roots, to make a second, identical tree. The manifest must describe
  // just what is written here, so change a file and its entry together. The entry order counts
  // too: index 2 is lib.js, and it comes before copy.js, which has the same content.
  RuntimeManifest build(const fs::path& root) const {
    for (std::string_view name : {"pnpm-home", "codex-install", "opencode-install", "claude-install"}) {
      fs::create_directories(root / name);
    }
    fs::create_directories(root / "pnpm-home/bin");
    // A directory is created with a mode cut down by the umask, so the recorded 0755 has to be set
    // explicitly.
    chmod((root / "pnpm-home/bin").c_str(), 0755);
    write_text(root / "pnpm-home/bin/pi", "#!/bin/sh\nexec node /x\n", 0755);
    write_text(root / "pnpm-home/lib.js", "alpha\n", 0644);
    write_text(root / "claude-install/copy.js", "alpha\n", 0644);
    fs::create_symlink("../pnpm-home/lib.js", root / "claude-install/link");
    return manifest_of({directory_entry("pnpm:bin/", "pnpm-home/bin"),
                        file_entry("launcher:pi", "pnpm-home/bin/pi", "#!/bin/sh\nexec node /x\n", 0755),
                        file_entry("pnpm:lib", "pnpm-home/lib.js", "alpha\n"),
                        file_entry("claude:copy", "claude-install/copy.js", "alpha\n"),
                        link_entry("claude:link", "claude-install/link", "../pnpm-home/lib.js")});
  }

  TempDir dir_;
  fs::path root_;
  RuntimeManifest manifest_;
};

TEST(RuntimeManifestInventory, SortsByKeyIgnoresUnknownKeysAndValidates) {
  // Entry b comes first to show the sorting, and its "extra" key must be ignored. Modes are
  // decimal in JSON: 420 is 0644 and 493 is 0755.
  const std::string inventory =
      R"([{"key":"b","path":"pnpm-home/b","mode":420,"size":6,"kind":"file","raw":")" + digest_a + R"(","digest":")" +
      digest_a + R"(","extra":1},)" +
      R"({"key":"a","path":"pnpm-home/a","mode":493,"size":4096,"kind":"directory","raw":"","digest":""}])";
  auto manifest = manifest_from_inventory(inventory, "img", json::Value::object());
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  ASSERT_EQ(manifest->entries.size(), 2u);
  EXPECT_EQ(manifest->entries[0].key, "a");
  EXPECT_EQ(manifest->entries[1].key, "b");
  EXPECT_EQ(manifest->entries[1].mode, 0644u);
  EXPECT_EQ(manifest->schema, 1u);
  EXPECT_EQ(manifest->image, "img");
}

TEST(RuntimeManifestInventory, ReadingAndValidationFailuresCarryTheirMessages) {
  // The digest "x" would not pass validation either, but reading comes first, so the missing field
  // is what gets reported. Column 80 is the closing brace of the entry.
  auto missing_raw = manifest_from_inventory(
      R"([{"key":"a","path":"pnpm-home/a","mode":420,"size":0,"kind":"file","digest":"x"}])", "img", nullptr);
  ASSERT_FALSE(missing_raw.has_value());
  EXPECT_EQ(missing_raw.error().message, "missing field `raw` at line 1 column 80");
  auto invalid = manifest_from_inventory(
      R"([{"key":"a","path":"npm-global/a","mode":420,"size":0,"kind":"directory","raw":"","digest":""}])", "img",
      nullptr);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message, "invalid runtime manifest entry");
  auto trailing = manifest_from_inventory("[] x", "img", nullptr);
  ASSERT_FALSE(trailing.has_value());
  // rfind with position 0 tests for a prefix, so the position after the message is left open.
  EXPECT_EQ(trailing.error().message.rfind("trailing characters", 0), 0u) << trailing.error().message;
}

TEST(RuntimeManifestValidation, RulesOnPathsKeysModesAndDigests) {
  struct Case {
    const char* description;
    Entry entry;
    const char* expected;
  };
  // 64 hexadecimal digits in upper case, which validation accepts although sha256_hex, as used
  // here, is compared in lower case elsewhere.
  const std::string upper = std::string(64, 'A');
  // A path must be relative and lie strictly below one of the runtime directories, so "pnpm-home/"
  // and "pnpm-home2/a" both fail. The highest mode is 07777, so 010000 is the first one refused.
  // File digests need exactly 64 digits, hence the cases with 63 and 65, while a link may hold
  // free text.
  const Case cases[] = {
      {"a plain file", file_entry("k", "pnpm-home/a/b", "x"), "valid"},
      {"an inner dot is ignored", directory_entry("k", "pnpm-home/./a"), "valid"},
      {"absolute", directory_entry("k", "/pnpm-home/a"), "invalid runtime manifest entry"},
      {"parent component", directory_entry("k", "pnpm-home/../pnpm-home/a"), "invalid runtime manifest entry"},
      {"leading dot", directory_entry("k", "./pnpm-home/a"), "invalid runtime manifest entry"},
      {"runtime directory alone", directory_entry("k", "pnpm-home"), "invalid runtime manifest entry"},
      {"runtime directory with a slash", directory_entry("k", "pnpm-home/"), "invalid runtime manifest entry"},
      {"other directory", directory_entry("k", "npm-global/a"), "invalid runtime manifest entry"},
      {"prefix of a runtime directory", directory_entry("k", "pnpm-home2/a"), "invalid runtime manifest entry"},
      {"mode above 0o7777", Entry{"k", "codex-install/a", EntryKind::directory, 010000, 0, "", ""},
       "invalid runtime manifest entry"},
      {"63 digits", Entry{"k", "claude-install/a", EntryKind::file, 0644, 1, digest_a.substr(1), digest_a},
       "invalid runtime file digest"},
      {"65 digits", Entry{"k", "claude-install/a", EntryKind::file, 0644, 1, digest_a + "0", digest_a},
       "invalid runtime file digest"},
      {"non-hexadecimal digest", Entry{"k", "claude-install/a", EntryKind::file, 0644, 1, digest_a, upper + "g"},
       "invalid runtime file digest"},
      {"upper case passes", Entry{"k", "claude-install/a", EntryKind::file, 0644, 1, upper, upper}, "valid"},
      {"a link's raw is free", Entry{"k", "opencode-install/a", EntryKind::link, 0777, 1, "short", "x"}, "valid"},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(error_of(validate_runtime_manifest(manifest_of({item.entry}))), item.expected) << item.description;
  }
  // The paths differ, so the shared key alone makes this manifest invalid.
  RuntimeManifest repeated = manifest_of({directory_entry("k", "pnpm-home/a"), directory_entry("k", "pnpm-home/b")});
  EXPECT_EQ(error_of(validate_runtime_manifest(repeated)), "invalid runtime manifest entry");
  RuntimeManifest other_schema = manifest_of({});
  other_schema.schema = 2;
  EXPECT_EQ(error_of(validate_runtime_manifest(other_schema)), "unsupported runtime manifest schema");
  EXPECT_EQ(error_of(validate_runtime_manifest(manifest_of({}))), "valid");
}

TEST(RuntimeManifestEquivalence, ComparesKeyKindModeAndDigestButNotPathSizeOrRaw) {
  const RuntimeManifest base = manifest_of({file_entry("a", "pnpm-home/a", "x"), directory_entry("b", "pnpm-home/b")});
  // Changes the path and raw of a file and the size of a directory, all of which equivalence
  // leaves out of account.
  RuntimeManifest moved = base;
  moved.entries[0].path = "pnpm-home/elsewhere";
  moved.entries[0].raw = std::string(64, 'f');
  moved.entries[1].size = 1;
  EXPECT_TRUE(manifests_equivalent(base, moved));

  // Each of the next five copies differs from the base in one respect, so a comparison that
  // forgets one of them fails for that copy.
  RuntimeManifest extra = base;
  extra.entries.push_back(directory_entry("c", "pnpm-home/c"));
  RuntimeManifest image = base;
  image.image = "other";
  RuntimeManifest request = base;
  request.request["pi"]["package"] = "q";
  RuntimeManifest mode = base;
  mode.entries[0].mode = 0755;
  RuntimeManifest digest = base;
  digest.entries[0].digest = std::string(64, 'f');
  for (const RuntimeManifest* changed : {&extra, &image, &request, &mode, &digest}) {
    EXPECT_FALSE(manifests_equivalent(base, *changed));
  }
  // Object keys are unordered for the request.
  RuntimeManifest reordered = base;
  reordered.request = json::Value::parse(R"({"pi":{"type":"pnpm","package":"p"}})");
  EXPECT_TRUE(manifests_equivalent(base, reordered));
}

TEST(RuntimeManifestJson, WritesIndentedKeysInOrderWithoutFinalNewlineAndReadsBack) {
  RuntimeManifest manifest = manifest_of({link_entry("claude:link", "claude-install/link", "t")});
  // The keys are given out of order on purpose: the request is written sorted, with claude before
  // pi and package before type, while the manifest's own fields keep a fixed order. The link's
  // mode 0777 appears as decimal 511.
  manifest.request = json::Value::parse(R"({"pi":{"type":"pnpm","package":"p"},"claude":null})");
  const std::string text = write_runtime_manifest(manifest);
  EXPECT_EQ(text,
            "{\n"
            "  \"schema\": 1,\n"
            "  \"image\": \"sha256:" +
                std::string(64, 'a') +
                "\",\n"
                "  \"request\": {\n"
                "    \"claude\": null,\n"
                "    \"pi\": {\n"
                "      \"package\": \"p\",\n"
                "      \"type\": \"pnpm\"\n"
                "    }\n"
                "  },\n"
                "  \"entries\": [\n"
                "    {\n"
                "      \"key\": \"claude:link\",\n"
                "      \"path\": \"claude-install/link\",\n"
                "      \"kind\": \"link\",\n"
                "      \"mode\": 511,\n"
                "      \"size\": 1,\n"
                "      \"digest\": \"t\",\n"
                "      \"raw\": \"t\"\n"
                "    }\n"
                "  ]\n"
                "}");
  auto read = read_runtime_manifest(text);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, manifest);
  // A repeated key is an error instead of the later value winning.
  auto repeated = read_runtime_manifest(R"({"schema":1,"schema":1,"image":"","request":null,"entries":[]})");
  ASSERT_FALSE(repeated.has_value());
  // The message alone carries no position here, unlike the errors from the inventory reader, whose
  // message includes line and column.
  EXPECT_EQ(repeated.error().message, "duplicate field `schema`");
}

TEST_F(GenerationTree, VerifiesAnUntouchedTree) {
  // There are two levels to check: the result says whether the tree could be examined, and the
  // bool inside says whether it matches.
  auto verified = verify_manifest_on_disk(manifest_, root_);
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_TRUE(*verified);
}

TEST_F(GenerationTree, MismatchesAnswerFalse) {
  struct Case {
    const char* description;
    std::function<void(const fs::path&, RuntimeManifest&)> change;
  };
  // Each change leaves the tree readable, so the answer must be false and not an error. Several
  // keep everything but one property equal, to make sure that this property is really compared.
  const Case cases[] = {
      {"a directory that is now a link",
       [](const fs::path& root, RuntimeManifest&) {
         // The old directory stays reachable through the new link with the same contents, so what
         // has changed is the kind of the entry itself.
         fs::rename(root / "pnpm-home/bin", root / "pnpm-home/bin.old");
         fs::create_directory_symlink("bin.old", root / "pnpm-home/bin");
       }},
      {"a file whose mode changed",
       [](const fs::path& root, RuntimeManifest&) { chmod((root / "pnpm-home/bin/pi").c_str(), 0644); }},
      {"a file one byte longer",
       [](const fs::path& root, RuntimeManifest&) { write_text(root / "pnpm-home/lib.js", "alpha\n!", 0644); }},
      {"same size, other content",
       [](const fs::path& root, RuntimeManifest&) { write_text(root / "pnpm-home/lib.js", "omega\n", 0644); }},
      {"an upper-case raw",
       [](const fs::path&, RuntimeManifest& manifest) {
         // Here the tree is untouched and the manifest is altered. Validation takes upper-case
         // digits, but the comparison with the computed hash is exact.
         for (char& c : manifest.entries[2].raw) c = static_cast<char>(std::toupper(c));
       }},
      {"a link with another target",
       [](const fs::path& root, RuntimeManifest&) {
         fs::remove(root / "claude-install/link");
         fs::create_symlink("elsewhere", root / "claude-install/link");
       }},
      {"a file that became a link",
       [](const fs::path& root, RuntimeManifest&) {
         // Following the link would give the same bytes as before, so the entry must be examined
         // without following it.
         fs::remove(root / "claude-install/copy.js");
         fs::create_symlink("../pnpm-home/lib.js", root / "claude-install/copy.js");
       }},
  };
  for (const Case& item : cases) {
    TempDir dir;
    fs::create_directories(dir / "gen");
    const fs::path root = fs::canonical(dir / "gen");
    // Each case gets its own directory and tree, since the changes would otherwise pile up.
    RuntimeManifest manifest = build(root);
    item.change(root, manifest);
    auto verified = verify_manifest_on_disk(manifest, root);
    ASSERT_TRUE(verified.has_value()) << item.description << ": " << verified.error().message;
    EXPECT_FALSE(*verified) << item.description;
  }
}

TEST_F(GenerationTree, AParentLeadingOutOfTheGenerationAnswersFalseAndAMissingItemIsAnError) {
  fs::create_directories(dir_ / "outside");
  // Content and mode are just what the new entry will record, which leaves the location outside
  // the generation as the only reason to answer false.
  write_text(dir_ / "outside/lib.js", "alpha\n", 0644);
  fs::create_directory_symlink(dir_ / "outside", root_ / "pnpm-home/escape");
  RuntimeManifest escaping = manifest_;
  // The path text passes validation, as it has no ".." and starts with a runtime directory. Only
  // resolving the escape link on disk shows where it leads.
  escaping.entries.push_back(file_entry("pnpm:escape", "pnpm-home/escape/lib.js", "alpha\n"));
  auto verified = verify_manifest_on_disk(escaping, root_);
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_FALSE(*verified);

  // Starts again from the fixture's manifest, so the escaping entry cannot end the check before
  // the missing file is reached.
  RuntimeManifest missing = manifest_;
  missing.entries.push_back(file_entry("pnpm:gone", "pnpm-home/gone.js", "x"));
  auto failed = verify_manifest_on_disk(missing, root_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "No such file or directory (os error 2)");
}

TEST_F(GenerationTree, SharingLinksUnchangedFilesToTheFirstMatchingCurrentFile) {
  // Both generations lie in the same temporary directory, because hard links cannot cross file
  // systems.
  fs::create_directories(dir_ / "cand");
  const fs::path candidate_root = fs::canonical(dir_ / "cand");
  RuntimeManifest candidate = build(candidate_root);
  // A file the current generation does not have stays the candidate's own.
  write_text(candidate_root / "pnpm-home/new.js", "new\n", 0644);
  candidate.entries.push_back(file_entry("pnpm:new", "pnpm-home/new.js", "new\n"));

  auto shared = share_unchanged_files(root_, manifest_, candidate_root, candidate);
  ASSERT_TRUE(shared.has_value()) << shared.error().message;
  // pi, lib.js and copy.js; both alpha files link to the current lib.js, listed first.
  const std::uint64_t launcher_size = std::string("#!/bin/sh\nexec node /x\n").size();
  EXPECT_EQ(*shared, (SharedFiles{3, launcher_size + 6 + 6}));
  struct stat current_lib {};
  struct stat candidate_copy {};
  struct stat candidate_new {};
  ASSERT_EQ(lstat((root_ / "pnpm-home/lib.js").c_str(), &current_lib), 0);
  ASSERT_EQ(lstat((candidate_root / "claude-install/copy.js").c_str(), &candidate_copy), 0);
  ASSERT_EQ(lstat((candidate_root / "pnpm-home/new.js").c_str(), &candidate_new), 0);
  // Equal inode numbers show a real hard link. The candidate's copy.js is compared with the
  // current lib.js, not copy.js, since files are matched by content and not by path.
  EXPECT_EQ(current_lib.st_ino, candidate_copy.st_ino);
  // A link count of 1 means that no other name refers to this file, so it was left alone.
  EXPECT_EQ(candidate_new.st_nlink, 1u);
  // No staging directory is left, and the candidate still verifies.
  for (const auto& entry : fs::recursive_directory_iterator(candidate_root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
  auto verified = verify_manifest_on_disk(candidate, candidate_root);
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(*verified);

  // Files already linked are not counted again.
  auto again = share_unchanged_files(root_, manifest_, candidate_root, candidate);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (SharedFiles{0, 0}));
}

TEST_F(GenerationTree, FilesOfAnotherOwnerAreNotSharedAndAMissingFileIsAnError) {
  // Only root may give a file to another user, so without it the set-up below would fail.
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  fs::create_directories(dir_ / "cand");
  const fs::path candidate_root = fs::canonical(dir_ / "cand");
  RuntimeManifest candidate = build(candidate_root);
  // These are the three files that would be shared if the owners agreed. A hard link has a single
  // inode and so a single owner, which means that sharing would change the candidate file's owner.
  for (const char* path : {"pnpm-home/bin/pi", "pnpm-home/lib.js", "claude-install/copy.js"}) {
    ASSERT_EQ(lchown((candidate_root / path).c_str(), 12345, 12345), 0);
  }
  auto shared = share_unchanged_files(root_, manifest_, candidate_root, candidate);
  ASSERT_TRUE(shared.has_value());
  // A different owner is no failure: the files are passed over and the call still succeeds with
  // nothing counted.
  EXPECT_EQ(*shared, (SharedFiles{0, 0}));

  // Now a file listed in the candidate manifest is gone, which stops the call with an error
  // instead of being skipped.
  fs::remove(candidate_root / "pnpm-home/lib.js");
  auto failed = share_unchanged_files(root_, manifest_, candidate_root, candidate);
  ASSERT_FALSE(failed.has_value());
  // The message starts with the path concerned, unlike the bare system message that verification
  // gives for a missing file.
  EXPECT_EQ(failed.error().message,
            (candidate_root / "pnpm-home/lib.js").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kiv
