#pragma once

#include "config/config.h"
#include "doctor/doctor_report.h"
#include "secrets/secret_resolution.h"

namespace kiv {

/// The "Secrets" section: for each configured secret name, in ascending byte order, where a
/// run would find its value, never the value itself. The host variable of the same name counts
/// ("available via environment") only when one of the name's sources reads that variable;
/// otherwise its sources are tried in configuration order: a set host variable, a keyring
/// lookup (`probe_secret_store`), a helper command that is executable and succeeds within
/// `SECRET_COMMAND_TIME_LIMIT`. A secret no source provides is a warning, never a failure.
/// The lookups' children run in a session of their own, away from the terminal.
void check_secrets(DoctorReport& report, const Config& config);

/// Whether the keyring would give a run a value for `attributes`: `secret-tool` is on PATH,
/// there is at least one attribute, and its lookup succeeds with output that is not only
/// white space, the run's own rule (`secret-tool` in a session of its own). The value is not
/// kept.
bool probe_secret_store(const SecretStoreAttributes& attributes);

}  // namespace kiv
