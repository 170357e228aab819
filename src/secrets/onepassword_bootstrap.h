#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "process/child_process.h"
#include "util/error.h"
#include "util/owned_directory.h"

namespace kiv {

/// The bootstrap script's file name in its directory.
inline constexpr std::string_view ONEPASSWORD_BOOTSTRAP_SCRIPT = "onepassword-bootstrap";

/// A run's 1Password bootstrap: a private directory holding the script that turns the
/// payload descriptors into the agent's environment, and a watchdog process that removes the
/// directory should this program end without doing so (killed, say). Dropping the guard
/// kills and reaps the watchdog, then removes the directory.
class OnePasswordBootstrap {
 public:
  OnePasswordBootstrap(OwnedDirectory directory, Child watchdog)
      : directory_(std::move(directory)), watchdog_(std::move(watchdog)) {}

  /// The directory "kiv-onepassword-XXXXXX".
  const std::filesystem::path& directory() const { return directory_.path(); }
  /// The script, mode 0755.
  std::filesystem::path script_path() const { return directory_.path() / ONEPASSWORD_BOOTSTRAP_SCRIPT; }
  /// The watchdog's process id.
  pid_t watchdog_pid() const { return watchdog_.pid(); }

 private:
  // Declared first, so released last: the watchdog is gone before the directory goes.
  OwnedDirectory directory_;
  Child watchdog_;
};

/// Creates "kiv-onepassword-" and six random letters and digits in `parent` (the runtime
/// directory, 0700), writes the embedded bootstrap script there (0755) and starts the
/// watchdog: `python3` (found on our PATH) running the embedded watchdog program with the
/// directory and our process id, with an empty environment and /dev/null for its streams; it
/// ignores SIGINT, SIGTERM and SIGHUP and removes the directory within about 0.1 seconds of
/// our end. The first failing step's error is returned, the directory removed again.
Result<OnePasswordBootstrap> write_onepassword_bootstrap(const std::filesystem::path& parent,
                                                         const std::string& python = "python3");

}  // namespace kiv
