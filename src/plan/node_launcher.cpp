/*
 * Hands out the launcher script's text from the program's embedded assets.
 */
#include "plan/node_launcher.h"

#include "assets/embedded.h"

namespace kiv {

std::string_view node_launcher_script() { return embedded_asset("plan/kiv-node-runtime.sh"); }

}  // namespace kiv
