// Plugs the settings file, the PrintScreen screenshot, the hidden key sequences and the update
// check into the monitor's hooks.
#pragma once

namespace qm::monitor {

// Sets every hook of hooks(); call before runMonitor().
void installParts();

}  // namespace qm::monitor
