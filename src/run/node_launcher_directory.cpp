/*
 * Clears out launcher directories left by dead runs, creates this process's own and writes the
 * launcher script into it. Ownership passes to the caller through the returned guard, so the
 * directory lasts as long as the caller holds it.
 */
#include "run/node_launcher_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include <fmt/format.h>

#include "assets/asset_file.h"
#include "plan/node_launcher.h"
#include "util/directory_fd.h"
#include "util/paths.h"
#include "util/stale_run_entries.h"

namespace kiv {

namespace {

constexpr std::string_view DIRECTORY_PREFIX = "kiv-node-launcher-";

}  // namespace

Result<OwnedDirectory> write_node_launcher_directory(const std::filesystem::path& runtime_dir,
                                                     std::uint32_t process_id) {
  // The sweep is optional: a runtime directory that cannot be opened skips it without an error,
  // and the steps below report any real problem.
  if (auto runtime = open_directory_at(AT_FDCWD, runtime_dir.c_str())) {
    remove_stale_run_entries(runtime->get(), {DIRECTORY_PREFIX}, RunEntryKind::directory, process_id);
  }
  const std::filesystem::path path = runtime_dir / fmt::format("{}{}", DIRECTORY_PREFIX, process_id);
  if (auto made = ensure_private_directory(path, geteuid()); !made) return std::unexpected(made.error());
  // An early return drops the guard, which removes the directory again.
  OwnedDirectory directory(path);
  if (auto written = write_asset_file(path, NODE_LAUNCHER_NAME, node_launcher_script(), 0755); !written) {
    return std::unexpected(written.error());
  }
  return directory;
}

}  // namespace kiv
