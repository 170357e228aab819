#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/child_process.h"

namespace kiv {

/// The only PATH git is looked up in and given when it reads what the sandbox wrote: no
/// directory the user or the sandbox could have put first.
inline constexpr std::string_view ISOLATED_GIT_PATH = "/usr/local/bin:/usr/bin:/bin";

/// git found in `ISOLATED_GIT_PATH`; nothing when it is not installed there.
std::optional<std::filesystem::path> isolated_git_program();

/// Options for running git on files the sandbox wrote, with nothing of the user's or the
/// sandbox's to act on: an environment of `ISOLATED_GIT_PATH`, no system or global
/// configuration, a home that does not exist and the C locale, plus `extra_environment`;
/// working directory "/"; killed with this process. The caller sets the time-out and the
/// output bound.
CaptureOptions isolated_git_options(const std::vector<std::string>& extra_environment = {});

}  // namespace kiv
