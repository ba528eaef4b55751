// Owners of the GnuTLS objects the certificate code makes, and a view of bytes as GnuTLS's datum.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <string_view>
#include <type_traits>

namespace qm::tls {

struct PrivkeyDeleter {
  // GnuTLS overwrites the key's numbers before it frees them.
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
using Privkey = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, PrivkeyDeleter>;

struct CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

struct ConstraintsDeleter {
  void operator()(gnutls_x509_name_constraints_t nc) const {
    gnutls_x509_name_constraints_deinit(nc);
  }
};
using Constraints =
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_name_constraints_t>, ConstraintsDeleter>;

// The bytes as GnuTLS takes them in (it only reads them).
inline gnutls_datum_t datum(std::string_view bytes) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
          static_cast<unsigned>(bytes.size())};
}

}  // namespace qm::tls
