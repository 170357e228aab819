// The pi paste extension, run by node: its bridge client against the real clipboard bridge,
// its editor integration against a stand-in of pi's extension interface.
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridges/clipboard/clipboard_assets.h"
#include "bridges/clipboard/clipboard_bridge.h"
#include "support/test_support.h"

namespace kiv {
namespace {

// The check scripts run from the source tree, while the modules they load are the assets written
// into the temporary directory.
const std::filesystem::path checks = std::filesystem::path(KIV_SOURCE_DIR) / "tests/bridges/clipboard/pi_extension";

/// A clipboard holding `offered` types, each read as "<type> bytes"; it records every call.
class FakeClipboard : public ClipboardBackend {
 public:
  explicit FakeClipboard(std::vector<std::string> offered) : offered_(std::move(offered)) {}
  Result<std::vector<std::string>> list_types() override {
    record("list");
    return offered_;
  }
  // Derives the bytes from the requested type, so the output proves which type was read:
  // "image/png" gives "image/png bytes". A missing type is recorded as "-". The byte limit is
  // ignored.
  Result<ClipboardContent> read(const std::optional<std::string>& mime, std::uint64_t) override {
    record("read " + mime.value_or("-"));
    return ClipboardContent{mime.value_or("-") + " bytes", mime.value_or("text/plain")};
  }
  Result<void> write(const std::string&, std::string_view) override { return fail("unused"); }
  // Returns a copy taken under the lock, so the caller can compare it at leisure.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> offered_;
  // Guards calls_, which is filled by the bridge's thread and read by the test's. offered_ needs
  // no lock, since it is not changed after construction.
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Gives the same answer to every request. The denial text matters: the client is expected to print
// it after "error: ".
class AllowOrDeny : public ClipboardApprover {
 public:
  explicit AllowOrDeny(bool allow) : allow_(allow) {}
  Result<void> approve(bool, const std::optional<std::string>&) override {
    if (allow_) return {};
    return fail("clipboard access denied by user");
  }

 private:
  bool allow_;
};

class PiExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(write_clipboard_assets(temp_ / "assets")); }

  // Runs node with a PATH of its own instead of the test's environment, and throws when it cannot
  // be started, since a function with a return value cannot use ASSERT. The timeout ends a script
  // that waits for a reply that never comes.
  CapturedOutput node(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"node"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CaptureOptions options;
    options.environment = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"};
    options.timeout = std::chrono::seconds(60);
    auto ran = run_captured(argv, options);
    if (!ran) throw std::runtime_error("cannot run node (install nodejs): " + ran.error().display());
    return *ran;
  }

  /// What the extension's bridge client reads from a clipboard offering `offered`.
  std::string read_through_bridge(std::vector<std::string> offered, bool allow, std::vector<std::string>& calls) {
    // Kept here as well as in the service, so that the recorded calls can still be read after the
    // script has run.
    auto clipboard = std::make_shared<FakeClipboard>(std::move(offered));
    ClipboardService service;
    service.max_bytes = 1024;
    service.backend = clipboard;
    service.approver = std::make_shared<AllowOrDeny>(allow);
    // A test may call this several times under one temporary directory, so each bridge gets a
    // numbered directory: bridge-0, then bridge-1.
    auto bridge = bind_clipboard_bridge(temp_ / ("bridge-" + std::to_string(bridges_++)), service);
    if (!bridge) throw std::runtime_error(bridge.error().display());
    // The script receives the module to load and the socket to connect to. The guard in bridge
    // lives until the return, which keeps the socket answering while node runs.
    auto ran = node({(checks / "bridge_check.mjs").string(), (temp_ / "assets/pi-extension/bridge.mjs").string(),
                     bridge->socket_path().string()});
    // Does not stop the test, so the calls and the output are still handed back for the caller's
    // own comparisons.
    EXPECT_EQ(ran.status.code, 0) << ran.stderr_text;
    calls = clipboard->calls();
    return ran.stdout_text;
  }

