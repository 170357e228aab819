/*
 * Creates a directory holding the bootstrap script and starts a separate process that can clean it
 * up if this one dies. The order matters: the script needs the directory, and the watchdog is told
 * its path. Until the last line the local guard owns the directory; ownership then moves into the
 * returned object.
 */
#include "secrets/onepassword_bootstrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "assets/asset_file.h"
#include "assets/embedded.h"
#include "util/random_name.h"

namespace kiv {

namespace {

constexpr std::string_view DIRECTORY_PREFIX = "kiv-onepassword-";
/// How many taken names are tolerated before giving up.
constexpr int NAME_ATTEMPTS = 100;

Result<OwnedDirectory> create_bootstrap_directory(const std::filesystem::path& parent) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::filesystem::path path = parent / (std::string(DIRECTORY_PREFIX) + random_alphanumeric(6));
    // `mkdir` tests and claims the name in one step, so two runs cannot both get it. Only a taken
    // name is worth another try; other errors end the loop.
    if (mkdir(path.c_str(), 0777) == 0) return OwnedDirectory(path);
    if (errno != EEXIST) return os_failure(fmt::format("could not create {}", path.string()), errno);
  }
  return fail("could not find a free name for a directory in {}", parent.string());
}

}  // namespace

Result<OnePasswordBootstrap> write_onepassword_bootstrap(const std::filesystem::path& parent,
                                                         const std::string& python) {
  auto directory = create_bootstrap_directory(parent);
  if (!directory) return std::unexpected(directory.error());
  // An early return drops `directory`, which removes it again.
  if (auto written = write_asset_file(directory->path(), ONEPASSWORD_BOOTSTRAP_SCRIPT,
                                      embedded_asset("secrets/onepassword-bootstrap"), 0755);
      !written) {
    return std::unexpected(written.error());
  }
  // With `-c` the program text is itself an argument, so the watchdog needs no file in the
  // directory it removes.
  SpawnRequest request({python, "-c", std::string(embedded_asset("secrets/onepassword-watchdog.py")),
                        directory->path().string(), std::to_string(getpid())});
  request.environment = std::vector<std::string>();
  request.stdin_mode = Stdio::null;
  request.stdout_mode = Stdio::null;
  request.stderr_mode = Stdio::null;
  auto watchdog = Child::spawn(request);
  if (!watchdog) {
    return std::unexpected(Error(fmt::format("could not start the watchdog {}: {}", python, watchdog.error().display()),
                                 watchdog.error().os_code));
  }
  return OnePasswordBootstrap(std::move(*directory), std::move(*watchdog));
}

}  // namespace kiv
