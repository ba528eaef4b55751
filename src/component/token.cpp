/*
 * Lists PKCS#11 tokens through GnuTLS, and does login and RSA decryption by calling the module's
 * own CK_FUNCTION_LIST, which gnutls_pkcs11_token_get_ptr hands out for a token URL. pkcs11Ready
 * builds one process-wide Pkcs11Process on its first call, and presentTokens asks it before
 * listing anything. A Login keeps one open session and a copy of the PIN. Only after login
 * succeeds do privateKey and the decrypt methods give anything but kErrNotLoggedIn. Return values
 * in the tokenGone set are mapped to kErrTokenRemoved or SlotCheck::kGone; any other failure
 * becomes a general token or decrypt error.
 */
#include "component/token.h"

#include <gnutls/gnutls.h>
#include <gnutls/pkcs11.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/pkcs11_environment.h"

namespace qm::component {

namespace {

// Balanced with the library's lifetime, so a reloaded component does not add the test module
// twice to GnuTLS's process-wide list.
class Pkcs11Process {
 public:
  // Each step runs only if the one before it worked. If gnutls_global_init fails, all three flags
  // stay false, so ready() is false and the destructor undoes nothing.
  Pkcs11Process() {
    if (gnutls_global_init() < 0) return;
    global_ = true;
    platform::useDemoTokenWhenUnconfigured();
    if (auto module = platform::pkcs11ModuleOverride()) {
      // With the manual flag no modules load by themselves, so the override module is the only
      // provider. pkcs11_ follows init alone, so deinit still runs when adding the provider fails
      // and ready_ turns false.
      ready_ = gnutls_pkcs11_init(GNUTLS_PKCS11_FLAG_MANUAL, nullptr) >= 0;
      pkcs11_ = ready_;
      if (ready_) ready_ = gnutls_pkcs11_add_provider(module->c_str(), nullptr) >= 0;
    } else {
      ready_ = gnutls_pkcs11_init(GNUTLS_PKCS11_FLAG_AUTO, nullptr) >= 0;
      pkcs11_ = ready_;
    }
  }
  // Undoes setup in reverse order, and only the steps that succeeded.
  ~Pkcs11Process() {
    if (pkcs11_) gnutls_pkcs11_deinit();
    if (global_) gnutls_global_deinit();
  }
  bool ready() const { return ready_; }

