// "-diagnose": what stands between a page and the agent, one line per thing looked at, each
// starting with its verdict ("ok", "missing", "not running", "untrusted", "failed", "note") and
// ending with what to do when it is not ok. Nothing is changed on the way.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_services.h"
#include "util/tool.h"
#include "util/tool_system.h"
#include "worker/diagnose_report.h"
#include "worker/worker.h"

namespace qm::worker {

namespace {

using diagnosis::Report;

constexpr int kAgentPorts[] = {56454, 56554, 56654};
constexpr char kTrayWatcher[] = "org.kde.StatusNotifierWatcher";

std::string joinPorts(const std::vector<int>& ports) {
  std::string text;
  // A separator goes only between entries: {56454, 56554} gives "56454, 56554".
  for (int port : ports) text += (text.empty() ? "" : ", ") + std::to_string(port);
  return text;
}

void checkAgent(Report& report) {
  std::vector<int> wanted(std::begin(kAgentPorts), std::end(kAgentPorts));
  // Only the returned ports are named in the ok line. The failed line names every wanted port
  // instead.
  std::vector<int> ports = platform::loopbackPortsListenedByThisUser(wanted);
  const bool server = tool::isRunning(kServerImage);
  // Three outcomes: the server running with at least one port gives ok, the server running with no
  // port gives failed, and no server gives not running.
  if (server && !ports.empty()) {
    report.line("ok",
                std::string("agent KVLQuillmark runs for this user on port") +
                    (ports.size() > 1 ? "s " : " ") + joinPorts(ports),
                true);
  } else if (server) {
    report.line("failed",
                "agent KVLQuillmark runs but listens on none of the ports " + joinPorts(wanted) +
                    "; another program may hold them, restart it with KVLQuillmarkWorker -restart",
                true);
  } else {
    report.line("not running", "agent KVLQuillmark; start it with KVLQuillmarkWorker -start", true);
  }
  if (tool::isRunning(kMonitorImage)) {
    report.line("ok", "monitor KVLQuillmarkMonitor runs and keeps the agent running", false);
  } else {
    report.line("not running",
                "monitor KVLQuillmarkMonitor (nothing restarts the agent); start it with "
                "KVLQuillmarkWorker -start",
                false);
  }
}

void checkRoots(Report& report) {
  std::optional<std::vector<RootTrust>> stores = rootTrust();
  constexpr char kImport[] = "; add them with KVLQuillmarkWorker -importRootCACert";
  // nullopt means the stores could not be read at all. An empty list instead gets its own missing
  // line, and the loop below then adds nothing.
  if (!stores) {
    report.line("missing", std::string("this user's root certificates") + kImport, true);
    return;
  }
  if (stores->empty()) {
    report.line("missing", std::string("browser certificate stores of this user") + kImport, true);
  }
  for (const RootTrust& store : *stores) {
    // Each store gets a line of its own. An untrusted store's line ends with the import hint.
    if (store.trusted) {
      report.line("ok", store.line, true);
    } else {
      report.line("untrusted", store.line + kImport, true);
    }
  }
}

void checkDesktop(Report& report) {
  platform::SmartCardService cards = platform::smartCardService();
  // An unreachable service shows its error text. A reachable one reports either that no reader is
  // attached or the readers joined by commas.
  if (!cards.reachable) {
    report.line("not running",
                "pcscd (smart-card readers unreachable: " + cards.error +
                    "); install pcscd, or start it with systemctl start pcscd.socket",
                false);
  } else if (cards.readers.empty()) {
    report.line("ok", "pcscd answers, no reader attached", false);
  } else {
    std::string text = "pcscd answers, readers: ";
    for (std::size_t i = 0; i < cards.readers.size(); ++i) {
      text += (i ? ", " : "") + cards.readers[i];
    }
    report.line("ok", text, false);
  }
  // Three states: nullopt means there is no session bus, false means the watcher name is unowned,
  // and true means a tray host is present.
  std::optional<bool> tray = platform::sessionBusNameOwned(kTrayWatcher);
  if (!tray) {
    report.line("missing", "session bus (the tray icon and notices need it)", false);
  } else if (!*tray) {
    report.line("missing",
                "tray host (no StatusNotifierWatcher on the session bus): the monitor's icon does "
                "not show; enable the desktop's tray or app-indicator extension",
                false);
  } else {
    report.line("ok", "tray host StatusNotifierWatcher on the session bus", false);
  }
}

}  // namespace

// The checks run in a fixed order. stdout is flushed so every line is out before the exit code is
// returned, which is 1 when the report has failed.
int diagnose() {
  Report report;
  checkAgent(report);
  checkRoots(report);
  diagnosis::checkModules(report);
  checkDesktop(report);
  std::fflush(stdout);
  return report.failed() ? 1 : 0;
}

}  // namespace qm::worker
