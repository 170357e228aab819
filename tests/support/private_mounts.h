#pragma once

// Runs a bash script as root in a private mount namespace, so that scripts written for the
// inside of a container (fixed paths under /usr/local, /opt, /home, /run, /var/cache and
// /tmp) run against directories of the test. Needs root and unshare(1); tests skip without.
// A script that mounts only what it makes itself runs without root too, in a user namespace.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process/child_process.h"

namespace kiv::test_support {

/// One script run in a private mount namespace. Inside, /usr/local, /opt, /home, /run,
/// /var/cache and /tmp are fresh empty file systems; /home/dev exists.
struct PrivateMountRun {
  /// Host directories mounted at paths inside (created as needed), in this order.
  std::vector<std::pair<std::filesystem::path, std::string>> binds;
  /// Host files copied to paths inside (parents created, modes kept).
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  /// The script's whole environment (NAME=VALUE); PATH defaults to
  /// /usr/local/bin:/usr/bin:/bin and HOME to /home/dev.
  std::vector<std::string> environment;
  /// Run by bash with no arguments.
  std::string script;
};

/// Why private mount runs are impossible here, or nothing when they work.
std::optional<std::string> private_mounts_unavailable();

/// Why `run_in_private_namespace` is impossible here, or nothing when it works.
std::optional<std::string> private_namespace_unavailable();

/// Runs the bash script `script` as root in a private mount namespace (without root, as root
/// of a user namespace of its own), with the whole `environment` (NAME=VALUE) and no standard
/// input; whatever it mounts is gone when it ends. Unlike `run_in_private_mounts`, nothing is
/// mounted before the script starts.
CapturedOutput run_in_private_namespace(const std::string& script, const std::vector<std::string>& environment);

/// Runs `run` and returns what the script printed and how it ended.
CapturedOutput run_in_private_mounts(const PrivateMountRun& run);

}  // namespace kiv::test_support
