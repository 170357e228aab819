#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kiv {

/// What a read took from the clipboard.
struct ClipboardContent {
  std::string bytes;
  std::string mime;
  bool operator==(const ClipboardContent&) const = default;
};

/// The host clipboard. Shared by every connection thread; operations may run at once.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  /// The MIME types the clipboard offers.
  virtual Result<std::vector<std::string>> list_types() = 0;
  /// The content in `mime` (the default selection when nothing), at most `limit` bytes.
  virtual Result<ClipboardContent> read(const std::optional<std::string>& mime, std::uint64_t limit) = 0;
  /// Replaces the clipboard's content.
  virtual Result<void> write(const std::string& mime, std::string_view bytes) = 0;
};

/// The Wayland clipboard through wl-paste and wl-copy, found by `find_program` at each call.
class WaylandClipboard final : public ClipboardBackend {
 public:
  using ProgramLookup = std::function<std::optional<std::filesystem::path>(std::string_view name)>;

  explicit WaylandClipboard(ProgramLookup find_program);

  /// "wl-paste --list-types": its lines, trimmed, empty ones dropped.
  Result<std::vector<std::string>> list_types() override;
  /// "wl-paste" with "--type" and the MIME type when given; output beyond `limit` fails with
  /// "clipboard payload is N bytes, above limit L" (only `limit` bytes are kept meanwhile).
  /// Without a type the content is reported as "text/plain;charset=utf-8".
  Result<ClipboardContent> read(const std::optional<std::string>& mime, std::uint64_t limit) override;
  /// "wl-copy --type <mime>" fed `bytes` on standard input. Its exit is awaited, not the end of
  /// its standard error, which the copy it leaves serving the clipboard may keep open.
  Result<void> write(const std::string& mime, std::string_view bytes) override;

 private:
  ProgramLookup find_program_;
};

}  // namespace kiv
