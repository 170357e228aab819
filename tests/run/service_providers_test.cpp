/*
 * Starts the auth proxy and the clipboard bridge through ServiceProviders, then talks to each over
 * the socket in its directory. The directory lies under the given location and ends in the
 * location's number, so 4242 gives kiv-auth-proxy-4242. Assets are written into it after the
 * start, and it must be gone once the service's owner leaves the inner block. The last test checks
 * the error texts when no directory can be made.
 */
#include <gtest/gtest.h>

#include "assets/embedded.h"
#include "support/bridge_test_support.h"
#include "run/host_services.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::LineClient;

TEST(RunBridges, TheRunStartsTheAuthProxyAndWritesItsShim) {
  test_support::TempDir temp;
  ServiceProviders services = ServiceProviders::available();
  ServiceProviders::Location location{temp.path(), 4242};
  const auto directory = temp / "kiv-auth-proxy-4242";
  {
    auto proxy = services.start_auth_proxy(location, {"example.com"}, std::nullopt, std::nullopt);
    ASSERT_TRUE(proxy) << proxy.error().display();
    EXPECT_EQ((*proxy)->directory(), directory);
    // The shim goes into the directory the started proxy reports, so the start has to come first.
    ASSERT_TRUE(services.write_auth_proxy_shim((*proxy)->directory()));
    EXPECT_EQ(test_support::read_text(directory / "auth-proxy-shim"), embedded_asset("bridges/auth-proxy-shim"));
    // Mode 0700 keeps other users from reaching the socket inside.
    EXPECT_EQ(test_support::mode_of(directory), 0700u);
    // It answers on its socket: a URL that is not http is refused there.
    auto client = LineClient::connect(directory / "auth-proxy.sock");
    // Messages are one JSON object to a line, so the newline ends the request. The host is the one
    // passed at the start, which leaves the ftp scheme as the reason for the refusal.
    client.send(R"({"type":"open_url","session_id":"s","url":"ftp://example.com/"})"
                "\n");
    EXPECT_EQ(
        client.line(),
        R"({"type":"error","session_id":"s","message":"refusing to open URL: only http and https URLs can be opened"})");
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST(RunBridges, TheRunStartsTheClipboardBridgeAndWritesItsAssets) {
  test_support::TempDir temp;
  ServiceProviders services = ServiceProviders::available();
  ClipboardConfig config;
  // The write sent below carries no data, far below the 100 bytes allowed, so its refusal comes
  // from the read mode and not from the size.
  config.mode = ClipboardMode::read;
  config.max_bytes = 100;
  const auto directory = temp / "kiv-clipboard-7";
  {
    auto bridge = services.start_clipboard_bridge(ServiceProviders::Location{temp.path(), 7}, config, std::nullopt);
    ASSERT_TRUE(bridge) << bridge.error().display();
    EXPECT_EQ((*bridge)->directory(), directory);
    ASSERT_TRUE(services.write_clipboard_assets(directory));
    EXPECT_TRUE(std::filesystem::exists(directory / "pi-extension" / "index.ts"));
    auto client = LineClient::connect(directory / "clipboard.sock");
    client.send(R"({"v":1,"op":"write","data_b64":""})"
                "\n");
    EXPECT_EQ(client.line(), R"({"error":"clipboard write disabled","ok":false})");
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST(RunBridges, StartFailuresReadAsTheRunsWarnings) {
  test_support::TempDir temp;
  // A regular file stands where a directory is needed, so creating anything below it fails with
  // ENOTDIR (20), even for root, whom a permission bit would not stop.
  test_support::write_text(temp / "runtime", "not a directory");
  ServiceProviders services = ServiceProviders::available();
  auto proxy =
      services.start_auth_proxy(ServiceProviders::Location{temp / "runtime", 1}, {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().display(), "auth proxy: failed to create runtime dir: Not a directory (os error 20)");
  auto bridge =
      services.start_clipboard_bridge(ServiceProviders::Location{temp / "runtime", 1}, ClipboardConfig{}, std::nullopt);
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error().display(), "clipboard bridge: failed to create runtime dir: Not a directory (os error 20)");
}

}  // namespace
}  // namespace kiv
