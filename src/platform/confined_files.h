// Files and folders that an untrusted caller (a web page) names, confined to one folder of the
// user. The single checker for such paths:
//   - a relative path is taken relative to the folder; an absolute one must lie inside it (as
//     written in the settings, or as the folder's real path);
//   - empty steps are skipped ("a//b" is "a/b"); no step may be ".", ".." or start with "." (no
//     hidden files or folders); Windows forms (a backslash, a drive letter) are refused;
//   - the walk from the folder opens every step without following links, so neither a link in
//     the path nor one swapped in meanwhile leads outside; every folder on the way must belong to
//     this user and be closed to writes of anyone else, its group included;
//   - the folder is never the root or the home itself (however its path is written).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::platform {

enum class ConfinedResult {
  kOk,
  kRefused,   // the path breaks a rule above, or a step is a link
  kMissing,   // a step or the file is not there, or is not a regular file (folder)
  kExists,    // creating: something is already there
  kTooLarge,  // reading: larger than the limit
  kFailed,    // any other failure to read or write
};

// Reads the whole regular file `path` names inside `folder`, at most `maxBytes` bytes.
ConfinedResult readConfinedFile(const std::string& folder, std::string_view path,
                                std::uint64_t maxBytes, std::string& bytes);

// Creates the new file `path` names inside `folder` (mode 0600; an existing file or link is
// never replaced, missing folders are not made) and writes the bytes; the file is removed again
// when writing fails.
ConfinedResult createConfinedFile(const std::string& folder, std::string_view path,
                                  std::string_view bytes);

// kOk when `path` names an existing folder inside `folder` (or the folder itself).
ConfinedResult checkConfinedFolder(const std::string& folder, std::string_view path);

}  // namespace qm::platform
