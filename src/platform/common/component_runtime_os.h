// What the component runtime (common/component_runtime.cpp, the same on every system) takes
// from the system it runs on: the component file's ending and the path separator here, and
// secureZero (component_runtime.h) from the system's own wipe.
#pragma once

namespace qm::com::os {

extern const char kComponentSuffix[];
extern const char kPathSeparator[];

}  // namespace qm::com::os
