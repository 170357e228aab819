#pragma once

#include "config/config.h"
#include "doctor/doctor_report.h"
#include "podman/host.h"

namespace kiv {

/// The podman the doctor asks: the real one, found on PATH, with no caches of its answers.
PodmanHost doctor_podman();

/// The whole report, section by section in a fixed order: Tooling, Config (after rewriting
/// the image build files and the enabled agents' guard files through the run's link-refusing
/// writes, whose results are not reported), Integrations, Agent CLIs, Container
/// image/runtime, Keys & ssh-agent, Secrets, Sessions / resume (only with pi enabled), Browser
/// sidecar, Host UI bridge, Clipboard bridge. Never fails: every problem is a finding. With
/// `print` off nothing is written by the report or by any child program, and the repairs and
/// probes still happen. Every child program of the checks starts in a session of its own
/// with /dev/null as standard input.
void run_doctor_checks(DoctorReport& report, const Config& config, const PodmanHost& podman = doctor_podman());

/// The `doctor` command's body: the report on standard output, coloured exactly when standard
/// output is a terminal, and its summary. True when no check failed.
bool run_doctor(const Config& config, const PodmanHost& podman = doctor_podman());

}  // namespace kiv
