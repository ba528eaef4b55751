// Sign and decrypt on the demo software token: a page's whole path (HTTPS request through the
// server, adapter and component to the answer) against the same operation called directly
// through GnuTLS on the same token (the floor), one of each in turn; then the component alone in
// this process. The ratios show what the server path adds.
//
// Run: build/bench/component_bench [rounds] [pairs per round]
//      (needs certtool, softhsm2-util and p11tool; free ports 56454/56554/56654, so run it in
//      `unshare -rn sh -c 'ip link set lo up; build/bench/component_bench'` beside other servers)
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/pkcs11.h>
#include <gnutls/pkcs7.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "alternate.h"
#include "component/zdgpki_crypt.h"
#include "platform/component_runtime.h"
#include "server_harness.h"

namespace qm::test {
namespace {

constexpr char kPin[] = "123456";
constexpr char kData[] = "pay 10 to Bob";

// The server on a private root whose user data folder holds a fresh demo token.
struct ServerPath {
  TempRoot root{0};  // no log settings: logging off, as on a user's desktop
  std::string tokenDir = root.path() + "/home/.local/share/quillmark/softhsm";
  std::optional<platform::ChildProcess> server;
  HttpsClient page;
  std::string session;
  std::string rawCipher;

  ServerPath() {
    std::string command = "XDG_DATA_HOME='" + root.path() + "/home/.local/share" +
                          "' QUILLMARK_DEMO_PIN=" + kPin + " '" + QUILLMARK_SOURCE_DIR +
                          "/scripts/make-demo-token.sh' >/dev/null";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "component_bench: the demo token could not be made\n");
      return;
    }
    // Figures from somebody else's server would be worthless.
    if (page.open().status != 0) {
      std::fprintf(stderr, "component_bench: another server holds the ports\n");
      return;
    }
    std::vector<std::string> environment;
    for (std::string& entry : root.environment()) {
      if (entry.starts_with("QUILLMARK_COMPONENT_DIR=")) {
        entry = "QUILLMARK_COMPONENT_DIR=" + binDir() + "/components";
      }
      environment.push_back(std::move(entry));
    }
    environment.push_back("XDG_DATA_HOME=" + root.path() + "/home/.local/share");
    server = platform::ChildProcess::start(binDir() + "/KVLQuillmark", {"0"}, environment,
                                           root.path() + "/server-output.txt");
    // The first session opens once the listeners are up.
    HttpResponse opened;
    for (int waited = 0; server && waited < 30000 && opened.status != 200; waited += 100) {
      sleepMs(100);
      opened = page.open();
    }
    session = opened.value("SessionID");
    if (session == "<none>") {
      std::fprintf(stderr, "component_bench: no session: %s\n", opened.body.c_str());
      session.clear();
      return;
    }
    if (call({{"FunctionName", "GPKI_VerifyPIN"}, {"bPIN", kPin}, {"iFlags", "0"}}) != "0") {
      std::fprintf(stderr, "component_bench: the demo PIN was refused\n");
      session.clear();
      return;
    }
    std::string listed = call({{"FunctionName", "GPKI_EnumCertsToString"}, {"iFlags", "0"}});
    std::string certificate = listed.substr(0, listed.find(';'));
    rawCipher = call({{"FunctionName", "GPKI_RSAEncryptByCert"},
                      {"strCert", certificate},
                      {"strData", kData},
                      {"iFlags", "0"}});
  }
  ~ServerPath() {
    if (server && server->running()) {
      server->requestStop();
      server->wait(30000);
    }
  }

  std::string call(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    std::string json = jsonObject({{"SessionId", session}});
    for (const auto& [key, value] : pairs) {
      json.back() = ',';
      json += "\"" + jsonEscape(key) + "\":\"" + jsonEscape(value) + "\"}";
    }
    return page.post(json).result();
  }
};

ServerPath& serverPath() {
  static ServerPath path;
  return path;
}

int pinCallback(void*, int attempt, const char*, const char*, unsigned, char* pin, size_t max) {
  if (attempt != 0 || std::strlen(kPin) + 1 > max) return -1;
  std::memcpy(pin, kPin, std::strlen(kPin) + 1);
  return 0;
}

