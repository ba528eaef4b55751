// The desktop services a page's path through the agent depends on, asked the way their own
// clients ask: the session bus (who owns a name) and the smart-card service (PC/SC). Only the
// worker's diagnosis links these.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// Whether `name` has an owner on this user's session bus; nullopt when no session bus answers.
std::optional<bool> sessionBusNameOwned(const std::string& name);

struct SmartCardService {
  bool reachable = false;            // a context could be established
  std::string error;                 // why not, in the service's own words
  std::vector<std::string> readers;  // readers it knows (empty: none attached)
};
SmartCardService smartCardService();

// Those of `ports` on which a socket of this user listens on a loopback address, in order.
std::vector<int> loopbackPortsListenedByThisUser(const std::vector<int>& ports);

}  // namespace qm::platform
