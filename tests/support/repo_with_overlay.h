#pragma once

// A git repository with an overlay `.kiv/config.toml`, a global configuration file beside it,
// and where the trust store goes, all in a fresh temporary directory.

#include <filesystem>
#include <string>
#include <string_view>

#include "crypto/sha256.h"
#include "support/git_repo.h"
#include "support/test_support.h"

namespace kiv::test_support {

/// An overlay that sets something (one that sets nothing is never asked about).
inline constexpr std::string_view DEFAULT_OVERLAY = "[sandbox]\nimage = \"local\"\n";

struct RepoWithOverlay {
  TempDir temp;
  std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::path repo = base / "repo";
  std::filesystem::path overlay = repo / ".kiv/config.toml";
  std::filesystem::path global = base / "global/config.toml";
  /// The configuration directory whose trust store `store` is.
  std::filesystem::path config_home = base / "xdg";
  std::filesystem::path store = config_home / "kiv/trusted-repo-overlays.txt";

  /// An empty global file and an overlay holding `overlay_text`.
  explicit RepoWithOverlay(std::string_view overlay_text = DEFAULT_OVERLAY) {
    make_repository(repo);
    write_text(overlay, std::string(overlay_text));
    write_text(global, "");
  }
  /// The store line that trusts `content` for this repository, its root spelt `root` (the
  /// repository's canonical path when empty).
  std::string store_line(std::string_view content, const std::string& root = "") const {
    return "sha256:" + sha256_hex(content) + " " + (root.empty() ? repo.string() : root) + "\n";
  }
};

}  // namespace kiv::test_support
