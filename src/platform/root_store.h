// The machine's trusted root certificates, where this platform's clients look for them: the
// system store (one .crt file per root, then the bundle rebuilt; curl, GnuTLS and most other
// clients read the bundle) and the user's NSS databases (Chromium's shared one and each Firefox
// profile's). Every location can be moved for tests:
//   QUILLMARK_CA_STORE_DIR       system store folder (/usr/local/share/ca-certificates)
//   QUILLMARK_CA_UPDATE_COMMAND  bundle rebuild (/usr/sbin/update-ca-certificates for the
//                                real folder, nothing for a moved one; "none" skips it)
//   QUILLMARK_CA_BUNDLE          the bundle the rebuild writes (/etc/ssl/certs/ca-certificates.crt
//                                for the real folder, not looked at for a moved one)
//   QUILLMARK_CA_HOOKS_DIR       the rebuild's hooks, told of roots removed (/etc/ca-certificates/
//                                update.d for the real folder, none for a moved one)
//   QUILLMARK_NSSDB_DIR          the shared NSS database (~/.pki/nssdb, created when missing;
//                                ~/.local/share/pki/nssdb as well when it exists)
//   HOME, XDG_CONFIG_HOME        where the Firefox profiles are found (see firefoxProfileFolders)
//   QUILLMARK_ROOT_STORE_ONLY    a list of NSS database folders (one a line): only those of the
//                                user's databases are handled
//   QUILLMARK_ROOT_STORES        unset or "user": only the user's NSS databases; "system":
//                                only the system store, "all": both (an explicit request, for
//                                a single-user machine: the system store trusts a root for
//                                every account)
//
// The NSS databases are the user's own: they are always handled by a child process with that
// user's ids. Run by root, the user is SUDO_USER (through sudo; their home then comes from the
// account, not from HOME) or else the owner of HOME; root's own home is handled as root.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

struct RootStoreFailure {
  enum class Step { kOpen, kAdd };
  Step step = Step::kOpen;
  int code = 0;       // errno, or the exit status of the store's tool
  std::string store;  // which store
};

// Installs one root certificate (PEM text) under `name` ("ECC", "RSA") in every store. A store
// already holding the identical root is left unchanged; another certificate under the same name
// (an earlier root) is removed first. Empty result: the root is in every
// store now (the system store counts only once its bundle holds it).
std::vector<RootStoreFailure> installRootCertificate(std::string_view name, std::string_view pem);

struct RootCertificateText {
  std::string_view name;  // "ECC", "RSA"
  std::string_view pem;
};

struct RootStoreState {
  enum class Kind { kSystemBundle, kNssDatabase, kFirefoxProfile };
  enum class Trust { kTrusted, kMissing, kUnreadable };
  Kind kind = Kind::kSystemBundle;
  std::string store;                 // the bundle file or the database folder
  Trust trust = Trust::kUnreadable;  // trusted: every root is there and trusted for servers
  std::vector<std::string> missing;  // names of the roots not trusted there
};

// Removes every certificate this product added under `names` ("ECC", "RSA") from the stores,
// an earlier version's roots included. Empty result: none is left.
std::vector<RootStoreFailure> removeRootCertificates(const std::vector<std::string>& names);

// The system store alone, whatever QUILLMARK_ROOT_STORES says (the package's own scripts, run
// as root): the files of `names` that are regular files and whose content `goes` accepts (null:
// any) are removed, the bundle rebuilt without them and the rebuild's hooks told. Empty result:
// done, or nothing to remove.
std::vector<RootStoreFailure> removeSystemRootCertificates(
    const std::vector<std::string>& names,
    const std::function<bool(std::string_view)>& goes = nullptr);

// Every Firefox profile folder of the user whose home is `home` (ending with '/'), whether it
// has run yet or not: those listed in profiles.ini ([Profile*] paths, [Install*] defaults) and
// installs.ini (defaults) of each Firefox data folder: $XDG_CONFIG_HOME/mozilla/firefox,
// ~/.config/mozilla/firefox, ~/.mozilla/firefox and the snap's. Each folder once, in that order.
std::vector<std::string> firefoxProfileFolders(const std::string& home);

// The folders of this user's NSS databases that the import writes (the shared one, each Firefox
// profile that has run), as this process sees them; the system store is not among them.
std::vector<std::string> userRootStores();

// Looks at every store the install writes, without changing any of them.
std::vector<RootStoreState> checkRootCertificates(const std::vector<RootCertificateText>& roots);

}  // namespace qm::platform
