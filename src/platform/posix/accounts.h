// The system's user accounts, looked up without the non-reentrant calls.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qm::platform::posix {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;  // the account's primary group
  std::string name;
  std::string home;  // as the account database has it; may be empty
};

std::optional<Account> accountById(uid_t uid);
std::optional<Account> accountByName(const std::string& name);

}  // namespace qm::platform::posix
