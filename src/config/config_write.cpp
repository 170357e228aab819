/*
 * Reads, backs up and replaces configuration files through open directory descriptors. Every
 * operation first turns the file's path and role into a Placement, then works on plain names
 * relative to its descriptors, so later steps do not resolve the directory path again. Reads
 * report a missing file or directory as an empty optional and keep errors for real failures. A
 * write settles the mode and checks the expected content before it makes any copy, and replaces
 * the file last.
 */
#include "config/config_write.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/layered_toml.h"
#include "crypto/sha256.h"
#include "util/atomic_file.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/kept_copies.h"
#include "util/path_links.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

std::unexpected<ConfigWriteError> io_failure(const std::filesystem::path& path, Error reason) {
  return std::unexpected(ConfigWriteError{ConfigWriteError::Kind::Io, path, std::move(reason)});
}

// ELOOP is the code the kernel gives for a refused link, and the `link` flag lets
// write_config_file tell this case from other failures.
std::unexpected<ConfigWriteError> link_refused(const std::filesystem::path& path) {
  auto failure = io_failure(path, Error("is a symbolic link; the repository overlay is only used as a regular file in "
                                        "the repository",
                                        ELOOP));
  failure.error().link = true;
  return failure;
}

/// Where a configuration file's steps happen: the open directory that holds the file (the
/// final target's, for a linked global file) and the one that holds its backup (beside the
/// path the user named), with the names in them and the paths shown in messages.
struct Placement {
  UniqueFd file_directory;
  std::string file_name;
  std::filesystem::path file_path;
  UniqueFd backup_directory;  ///< empty when the backup lies beside the file
  std::string backup_name;
  std::filesystem::path backup_path;

  // The descriptor is borrowed from the Placement, which must outlive its use.
  int backup_fd() const { return backup_directory ? backup_directory.get() : file_directory.get(); }
};

// A bare "config.toml" has an empty parent, and opening an empty path fails with ENOENT, which a
// read would take for a missing file; "." names the current directory instead.
std::filesystem::path directory_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Takes the path the user named, not a link's target: for a link config.toml to /dots/kiv.toml the
// backup is config.toml.bak beside the link.
void name_copies(Placement& placement, const std::filesystem::path& named_path) {
  placement.backup_path = config_backup_path(named_path);
  placement.backup_name = placement.backup_path.filename().string();
}

// The overlay's directory, opened beneath the repository root (the caller's descriptor of it,
// or the root opened by its path now; never created) so that no link planted at `.kiv` leads
// anywhere; a link at the file itself is refused as well, for every step, unless the caller
// asked for links to be replaced.
ConfigWriteResult<Placement> place_overlay(const ConfigFile& file, bool create, bool replace_links) {
  const std::filesystem::path directory = directory_of(file.path);
  std::filesystem::path root_path = directory_of(directory);
  std::filesystem::path below = directory.filename();
  // "/repo/.kiv/config.toml" splits into root "/repo" and ".kiv" below it. For "config.toml" the
  // directory is ".", which has no name of its own to open beneath a parent, so it serves as the
  // root and "." is opened below it.
  if (below.empty() || below == "." || below == "..") {
    root_path = directory;
    below = ".";
  }
  UniqueFd root_by_path;
  // `root` is only a borrowed number; root_by_path owns the descriptor when the caller brought
  // none, and must stay open until the directory beneath it has been opened.
  int root = file.root ? file.root->get() : -1;
  if (root < 0) {
    root_by_path.reset(open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_by_path) return io_failure(root_path, Error(os_error_text(errno), errno));
    root = root_by_path.get();
  }
  auto opened = open_directory_beneath(root, below, replace_links ? LinkInPath::replace : LinkInPath::refuse,
                                       create ? MissingDirectories::create : MissingDirectories::fail);
  if (!opened) {
    if (opened.error().os_code == ELOOP) return link_refused(directory);
    // The system's code is passed on unchanged, since place_existing needs ENOENT to recognise a
    // missing directory.
    return io_failure(directory, opened.error());
  }
  Placement placement;
  placement.file_directory = std::move(*opened);
  placement.file_name = file.path.filename().string();
  placement.file_path = file.path;
  name_copies(placement, file.path);
  struct stat status {};
  // A write without backup, copy or expected content never reads the file, so the link has to be
  // noticed here. A failing fstatat is no error: the file may not exist yet.
  if (!replace_links &&
      fstatat(placement.file_directory.get(), placement.file_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode)) {
    return link_refused(file.path);
  }
  return placement;
}

