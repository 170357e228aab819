#pragma once

#include "config/config.h"
#include "doctor/doctor_report.h"

namespace kiv {

/// The "Agent CLIs" section: under a shared lease on the runtime generation a run would use
/// now (held for the section only, so no cleanup removes it meanwhile), whether each enabled
/// agent's launcher is present. A lease that cannot be taken and a missing launcher are
/// warnings; the path shown is always the launcher's path under the runtime root.
void check_agent_clis(DoctorReport& report, const Config& config);

}  // namespace kiv
