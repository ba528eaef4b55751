// "Check the agent" in the tray menu: the worker's -diagnose run in the background, its lines
// shown in a message box of their own.
#pragma once

#include <functional>
#include <string>

namespace qm::monitor {

inline constexpr char kDiagnosisCaption[] = "KVLQuillmark Check";

// Runs "KVLQuillmarkWorker -diagnose" on a thread of its own and hands its printed lines (or why
// it did not run) to `done`, on that thread.
void runDiagnosis(std::function<void(std::string)> done);

}  // namespace qm::monitor