// The same token's key in this process, through GnuTLS's PKCS#11 layer.
struct DirectPath {
  gnutls_privkey_t key = nullptr;
  gnutls_x509_crt_t certificate = nullptr;
  DirectPath() {
    std::string conf = serverPath().tokenDir + "/softhsm2.conf";
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    gnutls_pkcs11_init(GNUTLS_PKCS11_FLAG_MANUAL, nullptr);
    for (const char* module :
         {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"}) {
      if (gnutls_pkcs11_add_provider(module, nullptr) >= 0) break;
    }
    gnutls_privkey_init(&key);
    gnutls_privkey_set_pin_function(key, pinCallback, nullptr);
    if (gnutls_privkey_import_url(key, "pkcs11:token=Quillmark%20Demo;id=%01;type=private", 0) <
        0) {
      gnutls_privkey_deinit(key);
      key = nullptr;
    }
    gnutls_x509_crt_init(&certificate);
    if (gnutls_x509_crt_import_url(certificate, "pkcs11:token=Quillmark%20Demo;id=%01;type=cert",
                                   0) < 0) {
      gnutls_x509_crt_deinit(certificate);
      certificate = nullptr;
    }
  }
};

DirectPath& directPath() {
  static DirectPath path;
  return path;
}

// The component itself in this process, through the component runtime: the part of the server
// path that is the component's own work.
struct ComponentPath {
  component::IZDGPKICrypt* crypt = nullptr;
  com::BSTR cipher = nullptr;
  ComponentPath() {
    directPath();  // the token module, configured for the demo token
    setenv("QUILLMARK_COMPONENT_DIR", (binDir() + "/components").c_str(), 1);
    com::initialize();
    void* object = nullptr;
    if (com::failed(com::createInstance(component::kZdgpkiCryptClassId, nullptr, com::CLSCTX_ALL,
                                        component::kIZDGPKICryptInterfaceId, &object))) {
      return;
    }
    crypt = static_cast<component::IZDGPKICrypt*>(object);
    com::BSTR pin = com::sysAllocStringUtf8(kPin);
    std::int32_t result = -1;
    crypt->GPKI_VerifyPIN(pin, 0, &result);
    com::sysFreeString(pin);
    cipher = com::sysAllocStringUtf8(serverPath().rawCipher);
  }
};

ComponentPath& componentPath() {
  static ComponentPath path;
  return path;
}

bool serverSign(const char* function, std::size_t minimumSize) {
  std::string signature = serverPath().call({{"FunctionName", function},
                                             {"sOptPIN", ""},
                                             {"sData", kData},
                                             {"signcodepage", "65001"},
                                             {"iFlags", "0"},
                                             {"iHashFlag", "0"}});
  if (signature.size() < minimumSize) {
    std::fprintf(stderr, "%s: %s\n", function, signature.c_str());
    return false;
  }
  return true;
}

gnutls_datum_t dataDatum() {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(kData)),
          static_cast<unsigned>(std::strlen(kData))};
}

// The floor of a raw signature: the token's key signs, the page gets Base64.
bool directSign() {
  gnutls_datum_t data = dataDatum();
  gnutls_datum_t signature{};
  if (gnutls_privkey_sign_data(directPath().key, GNUTLS_DIG_SHA256, 0, &data, &signature) < 0) {
    return false;
  }
  std::string encoded =
      tool::base64Encode(std::string(reinterpret_cast<char*>(signature.data), signature.size));
  gnutls_free(signature.data);
  return !encoded.empty();
}

// The floor of a CMS signature: GnuTLS builds the same signed data (content, certificate and
// signing time embedded) with the token's key, exported and Base64-encoded.
bool directCmsSign() {
  gnutls_pkcs7_t pkcs7 = nullptr;
  if (gnutls_pkcs7_init(&pkcs7) < 0) return false;
  gnutls_datum_t data = dataDatum();
  int status = gnutls_pkcs7_sign(
      pkcs7, directPath().certificate, directPath().key, &data, nullptr, nullptr, GNUTLS_DIG_SHA256,
      GNUTLS_PKCS7_EMBED_DATA | GNUTLS_PKCS7_INCLUDE_CERT | GNUTLS_PKCS7_INCLUDE_TIME);
  gnutls_datum_t out{};
  if (status >= 0) status = gnutls_pkcs7_export2(pkcs7, GNUTLS_X509_FMT_DER, &out);
  gnutls_pkcs7_deinit(pkcs7);
  if (status < 0) return false;
  std::string encoded =
      tool::base64Encode(std::string(reinterpret_cast<char*>(out.data), out.size));
  gnutls_free(out.data);
  return !encoded.empty();
}

