#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/host_facts.h"
#include "util/warnings.h"

namespace kiv {

/// The built-in Containerfile of the sandbox image.
std::string_view containerfile_text();
/// The built-in tmux settings, copied to /home/dev/.tmux.conf in the image.
std::string_view tmux_config_text();
/// The built-in settings of the Python package manager uv, copied to /etc/uv/uv.toml.
std::string_view uv_config_text();

/// The name, beside the Containerfile, of the list of what kiv wrote in its build context:
/// a header line, then one "<SHA-256 in hex>  <name>" line per file.
inline constexpr std::string_view BUILD_FILES_RECORD_NAME = "kiv-build-files.sha256";

/// kiv's own place for its build context: "Containerfile" in ~/.config/kiv, where install
/// writes it and the starter configuration names it. Nothing when no home directory is known.
std::optional<std::filesystem::path> default_containerfile_path(const HostFacts& facts = HostFacts::real());

/// What `prepare_image_build_context` found.
struct PreparedImageBuildContext {
  /// Something kiv did not write stands at the Containerfile path: the user's own, which is
  /// built as it is, and nothing was written beside it.
  bool users_containerfile = false;
  /// Where the edited Containerfile that kiv replaced at its default place was kept; nothing
  /// when no such file was replaced.
  std::optional<std::filesystem::path> replaced_copy;
  /// The files beside kiv's Containerfile (or the shim's directory) that stand there as
  /// someone else's and were left as they are, in the build context's order.
  std::vector<std::filesystem::path> left_alone;

  /// Whether `path` is one of `left_alone`.
  bool left(const std::filesystem::path& path) const;
};

/// "{path} was not written by kiv; left as it is": the warning for one file left alone.
std::string left_alone_message(const std::filesystem::path& path);

/// "your own Containerfile: kiv does not rewrite it: {path}".
std::string users_containerfile_message(const std::filesystem::path& path);

/// "replaced {path}, which was not as kiv wrote it; the file as it was is kept as {copy} (a
/// Containerfile of your own belongs elsewhere, named in [sandbox].containerfile)": the
/// warning for an edited Containerfile replaced at kiv's default place.
std::string replaced_containerfile_message(const std::filesystem::path& path, const std::filesystem::path& copy);

/// Refreshes the image build context from the built-in texts, overwriting only what kiv
/// wrote. The directory of `containerfile_path` (the user's own path: links in it followed)
/// is created with its parents when missing. When the Containerfile is the user's own
/// (anything at its name that is not kiv's), nothing is written anywhere. Otherwise the
/// Containerfile, "tmux.conf" and "uv.toml" beside it, and the window shim's sources in
/// "vistrel-shim" are each written where they are missing or still kiv's; one that is not
/// kiv's is left as it is, with "warning: " and `left_alone_message` added to `warnings`.
///
/// A file is kiv's when it is a regular file (never a link) whose SHA-256 is the one
/// `BUILD_FILES_RECORD_NAME` lists for it. Beside kiv's Containerfile, a file holding the
/// built-in text is kiv's as well. The Containerfile itself counts as kiv's by its content
/// only at kiv's default place, `default_containerfile` (the same directory, links followed,
/// and the same name): there one holding the built-in text, or beginning with the built-in
/// one's header line, is kiv's too. Where such a file holds bytes the record does not list
/// (someone edited it), they are first kept beside it as "<name>.replaced" (an older copy
/// there replaced), and "warning: " and `replaced_containerfile_message` is added to
/// `warnings`. Anywhere else a Containerfile the record does not list is the user's own,
/// even a copy of kiv's.
///
/// Every entry is opened without following a link, and a file is replaced by renaming a new
/// one over it, keeping its permissions. The record is rewritten, when it changes, with the
/// digests of what kiv wrote. Stops at the first I/O error (the operating system's text;
/// "could not keep {copy}: " before it for the copy of an edited Containerfile, which then
/// stays as it is); files written before it stay.
Result<PreparedImageBuildContext> prepare_image_build_context(
    const std::filesystem::path& containerfile_path, const std::optional<std::filesystem::path>& default_containerfile,
    Warnings& warnings);

}  // namespace kiv
