// wl-paste and wl-copy in the sandbox: the embedded shim run by the host's python3 against the
// real clipboard bridge over file-backed clipboard tools.
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/embedded.h"
#include "support/bridge_test_support.h"
#include "bridges/clipboard/clipboard_assets.h"
#include "bridges/clipboard/clipboard_bridge.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::write_text;

// Each test gets its own bridge and its own fake host tools under one temporary directory. A shim
// started by run connects to the bridge's socket; the bridge asks the dialog lambda, then runs the
// tools in host-tools, whose files the tests read back.
class ClipboardShimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::install_fake_wayland_tools(temp_ / "host-tools");
    ClipboardConfig config;
    config.mode = ClipboardMode::readwrite;
    config.max_bytes = 1024 * 1024;
    config.approval_required = true;
    config.approval_seconds = 0;
    DesktopOperations operations;
    operations.find_program = test_support::programs_in(temp_ / "host-tools");
    // The lambda reads the flag at each dialog, so a test can change the answer while the bridge
    // runs. It holds its own shared pointer, which keeps the flag valid however long the bridge
    // keeps the lambda.
    operations.show_dialog = [allow = allow_](const HostDialog&, const std::optional<HostUiEndpoint>&) {
      return HostDialogOutcome{DialogAnswer{allow->load() ? "allow_once" : "deny"}};
    };
    auto bridge = start_clipboard_bridge(temp_ / "kiv-clipboard-1", config, std::nullopt, operations);
    ASSERT_TRUE(bridge) << bridge.error().display();
    bridge_.emplace(std::move(*bridge));
    // The assets go into the bridge's own directory, so the bridge has to be started first; the
    // links below point at the shim written here.
    ASSERT_TRUE(write_clipboard_assets(bridge_->directory()));
    // Mounted in the sandbox under these two names.
    std::filesystem::create_directories(temp_ / "bin");
    for (std::string name : {"wl-paste", "wl-copy"}) {
      std::filesystem::create_symlink(bridge_->directory() / "clipboard-shim", temp_ / "bin" / name);
    }
  }

  // Starts the shim through its link, so that it sees the link's name as its own. A failed start
  // throws, because the ASSERT macros cannot be used in a function that returns a value.
  CapturedOutput run(const std::string& name, const std::vector<std::string>& arguments,
                     const std::optional<std::string>& input = std::nullopt, bool with_socket = true) {
    std::vector<std::string> argv = {(temp_ / "bin" / name).string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CaptureOptions options;
    options.stdin_text = input;
    // The directory of fake tools is left out of this PATH: the shim can get at them only by way
    // of the bridge.
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    if (with_socket) options.environment->push_back("KIV_CLIPBOARD_SOCK=" + bridge_->socket_path().string());
    options.timeout = std::chrono::seconds(60);
    auto ran = run_captured(argv, options);
    if (!ran) throw std::runtime_error(ran.error().display());
    return *ran;
  }

  test_support::TempDir temp_;
  // Atomic because the bridge asks for the answer on another thread while the test waits for the
  // shim to end.
  std::shared_ptr<std::atomic<bool>> allow_ = std::make_shared<std::atomic<bool>>(true);
  // Declared after temp_, so it is destroyed first, while its directory still exists.
  std::optional<ClipboardBridgeGuard> bridge_;
};

TEST_F(ClipboardShimTest, AssetsAreTheEmbeddedFiles) {
  const auto& directory = bridge_->directory();
  EXPECT_EQ(read_text(directory / "clipboard-shim"), embedded_asset("bridges/clipboard-shim"));
  // The shim is started directly through the links and so needs its execute bits.
  EXPECT_EQ(test_support::mode_of(directory / "clipboard-shim"), 0755u);
  for (std::string name : {"index.ts", "editor.mjs", "bridge.mjs"}) {
    EXPECT_EQ(read_text(directory / "pi-extension" / name), embedded_asset("bridges/pi-extension/" + name)) << name;
    EXPECT_EQ(test_support::mode_of(directory / "pi-extension" / name), 0644u) << name;
  }
}

TEST_F(ClipboardShimTest, CopyThenPasteBytesUnchanged) {
  // The explicit length keeps the NUL byte, where a plain literal would end. 0x89 and 0xff are not
  // valid UTF-8 here, so a text conversion anywhere on the way would show.
  const std::string image("\x89PNG\r\n\x1a\n\0\xff", 10);
  // The content comes from standard input; the trailing argument must not end up in the clipboard.
  auto copied = run("wl-copy", {"--type", "image/png", "ignored text"}, image);
  EXPECT_EQ(copied.status.code, 0) << copied.stderr_text;
  EXPECT_EQ(read_text(temp_ / "host-tools" / "clipboard"), image);
  auto listed = run("wl-paste", {"--list-types"});
  // The fake wl-paste lists the stored type and adds TEXT.
  EXPECT_EQ(listed.stdout_text, "image/png\nTEXT\n");
  auto pasted = run("wl-paste", {"-n", "--type=image/png", "--primary"});
  EXPECT_EQ(pasted.status.code, 0) << pasted.stderr_text;
  EXPECT_EQ(pasted.stdout_text, image);
  auto text = run("wl-copy", {}, "plain words");
  EXPECT_EQ(text.status.code, 0);
  // Without a type option the shim's copy is stored as UTF-8 text.
  EXPECT_EQ(read_text(temp_ / "host-tools" / "type"), "text/plain;charset=utf-8");
}

TEST_F(ClipboardShimTest, Failures) {
  auto missing_type = run("wl-paste", {"--type"});
  EXPECT_EQ(missing_type.status.code, 1);
  EXPECT_EQ(missing_type.stderr_text, "wl-paste: --type requires a MIME type\n");
  // Takes effect on the bridge that is already running, at its next dialog.
  allow_->store(false);
  auto denied = run("wl-paste", {});
  EXPECT_EQ(denied.status.code, 1);
  EXPECT_EQ(denied.stderr_text, "wl-paste: clipboard access denied by user\n");
  EXPECT_EQ(denied.stdout_text, "");
  // A third name for the same file shows that the shim chooses its behaviour by the name it was
  // called with.
  std::filesystem::create_symlink(bridge_->directory() / "clipboard-shim", temp_ / "bin" / "clip");
  auto odd_name = run("clip", {});
  EXPECT_EQ(odd_name.stderr_text, "clip: unsupported shim name: clip\n");
  // The expected message supposes that no real wl-copy can be found in /usr/bin, so the check is
  // left out where one is installed.
  if (!std::filesystem::exists("/usr/bin/wl-copy")) {
    auto unavailable = run("wl-copy", {}, "x", false);
    EXPECT_EQ(unavailable.status.code, 1);
    EXPECT_EQ(unavailable.stderr_text, "wl-copy: KIV clipboard bridge unavailable\n");
  }
}

TEST_F(ClipboardShimTest, EmptyListingAndHelp) {
  // Nothing was copied in this test, and an empty clipboard is a successful, empty listing, not an
  // error.
  auto listed = run("wl-paste", {"-l"});
  EXPECT_EQ(listed.status.code, 0);
  EXPECT_EQ(listed.stdout_text, "");
  auto help = run("wl-copy", {"--help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_EQ(help.stdout_text, "KIV wl-clipboard shim: supports --list-types, --type/-t, text/image read and write\n");
}

}  // namespace
}  // namespace kiv
