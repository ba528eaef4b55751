// The local machine's trusted root store (crypt32 "ROOT"), which the system's own clients and
// browsers read. This product's roots carry the friendly name "KVLQuillmark <name>", so a later
// install or a removal finds them again.
#include "platform/root_store.h"

#include "platform/win32/internal.h"

#include <wincrypt.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace qm::platform {

namespace {

constexpr DWORD kEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr const char* kStoreName = "LocalMachine\\ROOT";

std::wstring friendlyName(std::string_view name) {
  return win32::wide("KVLQuillmark " + std::string(name));
}

class Store {
 public:
  // nullopt with the system error code when the store does not open.
  static std::optional<Store> open(DWORD* error) {
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncodings, 0,
                                       CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (store == nullptr) {
      *error = ::GetLastError();
      return std::nullopt;
    }
    return Store(store);
  }
  Store(Store&& other) noexcept : store_(other.store_) { other.store_ = nullptr; }
  Store& operator=(Store&&) = delete;
  ~Store() {
    if (store_ != nullptr) ::CertCloseStore(store_, 0);
  }
  HCERTSTORE get() const { return store_; }

 private:
  explicit Store(HCERTSTORE store) : store_(store) {}
  HCERTSTORE store_;
};

std::optional<std::vector<BYTE>> derOf(std::string_view pem) {
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64_ANY,
                              nullptr, &size, nullptr, nullptr) ||
      size == 0) {
    return std::nullopt;
  }
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64_ANY,
                              der.data(), &size, nullptr, nullptr)) {
    return std::nullopt;
  }
  der.resize(size);
  return der;
}

std::wstring friendlyNameOf(PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  if (!::CertGetCertificateContextProperty(certificate, CERT_FRIENDLY_NAME_PROP_ID, nullptr,
                                           &size) ||
      size < sizeof(wchar_t)) {
    return {};
  }
  std::wstring name(size / sizeof(wchar_t), L'\0');
  if (!::CertGetCertificateContextProperty(certificate, CERT_FRIENDLY_NAME_PROP_ID, name.data(),
                                           &size)) {
    return {};
  }
  while (!name.empty() && name.back() == L'\0') name.pop_back();
  return name;
}

bool sameEncoding(PCCERT_CONTEXT certificate, const std::vector<BYTE>& der) {
  return certificate->cbCertEncoded == der.size() &&
         std::equal(der.begin(), der.end(), certificate->pbCertEncoded);
}

// Deletes this product's roots named `name` other than `keep` (all of them without one). False
// with the error code when one cannot be deleted. The whole store is listed first: deleting
// while enumerating may hand the deleted entry back.
bool deleteNamed(HCERTSTORE store, std::string_view name, const std::vector<BYTE>* keep,
                 DWORD* error) {
  const std::wstring wanted = friendlyName(name);
  std::vector<PCCERT_CONTEXT> doomed;
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = ::CertEnumCertificatesInStore(store, certificate)) != nullptr) {
    if (friendlyNameOf(certificate) == wanted && !(keep && sameEncoding(certificate, *keep))) {
      doomed.push_back(::CertDuplicateCertificateContext(certificate));
    }
  }
  bool deleted = true;
  for (PCCERT_CONTEXT entry : doomed) {
    // Deleting frees the context, whether it succeeds or not.
    if (!::CertDeleteCertificateFromStore(entry) && deleted) {
      *error = ::GetLastError();
      deleted = false;
    }
  }
  // A registry store may keep deletions until it is committed.
  if (!doomed.empty()) ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  return deleted;
}

bool holds(HCERTSTORE store, const std::vector<BYTE>& der) {
  PCCERT_CONTEXT probe = ::CertCreateCertificateContext(kEncodings, der.data(),
                                                        static_cast<DWORD>(der.size()));
  if (probe == nullptr) return false;
  PCCERT_CONTEXT found =
      ::CertFindCertificateInStore(store, kEncodings, 0, CERT_FIND_EXISTING, probe, nullptr);
  ::CertFreeCertificateContext(probe);
  if (found == nullptr) return false;
  ::CertFreeCertificateContext(found);
  return true;
}

}  // namespace

