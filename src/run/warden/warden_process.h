#pragma once

#include <string>
#include <vector>

namespace kiv {

/// This program as a run's warden (`RUN_WARDEN_ENTRY`): `arguments` are the directory of the
/// watched container's files. Its standard input is its end of the channel to kiv
/// (`WardenChannel`); it is told what to watch, watches the run's git directories
/// (`GitMetadataGuard`) and looks for the container's processes ahead while kiv lives, passing
/// its warnings to kiv. Once kiv says the container ended, it looks after the run and hands kiv
/// the warnings. Should kiv die first, it goes on watching, ends the container's processes,
/// looks after the run itself, has podman remove the container, does a pending set-id sweep,
/// keeps its warnings for the next run and removes the run's files. Exit 0; 2 for arguments that
/// do not read; 1 for a brief it could not take (said to kiv).
int run_warden_entry(const std::vector<std::string>& arguments);

}  // namespace kiv
