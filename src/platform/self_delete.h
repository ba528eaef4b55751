// A program that removes its own executable as it ends (an uninstalled worker).
#pragma once

#include <string>

namespace qm::platform {

// The shell command that deletes `path` after a pause: "sleep <n>; rm -f -- '<path>'", the path
// single-quoted so that nothing in it reaches the shell as syntax.
std::string selfDeleteCommand(const std::string& path, int delaySeconds);

// Whether a package in the package manager's database owns the file: its info folder holds one
// "<package>.list" per package, one installed path a line. Such a file is the package
// manager's to remove, never the program's own.
bool packageOwns(const std::string& path, const std::string& infoFolder = "/var/lib/dpkg/info");

// Starts that command for the running executable on a detached shell, so it runs on after the
// program has exited. False when nothing was started (also for an executable a package owns).
bool scheduleSelfDelete(int delaySeconds);

}  // namespace qm::platform
