// "-diagnose" in a build without the PKCS#11 crypto component (Windows for now): no module is
// looked at, and the report says so instead of blaming the user's tokens.
#include "worker/diagnose_report.h"

namespace qm::worker::diagnosis {

void checkModules(Report& report) {
  report.line("note", "PKCS#11 modules: this build has no crypto component to look for them",
              false);
}

}  // namespace qm::worker::diagnosis