std::vector<RootStoreFailure> installRootCertificate(std::string_view name, std::string_view pem) {
  std::optional<std::vector<BYTE>> der = derOf(pem);
  if (!der) return {{RootStoreFailure::Step::kAdd, static_cast<int>(::GetLastError()), kStoreName}};
  DWORD error = 0;
  std::optional<Store> store = Store::open(&error);
  if (!store) return {{RootStoreFailure::Step::kOpen, static_cast<int>(error), kStoreName}};
  if (!deleteNamed(store->get(), name, &*der, &error)) {
    return {{RootStoreFailure::Step::kAdd, static_cast<int>(error), kStoreName}};
  }
  // An identical root already there counts as added and stays as it is.
  if (holds(store->get(), *der)) return {};
  // The name goes with the certificate into the store, so it is kept with it.
  PCCERT_CONTEXT certificate = ::CertCreateCertificateContext(kEncodings, der->data(),
                                                              static_cast<DWORD>(der->size()));
  if (certificate == nullptr) {
    return {{RootStoreFailure::Step::kAdd, static_cast<int>(::GetLastError()), kStoreName}};
  }
  std::wstring label = friendlyName(name);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>((label.size() + 1) * sizeof(wchar_t)),
                       reinterpret_cast<BYTE*>(label.data())};
  bool added =
      ::CertSetCertificateContextProperty(certificate, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob) &&
      ::CertAddCertificateContextToStore(store->get(), certificate, CERT_STORE_ADD_NEW, nullptr);
  DWORD addError = added ? 0 : ::GetLastError();
  ::CertFreeCertificateContext(certificate);
  if (!added) return {{RootStoreFailure::Step::kAdd, static_cast<int>(addError), kStoreName}};
  return {};
}

std::vector<RootStoreFailure> removeRootCertificates(const std::vector<std::string>& names) {
  DWORD error = 0;
  std::optional<Store> store = Store::open(&error);
  if (!store) return {{RootStoreFailure::Step::kOpen, static_cast<int>(error), kStoreName}};
  std::vector<RootStoreFailure> failures;
  for (const std::string& name : names) {
    if (!deleteNamed(store->get(), name, nullptr, &error)) {
      failures.push_back({RootStoreFailure::Step::kAdd, static_cast<int>(error), kStoreName});
    }
  }
  return failures;
}

namespace {

// The PEM text of a stored certificate, as the files the filter was written for hold it.
std::string pemOf(PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  if (!::CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded,
                              CRYPT_STRING_BASE64HEADER, nullptr, &size)) {
    return {};
  }
  std::string text(size, '\0');
  if (!::CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded,
                              CRYPT_STRING_BASE64HEADER, text.data(), &size)) {
    return {};
  }
  text.resize(size);
  return text;
}

}  // namespace

// The ROOT store above is already the machine's own: the named roots whose text `goes` accepts.
std::vector<RootStoreFailure> removeSystemRootCertificates(
    const std::vector<std::string>& names, const std::function<bool(std::string_view)>& goes) {
  if (!goes) return removeRootCertificates(names);
  DWORD error = 0;
  std::optional<Store> store = Store::open(&error);
  if (!store) return {{RootStoreFailure::Step::kOpen, static_cast<int>(error), kStoreName}};
  std::vector<RootStoreFailure> failures;
  for (const std::string& name : names) {
    const std::wstring wanted = friendlyName(name);
    std::vector<PCCERT_CONTEXT> doomed;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = ::CertEnumCertificatesInStore(store->get(), certificate)) != nullptr) {
      if (friendlyNameOf(certificate) == wanted && goes(pemOf(certificate))) {
        doomed.push_back(::CertDuplicateCertificateContext(certificate));
      }
    }
    for (PCCERT_CONTEXT entry : doomed) {
      if (!::CertDeleteCertificateFromStore(entry)) {
        failures.push_back(
            {RootStoreFailure::Step::kAdd, static_cast<int>(::GetLastError()), kStoreName});
      }
    }
    if (!doomed.empty()) ::CertControlStore(store->get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  return failures;
}

// Browsers on Windows read the system's stores; there are no per-user databases to write.
std::vector<std::string> firefoxProfileFolders(const std::string& /*home*/) { return {}; }

std::vector<std::string> userRootStores() { return {}; }

std::vector<RootStoreState> checkRootCertificates(const std::vector<RootCertificateText>& roots) {
  RootStoreState state;
  state.kind = RootStoreState::Kind::kSystemBundle;
  state.store = kStoreName;
  DWORD error = 0;
  std::optional<Store> store = Store::open(&error);
  if (!store) return {state};  // kUnreadable
  for (const RootCertificateText& root : roots) {
    std::optional<std::vector<BYTE>> der = derOf(root.pem);
    if (!der || !holds(store->get(), *der)) state.missing.emplace_back(root.name);
  }
  state.trust = state.missing.empty() ? RootStoreState::Trust::kTrusted
                                      : RootStoreState::Trust::kMissing;
  return {state};
}

}  // namespace qm::platform
