#pragma once

#include <cstddef>
#include <optional>

namespace kiv {

/// How a repository names its objects.
enum class ObjectFormat { sha1, sha256 };

/// The bytes of an object name in `format`: 20 for SHA-1, 32 for SHA-256.
constexpr std::size_t object_name_bytes(ObjectFormat format) { return format == ObjectFormat::sha1 ? 20 : 32; }

/// The object format of the repository whose git directory is open as `git_directory_fd`, as
/// git takes it from the "config" file there (extensions.objectformat, never from an included
/// file; SHA-1 when unset). Nothing when that cannot be told: no readable regular "config"
/// (a linked work tree's git directory keeps its configuration elsewhere), or a value git
/// does not know. Only a configuration that mentions an object format at all is handed to
/// git to read (in the isolated environment, from its text).
std::optional<ObjectFormat> repository_object_format(int git_directory_fd);

}  // namespace kiv
