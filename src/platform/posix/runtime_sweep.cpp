// The end of a set leaves the runtime folder as it found it: lock files, channel sockets and
// their owner files go when nobody holds them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/posix/internal.h"

namespace qm::platform {

namespace {

namespace fs = std::filesystem;
using posix::UniqueFd;

constexpr int kSecondLookMs = 100;

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Nobody accepts on the socket (a receiver that ended without removing it).
bool deadSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return false;
  }
  return errno == ECONNREFUSED || errno == ENOENT;
}

}  // namespace

void sweepRuntimeFolder() {
  const std::string root = ensureRuntimeFolder();
  if (root.empty() || runtimeFolderOfThisProcessOnly()) return;
  const std::string locks = root + "/locks";
  const std::string channels = root + "/channels";
  const std::string owners = root + "/channel-owners";

  // A program that has just ended may still be closing its files: a lock that is held gets one
  // more look a moment later.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass > 0) sleepMs(kSecondLookMs);
    bool held = false;
    for (const std::string& name : entries(locks)) {
      held = !posix::removeIfUnheld(locks + "/" + name) || held;
    }
    // A channel's owner lock is held by its receiver for as long as the socket is its: taken
    // here, the socket goes first and the owner file after it.
    for (const std::string& name : entries(owners)) {
      const std::string owner = owners + "/" + name;
      UniqueFd fd(::open(owner.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (!fd.valid()) continue;
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !posix::stillLinked(fd.get(), owner)) {
        held = true;
        continue;
      }
      ::unlink((channels + "/" + name).c_str());
      ::unlink(owner.c_str());
    }
    if (!held) break;
  }
  for (const std::string& name : entries(channels)) {
    const std::string socket = channels + "/" + name;
    if (!fs::exists(owners + "/" + name) && deadSocket(socket)) ::unlink(socket.c_str());
  }
  for (const std::string& folder : {locks, channels, owners, root + "/events"}) {
    ::rmdir(folder.c_str());  // only when empty
  }
}

}  // namespace qm::platform
