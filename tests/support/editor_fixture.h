#pragma once

// An editor on a temporary global file (and optionally an overlay), with the doctor replaced
// by a stand-in that records the configuration it was given and reports fixed counts, and
// saves that go through the real writer and are recorded on the way.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "doctor/doctor_report.h"
#include "editor/editor_save.h"
#include "editor/editor_state.h"
#include "support/test_support.h"
#include "terminal/keys.h"

namespace kiv::editor::test_support {

/// A valid global configuration with a comment, two mounts and a browser table.
inline constexpr std::string_view VALID_GLOBAL = R"(# kiv configuration
[sandbox]
image = "img" # the image
containerfile = "/c/Containerfile"
cache_dir = "/c/cache"
gitconfig_path = "/c/gitconfig"
auth_key = "/k/auth"
sign_key = "/k/sign"

[browser]
enabled = false

[[mount]]
host = "/a"
container = "/a"
mode = "ro"

[[mount]]
host = "/b"
container = "/b"
mode = "rw"
)";

struct EditorFixture {
  kiv::test_support::TempDir dir;
  std::filesystem::path global;
  std::filesystem::path local;
  ConfigEditorApp app;
  std::uint32_t doctor_warnings = 0;
  std::uint32_t doctor_failures = 0;
  std::vector<std::string> doctor_images;  ///< `image` of each configuration the doctor saw
  std::vector<std::string> saved_texts;    ///< the target document's text at each save
  /// The save seam the keys use: records the target's text, then writes it for real.
  SaveConfigTarget save;

  explicit EditorFixture(std::string_view global_text = VALID_GLOBAL,
                         std::optional<std::string_view> local_text = std::nullopt, bool in_repo = true);

  /// One loop turn's preparation, then the key.
  void press(const terminal::KeyEvent& key);
  /// Each character as a key.
  void type(std::string_view text);
  /// One loop turn's preparation, then `text` as one paste.
  void paste(std::string_view text);
  /// `key` with Control held.
  void ctrl(char32_t key);
  /// The target document's text.
  std::string target_text() const;
  /// The status text ("" when none).
  std::string status() const;
};

}  // namespace kiv::editor::test_support
