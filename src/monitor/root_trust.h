// Each start of the monitor adds the user's roots to the user's browser stores (NSS databases,
// Firefox profiles) that were never offered them: at the first start all of them, later only
// those that appeared since (a Firefox profile made next week). A store once offered is never
// offered again, so a user who removed the roots from it is not asked again. The worker's
// removal of the roots (the package's removal) forgets the list, so a later install offers again.
#pragma once

#include <functional>
#include <string>

#include "util/program_set.h"

namespace qm::monitor {

inline constexpr const char* kRootsOfferedMarker = programs::kRootsOfferedMarker;

struct RootTrustOffer {
  std::string worker;        // the worker program
  std::string markerFolder;  // the user's config folder; the list of offered stores lives there
  int language = 2;
  std::function<void(const std::string&)> notice;
};

// The stores of the user that are not in the marker's list (one store folder a line): the worker
// checks them, imports the roots where missing, one notice is shown when they were added, and
// the stores join the list whatever the outcome. A marker that is not a regular file (a link)
// counts as covering every store and is left alone. Blocks while the worker runs: call it off
// the window thread. True when some store was offered.
bool offerRootCertificates(const RootTrustOffer& offer);

// The notice in the language (1, 2, 4 or 8; others read as English).
const char* rootsAddedNotice(int language);

}  // namespace qm::monitor