// The global file's directory; where the file is a symbolic link, also its final target's
// directory, which receives the new content while the backup stays beside the link.
ConfigWriteResult<Placement> place_global(const std::filesystem::path& path, bool create) {
  const std::filesystem::path directory = directory_of(path);
  // Only the directory of the named path is created; a link's target directory must already exist.
  if (create) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return io_failure(directory, Error(os_error_text(error.value()), error.value()));
  }
  UniqueFd named_directory(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!named_directory) return io_failure(directory, Error(os_error_text(errno), errno));
  Placement placement;
  name_copies(placement, path);
  placement.file_name = path.filename().string();
  placement.file_path = path;
  struct stat status {};
  // A missing file and a regular one are both handled in the named directory. backup_directory
  // stays empty, so backup_fd falls back to that same directory.
  if (fstatat(named_directory.get(), placement.file_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(status.st_mode)) {
    placement.file_directory = std::move(named_directory);
    return placement;
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return io_failure(path, Error(os_error_text(error.value()), error.value()));
  auto resolved = resolve_path_links(absolute);
  if (!resolved) return io_failure(path, resolved.error());
  const std::filesystem::path target = resolved->resolved();
  UniqueFd target_directory(open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target_directory) return io_failure(directory_of(target), Error(os_error_text(errno), errno));
  placement.file_directory = std::move(target_directory);
  placement.file_name = target.filename().string();
  placement.file_path = target;
  // The file fields now point at the target, while the backup name set earlier from the link's
  // path belongs to this directory.
  placement.backup_directory = std::move(named_directory);
  return placement;
}

// replace_links reaches only the overlay; for the global file it has no effect.
ConfigWriteResult<Placement> place(const ConfigFile& file, bool create, bool replace_links = false) {
  return file.role == ConfigFileRole::Overlay ? place_overlay(file, create, replace_links)
                                              : place_global(file.path, create);
}

// Placement for a read: a missing directory means no file.
ConfigWriteResult<std::optional<Placement>> place_existing(const ConfigFile& file) {
  auto placement = place(file, false);
  if (!placement) {
    if (placement.error().reason.os_code == ENOENT) return std::optional<Placement>();
    return std::unexpected(std::move(placement.error()));
  }
  return std::optional<Placement>(std::move(*placement));
}

ConfigWriteResult<std::optional<std::string>> read_placed(const Placement& placement, ConfigFileRole role) {
  auto text = read_regular_file_at(placement.file_directory.get(), placement.file_name, MAX_CONFIG_FILE_BYTES);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().os_code == ENOENT) return std::optional<std::string>();
  // For the global file links were resolved during placement, so ELOOP here is reported as an
  // ordinary failure.
  if (text.error().os_code == ELOOP && role == ConfigFileRole::Overlay) return link_refused(placement.file_path);
  return io_failure(placement.file_path, text.error());
}

// The permission bits the replaced file had (read without following a link); nothing for a
// new file, which gets 0666 less the umask.
std::optional<unsigned> mode_to_keep(const Placement& placement) {
  struct stat status {};
  if (fstatat(placement.file_directory.get(), placement.file_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(status.st_mode)) {
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
    // becomes 0600. The backup and the kept copy get the same mode, so copies of a private file
    // stay private.
    return status.st_mode & 07777;
  }
  return std::nullopt;
}

}  // namespace

ContentDigest ContentDigest::of(const std::optional<std::string>& content) {
  // No file gives an empty digest, while an empty file has the hash of zero bytes. Expecting an
  // empty digest therefore means that the file must still be missing.
  if (!content) return {};
  return ContentDigest{sha256_hex(*content)};
}

