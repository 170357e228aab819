#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nettle/sha1.h>
#include <nettle/sha2.h>

namespace kiv {

/// How a repository names its objects.
enum class ObjectFormat { sha1, sha256 };

/// The bytes of an object name in `format`: 20 for SHA-1, 32 for SHA-256.
constexpr std::size_t object_name_bytes(ObjectFormat format) { return format == ObjectFormat::sha1 ? 20 : 32; }

/// The hash of `format` (SHA-1 or SHA-256) over data given piece by piece: an object name's,
/// and an index file's trailing checksum.
class ObjectHash {
 public:
  explicit ObjectHash(ObjectFormat format);
  void update(std::string_view data);
  /// The digest, `object_name_bytes` of the format long; once.
  std::string digest();

 private:
  ObjectFormat format_;
  sha1_ctx sha1_context_{};
  sha256_ctx sha256_context_{};
};

/// The object format git uses for the repository whose git directory is open as
/// `git_directory_fd`, by git's own rule: the "config" file there sets it
/// (extensions.objectformat, never from an included file), and it is SHA-1 when that names
/// none, or when there is no "config" at all (a repository kiv set aside). Nothing where kiv
/// cannot be sure which one git will use, and a reader then takes both: a "commondir" (the
/// configuration lies elsewhere, as in a linked work tree's git directory), a "config" that is
/// not a regular file or cannot be read, or a value git does not know. Only a configuration
/// that mentions an object format at all is handed to git to read (in the isolated
/// environment, from its text). What an index file holds, its checksum included, never
/// chooses.
std::optional<ObjectFormat> repository_object_format(int git_directory_fd);

/// The object format of the work tree whose git directory is open as `git_directory_fd`: that
/// directory's own (`repository_object_format`), else, where it cannot be told there, that of
/// the common directory open as `common_directory_fd` (-1 for none), where a linked work tree's
/// configuration lies. Nothing where neither tells.
std::optional<ObjectFormat> work_tree_object_format(int git_directory_fd, int common_directory_fd);

}  // namespace kiv
