#include "assets/image_build_context.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "assets/embedded.h"
#include "assets/window_shim.h"
#include "crypto/sha256.h"
#include "util/atomic_file.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/file_lock.h"
#include "util/kept_copies.h"
#include "util/paths.h"
#include "util/temporary_file.h"
#include "util/text.h"

namespace kiv {

std::string_view containerfile_text() { return embedded_asset("image/Containerfile"); }
std::string_view tmux_config_text() { return embedded_asset("image/tmux.conf"); }
std::string_view uv_config_text() { return embedded_asset("image/uv.toml"); }

bool PreparedImageBuildContext::left(const std::filesystem::path& path) const {
  return std::find(left_alone.begin(), left_alone.end(), path) != left_alone.end();
}

std::string left_alone_message(const std::filesystem::path& path) {
  return fmt::format("{} was not written by kiv; left as it is", escaped_path(path));
}

std::string users_containerfile_message(const std::filesystem::path& path) {
  return fmt::format("your own Containerfile: kiv does not rewrite it: {}", escaped_path(path));
}

std::string replaced_build_file_message(const std::filesystem::path& path, const std::filesystem::path& copy) {
  return fmt::format("replaced {}, which was not as kiv wrote it; the file as it was is kept as {}", escaped_path(path),
                     escaped_path(copy));
}

std::string replaced_containerfile_message(const std::filesystem::path& path, const std::filesystem::path& copy) {
  return replaced_build_file_message(path, copy) +
         " (a Containerfile of your own belongs elsewhere, named in [sandbox].containerfile)";
}

std::optional<std::filesystem::path> default_containerfile_path(const HostFacts& facts) {
  auto home = home_dir(facts);
  if (!home) return std::nullopt;
  return *home / ".config" / "kiv" / "Containerfile";
}

namespace {

// kiv's files are a few kilobytes; anything much larger is no file of kiv's.
constexpr std::size_t MAX_BUILD_FILE_BYTES = 1024 * 1024;
constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;
/// Looks at one build file before kiv gives up on a name that keeps appearing and vanishing.
constexpr unsigned LOOK_ROUNDS = 4;
constexpr std::string_view RECORD_HEADER =
    "# SHA-256 of the image build files kiv wrote in this directory, so that it knows them as its own.\n";

/// The file name and its digest as listed in the record; a name below the context uses "/".
using DigestRecord = std::map<std::string, std::string>;

/// What stands at the name of one build file.
enum class Standing {
  missing,
  current,  ///< kiv's, with the built-in text already
  kivs,     ///< kiv's, with an earlier text
  edited,   ///< kiv's Containerfile at its default place, by its header, with bytes kiv did not write
  others,   ///< anything else: another text, a link, a directory, a file that cannot be read
};

/// One build file: where it lies, the name the record lists it under and its built-in text.
struct BuildFile {
  int dir_fd;
  std::string name;
  std::string listed_as;
  std::string_view content;
  bool containerfile = false;
};

/// The text of the built-in Containerfile's first line, without its line end. Earlier
/// versions went on after it on the same line, so a file is known by beginning with it.
std::string_view containerfile_header() {
  const std::string_view text = containerfile_text();
  return text.substr(0, text.find('\n'));
}

/// Whether the record lists `text` as what kiv wrote at the file's name.
bool listed_in(const DigestRecord& record, const BuildFile& file, std::string_view text) {
  auto listed = record.find(file.listed_as);
  return listed != record.end() && listed->second == sha256_hex(text);
}

/// What stands at a file beside kiv's Containerfile: kiv's when it holds the built-in text or
/// what the record lists for it.
Standing standing_of(const BuildFile& file, const DigestRecord& record) {
  auto text = read_regular_file_at(file.dir_fd, file.name, MAX_BUILD_FILE_BYTES);
  if (!text) return text.error().os_code == ENOENT ? Standing::missing : Standing::others;
  if (*text == file.content) return Standing::current;
  if (listed_in(record, file, *text)) return Standing::kivs;
  return Standing::others;
}

/// What stands at the Containerfile's name. The header and the built-in text tell kiv's own
/// only at the default place: a copy of kiv's made anywhere else is the user's own unless kiv
/// wrote it there.
Standing containerfile_standing(const BuildFile& file, const DigestRecord& record, bool default_place) {
  auto text = read_regular_file_at(file.dir_fd, file.name, MAX_BUILD_FILE_BYTES);
  if (!text) return text.error().os_code == ENOENT ? Standing::missing : Standing::others;
  if (listed_in(record, file, *text)) return *text == file.content ? Standing::current : Standing::kivs;
  if (!default_place) return Standing::others;
  if (*text == file.content) return Standing::current;
  if (text->starts_with(containerfile_header())) return Standing::edited;
  return Standing::others;
}

/// Whether the open context directory is the one of `default_containerfile` (links on the way
/// to that followed) and `name` is its Containerfile's.
bool is_default_place(int dir_fd, std::string_view name,
                      const std::optional<std::filesystem::path>& default_containerfile) {
  if (!default_containerfile || default_containerfile->filename() != name) return false;
  struct stat context {};
  struct stat expected {};
  return fstat(dir_fd, &context) == 0 && stat(default_containerfile->parent_path().c_str(), &expected) == 0 &&
         context.st_dev == expected.st_dev && context.st_ino == expected.st_ino;
}

/// The permission bits of the regular file `name`, when it is one.
std::optional<unsigned> file_mode(int dir_fd, const std::string& name) {
  struct stat status {};
  if (fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return status.st_mode & 0777;
}

/// Writes the built-in text where nothing stood: true when it took the name, false when
/// something appeared there meanwhile (which is never replaced unseen).
Result<bool> create_missing(const BuildFile& file) {
  auto created = TemporaryFile::create_replacement(file.dir_fd, std::nullopt);
  if (!created) return std::unexpected(created.error());
  if (auto written = created->write(file.content); !written) return std::unexpected(written.error());
  return created->link_unless_taken(file.name, Durability::synced);
}

/// The lock that serialises refreshes of this user's build files: held on
/// `BUILD_FILES_LOCK_NAME` in kiv's configuration directory (the default Containerfile's),
/// created when missing and never deleted. Nothing to hold when no default place is known.
Result<std::optional<FileLock>> lock_build_files(const std::optional<std::filesystem::path>& default_containerfile) {
  if (!default_containerfile) return std::optional<FileLock>();
  const std::filesystem::path directory = default_containerfile->parent_path();
  const std::filesystem::path path = directory / BUILD_FILES_LOCK_NAME;
  auto failed = [](std::string_view what, const std::filesystem::path& where, const Error& reason) {
    return std::unexpected(
        Error(fmt::format("could not {} {}: {}", what, escaped_path(where), reason.display()), reason.os_code));
  };
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return failed("create", directory, Error(os_error_text(error.value()), error.value()));
  auto file = open_lock_file(path);
  if (!file) return failed("open", path, file.error());
  auto locked = FileLock::lock(std::move(*file), LockMode::exclusive);
  if (!locked) return failed("lock", path, locked.error());
  return std::optional<FileLock>(std::move(*locked));
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

/// The record's lines; lines that do not read as "<digest>  <name>" are passed over.
DigestRecord parse_record(std::string_view text) {
  DigestRecord record;
  for (std::string_view line : split_lines(text)) {
    if (line.size() < 67 || !is_sha256_hex(line.substr(0, 64)) || line.substr(64, 2) != "  ") continue;
    record.insert_or_assign(std::string(line.substr(66)), std::string(line.substr(0, 64)));
  }
  return record;
}

std::string render_record(const DigestRecord& record, const std::vector<std::string>& order) {
  std::string text(RECORD_HEADER);
  for (const std::string& name : order) {
    if (auto listed = record.find(name); listed != record.end()) text += listed->second + "  " + name + "\n";
  }
  return text;
}

/// The record kept in the context: nothing when there is none yet, `others` set when its
/// name holds something that is not kiv's (which is then neither trusted nor rewritten).
struct RecordFile {
  DigestRecord digests;
  std::string text;
  bool others = false;
};

RecordFile read_record(int dir_fd) {
  RecordFile record;
  auto text = read_regular_file_at(dir_fd, BUILD_FILES_RECORD_NAME, MAX_RECORD_BYTES);
  if (!text) {
    record.others = text.error().os_code != ENOENT;
    return record;
  }
  if (!text->starts_with(RECORD_HEADER)) {
    record.others = true;
    return record;
  }
  record.digests = parse_record(*text);
  record.text = std::move(*text);
  return record;
}

/// Settles the context's files one by one: each is written where it is missing or kiv's, or
/// else left alone and named. `listed` gains each name the record lists, in order.
class BuildFileWriter {
 public:
  BuildFileWriter(const std::filesystem::path& context, const DigestRecord& old_record, DigestRecord& new_record,
                  std::vector<std::string>& listed, PreparedImageBuildContext& prepared, Warnings& warnings)
      : context_(context),
        old_record_(old_record),
        new_record_(new_record),
        listed_(listed),
        prepared_(prepared),
        warnings_(warnings) {}

  Result<void> write(const BuildFile& file) {
    return settle(file, standing_of(file, old_record_), [&] { return standing_of(file, old_record_); });
  }

  /// `write` of a file whose standing the caller has already looked at; `look` looks again.
  Result<void> settle(const BuildFile& file, Standing standing, const std::function<Standing()>& look) {
    listed_.push_back(file.listed_as);
    for (unsigned round = 1; standing == Standing::missing; ++round) {
      auto created = create_missing(file);
      if (!created) return std::unexpected(created.error());
      if (*created) break;
      if (round == LOOK_ROUNDS) return fail("{} kept changing while kiv wrote it", escaped_path(path_of(file)));
      standing = look();
    }
    if (standing == Standing::others) {
      leave(path_of(file));
      return {};
    }
    if (standing == Standing::kivs || standing == Standing::edited) {
      if (auto replaced = replace(file); !replaced) return replaced;
    }
    new_record_.insert_or_assign(file.listed_as, sha256_hex(file.content));
    return {};
  }

  void leave(const std::filesystem::path& path) {
    prepared_.left_alone.push_back(path);
    warnings_.warning(left_alone_message(path));
  }

 private:
  std::filesystem::path path_of(const BuildFile& file) const { return context_ / file.listed_as; }

  /// Replaces a file of kiv's, or kiv's edited Containerfile, keeping what it replaces unless
  /// that is kiv's own text: looked at as it stood at the very moment of the exchange, so an
  /// edit made since the first look is kept as well, never lost.
  Result<void> replace(const BuildFile& file) {
    const std::filesystem::path path = path_of(file);
    auto replaced = replace_keeping(file.dir_fd, file.name, file.content, file_mode(file.dir_fd, file.name),
                                    file.name + ".replaced", MAX_BUILD_FILE_BYTES, [&](std::string_view text) {
                                      return text == file.content || listed_in(old_record_, file, text);
                                    });
    if (!replaced) {
      return std::unexpected(
          Error(fmt::format("could not replace {}: {}", escaped_path(path), replaced.error().display()),
                replaced.error().os_code));
    }
    if (!*replaced) return {};
    const std::filesystem::path copy = path.parent_path() / (*replaced)->name;
    prepared_.kept_copies.push_back(copy);
    warnings_.warning(file.containerfile ? replaced_containerfile_message(path, copy)
                                         : replaced_build_file_message(path, copy));
    return {};
  }

  const std::filesystem::path& context_;
  const DigestRecord& old_record_;
  DigestRecord& new_record_;
  std::vector<std::string>& listed_;
  PreparedImageBuildContext& prepared_;
  Warnings& warnings_;
};

}  // namespace

Result<PreparedImageBuildContext> prepare_image_build_context(
    const std::filesystem::path& containerfile_path, const std::optional<std::filesystem::path>& default_containerfile,
    Warnings& warnings) {
  PreparedImageBuildContext prepared;
  // A path ending in "/" names a directory: nothing of kiv's belongs there.
  if (!containerfile_path.has_filename()) {
    prepared.users_containerfile = true;
    return prepared;
  }
  const std::filesystem::path context = containerfile_path.parent_path();
  // The directory is the user's own choice, so links on the way to it are followed; below
  // it nothing is.
  auto opened = open_directory_beneath(context, {}, LinkInPath::refuse, MissingDirectories::create);
  if (!opened) return std::unexpected(opened.error());
  const int dir_fd = opened->get();

  // Everything from the first look to the last write happens under the lock, so that two
  // refreshes never judge or rewrite the same files at once.
  auto locked = lock_build_files(default_containerfile);
  if (!locked) return std::unexpected(locked.error());

  const RecordFile record = read_record(dir_fd);
  const std::string containerfile_name = containerfile_path.filename().string();
  const BuildFile containerfile{dir_fd, containerfile_name, containerfile_name, containerfile_text(), true};
  const bool default_place = is_default_place(dir_fd, containerfile_name, default_containerfile);
  auto look = [&] { return containerfile_standing(containerfile, record.digests, default_place); };
  const Standing found = look();
  if (found == Standing::others) {
    prepared.users_containerfile = true;
    return prepared;
  }

  DigestRecord new_record = record.digests;
  std::vector<std::string> listed;
  BuildFileWriter files(context, record.digests, new_record, listed, prepared, warnings);
  if (auto written = files.settle(containerfile, found, look); !written) return std::unexpected(written.error());
  for (auto [name, content] : {std::pair{"tmux.conf", tmux_config_text()}, std::pair{"uv.toml", uv_config_text()}}) {
    if (auto written = files.write({dir_fd, name, name, content}); !written) return std::unexpected(written.error());
  }

  auto shim = open_directory_beneath(dir_fd, WINDOW_SHIM_DIRECTORY, LinkInPath::refuse, MissingDirectories::create);
  if (!shim) {
    if (shim.error().os_code != ELOOP && shim.error().os_code != ENOTDIR) return std::unexpected(shim.error());
    files.leave(context / WINDOW_SHIM_DIRECTORY);
  } else {
    for (const WindowShimSource& source : window_shim_sources()) {
      const std::string name(source.file_name);
      const std::string listed_as = fmt::format("{}/{}", WINDOW_SHIM_DIRECTORY, name);
      if (auto written = files.write({shim->get(), name, listed_as, source.content}); !written) {
        return std::unexpected(written.error());
      }
    }
  }

  if (record.others) {
    files.leave(context / BUILD_FILES_RECORD_NAME);
    return prepared;
  }
  const std::string text = render_record(new_record, listed);
  if (text != record.text) {
    if (auto written = atomic_write_file_at(dir_fd, BUILD_FILES_RECORD_NAME, text); !written)
      return std::unexpected(written.error());
  }
  return prepared;
}

}  // namespace kiv