 private:
  bool global_ = false;
  bool pkcs11_ = false;
  bool ready_ = false;
};

// A failed query gives an empty string. The zero-filled buffer is read up to its first NUL.
std::string infoText(const std::string& url, gnutls_pkcs11_token_info_t what) {
  char text[256] = {};
  std::size_t size = sizeof text;
  if (gnutls_pkcs11_token_get_info(url.c_str(), what, text, &size) < 0) return "";
  return std::string(text);
}

// Encodes every byte, not just reserved ones, as lowercase %xx. For example, the bytes 0x01 0xAB
// become "%01%ab", which lets a binary CKA_ID go into a PKCS#11 URI.
std::string percentEncoded(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Some modules (OpenSC) learn of a card pulled out only when they look at their readers again,
// which a slot listing makes them do; until then they answer from what they knew.
void lookAtReaders(CK_FUNCTION_LIST* functions) {
  CK_ULONG count = 0;
  // Only the rescan matters here: the null list asks for a count alone, and both the count and the
  // return value are thrown away.
  functions->C_GetSlotList(CK_TRUE, nullptr, &count);
}

// These return values mean the token or its session is no longer there.
bool tokenGone(CK_RV rv) {
  return rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED || rv == CKR_SLOT_ID_INVALID ||
         rv == CKR_TOKEN_NOT_RECOGNIZED || rv == CKR_SESSION_HANDLE_INVALID ||
         rv == CKR_SESSION_CLOSED;
}

}  // namespace

// A function-local static, so it is built once on the first call and destroyed when the process or
// library goes away.
bool pkcs11Ready() {
  static Pkcs11Process process;
  return process.ready();
}

std::vector<Token> presentTokens() {
  std::vector<Token> tokens;
  if (!pkcs11Ready()) return tokens;
  // Walks GnuTLS's token indexes until the first one it refuses. The URL GnuTLS allocated is
  // copied and then freed with gnutls_free.
  for (unsigned i = 0;; ++i) {
    char* url = nullptr;
    if (gnutls_pkcs11_token_get_url(i, GNUTLS_PKCS11_URL_GENERIC, &url) < 0) break;
    Token token;
    token.url = url;
    gnutls_free(url);
    // Skips tokens whose flags cannot be read, trust stores and uninitialised tokens. A token's
    // position in the result can therefore be lower than its index i.
    if (gnutls_pkcs11_token_get_flags(token.url.c_str(), &token.flags) < 0) continue;
    if ((token.flags & GNUTLS_PKCS11_TOKEN_TRUSTED) != 0) continue;
    if ((token.flags & GNUTLS_PKCS11_TOKEN_INITIALIZED) == 0) continue;
    token.label = infoText(token.url, GNUTLS_PKCS11_TOKEN_LABEL);
    token.serial = infoText(token.url, GNUTLS_PKCS11_TOKEN_SERIAL);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// If the URL matches no token, functions stays null, so known() is false and checkPlace answers
// kUnknown.
TokenPlace tokenPlace(const std::string& tokenUrl) {
  TokenPlace place;
  void* pointer = nullptr;
  unsigned long slot = 0;
  if (gnutls_pkcs11_token_get_ptr(tokenUrl.c_str(), &pointer, &slot, 0) >= 0) {
    place.functions = pointer;
    place.slot = slot;
  }
  return place;
}

namespace {

// A blank-padded fixed-size field of CK_TOKEN_INFO as text.
std::string_view paddedField(const CK_UTF8CHAR* field, std::size_t size) {
  // Cuts trailing blanks; an all-blank field gives an empty view. For example, "ABC" padded to 32
  // bytes gives "ABC".
  std::string_view text(reinterpret_cast<const char*>(field), size);
  std::size_t end = text.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

}  // namespace

SlotCheck checkPlace(const TokenPlace& place, const Token& token) {
  if (!place.known()) return SlotCheck::kUnknown;
  auto* functions = static_cast<CK_FUNCTION_LIST*>(place.functions);
  // Rescans before asking, so a pulled card is not reported from stale information.
  lookAtReaders(functions);
  CK_TOKEN_INFO info{};
  CK_RV rv = functions->C_GetTokenInfo(place.slot, &info);
  // Only removal codes mean kGone. Any other failure is kUnknown, which in
  // TokenBinding::currentToken leads to the full token listing.
  if (rv != CKR_OK) return tokenGone(rv) ? SlotCheck::kGone : SlotCheck::kUnknown;
  if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) return SlotCheck::kGone;
  // The stored label and serial are trimmed the same way, so both sides compare without trailing
  // blanks.
  auto trimmed = [](std::string_view text) {
    std::size_t end = text.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  };
  // A changed label or serial counts as a different token in the slot.
  if (paddedField(info.label, sizeof info.label) != trimmed(token.label) ||
      paddedField(info.serialNumber, sizeof info.serialNumber) != trimmed(token.serial)) {
    return SlotCheck::kGone;
  }
  return SlotCheck::kSame;
}

unsigned tokenFlags(const std::string& tokenUrl) {
  unsigned flags = 0;
  if (gnutls_pkcs11_token_get_flags(tokenUrl.c_str(), &flags) < 0) return 0;
  return flags;
}

Result<std::vector<TokenCertificate>> tokenCertificates(const std::string& tokenUrl) {
  gnutls_pkcs11_obj_t* list = nullptr;
  unsigned count = 0;
  // Asks for certificate objects only. GnuTLS allocates both the array and each object; they are
  // freed below.
  int status = gnutls_pkcs11_obj_list_import_url4(&list, &count, tokenUrl.c_str(),
                                                  GNUTLS_PKCS11_OBJ_FLAG_CRT);
  // "Nothing found" is an empty token, not a failure.
  if (status == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return std::vector<TokenCertificate>();
  if (status < 0) return kErrToken;
  std::vector<TokenCertificate> certificates;
  for (unsigned i = 0; i < count; ++i) {
    gnutls_datum_t der{};
    // An object whose export fails, whose DER does not parse or whose ID is over 128 bytes is left
    // out but still freed. The result can hold fewer than count entries.
    if (gnutls_pkcs11_obj_export2(list[i], &der) >= 0) {
      Result<Certificate> certificate =
          Certificate::fromDer(std::string_view(reinterpret_cast<char*>(der.data), der.size));
      gnutls_free(der.data);
      unsigned char id[128];
      // gnutls_pkcs11_obj_get_info replaces idSize with the ID's real length.
      std::size_t idSize = sizeof id;
      if (certificate.ok() &&
          gnutls_pkcs11_obj_get_info(list[i], GNUTLS_PKCS11_OBJ_ID, id, &idSize) >= 0) {
        certificates.push_back(TokenCertificate{std::string(reinterpret_cast<char*>(id), idSize),
                                                std::move(certificate.value)});
      }
    }
    gnutls_pkcs11_obj_deinit(list[i]);
  }
  // Frees the array itself once every element has been freed.
  gnutls_free(list);
  return certificates;
}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  // The self-assignment check keeps the held key from being freed while it is being kept.
  // Afterwards only this object owns the key, so it is freed once.
  if (this != &other) {
    if (key_ != nullptr) gnutls_privkey_deinit(key_);
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

PrivateKey::~PrivateKey() {
  if (key_ != nullptr) gnutls_privkey_deinit(key_);
}

ErrorCode Login::login(const Token& token, const std::string& pin) {
  // Ends this instance's earlier login first, so a failed attempt leaves it logged out.
  logout();
  void* pointer = nullptr;
  unsigned long slot = 0;
  // A URL that no longer resolves to a token is reported as a removal.
  if (gnutls_pkcs11_token_get_ptr(token.url.c_str(), &pointer, &slot, 0) < 0) {
    return kErrTokenRemoved;
  }
  auto* functions = static_cast<CK_FUNCTION_LIST*>(pointer);
  CK_SESSION_HANDLE session = 0;
  // Opens a serial, read-only session of its own; on success it stays open in session_.
  CK_RV rv = functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK) return tokenGone(rv) ? kErrTokenRemoved : kErrToken;
  // An earlier login of this process (another page's) must not let an unchecked PIN pass.
  functions->C_Logout(session);
  // C_Login takes a non-const pointer. The same copy becomes pin_ on success.
  Secret copy(pin);
  rv = functions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(copy.get().data()),
                          static_cast<CK_ULONG>(copy.get().size()));
  // CKR_USER_ALREADY_LOGGED_IN is taken as success.
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
    CK_SESSION_INFO info{};
    // A refusal without a removal code still counts as a removal when the session itself reports
    // one.
    bool gone = tokenGone(rv) || tokenGone(functions->C_GetSessionInfo(session, &info));
    // Closes the session on every failed login, so no failure path leaves it open.
    functions->C_CloseSession(session);
    if (gone) return kErrTokenRemoved;
    switch (rv) {
      case CKR_PIN_LOCKED:
        return kErrPinLocked;
      case CKR_PIN_LEN_RANGE:
        return kErrPinLength;
      // Refusals that say nothing about the PIN.
      case CKR_HOST_MEMORY:
      case CKR_DEVICE_MEMORY:
      case CKR_ARGUMENTS_BAD:
      case CKR_CRYPTOKI_NOT_INITIALIZED:
      case CKR_FUNCTION_NOT_SUPPORTED:
      case CKR_FUNCTION_CANCELED:
      case CKR_USER_TYPE_INVALID:
      case CKR_USER_PIN_NOT_INITIALIZED:
      case CKR_USER_ANOTHER_ALREADY_LOGGED_IN:
      case CKR_USER_TOO_MANY_TYPES:
      case CKR_SESSION_READ_ONLY_EXISTS:
        return kErrToken;
      // CKR_PIN_INCORRECT, and whatever a card's status word for a refused PIN became on its
      // way through the module (often only a general error): the token is still there and
      // said no to this PIN.
      default: {
        // Flags are read after the refusal, so they reflect this attempt. Locked is checked first,
        // then final try; for example, a wrong PIN that leaves one try gives kErrPinFinalTry.
        unsigned flags = tokenFlags(token.url);
        if (flags & GNUTLS_PKCS11_TOKEN_USER_PIN_LOCKED) return kErrPinLocked;
        if (flags & GNUTLS_PKCS11_TOKEN_USER_PIN_FINAL_TRY) return kErrPinFinalTry;
        return kErrPinIncorrect;
      }
    }
  }
  // State is set only here, and a nonzero session_ is what loggedIn() tests.
  functions_ = functions;
  slot_ = slot;
  session_ = session;
  tokenUrl_ = token.url;
  pin_ = std::move(copy);
  return kOk;
}

// Also works when not logged in; then it only resets the fields.
void Login::logout() {
  if (session_ != 0) {
    auto* functions = static_cast<CK_FUNCTION_LIST*>(functions_);
    functions->C_Logout(session_);
    functions->C_CloseSession(session_);
  }
  functions_ = nullptr;
  session_ = 0;
  slot_ = 0;
  tokenUrl_.clear();
  pin_.clear();
}

// Copies the PIN with its NUL into GnuTLS's buffer and returns -1 to refuse. With pinMax 8, a
// 7-character PIN fits (7+1) but an 8-character one is refused.
int Login::pinCallback(void* login, int attempt, const char*, const char*, unsigned flags,
                       char* pin, std::size_t pinMax) {
  // One try only: a PIN that was right a moment ago and is refused now must not be replayed
  // until the token locks.
  auto* self = static_cast<Login*>(login);
  if (attempt != 0 || (flags & GNUTLS_PIN_WRONG) != 0 || self->pin_.empty()) return -1;
  const std::string& text = self->pin_.get();
  if (text.size() + 1 > pinMax) return -1;
  std::memcpy(pin, text.c_str(), text.size() + 1);
  return 0;
}

// Imports the key by URI with this Login as the PIN callback's data, so the Login must outlive use
// of the key. owner frees the key on every error return.
Result<PrivateKey> Login::privateKey(const TokenCertificate& certificate) {
  if (!loggedIn()) return kErrNotLoggedIn;
  gnutls_privkey_t key = nullptr;
  if (gnutls_privkey_init(&key) < 0) return kErrInternal;
  PrivateKey owner(key);
  gnutls_privkey_set_pin_function(key, &Login::pinCallback, this);
  // For example, ID bytes 0x01 0x02 give "<tokenUrl>;id=%01%02;type=private".
  std::string url = tokenUrl_ + ";id=" + percentEncoded(certificate.id) + ";type=private";
  int status = gnutls_privkey_import_url(key, url.c_str(), 0);
  if (status < 0) {
    // Only these two import errors mean removal; any other failure means no key.
    if (status == GNUTLS_E_PKCS11_TOKEN_ERROR || status == GNUTLS_E_PKCS11_DEVICE_ERROR) {
      return kErrTokenRemoved;
    }
    return kErrNoKey;
  }
  return owner;
}

bool Login::relogin() {
  // Needs both the kept session and the stored PIN; it only retries the login on the existing
  // session.
  if (session_ == 0 || pin_.empty()) return false;
  auto* functions = static_cast<CK_FUNCTION_LIST*>(functions_);
  CK_RV rv =
      functions->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin_.get().data()),
                         static_cast<CK_ULONG>(pin_.get().size()));
  return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
}

// Assumes a login, since it uses functions_ and session_. It returns the first match, or 0 on any
// failure or when nothing matches. idCopy exists because pValue is a non-const pointer.
unsigned long Login::privateKeyObject(const std::string& id) {
  auto* functions = static_cast<CK_FUNCTION_LIST*>(functions_);
  CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
  std::string idCopy = id;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                           {CKA_ID, idCopy.data(), static_cast<CK_ULONG>(idCopy.size())}};
  if (functions->C_FindObjectsInit(session_, search, 2) != CKR_OK) return 0;
  CK_OBJECT_HANDLE object = 0;
  CK_ULONG count = 0;
  if (functions->C_FindObjects(session_, &object, 1, &count) != CKR_OK || count == 0) object = 0;
  functions->C_FindObjectsFinal(session_);
  return object;
}

