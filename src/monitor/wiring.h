// Plugs the settings file, the PrintScreen screenshot, the hidden key sequences and the update
// check into the monitor's hooks.
#pragma once

#include <string_view>

namespace qm::monitor {

// The notice shown when a page's PIN was refused because the card has one try left, in the
// language (1, 2, 4 or 8; others read as English).
std::string_view pinFinalTryNotice(int language);

// Sets every hook of hooks(); call before runMonitor().
void installParts();

}  // namespace qm::monitor
