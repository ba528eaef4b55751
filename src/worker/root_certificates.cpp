// "-importRootCACert": this user's two roots (made first when the user has none) into the user's
// trust stores, ECC first; "-checkRootCACert": which of those stores trust them;
// "-removeRootCACert": this product's roots out of the user's stores again;
// "-removeSystemRootCACert": the package's removal of roots from the system store.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/config_folder.h"
#include "platform/root_store.h"
#include "util/certificates.h"
#include "util/diag.h"
#include "util/program_set.h"
#include "util/tool.h"
#include "worker/worker.h"

namespace qm::worker {

namespace {

constexpr unsigned kLargestCertificate = 0x7FFFFFFF;

// SHA-256 of the root files that every installation of earlier versions put into the system
// store, all alike. Only these go on an upgrade: a file of the same name but other content is
// a user's own.
constexpr std::string_view kEarlierSharedRoots[] = {
    "3160c056be1d4a040231259cdcea7be47039743f7907c06285d1908bb965a581",
    "b9fa0827b0880c988c8459fee0c80da42e837cf69bbec6dc91a2ab462e5a3011",
};

bool isEarlierSharedRoot(std::string_view content) {
  unsigned char digest[32];
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, content.data(), content.size(), digest) < 0) {
    return false;
  }
  const std::string hex = tool::toLower(
      tool::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
  for (std::string_view shared : kEarlierSharedRoots) {
    if (hex == shared) return true;
  }
  return false;
}

// Owns a buffer GnuTLS allocated.
struct Datum {
  gnutls_datum_t value{nullptr, 0};
  ~Datum() { gnutls_free(value.data); }
};

// The PEM constant decoded and written again, so the stores get one canonical form; nullopt
// (logged) when it does not decode.
std::optional<std::string> canonicalPem(const std::string& pem) {
  gnutls_datum_t text{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                      static_cast<unsigned>(pem.size())};
  Datum der;
  int rc = gnutls_pem_base64_decode2("CERTIFICATE", &text, &der.value);
  if (rc < 0) {
    diag::error("Parse root CA failed: ", rc);
    return std::nullopt;
  }
  if (der.value.size == 0 || der.value.size >= kLargestCertificate) {
    QM_ALLOCATION_FAILURE();
    return std::nullopt;
  }
  Datum canonical;
  rc = gnutls_pem_base64_encode2("CERTIFICATE", &der.value, &canonical.value);
  if (rc < 0) {
    diag::error("Parse root CA failed: ", rc);
    return std::nullopt;
  }
  std::string_view body(reinterpret_cast<const char*>(canonical.value.data), canonical.value.size);
  while (!body.empty() && body.back() == '\0') body.remove_suffix(1);
  return std::string(body);
}

// 1 when the root is in every store afterwards; failures are logged.
int importRootCertificate(const std::string& name, const std::string& pem) {
  std::optional<std::string> body = canonicalPem(pem);
  if (!body) return 0;
  std::vector<platform::RootStoreFailure> failures = platform::installRootCertificate(name, *body);
  for (const platform::RootStoreFailure& failure : failures) {
    if (failure.step == platform::RootStoreFailure::Step::kOpen) {
      diag::error("The CA system store did not open: ", failure.code);
    } else {
      diag::error("Import root CA failed: ", failure.code);
    }
    diag::normal("Root CA store: ", failure.store);
  }
  return failures.empty() ? 1 : 0;
}

// "NSS database /home/u/.pki/nssdb: missing RSA"
std::string stateLine(const platform::RootStoreState& state) {
  using State = platform::RootStoreState;
  static constexpr const char* kKinds[] = {"system bundle", "NSS database", "Firefox profile"};
  static constexpr const char* kTrust[] = {"trusted", "missing", "unreadable"};
  std::string line = std::string(kKinds[static_cast<int>(state.kind)]) + " " + state.store + ": " +
                     kTrust[static_cast<int>(state.trust)];
  if (state.trust == State::Trust::kMissing) {
    for (std::size_t i = 0; i < state.missing.size(); ++i) {
      line += (i == 0 ? " " : ", ") + state.missing[i];
    }
  }
  return line;
}

// This user's roots; nullopt (logged, naming the file) when there are none to be had.
std::optional<std::vector<server::RootCertificate>> userRoots(bool make) {
  const std::string folder = server::certificateFolder();
  server::SetFault fault;
  if (make && !server::ensureCertificateSet(folder, fault)) {
    diag::error("Root certificates of this user unavailable: ", fault.line());
    return std::nullopt;
  }
  std::optional<std::vector<server::RootCertificate>> roots =
      server::loadRootCertificates(folder, fault);
  if (!roots) diag::error("Root certificates of this user unavailable: ", fault.line());
  return roots;
}

}  // namespace