Result<Secret> Login::decryptOaep(const TokenCertificate& certificate, const OaepParameters& oaep,
                                  std::string_view cipher) {
  // Maps a GnuTLS digest to its PKCS#11 hash mechanism and MGF1 type.
  struct HashMechanism {
    gnutls_digest_algorithm_t digest;
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mask;
  };
  static constexpr HashMechanism kHashes[] = {
      {GNUTLS_DIG_SHA1, CKM_SHA_1, CKG_MGF1_SHA1},
      {GNUTLS_DIG_SHA224, CKM_SHA224, CKG_MGF1_SHA224},
      {GNUTLS_DIG_SHA256, CKM_SHA256, CKG_MGF1_SHA256},
      {GNUTLS_DIG_SHA384, CKM_SHA384, CKG_MGF1_SHA384},
      {GNUTLS_DIG_SHA512, CKM_SHA512, CKG_MGF1_SHA512},
  };
  const HashMechanism* hash = nullptr;
  const HashMechanism* mask = nullptr;
  // The hash and the mask hash are looked up separately, so pairs such as SHA-256 with MGF1-SHA1
  // are allowed.
  for (const HashMechanism& known : kHashes) {
    if (known.digest == oaep.hash) hash = &known;
    if (known.digest == oaep.maskHash) mask = &known;
  }
  // Checked before the login, so an unknown hash is reported even while logged out.
  if (hash == nullptr || mask == nullptr) return kErrUnsupportedAlgorithm;
  if (!loggedIn()) return kErrNotLoggedIn;
  // The copy outlives decryptWith's use of the parameters. An empty label is passed as a null
  // pointer with length 0.
  std::string label = oaep.label;
  CK_RSA_PKCS_OAEP_PARAMS parameters = {hash->hash, mask->mask, CKZ_DATA_SPECIFIED,
                                        label.empty() ? nullptr : label.data(),
                                        static_cast<CK_ULONG>(label.size())};
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_OAEP, &parameters, sizeof parameters};
  return decryptWith(certificate, &mechanism, cipher);
}

