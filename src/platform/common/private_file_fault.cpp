/*
 * Turns each private-file fault into a short phrase for messages, and a value outside the listed
 * cases into "unreadable".
 */
#include "platform/private_files.h"

namespace qm::platform {

const char* faultText(PrivateFileFault fault) {
  switch (fault) {
    case PrivateFileFault::kNone:
      return "usable";
    case PrivateFileFault::kMissing:
      return "missing";
    case PrivateFileFault::kLink:
      return "a link";
    case PrivateFileFault::kNotRegular:
      return "not a regular file";
    case PrivateFileFault::kNotOwned:
      return "owned by another user";
    case PrivateFileFault::kOpenToOthers:
      return "open to other users";
    case PrivateFileFault::kUnreadable:
      return "unreadable";
  }
  return "unreadable";
}

}  // namespace qm::platform
