#include "platform/root_store.h"

#include <cerrno>

#include "platform/posix/internal.h"
#include "platform/posix/nss_store.h"
#include "platform/posix/store_tools.h"
#include "platform/posix/system_store.h"

namespace qm::platform {

namespace {

// Which stores a run handles.
struct Scope {
  bool system = true;
  bool user = true;
};

// The machine-wide store is written only when asked for by name: a root there vouches to every
// account for a key that only this user holds.
Scope scope() {
  const char* value = posix::envValue("QUILLMARK_ROOT_STORES");
  if (value == nullptr) return {false, true};
  if (std::string_view(value) == "system") return {true, false};
  if (std::string_view(value) == "all") return {true, true};
  return {false, true};
}

void append(std::vector<RootStoreFailure>& to, std::vector<RootStoreFailure> more) {
  for (RootStoreFailure& failed : more) to.push_back(std::move(failed));
}

}  // namespace

std::vector<RootStoreFailure> installRootCertificate(std::string_view name, std::string_view pem) {
  std::optional<std::string> body = posix::pemBody(pem);
  if (!body) return {{RootStoreFailure::Step::kAdd, EINVAL, std::string(name)}};
  const Scope stores = scope();
  std::vector<RootStoreFailure> failures;
  if (stores.system) {
    if (auto failed = posix::installInSystemStore(name, pem, *body)) {
      failures.push_back(std::move(*failed));
    }
  }
  if (stores.user) append(failures, posix::installInUserDatabases(name, pem, *body));
  return failures;
}

std::vector<RootStoreFailure> removeRootCertificates(const std::vector<std::string>& names) {
  const Scope stores = scope();
  std::vector<RootStoreFailure> failures;
  if (stores.system) {
    if (auto failed = posix::removeFromSystemStore(names)) failures.push_back(std::move(*failed));
  }
  if (stores.user) append(failures, posix::removeFromUserDatabases(names));
  return failures;
}

std::vector<RootStoreFailure> removeSystemRootCertificates(
    const std::vector<std::string>& names, const std::function<bool(std::string_view)>& goes) {
  // A test is always given: it is what keeps links and files that are not regular in place.
  const std::function<bool(std::string_view)> test =
      goes ? goes : [](std::string_view) { return true; };
  if (auto failed = posix::removeFromSystemStore(names, test)) return {std::move(*failed)};
  return {};
}

std::vector<RootStoreState> checkRootCertificates(const std::vector<RootCertificateText>& roots) {
  std::vector<RootStoreState> states;
  const Scope stores = scope();
  if (stores.system) states.push_back(posix::checkSystemBundle(roots));
  if (!stores.user) return states;
  for (RootStoreState& state : posix::checkUserDatabases(roots)) states.push_back(std::move(state));
  return states;
}

}  // namespace qm::platform
