// The user's own configuration folder of the program set, and whole-file replacement for the
// files kept there.
#pragma once

#include <string>
#include <string_view>

namespace qm::platform {

// The folder of configFolder() in paths.h: $XDG_CONFIG_HOME/KVLQuillmark, else
// $HOME/.config/KVLQuillmark (a relative $XDG_CONFIG_HOME is ignored, as the base directory rules
// ask). "" when there is no home. No trailing separator. With `create`, missing folders along the path are made (mode 0700) and "" is returned when the
// last one is not a folder of this user.
std::string configFolder(bool create);

// Writes the bytes to a new file beside `path` and renames it over `path`, so a reader or a
// crash sees the old content or the new one, never a part. A link at `path` is replaced, not
// followed. False (and `path` untouched) on any failure.
bool replaceFile(const std::string& path, std::string_view bytes);

}  // namespace qm::platform
