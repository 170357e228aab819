#pragma once

#include "run/host_services.h"

namespace kiv {

/// Puts the auth proxy and the clipboard bridge of this build into `services`: their start
/// operations (each a `HostService` whose drop stops it and removes its directory) and the
/// writers of their in-sandbox files, with the desktop operations of
/// `DesktopOperations::available`.
void provide_auth_proxy_and_clipboard(RunServices& services);

}  // namespace kiv
