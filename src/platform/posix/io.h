// Whole reads and writes on descriptors, and the one way files are replaced in place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform::posix {

inline constexpr std::size_t kNoReadLimit = std::numeric_limits<std::size_t>::max();

// Writes all of `bytes`, retrying after interruptions and short writes; false on an error.
bool writeAll(int fd, std::string_view bytes);

// Reads to the end of the stream, retrying after interruptions. Reading stops at `limit` bytes
// (what follows is left unread); nullopt on a read error.
std::optional<std::string> readAll(int fd, std::size_t limit = kNoReadLimit);

// Puts `bytes` at `path` whole or not at all: written to a new file in the same folder (never
// through a link), synced, then renamed over the old one. `mode` given: the new file's mode
// whatever the umask; else 0666 less the umask. 0 on success, else errno.
int replaceFile(const std::string& path, std::string_view bytes,
                std::optional<mode_t> mode = std::nullopt);

}  // namespace qm::platform::posix
