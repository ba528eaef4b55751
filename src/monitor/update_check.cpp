/*
 * Starts the updater in the program folder with the check-update argument, without waiting for it,
 * logs its path and the start's error number, then pauses before returning that number.
 */
#include "monitor/update_check.h"

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "util/diag.h"

namespace qm::monitor {

int checkForUpdate(const std::string& programFolder, int pauseMs) {
  std::string path = programFolder + "/" + platform::executableName(kUpdaterImage);
  diag::normal("Check Quillmark: ", path);
  // Quoted, so a folder with spaces stays one argument.
  int error = platform::startDetached("\"" + path + "\" " + kCheckUpdateArgument, false);
  diag::normal("ShellExecute error:", static_cast<long long>(error));
  platform::sleepMs(pauseMs);
  return error;
}

}  // namespace qm::monitor
