/*
 * Chooses the per-user directories from the environment and the password entry, and compares paths
 * by their text. The choosing functions fall from one source to the next and create nothing; that
 * is left to ensure_private_directory, which runtime_dir calls on the choice and which also checks
 * type, owner and mode. An unusable XDG_RUNTIME_DIR is not an error: the next place is used, and
 * one overload of runtime_dir also warns.
 */
#include "util/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/display_text.h"
#include "util/text.h"

namespace kiv {

namespace {

// Works on the text alone: a/./b/ and a//b both give a and b, while ".." stays as a component. An
// absolute path keeps "/" as its first.
std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> components;
  for (const auto& component : path) {
    if (component.empty() || component == ".") continue;
    components.push_back(component.native());
  }
  return components;
}

}  // namespace

std::optional<std::filesystem::path> home_dir(const HostFacts& facts) {
  if (auto home = facts.getenv("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  if (auto home = facts.password_home()) return std::filesystem::path(*home);
  return std::nullopt;
}

std::optional<std::filesystem::path> absolute_path_from_env(const std::optional<std::string>& value) {
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> config_dir(const HostFacts& facts) {
  if (auto dir = absolute_path_from_env(facts.getenv("XDG_CONFIG_HOME"))) return dir;
  if (auto home = home_dir(facts)) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> cache_dir(const HostFacts& facts) {
  if (auto dir = absolute_path_from_env(facts.getenv("XDG_CACHE_HOME"))) return dir;
  if (auto home = home_dir(facts)) return *home / ".cache";
  return std::nullopt;
}

std::filesystem::path per_user_temp_dir(const HostFacts& facts) {
  std::filesystem::path temp = absolute_path_from_env(facts.getenv("TMPDIR")).value_or("/tmp");
  // /tmp is shared between users, so the uid goes into the name: uid 1000 without TMPDIR gets
  // /tmp/kiv-uid-1000.
  return temp / fmt::format("kiv-uid-{}", facts.effective_uid);
}

XdgRuntimeDir usable_xdg_runtime_dir(const HostFacts& facts) {
  auto xdg = facts.getenv("XDG_RUNTIME_DIR");
  // Unset or empty carries no refusal, so runtime_dir has nothing to warn of.
  if (!xdg || xdg->empty()) return {};
  auto refuse = [](std::string reason) { return XdgRuntimeDir{std::nullopt, std::move(reason)}; };
  if (!is_valid_utf8(*xdg)) return refuse("it is not valid UTF-8");
  // A relative value would put sockets wherever the command happens to run.
  if ((*xdg)[0] != '/') return refuse("it is not an absolute path");
  struct stat status {};
  if (stat(xdg->c_str(), &status) != 0) return refuse(os_error_text(errno));
  if (!S_ISDIR(status.st_mode)) return refuse("it is not a directory");
  // Someone else's directory, or one others may write, lets them replace what we put there.
  if (status.st_uid != facts.effective_uid) {
    return refuse(fmt::format("it is owned by uid {}, not by you (uid {})", status.st_uid, facts.effective_uid));
  }
  // Reading by others is accepted here: 0755 passes, 0775 does not.
  if ((status.st_mode & 0022) != 0) return refuse("group or others may write it");
  return XdgRuntimeDir{std::filesystem::path(*xdg), std::nullopt};
}

std::filesystem::path runtime_dir_path(const HostFacts& facts) {
  if (auto dir = usable_xdg_runtime_dir(facts).directory) return *dir / "kiv";
  if (auto cache = cache_dir(facts)) return *cache / "kiv" / "runtime";
  return per_user_temp_dir(facts);
}

Result<void> ensure_private_directory(const std::filesystem::path& path, uid_t effective_uid) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return os_failure(fmt::format("could not create {}", path.string()), error.value());
  struct stat status {};
  // create_directories is content with a link to a directory that is already there, so the path
  // itself is inspected afterwards, with lstat rather than stat.
  if (lstat(path.c_str(), &status) != 0) return os_failure(fmt::format("could not inspect {}", path.string()), errno);
  if (S_ISLNK(status.st_mode))
    return fail("{} is a symbolic link; refusing to use it as a private directory", path.string());
  if (!S_ISDIR(status.st_mode)) return fail("{} is not a directory", path.string());
  if (status.st_uid != effective_uid) {
    return fail("{} is owned by uid {}, not by the current user (uid {}); refusing to use it", path.string(),
                status.st_uid, effective_uid);
  }
  // Comes after the link and owner tests because chmod follows links. The mask 07777 takes in the
  // setuid, setgid and sticky bits, so 02700 is reset as well as 0755.
  if ((status.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) {
    return os_failure(fmt::format("could not set mode 0700 on {}", path.string()), errno);
  }
  return {};
}

Result<std::filesystem::path> runtime_dir(const HostFacts& facts, Warnings& warnings) {
  // This only words the warning; the other overload makes the choice afresh.
  if (auto refusal = usable_xdg_runtime_dir(facts).refusal) {
    warnings.warning(fmt::format("ignoring XDG_RUNTIME_DIR={}: {}",
                                 escaped_text(facts.getenv("XDG_RUNTIME_DIR").value_or("")), *refusal));
  }
  return runtime_dir(facts);
}

Result<std::filesystem::path> runtime_dir(const HostFacts& facts) {
  std::filesystem::path path = runtime_dir_path(facts);
  if (auto ready = ensure_private_directory(path, facts.effective_uid); !ready) return std::unexpected(ready.error());
  return path;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // An outer path of "." has no components and would otherwise hold every absolute path too.
  if (inner.is_absolute() != outer.is_absolute()) return false;
  auto inner_components = path_components(inner);
  auto outer_components = path_components(outer);
  // Whole components are compared, so /a/bc is not within /a/b; a path is within itself. The size
  // test must come first, as std::equal reads as many inner components as outer has.
  return outer_components.size() <= inner_components.size() &&
         std::equal(outer_components.begin(), outer_components.end(), inner_components.begin());
}

}  // namespace kiv
