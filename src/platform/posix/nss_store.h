// The user's own NSS databases (Chromium's shared one, each Firefox profile's), changed and read
// through certutil, always with their owner's rights (run_as_owner.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/root_store.h"

namespace qm::platform::posix {

// The root under its nickname in every database, trusted for servers; the shared database is
// made when missing.
std::vector<RootStoreFailure> installInUserDatabases(std::string_view name, std::string_view pem,
                                                     const std::string& body);
// Every certificate under the roots' nicknames out of every database that exists.
std::vector<RootStoreFailure> removeFromUserDatabases(const std::vector<std::string>& names);
// Whether each database trusts each root, without changing any.
std::vector<RootStoreState> checkUserDatabases(const std::vector<RootCertificateText>& roots);

}  // namespace qm::platform::posix
