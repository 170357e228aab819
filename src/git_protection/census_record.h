#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/entry_identity.h"
#include "util/error.h"
#include "util/mapped_file.h"

namespace kiv {

// Declared in git_directory_census.h, which includes this header.
struct GitCensus;
struct GitCensusDirectory;
struct GitCensusRoots;

/// The census as the text of a record that a later run reads back (`parse_git_census`).
std::string git_census_record(const GitCensus& census);

/// How much of a record's walked directories `parse_git_census` keeps.
enum class CensusDirectories {
  kept,
  /// Checked as when kept, but left out of the census: the watch needs none of them, and a
  /// package manager's tree makes thousands (`parse_git_census_directories` reads them later).
  checked_only,
};

/// A census from `git_census_record`'s text; fails on anything else.
Result<GitCensus> parse_git_census(std::string_view record, CensusDirectories directories = CensusDirectories::kept);

/// The walked directories of a record that `parse_git_census` read whole with
/// `CensusDirectories::checked_only`.
Result<std::vector<GitCensusDirectory>> parse_git_census_directories(std::string_view record);

/// The text of a census's record (`git_census_record`), in the pieces it is written from: made
/// anew, or the record kept for the next run as read, with only its time replaced (copying a
/// record of a few hundred kilobytes costs more than the look that found it unchanged).
class GitCensusRecord {
 public:
  GitCensusRecord() = default;
  explicit GitCensusRecord(std::string text) : made_(std::move(text)) {}
  /// `kept`, a record as `git_census_record` writes it, with its time replaced by `taken`.
  GitCensusRecord(MappedFile kept, FileTime taken);

  std::vector<std::string_view> pieces() const;

 private:
  std::string made_;
  MappedFile kept_;
  std::size_t time_begin_ = 0;
  std::size_t time_end_ = 0;
};

/// The file in `runtime_dir` that keeps the last census of `workspace` for the next run.
std::filesystem::path git_census_cache_path(const std::filesystem::path& runtime_dir,
                                            const std::filesystem::path& workspace);

/// The census kept for `roots` in `runtime_dir`; nothing when there is none, or it is of
/// other roots, or cannot be read.
std::optional<GitCensus> load_git_census_cache(const std::filesystem::path& runtime_dir, const GitCensusRoots& roots);

/// Keeps `census` in `runtime_dir` for the next run (0600, replaced whole); a failure only
/// costs that run time.
void store_git_census_cache(const std::filesystem::path& runtime_dir, const GitCensus& census);

/// The census kept in `runtime_dir` for `workspace`, whatever its common directory; nothing
/// when there is none, or it is of another workspace, or cannot be read. `text`, when given,
/// takes the mapped text it was read from.
std::optional<GitCensus> load_workspace_cache(const std::filesystem::path& runtime_dir,
                                              const std::filesystem::path& workspace, MappedFile* text = nullptr);

}  // namespace kiv
