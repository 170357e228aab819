#pragma once

#include <span>
#include <string>

#include "config/config.h"
#include "doctor/doctor_report.h"
#include "podman/host.h"

namespace kiv {

/// The podman the doctor asks: the real one, found on PATH, with the per-user cache in which
/// the doctor remembers what it found inside an image by the image's ID.
PodmanHost doctor_podman();

/// The whole report, section by section in a fixed order: Tooling, Config (first a warning
/// for each of `unknown_settings`, the messages of the keys and tables the configuration's
/// files set that kiv does not know; the rest after rewriting the image build files and
/// the enabled agents' guard files through the run's link-refusing writes, whose results are
/// not reported), Integrations, Agent CLIs, Container
/// image/runtime, Keys & ssh-agent, Secrets, Sessions / resume (only with pi enabled), Browser
/// sidecar, Host UI bridge, Clipboard bridge. Never fails: every problem is a finding added
/// to `report` (and passed to its sink as it arises). Writes nothing to any stream: every
/// child program of the checks starts in a session of its own with /dev/null as standard
/// input, and its output is captured or dropped (podman's own messages of the image probes
/// reach our streams only when `report.podman_messages_shown`).
void run_doctor_checks(DoctorReport& report, const Config& config, const PodmanHost& podman = doctor_podman(),
                       std::span<const std::string> unknown_settings = {});

}  // namespace kiv
