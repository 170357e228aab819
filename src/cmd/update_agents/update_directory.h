#pragma once

// The host directory of one `update-agents`: "kiv-update-<pid>-XXXXXX" in the temporary
// directory, holding the install container's section marker and the verification
// container's inventory. The owner's process id is in the name, never in a file inside (the
// containers write there), so a directory whose owner died can be told from a live one.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/owned_directory.h"

namespace kiv {

/// Where the update directory is mounted in the install and verification containers.
inline constexpr std::string_view update_directory_container_path = "/run/kiv-update";

/// The file, in the update directory, naming the part of the install that ran last.
inline constexpr std::string_view install_section_file_name = "install-section";

/// Creates the update directory of process `process_id` in `parent`, private to the user;
/// dropping the guard removes it with everything in it.
Result<OwnedDirectory> make_update_directory(const std::filesystem::path& parent, pid_t process_id);

/// The owner's process id in an update directory's name; nothing for any other name.
std::optional<pid_t> update_directory_owner(std::string_view name);

/// Removes the update directories in `parent` whose owner process is gone, other than
/// `own_process_id`'s: only directories of this user, walked from an open descriptor of
/// `parent` without following links. Returns how many were removed; a failure leaves the
/// rest for the next update.
std::size_t remove_stale_update_directories(const std::filesystem::path& parent, pid_t own_process_id);

/// The section the install container last named in `directory`: read without following a
/// link, at most a short line of lower-case words; nothing when absent or anything else.
std::optional<std::string> read_install_section(const std::filesystem::path& directory);

}  // namespace kiv
