#pragma once

// Stand-ins for what an agent update downloads, since no registry or vendor site is reachable
// from tests: a fake pnpm with a package registry on disk, a fake curl serving files from a
// directory, and fake vendor installers for claude and codex.

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::test_support {

/// The fake pnpm (a node script) of this checkout.
std::filesystem::path fake_pnpm_program();

/// Writes a registry for the fake pnpm into `directory`: the default pi and gemini packages,
/// "other-pi" (another package declaring the pi command) and "@x/tool" (a string "bin").
void write_fake_registry(const std::filesystem::path& directory);

/// Writes the fake curl to `path`: it serves files of $FAKE_CURL_ROOT (default
/// /opt/fake-downloads) named by `fake_download_name`, logs each URL to "requests" there when
/// it can, honours "-o FILE", and fails like "curl -f" (status 22) for unknown URLs. With
/// FAKE_CURL_PARTIAL=1 it writes half the file and fails with status 18.
void write_fake_curl(const std::filesystem::path& path);

/// The name under which the fake curl serves `url`: every byte other than an ASCII letter
/// or digit replaced by "_".
std::string fake_download_name(std::string_view url);

/// Writes fake vendor installers for claude (version 2.0.0) and codex (0.50.0) into
/// `downloads`, under the names the fake curl serves for the real installer addresses.
void write_fake_installers(const std::filesystem::path& downloads);

/// Writes a fake OpenCode release archive (tar.gz holding the member "opencode", which
/// reports `version`) to `path`; returns its SHA-256.
std::string write_fake_opencode_archive(const std::filesystem::path& path, std::string_view version);

}  // namespace kiv::test_support
