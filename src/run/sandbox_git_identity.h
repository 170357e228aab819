#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kiv {

/// The committer name used when the host has no global user.name.
inline constexpr std::string_view FALLBACK_GIT_NAME = "Harrowmere Agent";
/// The committer address used when the host has no global user.email; the domain is reserved
/// and never resolves.
inline constexpr std::string_view FALLBACK_GIT_EMAIL = "agent@kiv.invalid";

/// The sandbox's global git configuration text: committer identity and SSH commit signing.
std::string sandbox_git_config_text(std::string_view name, std::string_view email, std::string_view signing_key);

/// Writes the sandbox git configuration at `config_path` once: nothing happens when something
/// already exists there, except an empty file, which counts as none. The text is written whole
/// under a temporary name beside it (mode 0600), synchronised and then linked onto the name,
/// which never replaces: a concurrent run that took the name first is success, and only an
/// empty file is replaced. Nothing is written through a symbolic link. Fails with "git I/O
/// error: ...".
Result<void> bootstrap_git_identity(const std::filesystem::path& config_path, std::string_view signing_key_path);

}  // namespace kiv
