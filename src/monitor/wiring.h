// The monitor's parts as the program has them: the PrintScreen screenshot, the hidden key
// sequences and the update check.
#pragma once

#include "monitor/monitor.h"

namespace qm::monitor {

MonitorParts desktopParts();

}  // namespace qm::monitor
