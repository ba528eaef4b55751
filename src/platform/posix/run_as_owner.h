// Work done with another account's rights: root handling a user's own files does it in a child
// process that holds only that user's ids, so whatever it meets there (links planted in the
// user's folders included) it meets with the user's rights.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform::posix {

struct Owner {
  bool drop = false;  // change to these ids first
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // account name for the supplementary groups; "" without an account
  std::string home;  // ends with '/'; "" when there is none
};

// Whose own stores a run handles: this process's user, or, run by root, the user who ran sudo
// (their home from the account, not from HOME) or else the owner of HOME. Root's own home, or
// none, is handled as root.
Owner homeOwner();

// Runs `work` in a child process with the owner's ids (when `drop`), umask 077, in "/", with no
// descriptor of this process's but the standard three. What `work` returns comes back; nullopt
// when the child could not do it (`error`: EPERM when the ids could not be taken).
std::optional<std::string> asOwner(const Owner& owner, const std::function<std::string()>& work,
                                   int& error);

// Length-prefixed fields ("3:abc"), for what the child hands back.
void pack(std::string& out, std::string_view field);
std::optional<std::vector<std::string>> unpack(std::string_view text);
// A packed decimal field; 0 when it is not one.
int unpackInt(const std::string& text);

}  // namespace qm::platform::posix
