// The machine-wide store: one .crt file per root in the store folder, then the bundle that
// most clients read rebuilt from them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root_store.h"

namespace qm::platform::posix {

// The root's file in the store, then the bundle rebuilt until it holds `body`.
std::optional<RootStoreFailure> installInSystemStore(std::string_view name, std::string_view pem,
                                                     const std::string& body);

// The roots' files out of the store, the bundle rebuilt without them and its hooks told. With
// `goes`, only regular files whose content it accepts go (links and other content stay).
std::optional<RootStoreFailure> removeFromSystemStore(
    const std::vector<std::string>& names,
    const std::function<bool(std::string_view)>& goes = nullptr);

// Whether the bundle holds each root.
RootStoreState checkSystemBundle(const std::vector<RootCertificateText>& roots);

}  // namespace qm::platform::posix