void importRootCertificates() {
  std::optional<std::vector<server::RootCertificate>> roots = userRoots(true);
  if (!roots) return;
  for (const server::RootCertificate& root : *roots) {
    if (importRootCertificate(root.name, root.pem) == 0) {
      diag::error("Import root CA failed ", root.name);
    }
  }
}

int removeRootCertificates() {
  int failed = 0;
  for (const platform::RootStoreFailure& failure :
       platform::removeRootCertificates({"ECC", "RSA"})) {
    diag::error("Remove root CA failed: ", failure.code);
    diag::normal("Root CA store: ", failure.store);
    failed = 1;
  }
  // The roots went because this product is being removed, not because the user refused them:
  // the monitor's list of stores already offered goes too, or a later install would never offer
  // them again and pages would find no trusted agent. A marker that is a link is the user's own
  // opt-out and stays.
  const std::string folder = platform::configFolder(false);
  if (!folder.empty()) {
    const std::string marker = folder + "/" + programs::kRootsOfferedMarker;
    std::error_code ec;
    if (std::filesystem::symlink_status(marker, ec).type() == std::filesystem::file_type::regular &&
        !std::filesystem::remove(marker, ec)) {
      diag::warning("Root certificates marker: ", marker);
    }
  }
  return failed;
}

int removeSystemRootCertificates(const std::string& commandText) {
  std::string_view which(commandText);
  which.remove_prefix(
      std::min(which.size(), std::string_view(programs::word::kRemoveSystemRootCACert).size()));
  while (!which.empty() && which.front() == ' ') which.remove_prefix(1);
  while (!which.empty() && which.back() == ' ') which.remove_suffix(1);
  std::function<bool(std::string_view)> goes;
  if (which == programs::word::kSharedRoots) {
    goes = isEarlierSharedRoot;
  } else if (which != programs::word::kAllRoots) {
    diag::error("Remove root CA failed: ", std::string(which));
    return 1;
  }
  int failed = 0;
  for (const platform::RootStoreFailure& failure :
       platform::removeSystemRootCertificates({"ECC", "RSA"}, goes)) {
    diag::error("Remove root CA failed: ", failure.code);
    diag::normal("Root CA store: ", failure.store);
    failed = 1;
  }
  return failed;
}

std::optional<std::vector<RootTrust>> rootTrust() {
  std::optional<std::vector<server::RootCertificate>> userSet = userRoots(false);
  if (!userSet) return std::nullopt;
  std::vector<std::string> texts;
  for (const server::RootCertificate& root : *userSet) {
    std::optional<std::string> body = canonicalPem(root.pem);
    if (!body) return std::nullopt;
    texts.push_back(std::move(*body));
  }
  std::vector<platform::RootCertificateText> roots;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    roots.push_back({(*userSet)[i].name, texts[i]});
  }
  std::vector<RootTrust> stores;
  for (const platform::RootStoreState& state : platform::checkRootCertificates(roots)) {
    stores.push_back({stateLine(state), state.trust == platform::RootStoreState::Trust::kTrusted});
  }
  return stores;
}

int checkRootCertificates() {
  std::optional<std::vector<RootTrust>> stores = rootTrust();
  if (!stores) {
    std::fputs("no root certificates of this user\n", stdout);
    std::fflush(stdout);
    return 1;
  }
  bool allTrusted = true;
  for (const RootTrust& store : *stores) {
    allTrusted = allTrusted && store.trusted;
    diag::normal("Root CA check: ", store.line);
    std::fputs((store.line + '\n').c_str(), stdout);
  }
  // The process ends without flushing its streams.
  std::fflush(stdout);
  return allTrusted ? 0 : 1;
}

}  // namespace qm::worker
