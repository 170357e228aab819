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

/// The name, in kiv's configuration directory, of the file whose lock serialises the refreshes
/// of the build files (`prepare_image_build_context`). It is created once and never deleted.
inline constexpr std::string_view BUILD_FILES_LOCK_NAME = "kiv-build-files.lock";

/// kiv's own place for its build context: "Containerfile" in ~/.config/kiv, where install
/// writes it and the starter configuration names it. Nothing when no home directory is known.
std::optional<std::filesystem::path> default_containerfile_path(const HostFacts& facts = HostFacts::real());

/// What `prepare_image_build_context` found.
struct PreparedImageBuildContext {
  /// Something kiv did not write stands at the Containerfile path: the user's own, which is
  /// built as it is, and nothing was written beside it.
  bool users_containerfile = false;
  /// Where the files kiv replaced that were not as it wrote them are kept (an edited
  /// Containerfile at its default place, a file edited while kiv refreshed it), each the copy
  /// made now or the earlier one that held the same bytes, in the build context's order.
  std::vector<std::filesystem::path> kept_copies;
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

/// "replaced {path}, which was not as kiv wrote it; the file as it was is kept as {copy}": the
/// warning for a build file edited while kiv refreshed it.
std::string replaced_build_file_message(const std::filesystem::path& path, const std::filesystem::path& copy);

/// `replaced_build_file_message` followed by " (a Containerfile of your own belongs elsewhere,
/// named in [sandbox].containerfile)": the warning for an edited Containerfile replaced at
/// kiv's default place.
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
/// one's header line, is kiv's too; one that holds bytes the record does not list (someone
/// edited it) is replaced, and kept. Anywhere else a Containerfile the record does not list is
/// the user's own, even a copy of kiv's.
///
/// A file is replaced with one exchange that puts what stood at its name at a kept copy's
/// name, "<name>.replaced-<n>" (`replace_keeping`), and that entry is looked at as it was at
/// that moment: kiv's own text goes, anything else stays as the copy (an edited Containerfile,
/// or an edit made to any build file since kiv first looked at it), and "warning: " with
/// `replaced_containerfile_message` or `replaced_build_file_message` naming the copy is added
/// to `warnings`. Where an earlier copy holds the same bytes, no new one is made and that copy
/// is named.
///
/// Everything from the first look to the last write happens while holding an exclusive lock
/// on `BUILD_FILES_LOCK_NAME` in the directory of `default_containerfile` (created with its
/// directory when missing; no lock when no default place is known), so refreshes in several
/// processes take turns. Every entry is opened without following a link, a new file never
/// replaces one that appeared meanwhile, and a replaced file's permissions are kept. The
/// record is rewritten, when it changes, with the digests of what kiv wrote. Stops at the first
/// I/O error (the operating system's text; "could not replace {path}: " before it when a file
/// could not be replaced with its copy kept, which then stays as it is; "could not lock
/// {path}: " and the like for the lock); files written before it stay.
Result<PreparedImageBuildContext> prepare_image_build_context(
    const std::filesystem::path& containerfile_path, const std::optional<std::filesystem::path>& default_containerfile,
    Warnings& warnings);

}  // namespace kiv
