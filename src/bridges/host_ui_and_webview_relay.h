#pragma once

#include "run/host_services.h"

namespace kiv {

/// Puts this build's host-UI service and webview relay into the run's service table:
/// `start_host_ui`, `start_webview_relay` and `write_webview_relay_assets`.
void provide_host_ui_and_webview_relay(RunServices& services);

}  // namespace kiv