bool directDecrypt(const std::string& cipher) {
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(cipher.data())),
                    static_cast<unsigned>(cipher.size())};
  gnutls_datum_t plain{};
  if (gnutls_privkey_decrypt_data(directPath().key, 0, &in, &plain) < 0) return false;
  gnutls_free(plain.data);
  return true;
}

bool serverDecrypt() {
  ServerPath& path = serverPath();
  std::string plain = path.call({{"FunctionName", "GPKI_RSADecrypt"},
                                 {"strCipher", path.rawCipher},
                                 {"strPinCode", ""},
                                 {"iFlags", "0"}});
  if (plain != kData) std::fprintf(stderr, "decrypt: %s\n", plain.c_str());
  return plain == kData;
}

// The component alone, after the comparisons: its PIN check ends this process's own login.
void componentAlone(int runs) {
  ComponentPath& path = componentPath();
  if (path.crypt == nullptr) {
    std::printf("component alone: not created\n");
    return;
  }
  com::BSTR data = com::sysAllocStringUtf8(kData);
  com::BSTR codePage = com::sysAllocStringUtf8("65001");
  std::vector<double> signMicros, decryptMicros;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    com::BSTR signature = nullptr;
    if (com::failed(path.crypt->GPKI_PureSign(nullptr, data, codePage, 0, 0, &signature))) break;
    com::sysFreeString(signature);
    auto middle = std::chrono::steady_clock::now();
    com::BSTR plain = nullptr;
    if (com::failed(path.crypt->GPKI_RSADecrypt(path.cipher, nullptr, 0, &plain))) break;
    com::sysFreeString(plain);
    auto end = std::chrono::steady_clock::now();
    signMicros.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    decryptMicros.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
  }
  com::sysFreeString(data);
  com::sysFreeString(codePage);
  std::printf("Component alone in this process (not alternated; for where the time goes)\n");
  std::printf("  PureSign   median %9.1f us\n", bench::medianOf(signMicros));
  std::printf("  RSADecrypt median %9.1f us\n\n", bench::medianOf(decryptMicros));
}

}  // namespace
}  // namespace qm::test

int main(int argc, char** argv) {
  using namespace qm::test;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  if (serverPath().session.empty()) return 1;
  if (directPath().key == nullptr || directPath().certificate == nullptr) {
    std::fprintf(stderr, "component_bench: the token's key or certificate was not found\n");
    return 1;
  }
  std::printf("Sign path on the demo token, %d rounds of %d alternated pairs\n\n", rounds, pairs);
  namespace bench = qm::bench;
  bench::printAlternated(
      "PureSign through the server (keep-alive HTTPS)", "GnuTLS sign + Base64",
      bench::alternate(rounds, pairs, directSign, [] { return serverSign("GPKI_PureSign", 300); }));
  // The same against the operation plus one echo request's round trip on the same server: what
  // the sign path adds beyond the HTTPS exchange itself (which server_load_bench compares with a
  // bare TLS server).
  auto echoed = [] { return serverPath().call({{"FunctionName", "QuillmarkEcho"}}) == "0"; };
  bench::printAlternated("PureSign through the server, floor with an echo round trip",
                         "GnuTLS sign + Base64 + echo request",
                         bench::alternate(
                             rounds, pairs, [&] { return directSign() && echoed(); },
                             [] { return serverSign("GPKI_PureSign", 300); }));
  bench::printAlternated("SignData (CMS) through the server", "GnuTLS CMS sign + Base64",
                         bench::alternate(rounds, pairs, directCmsSign,
                                          [] { return serverSign("GPKI_SignData", 1000); }));
  const std::string cipher = qm::tool::base64Decode(serverPath().rawCipher);
  bench::printAlternated("RSADecrypt through the server", "GnuTLS decrypt",
                         bench::alternate(
                             rounds, pairs, [&] { return directDecrypt(cipher); }, serverDecrypt));
  componentAlone(rounds * pairs / 2);
  return 0;
}