Result<Secret> Login::decryptPkcs1(const TokenCertificate& certificate, std::string_view cipher) {
  if (!loggedIn()) return kErrNotLoggedIn;
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  return decryptWith(certificate, &mechanism, cipher);
}

// By the component's own C_Decrypt, not through GnuTLS: its size query leaves the length's high
// bits to the module, and a module that writes only 32 of them makes it report success without
// data.
Result<Secret> Login::decryptWith(const TokenCertificate& certificate, void* mechanism,
                                  std::string_view cipher) {
  auto* functions = static_cast<CK_FUNCTION_LIST*>(functions_);
  // Copied because C_Decrypt takes non-const input.
  std::string input(cipher);
  // At most two passes: continue happens only on attempt 0, after relogin succeeds.
  for (int attempt = 0;; ++attempt) {
    // Private objects vanish while the process is logged out; one new login brings them back.
    CK_OBJECT_HANDLE key = privateKeyObject(certificate.id);
    CK_RV rv = key == 0
                   ? CKR_USER_NOT_LOGGED_IN
                   : functions->C_DecryptInit(session_, static_cast<CK_MECHANISM*>(mechanism), key);
    if (rv == CKR_USER_NOT_LOGGED_IN && attempt == 0 && relogin()) continue;
    // A key still missing after the retry, or when relogin fails, gives kErrNoKey.
    if (key == 0) return kErrNoKey;
    // Refusals of the mechanism or its parameters mean the token cannot do this algorithm.
    if (rv == CKR_MECHANISM_INVALID || rv == CKR_MECHANISM_PARAM_INVALID ||
        rv == CKR_ARGUMENTS_BAD) {
      return kErrUnsupportedAlgorithm;
    }
    if (rv != CKR_OK) return tokenGone(rv) ? kErrTokenRemoved : kErrDecrypt;
    auto* in = reinterpret_cast<CK_BYTE*>(input.data());
    CK_ULONG size = 0;
    // The first call has no buffer and only asks for the length. Under PKCS#11 rules the operation
    // stays active for the second call.
    rv = functions->C_Decrypt(session_, in, static_cast<CK_ULONG>(input.size()), nullptr, &size);
    if (rv != CKR_OK) return tokenGone(rv) ? kErrTokenRemoved : kErrDecrypt;
    // RSA gives back at most the modulus, which is the cipher text's length; a module that
    // answers the size query with more than the data allows is not trusted with the buffer.
    if (size > kMaxDataBytes) return kErrDecrypt;
    // The buffer is at least as long as the cipher text. For example, a 256-byte cipher with a
    // reported size of 0 gets room for 256.
    std::size_t room = std::max<std::size_t>(size, input.size());
    Secret plain(std::string(room, '\0'));
    size = static_cast<CK_ULONG>(room);
    rv = functions->C_Decrypt(session_, in, static_cast<CK_ULONG>(input.size()),
                              reinterpret_cast<CK_BYTE*>(plain.get().data()), &size);
    if (rv != CKR_OK) return tokenGone(rv) ? kErrTokenRemoved : kErrDecrypt;
    // Refuses a module that reports more bytes written than the buffer holds.
    if (size > room) return kErrDecrypt;
    // Shrinks the buffer to the plaintext's length, for example 32 bytes out of 256.
    plain.get().resize(size);
    return plain;
  }
}

