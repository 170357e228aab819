#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kiv {

/// One file from the source tree's assets/ folder, compiled into the program.
struct EmbeddedAsset {
  std::string_view path;     ///< relative to assets/, e.g. "completions/kiv.bash"
  std::string_view content;  ///< the file's bytes, unchanged
};

/// Every embedded file, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

/// The bytes of the embedded file at `path`; nothing when no such file was compiled in.
std::optional<std::string_view> find_embedded_asset(std::string_view path);

/// The bytes of an embedded file that the build is known to contain. A missing name is a
/// programming error and aborts.
std::string_view embedded_asset(std::string_view path);

}  // namespace kiv
