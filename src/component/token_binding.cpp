#include "component/token_binding.h"

#include <gnutls/pkcs11.h>

#include <map>
#include <mutex>

namespace qm::component {

namespace {

// Wrong PINs in a row per token serial, for the whole process: a page that opens a new session
// still sees what the last one did.
class PinCounter {
 public:
  void record(const std::string& serial, ErrorCode result) {
    std::lock_guard lock(mutex_);
    if (result == kOk) {
      counts_.erase(serial);
    } else if (result == kErrPinIncorrect || result == kErrPinFinalTry || result == kErrPinLocked) {
      ++counts_[serial];
    }
  }
  int count(const std::string& serial) {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(serial);
    return found == counts_.end() ? 0 : found->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

PinCounter& pinCounter() {
  static PinCounter counter;
  return counter;
}

}  // namespace

// A bound token is checked in its own slot, so a removed or swapped card shows before the next
// operation without listing every module's slots on each call; the full listing is the fallback
// when that slot's answer settles nothing.
Result<Token> TokenBinding::currentToken() {
  if (!pkcs11Ready()) return kErrToken;
  // The kept session knows of a removal before the slot does: a module may go on naming the
  // old token there until it looks again.
  if (!boundToken_.empty() && login_.sessionLost()) return tokenRemoved();
  if (!boundToken_.empty() && bound_.url == boundToken_) {
    SlotCheck check = checkPlace(boundPlace_, bound_);
    if (check == SlotCheck::kSame) return bound_;
    if (check == SlotCheck::kGone) return tokenRemoved();
  }
  std::vector<Token> tokens = presentTokens();
  if (!boundToken_.empty()) {
    for (Token& token : tokens) {
      if (token.url == boundToken_) return remember(std::move(token));
    }
    return tokenRemoved();
  }
  if (tokens.empty()) return kErrNoToken;
  std::size_t index = static_cast<std::size_t>(slot_);
  if (index >= tokens.size()) return kErrNoToken;
  boundToken_ = tokens[index].url;
  return remember(std::move(tokens[index]));
}

Token TokenBinding::remember(Token token) {
  if (bound_.url != token.url || !boundPlace_.known()) boundPlace_ = tokenPlace(token.url);
  bound_ = token;
  return token;
}

ErrorCode TokenBinding::tokenRemoved() {
  logout();
  boundToken_.clear();
  bound_ = Token();
  boundPlace_ = TokenPlace();
  slot_ = 0;
  return kErrTokenRemoved;
}

Result<Token> TokenBinding::tokenNamed(const std::string& name) {
  if (name.empty()) return currentToken();
  if (!pkcs11Ready()) return kErrToken;
  for (Token& token : presentTokens()) {
    if (token.label == name || token.serial == name) return std::move(token);
  }
  return kErrNoToken;
}

Result<std::int32_t> TokenBinding::selectSlot(std::int32_t slot) {
  if (!pkcs11Ready()) return kErrToken;
  std::vector<Token> tokens = presentTokens();
  if (slot < 0 || static_cast<std::size_t>(slot) >= tokens.size()) return kErrSlotRange;
  if (tokens[slot].url != boundToken_) logout();
  slot_ = slot;
  boundToken_ = tokens[slot].url;
  return slot;
}

bool TokenBinding::present(TokenScope scope) {
  if (!pkcs11Ready()) return false;
  std::vector<Token> tokens = presentTokens();
  if (scope == TokenScope::kAll || boundToken_.empty()) return !tokens.empty();
  for (const Token& token : tokens) {
    if (token.url == boundToken_) return true;
  }
  return false;
}

Result<std::vector<std::string>> TokenBinding::certificateTexts(TokenScope scope) {
  std::vector<Token> tokens;
  if (scope == TokenScope::kAll) {
    if (!pkcs11Ready()) return kErrToken;
    tokens = presentTokens();
    if (tokens.empty()) return kErrNoToken;
  } else {
    Result<Token> token = currentToken();
    if (!token.ok()) return token.error;
    tokens.push_back(std::move(token.value));
  }
  std::vector<std::string> out;
  for (const Token& token : tokens) {
    auto certificates = tokenCertificates(token.url);
    if (!certificates.ok()) return certificates.error;
    for (const TokenCertificate& certificate : certificates.value) {
      out.push_back(certificate.certificate.base64());
    }
  }
  return out;
}

void TokenBinding::logout() {
  keys_.clear();
  login_.logout();
}

ErrorCode TokenBinding::logIn(const Token& token, const std::string& pin) {
  // One wrong PIN more and the card locks: no page may spend that try, not even with the right
  // PIN (which the page cannot tell). Nothing is tried and nothing changes here.
  if (tokenFlags(token.url) & GNUTLS_PKCS11_TOKEN_USER_PIN_FINAL_TRY) {
    return kErrPinFinalTryRefused;
  }
  keys_.clear();
  ErrorCode error = login_.login(token, pin);
  pinCounter().record(token.serial, error);
  if (error == kOk) {
    boundToken_ = token.url;
    remember(token);
  }
  return error;
}

Result<Token> TokenBinding::loggedInToken(Secret* pin, PinUse use) {
  if (use == PinUse::kPinRequired && (pin == nullptr || pin->empty())) return kErrPinEmpty;
  bool wasBound = !boundToken_.empty();
  Result<Token> token = currentToken();
  if (!token.ok()) return token.error;
  if (pin != nullptr && !pin->empty()) {
    if (ErrorCode error = logIn(token.value, pin->get()); error != kOk) {
      if (error != kErrTokenRemoved) return error;
      // A removal is told once, for the token in use; one that vanishes while it is being
      // bound (a module still listing a card just pulled out) is simply no token.
      tokenRemoved();
      return wasBound ? kErrTokenRemoved : kErrNoToken;
    }
    return token;
  }
  if (login_.loggedIn() && login_.tokenUrl() == token.value.url) return token;
  return pin != nullptr ? kErrPinEmpty : kErrNotLoggedIn;
}

Result<int> TokenBinding::wrongPins() {
  Result<Token> token = currentToken();
  if (!token.ok()) return token.error;
  int count = pinCounter().count(token.value.serial);
  // Wrong PINs another program entered show only in the token's flags.
  unsigned flags = tokenFlags(token.value.url);
  if (count == 0 &&
      (flags & (GNUTLS_PKCS11_TOKEN_USER_PIN_COUNT_LOW | GNUTLS_PKCS11_TOKEN_USER_PIN_FINAL_TRY |
                GNUTLS_PKCS11_TOKEN_USER_PIN_LOCKED))) {
    count = 1;
  }
  return count;
}

Result<TokenBinding::FoundKey> TokenBinding::keyFor(Secret* pin, int type, const Accept& accept) {
  Result<Token> token = loggedInToken(pin, PinUse::kPinOrEarlierLogin);
  if (!token.ok()) return token.error;
  auto fitsType = [&](int candidateType) {
    return (candidateType & kTypeCa) == 0 && (type == 0 || (candidateType & type) != 0);
  };
  for (KeyChoice& choice : keys_) {
    if (fitsType(choice.type) && (!accept || accept(choice.certificate))) {
      lastCertificate_ = choice.base64;
      return FoundKey{&choice, KeyOrigin::kKept};
    }
  }
  auto certificates = tokenCertificates(token.value.url);
  if (!certificates.ok()) return certificates.error;
  for (TokenCertificate& candidate : certificates.value) {
    int candidateType = certificateType(candidate.certificate);
    if (!fitsType(candidateType) || (accept && !accept(candidate))) continue;
    bool known = false;
    for (const KeyChoice& choice : keys_) known = known || choice.certificate.id == candidate.id;
    if (known) continue;
    Result<PrivateKey> key = login_.privateKey(candidate);
    if (key.error == kErrTokenRemoved || (!key.ok() && login_.sessionLost())) {
      return tokenRemoved();
    }
    if (!key.ok()) continue;
    lastCertificate_ = candidate.certificate.base64();
    keys_.push_back(
        KeyChoice{std::move(candidate), std::move(key.value), lastCertificate_, candidateType});
    return FoundKey{&keys_.back(), KeyOrigin::kImported};
  }
  return kErrNoKey;
}

}  // namespace qm::component
