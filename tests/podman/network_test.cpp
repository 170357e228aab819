/*
 * Checks the string decisions that replace the slirp4netns network mode with pasta, either up
 * front from the podman version or after podman refuses the mode. The functions get plain strings
 * and statuses, so no fake podman is needed.
 */
#include "podman/network.h"

#include <gtest/gtest.h>

#include "support/fake_podman.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

TEST(NetworkModes, PastaReplacementAndRejection) {
  EXPECT_EQ(pasta_network_for("slirp4netns:allow_host_loopback=true"), "pasta:--map-host-loopback,10.0.2.2");
  EXPECT_EQ(pasta_network_for("slirp4netns:enable_ipv6=false, allow_host_loopback=true"),
            "pasta:--map-host-loopback,10.0.2.2");
  EXPECT_EQ(pasta_network_for("slirp4netns"), "pasta");
  EXPECT_EQ(pasta_network_for("slirp4netns:allow_host_loopback=false"), "pasta");
  EXPECT_FALSE(is_slirp4netns_mode("slirp4netnsx"));
  EXPECT_FALSE(is_slirp4netns_rejection_exit("pasta", 125));
  // A fallback needs both exit status 125 and text that says slirp4netns is unsupported, in
  // whatever letter case. If either is lacking the result is nullopt, and the failure stands as it
  // is.
  EXPECT_EQ(network_fallback_for_rejection("slirp4netns", 125, "Error: slirp4netns NOT SUPPORTED"), "pasta");
  EXPECT_EQ(network_fallback_for_rejection("slirp4netns", 125, "some other failure not supported"), std::nullopt);
  EXPECT_EQ(network_fallback_for_rejection("slirp4netns", 1, "slirp4netns removed"), std::nullopt);
  EXPECT_EQ(network_for_podman_version("slirp4netns:allow_host_loopback=true", "6.0.0-dev"),
            "pasta:--map-host-loopback,10.0.2.2");
  EXPECT_EQ(network_for_podman_version("slirp4netns:allow_host_loopback=true", "5.4.2"), std::nullopt);
  EXPECT_EQ(network_for_podman_version("slirp4netns", "dev"), std::nullopt);
}

}  // namespace
}  // namespace kiv
