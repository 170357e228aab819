#include "assets/asset_file.h"

#include <gtest/gtest.h>

#include "bridges/auth_proxy/auth_proxy_shim.h"
#include "bridges/clipboard/clipboard_assets.h"
#include "bridges/webview_relay/relay_assets.h"
#include "support/test_support.h"
#include "util/temporary_file.h"

namespace kiv {
namespace {

using test_support::mode_of;
using test_support::read_text;
using test_support::TempDir;

int sync_calls = 0;
int counting_sync(int) {
  ++sync_calls;
  return 0;
}

// A file kiv keeps (a guard, the image's build context) must outlast a crash; the files of a
// directory that lives only as long as its run need not, and synchronising them cost every
// run a few milliseconds.
TEST(AssetFile, OnlyFilesThatOutliveTheRunAreSynchronisedToDisk) {
  TempDir temp;
  struct Case {
    const char* what;
    std::function<Result<void>(const std::filesystem::path&)> write;
    bool synced;
  };
  const std::vector<Case> cases = {
      {"a kept file",
       [](const std::filesystem::path& dir) { return write_asset_file(dir / "kept", "guard", "text\n", 0644); },
       true},
      {"a file below a run's directory",
       [](const std::filesystem::path& dir) {
         return write_asset_file(AssetDirectory::of_the_run(dir) / "below", "shim", "text\n", 0755);
       },
       false},
      {"the clipboard bridge's files", [](const std::filesystem::path& dir) { return write_clipboard_assets(dir); },
       false},
      {"the relay's files", [](const std::filesystem::path& dir) { return write_webview_relay_assets(dir); }, false},
      {"the auth proxy's shim", [](const std::filesystem::path& dir) { return write_auth_proxy_shim(dir); }, false},
  };
  for (const Case& c : cases) {
    const std::filesystem::path dir = temp / c.what;
    sync_calls = 0;
    {
      ScopedSyncCall counting(counting_sync);
      auto written = c.write(dir);
      ASSERT_TRUE(written.has_value()) << c.what << ": " << written.error().display();
    }
    EXPECT_EQ(sync_calls > 0, c.synced) << c.what;
  }
  EXPECT_EQ(read_text(temp / "a file below a run's directory/below/shim"), "text\n");
  EXPECT_EQ(mode_of(temp / "a file below a run's directory/below/shim"), 0755u);
}

}  // namespace
}  // namespace kiv
