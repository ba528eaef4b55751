// The first start of the monitor for a user adds the agent's roots to that user's browsers (NSS
// databases, Firefox profiles). An installation writes only the system store; the per-user part
// needs the user's own rights, and the monitor is the first program of the set that runs as them.
#pragma once

#include <functional>
#include <string>

namespace qm::monitor {

inline constexpr char kRootsOfferedMarker[] = "RootCertificatesOffered";

struct RootTrustOffer {
  std::string worker;        // the worker program
  std::string markerFolder;  // the user's config folder; the marker lives there
  int language = 2;
  std::function<void(const std::string&)> notice;
};

// Once per user: when the marker is absent, checks the user's stores with the worker, imports the
// roots when they are missing, shows one notice when they were added, and writes the marker
// whatever the outcome, so a user who removes the roots later is not asked again. Blocks while
// the worker runs: call it off the window thread. True when it ran (no marker was there).
bool offerRootCertificates(const RootTrustOffer& offer);

// The notice in the language (1, 2, 4 or 8; others read as English).
const char* rootsAddedNotice(int language);

}  // namespace qm::monitor
