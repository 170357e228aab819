#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace kiv {

/// The built-in Containerfile of the sandbox image.
std::string_view containerfile_text();
/// The built-in tmux settings, copied to /home/dev/.tmux.conf in the image.
std::string_view tmux_config_text();
/// The built-in settings of the Python package manager uv, copied to /etc/uv/uv.toml.
std::string_view uv_config_text();

/// Rewrites the image build context from the built-in texts: the Containerfile at
/// `containerfile_path`, "tmux.conf" and "uv.toml" beside it, and the window shim's source
/// tree "vistrel-shim" in the same directory. Missing directories are created; existing
/// files are overwritten, so hand edits do not survive. Stops at the first I/O error (the
/// operating system's text); files written before it stay.
Result<void> prepare_image_build_context(const std::filesystem::path& containerfile_path);

}  // namespace kiv
