// One component instance's hold on a token: the token it works with (bound on first use, or
// through a reader slot), its login there, and the private keys imported during that login.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/certificate.h"
#include "component/common.h"
#include "component/token.h"

namespace qm::component {

// A token key with its certificate.
struct KeyChoice {
  TokenCertificate certificate;
  PrivateKey key;
  std::string base64;  // the certificate's text, encoded once for the calls that reuse the key
  int type = 0;        // its certificateType(), worked out once
};

// Which tokens a question is about: the one this instance works with, or every one present.
enum class TokenScope { kCurrent, kAll };

// Whether a login may stand on this instance's earlier one when the PIN is empty.
enum class PinUse { kPinOrEarlierLogin, kPinRequired };

class TokenBinding {
 public:
  TokenBinding() = default;
  TokenBinding(const TokenBinding&) = delete;
  TokenBinding& operator=(const TokenBinding&) = delete;

  // The token this instance works with: the one it used before (kErrTokenRemoved once when it
  // went away), else the chosen reader slot or the first token.
  Result<Token> currentToken();
  // A token by label or serial number; empty: the current one.
  Result<Token> tokenNamed(const std::string& name);
  // Chooses the reader slot (an index into the tokens present); another token ends the login.
  Result<std::int32_t> selectSlot(std::int32_t slot);
  // Whether a token is present: any, or (kCurrent, once bound) the bound one.
  bool present(TokenScope scope);
  // The Base64 certificates on the current token or on every token.
  Result<std::vector<std::string>> certificateTexts(TokenScope scope);

  // Checks the PIN on the token and binds to it; counts wrong PINs.
  ErrorCode logIn(const Token& token, const std::string& pin);
  void logout();
  // Makes sure this instance is logged in to the current token: with the PIN when one is
  // given, else through an earlier login (kErrPinEmpty when a PIN could have been given,
  // kErrNotLoggedIn for the functions that take none, and for an empty PIN under kPinRequired).
  Result<Token> loggedInToken(Secret* pin, PinUse use);
  // Wrong PINs in a row on the current token.
  Result<int> wrongPins();

  // The certificate of the key used last; empty before any.
  const std::string& lastCertificate() const { return lastCertificate_; }

  using Accept = std::function<bool(const TokenCertificate&)>;

  // Runs an operation (KeyChoice& -> Result<T>) with the first key on the token of the wanted
  // type (and accepted) whose private key is there. A kept key whose operation fails is
  // imported anew once: another page's PIN check may have ended this process's login, and a
  // fresh import logs in again with this page's PIN.
  template <class Operation>
  auto withKey(Secret* pin, int type, const Accept& accept, Operation&& operation)
      -> decltype(operation(std::declval<KeyChoice&>())) {
    for (int attempt = 0;; ++attempt) {
      Result<FoundKey> found = keyFor(attempt == 0 ? pin : nullptr, type, accept);
      if (!found.ok()) return found.error;
      auto outcome = operation(*found.value.key);
      ErrorCode error = outcome.error;
      // A card pulled out during the operation fails it in whatever way the module chose.
      if (error != kOk && (error == kErrTokenRemoved || login_.sessionLost())) {
        return tokenRemoved();
      }
      if (error == kOk || found.value.origin == KeyOrigin::kImported || attempt > 0 ||
          (error != kErrSign && error != kErrDecrypt)) {
        return outcome;
      }
      keys_.clear();
    }
  }

  // RSA-OAEP decryption on the token with the key of `certificate` (see Login::decryptOaep).
  Result<Secret> decryptOaep(const TokenCertificate& certificate, const OaepParameters& oaep,
                             std::string_view cipher) {
    return login_.decryptOaep(certificate, oaep, cipher);
  }
  // RSA PKCS#1 v1.5 decryption on the token with the key of `certificate`.
  Result<Secret> decryptPkcs1(const TokenCertificate& certificate, std::string_view cipher) {
    return login_.decryptPkcs1(certificate, cipher);
  }

 private:
  enum class KeyOrigin { kKept, kImported };
  struct FoundKey {
    KeyChoice* key = nullptr;
    KeyOrigin origin = KeyOrigin::kKept;
  };
  // Keys stay imported for the login's lifetime.
  Result<FoundKey> keyFor(Secret* pin, int type, const Accept& accept);

  Token remember(Token token);
  ErrorCode tokenRemoved();

  std::int32_t slot_ = 0;
  std::string boundToken_;
  Token bound_;            // what the bound token looked like when last listed
  TokenPlace boundPlace_;  // and where it sits
  Login login_;
  std::list<KeyChoice> keys_;  // imported keys of this login; before login_ goes, they go
  std::string lastCertificate_;
};

}  // namespace qm::component