// False when not logged in, and false for any error that is not a removal.
bool Login::sessionLost() const {
  if (session_ == 0) return false;
  auto* functions = static_cast<CK_FUNCTION_LIST*>(functions_);
  lookAtReaders(functions);
  CK_SESSION_INFO info{};
  return tokenGone(functions->C_GetSessionInfo(session_, &info));
}

}  // namespace qm::component

namespace qm::component {

// Uses a short session of its own, not a Login's. C_FindObjects is called in batches of up to 16
// handles until a batch comes back empty or fails.
Result<std::vector<std::string>> attributeCertificates(const std::string& tokenUrl) {
  void* pointer = nullptr;
  unsigned long slot = 0;
  if (gnutls_pkcs11_token_get_ptr(tokenUrl.c_str(), &pointer, &slot, 0) < 0) {
    return kErrTokenRemoved;
  }
  auto* functions = static_cast<CK_FUNCTION_LIST*>(pointer);
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK) return tokenGone(rv) ? kErrTokenRemoved : kErrToken;
  CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509_ATTR_CERT;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                           {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
  std::vector<std::string> found;
  ErrorCode error = kOk;
  if (functions->C_FindObjectsInit(session, search, 2) == CKR_OK) {
    CK_OBJECT_HANDLE objects[16];
    CK_ULONG count = 0;
    while (functions->C_FindObjects(session, objects, 16, &count) == CKR_OK && count > 0) {
      for (CK_ULONG i = 0; i < count; ++i) {
        // The first C_GetAttributeValue only asks for the length. Objects with an unavailable or
        // oversized value are skipped.
        CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
        if (functions->C_GetAttributeValue(session, objects[i], &value, 1) != CKR_OK ||
            value.ulValueLen == CK_UNAVAILABLE_INFORMATION || value.ulValueLen > kMaxDataBytes) {
          continue;
        }
        std::string bytes(value.ulValueLen, '\0');
        value.pValue = bytes.data();
        if (functions->C_GetAttributeValue(session, objects[i], &value, 1) == CKR_OK) {
          // Resized to the length the second call reported.
          bytes.resize(value.ulValueLen);
          found.push_back(std::move(bytes));
        }
      }
    }
    functions->C_FindObjectsFinal(session);
  } else {
    error = kErrToken;
  }
  // The session is closed on both paths. Only a failed search start gives kErrToken; an object
  // that cannot be read is skipped.
  functions->C_CloseSession(session);
  if (error != kOk) return error;
  return found;
}

}  // namespace qm::component
