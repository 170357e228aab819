#pragma once

#include "run/host_services.h"

namespace kiv {

/// Fills the run's secret operations with this build's: secret resolution over the host
/// environment, the keyring and helper commands; the dedicated ssh-agent in
/// `[sandbox].cache_dir` with the auth and signing keys; the 1Password bootstrap; and the
/// 1Password client "op" found on our PATH.
void provide_secret_services(RunServices& services);

}  // namespace kiv
