// The user's own certificate set: two roots (ECC P-256, RSA 4096), each allowed to vouch only for
// the loopback names, and the two loopback server certificates they issued. The first program of
// the set that needs it for a user makes it; the roots' keys are destroyed as soon as they have
// signed, so nothing can issue further certificates under them. No account shares its set with
// another, and nothing of it is built into the programs.
//
// In <state folder>/certificates (0700):
//   ecc-root.crt, rsa-root.crt           the roots, for this user's trust stores
//   ecdsa-server.crt, ecdsa-server.key   the server's certificate and key (key 0600)
//   rsa-server.crt,   rsa-server.key
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/secret.h"

namespace qm::server {

enum class ServerKeyType { kEcdsa, kRsa };

// RSA when the system is unknown (flags 0) or too old for ECDSA certificates (bit 0x1),
// ECDSA everywhere else.
ServerKeyType serverKeyType(std::uint32_t osFlags);

struct RootCertificate {
  std::string name;  // "ECC" or "RSA", as the installer reports it
  std::string pem;
};

// Why a set could not be had: the file (or folder) at fault and what is wrong with it.
struct SetFault {
  std::string file;
  std::string reason;
  std::string line() const { return file + " (" + reason + ")"; }
};

// <state folder>/certificates; "" when there is no state folder.
std::string certificateFolder();

// Makes the set in `folder` unless it is there. Concurrent callers (other processes too) wait for
// one another and all end up with the same set: it is made under a lock beside the folder, in a
// folder of its own that is renamed into place whole. False (with the fault) when it is neither
// there nor could be made.
bool ensureCertificateSet(const std::string& folder, SetFault& fault);

// The two roots, ECC first. A file someone else could have written is refused.
std::optional<std::vector<RootCertificate>> loadRootCertificates(const std::string& folder,
                                                                 SetFault& fault);

struct ServerCredentials {
  std::string certificate;  // PEM
  Secret key;               // PEM; clear it once the listeners have loaded it
};

// The server's certificate and key of that type. The key file must be this user's alone: not a
// link, owned by the user, no permission for group or others.
std::optional<ServerCredentials> loadServerCredentials(const std::string& folder,
                                                       ServerKeyType type, SetFault& fault);

}  // namespace qm::server