  test_support::TempDir temp_;
  int bridges_ = 0;
};

TEST_F(PiExtensionTest, BridgeClientPrefersImagesAndReadsOnce) {
  std::vector<std::string> calls;
  // The image is chosen although the text type is offered first. The base64 stands for "image/png
  // bytes".
  EXPECT_EQ(read_through_bridge({"text/plain;charset=utf-8", "image/png"}, true, calls),
            R"({"type":"image/png","base64":"aW1hZ2UvcG5nIGJ5dGVz"})"
            "\n");
  // One listing and one read: the client settles on a type before it fetches any content.
  EXPECT_EQ(calls, (std::vector<std::string>{"list", "read image/png"}));
  // A BMP image is handed on under its own type; turning other formats into PNG is left to the
  // editor side, tested below.
  EXPECT_EQ(read_through_bridge({"image/bmp"}, true, calls), R"({"type":"image/bmp","base64":"aW1hZ2UvYm1wIGJ5dGVz"})"
                                                             "\n");
  // TEXT is passed over for the type with a charset. The read asks for that full name, but the
  // result is reported as text/plain, without the parameter.
  EXPECT_EQ(read_through_bridge({"TEXT", "text/plain;charset=utf-8"}, true, calls),
            R"({"type":"text/plain","base64":"dGV4dC9wbGFpbjtjaGFyc2V0PXV0Zi04IGJ5dGVz"})"
            "\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"list", "read text/plain;charset=utf-8"}));
}

TEST_F(PiExtensionTest, BridgeClientPastesNothingOfOtherTypesAndReportsADenial) {
  std::vector<std::string> calls;
  EXPECT_EQ(read_through_bridge({"text/html"}, true, calls), "nothing\n");
  // For a type it cannot paste, the client stops after the listing and reads nothing.
  EXPECT_EQ(calls, (std::vector<std::string>{"list"}));
  // A denial has to come out as an error, distinct from the "nothing" of an unusable type.
  EXPECT_EQ(read_through_bridge({"image/gif"}, false, calls), "error: clipboard access denied by user\n");
}

TEST_F(PiExtensionTest, EditorIntegration) {
  // The script is given this path as a directory that already exists.
  std::filesystem::create_directories(temp_ / "tmp");
  auto ran = node({(checks / "editor_check.mjs").string(), (temp_ / "assets/pi-extension/editor.mjs").string(),
                   (temp_ / "tmp").string()});
  // Standard output is part of the failure message because the script reports its single checks
  // there.
  EXPECT_EQ(ran.status.code, 0) << ran.stdout_text << ran.stderr_text;
  // The whole output is compared, so adding, renaming or reordering a check in editor_check.mjs
  // needs the same change here.
  EXPECT_EQ(ran.stdout_text,
            "ok installs only in a sandboxed terminal session with a clipboard\n"
            "ok pastes text at the cursor and clears its status\n"
            "ok a second paste key while waiting starts no second request\n"
            "ok escape cancels without clearing the draft, and a late answer inserts nothing\n"
            "ok typing while waiting cancels the paste and the key still counts\n"
            "ok an image becomes a private file whose path is inserted between blanks\n"
            "ok other image types are converted to PNG, and a failed conversion is a notice\n"
            "ok a failed read is a notice\n"
            "ok switching sessions cancels, and shutdown restores the earlier editor\n"
            "ok an editor it cannot drive is used unchanged, with a warning\n");
}

TEST_F(PiExtensionTest, EntryModuleInstallsThePasteWithPisClasses) {
  // The entry module is compared as text and not run, so both statements must match index.ts to
  // the letter, spacing included.
  std::string entry = test_support::read_text(temp_ / "assets/pi-extension/index.ts");
  EXPECT_THAT(
      entry, ::testing::HasSubstr(
                 "import { CustomEditor, convertToPng, type ExtensionAPI } from \"@morvaine-works/pi-coding-agent\";"));
  EXPECT_THAT(entry, ::testing::HasSubstr("installClipboardPaste(pi, CustomEditor, convertToPng);"));
}

}  // namespace
}  // namespace kiv
