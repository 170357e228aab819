#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/host_facts.h"
#include "util/warnings.h"

namespace kiv {

/// `HOME` when set and not empty, else the password database's non-empty entry, else nothing.
std::optional<std::filesystem::path> home_dir(const HostFacts& facts = HostFacts::real());
/// The user's configuration directory: absolute `XDG_CONFIG_HOME`, else ~/.config.
std::optional<std::filesystem::path> config_dir(const HostFacts& facts = HostFacts::real());
/// The user's cache directory: absolute `XDG_CACHE_HOME`, else ~/.cache.
std::optional<std::filesystem::path> cache_dir(const HostFacts& facts = HostFacts::real());
/// `value` as a path when it is absolute (begins with '/'), else nothing.
std::optional<std::filesystem::path> absolute_path_from_env(const std::optional<std::string>& value);

/// The per-user directory "kiv-uid-<euid>" under `TMPDIR` (when absolute) or /tmp; not created.
std::filesystem::path per_user_temp_dir(const HostFacts& facts = HostFacts::real());

/// What `XDG_RUNTIME_DIR` offers as the base of the runtime directory.
struct XdgRuntimeDir {
  /// The directory, when it may be used.
  std::optional<std::filesystem::path> directory;
  /// Why a set, non-empty value is not used, for a warning; nothing otherwise.
  std::optional<std::string> refusal;
};

/// `XDG_RUNTIME_DIR` when it is valid UTF-8 and an absolute path to a directory (links
/// followed) owned by the effective user that neither its group nor others may write. The
/// program keeps its sockets and secret files there, so anything else counts as unset; a set
/// value that is refused comes back with the reason.
XdgRuntimeDir usable_xdg_runtime_dir(const HostFacts& facts = HostFacts::real());

/// Where the runtime directory lies: "kiv" under a usable `XDG_RUNTIME_DIR`
/// (`usable_xdg_runtime_dir`), else "kiv/runtime" under the cache directory, else the
/// per-user temporary directory.
std::filesystem::path runtime_dir_path(const HostFacts& facts = HostFacts::real());

/// Creates `path` with its parents and makes sure it is a real directory (not a symbolic
/// link) owned by the effective user with mode 0700. The checks matter because the
/// directory holds sockets and secrets, and a shared parent such as /tmp lets another user
/// create the name first.
Result<void> ensure_private_directory(const std::filesystem::path& path, uid_t effective_uid);

/// The program's runtime directory, created, private to the user and mode 0700. Says nothing
/// of a refused `XDG_RUNTIME_DIR`.
Result<std::filesystem::path> runtime_dir(const HostFacts& facts = HostFacts::real());

/// `runtime_dir`, adding "warning: ignoring XDG_RUNTIME_DIR=<value>: <why>" to `warnings`
/// when `XDG_RUNTIME_DIR` is set but refused.
Result<std::filesystem::path> runtime_dir(const HostFacts& facts, Warnings& warnings);

/// Whether `a` and `b` name the same path component by component ("/a/b/" equals "/a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

/// Whether `inner` equals `outer` or lies below it, by whole components.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace kiv