std::string ConfigWriteError::display() const { return fmt::format("{}: {}", escaped_path(path), reason.display()); }

std::filesystem::path config_backup_path(const std::filesystem::path& config_path) {
  std::filesystem::path backup = config_path;
  backup.replace_extension("toml.bak");
  return backup;
}

std::filesystem::path config_copy_base(const std::filesystem::path& config_path, ConfigCopyKind kind) {
  std::filesystem::path base = config_path;
  // += appends to the name itself, config.toml becoming config.toml.broken; /= would add a path
  // component.
  base += kind == ConfigCopyKind::broken ? ".broken" : ".replaced";
  return base;
}

ConfigWriteResult<std::optional<std::string>> read_config_file(const ConfigFile& file) {
  auto placement = place_existing(file);
  if (!placement) return std::unexpected(std::move(placement.error()));
  if (!*placement) return std::optional<std::string>();
  return read_placed(**placement, file.role);
}

ConfigWriteResult<std::optional<std::string>> read_config_backup(const ConfigFile& file) {
  auto placement = place_existing(file);
  if (!placement) return std::unexpected(std::move(placement.error()));
  if (!*placement) return std::optional<std::string>();
  const Placement& placed = **placement;
  struct stat status {};
  if (fstatat(placed.backup_fd(), placed.backup_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return io_failure(placed.backup_path, Error(os_error_text(errno), errno));
  }
  // Checked before opening, so a directory, FIFO or link counts as no backup rather than as a
  // failure.
  if (!S_ISREG(status.st_mode)) return std::optional<std::string>();
  auto text = read_regular_file_at(placed.backup_fd(), placed.backup_name, MAX_CONFIG_FILE_BYTES);
  if (!text) {
    // Swapped for something else since it was looked at: no backup either.
    if (text.error().os_code == ENOENT || text.error().os_code == ELOOP) return std::optional<std::string>();
    return io_failure(placed.backup_path, text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

ConfigWriteResult<ConfigWritten> write_config_file(const ConfigFile& file, std::string_view text,
                                                   const ConfigWriteOptions& options) {
  auto placement = place(file, options.create_directory, options.replace_links);
  if (!placement) return std::unexpected(std::move(placement.error()));
  const std::optional<unsigned> mode = mode_to_keep(*placement);
  ConfigWritten written;
  // One read serves the comparison and both copies, so the bytes compared are the bytes saved.
  // When none is asked for, the old content is not read, and a file over the size limit can still
  // be replaced.
  if (options.backup || options.keep_copy || options.expect) {
    auto current = read_placed(*placement, file.role);
    // A link being replaced has no bytes of its own, and nothing is read through it.
    if (!current && current.error().link && options.replace_links) current = std::optional<std::string>();
    if (!current) return std::unexpected(std::move(current.error()));
    if (options.expect && ContentDigest::of(*current) != *options.expect) {
      return std::unexpected(ConfigWriteError{ConfigWriteError::Kind::ChangedOnDisk, placement->file_path,
                                              Error("changed by another program since it was read")});
    }
    // Tests whether a file exists, not whether it has content: an empty file is backed up too.
    if (options.backup && *current) {
      if (auto copied = atomic_write_file_at(placement->backup_fd(), placement->backup_name, **current, mode);
          !copied) {
        return io_failure(placement->backup_path, copied.error());
      }
    }
    if (options.keep_copy && *current) {
      // Built from the named path, so for a linked global file the copy lands beside the link, in
      // the directory backup_fd gives.
      const std::filesystem::path base = config_copy_base(file.path, *options.keep_copy);
      auto kept = keep_copy(placement->backup_fd(), base.filename().string(), **current, mode);
      if (!kept) return io_failure(base, kept.error());
      written.kept_copy = base.parent_path() / kept->name;
    }
  }
  // Comes last, so that a failed backup or copy returns before the file is touched.
  if (auto replaced = atomic_write_file_at(placement->file_directory.get(), placement->file_name, text, mode);
      !replaced) {
    return io_failure(placement->file_path, replaced.error());
  }
  return written;
}

}  // namespace kiv
