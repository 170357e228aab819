#pragma once

namespace kiv {

/// What a run switches on, as every builder of the plan reads it. `build_run_plan` fills the
/// service switches from the services that run, and turns off what a lockdown run excludes
/// (the browser and every service) before any builder sees them.
struct RunSwitches {
  bool browser = false;  ///< `--browser`
  bool tmux = false;
  bool guards = true;  ///< false with `--yolo`
  bool lockdown = false;
  bool stop_when_done = false;
  bool root = false;
  bool wayland = false;  ///< passing the host's Wayland socket through is asked for

  // The host services the sandbox reaches.
  bool auth_proxy = false;
  bool clipboard = false;
  bool host_ui = false;
  bool webview_relay = false;
  bool psp = false;

  /// Not a lockdown run.
  bool ordinary() const { return !lockdown; }

  bool operator==(const RunSwitches&) const = default;
};

}  // namespace kiv
