#include "cmd/completions.h"

#include "assets/embedded.h"
#include "util/output.h"

namespace kiv {

std::string_view completion_script(ShellKind shell) {
  switch (shell) {
    case ShellKind::fish: return embedded_asset("completions/kiv.fish");
    case ShellKind::zsh: return embedded_asset("completions/_kiv");
    case ShellKind::bash: return embedded_asset("completions/kiv.bash");
  }
  return {};
}

Result<void> print_completion_script(ShellKind shell) {
  auto written = write_stdout(completion_script(shell));
  if (!written) return fail("I/O error: {}", written.error().display());
  return {};
}

}  // namespace kiv
