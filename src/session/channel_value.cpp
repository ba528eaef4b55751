/*
 * Keeps up to kChannelSlots channel values, each enciphered under the store's key and tied to a
 * domain list and an optional sliding timeout. store() enciphers first, then choose() picks the
 * channel's entry, a free one or one freed by expiry. read() checks the origin against the entry's
 * domain list, then the expiry, then deciphers. resetEntry() wipes an entry for initialise(),
 * choose() and the destructor, and a later initialise() drops every value.
 */
#include "session/channel_value.h"

#include <chrono>
#include <cstring>

#include "platform/random.h"
#include "util/aes_text.h"
#include "util/diag.h"
#include "util/result_codes.h"
#include "util/secret.h"
#include "util/tool.h"
#include "util/url_check.h"

namespace qm::session {

namespace {

// A free entry (no channel) never matches, and names compare ignoring case, so "Pay" and "pay"
// share one entry.
bool sameChannel(const std::optional<std::string>& name, const char* channel) {
  return name && tool::equalsNoCase(*name, channel);
}

// The text is wiped before the optional is emptied, so its bytes are cleared before release.
void wipeOptional(std::optional<std::string>& text) {
  if (text) qm::wipe(*text);
  text.reset();
}

// Empties the URL check list however a read ends.
struct CheckListReset {
  // Runs on every return from read(), including the early ones, so the list set by setUnlockURL
  // never outlives one read.
  ~CheckListReset() { url::clearCheckList(); }
};

}  // namespace

ChannelValueStore::ChannelValueStore(Clock clock, Encipher encipher)
    : clock_(std::move(clock)), encipher_(std::move(encipher)) {}

// Every entry and then both key buffers are wiped, so neither values nor key outlive the store.
ChannelValueStore::~ChannelValueStore() {
  for (int i = 0; i < kChannelSlots; ++i) resetEntry(i);
  qm::wipe(key_, sizeof key_);
  qm::wipe(ivSource_, sizeof ivSource_);
}

std::int64_t ChannelValueStore::systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Entries go first because their ciphers would not decipher under the new key.
bool ChannelValueStore::initialise() {
  for (int i = 0; i < kChannelSlots; ++i) resetEntry(i);
  bool ok = platform::randomBytes(key_, sizeof key_) &&
            platform::randomBytes(ivSource_, sizeof ivSource_);
  if (!ok) diag::error("QuillmarkValue key: ", "Random source fail");
  return ok;
}

void ChannelValueStore::resetEntry(int index) {
  if (index < 0 || index >= kChannelSlots) return;
  Entry& entry = entries_[index];
  wipeOptional(entry.channel);
  qm::wipe(entry.domainList);
  entry.timeoutMinutes = 0;
  entry.expiry = 0;
  wipeOptional(entry.cipher);
}

ChannelValueStore::Entry* ChannelValueStore::find(const char* channel) {
  for (Entry& entry : entries_) {
    if (sameChannel(entry.channel, channel)) return &entry;
  }
  return nullptr;
}

// The entry of the channel, else the first free one, else the last of the entries that a full
// table frees because they expired (or never expire).
ChannelValueStore::Entry* ChannelValueStore::choose(const char* channel, std::int64_t now) {
  if (Entry* entry = find(channel)) return entry;
  Entry* chosen = nullptr;
  for (Entry& entry : entries_) {
    if (!entry.channel) {
      chosen = &entry;
      break;
    }
  }
  if (!chosen) {
    for (int i = 0; i < kChannelSlots; ++i) {
      // Every entry that passes is reset, not only the one returned, so one store into a full
      // table can drop several values.
      if (entries_[i].expiry < now) {
        resetEntry(i);
        chosen = &entries_[i];
      }
    }
  }
  // Only a new entry gets here; a channel found by find() keeps its stored name.
  if (chosen) chosen->channel = channel;
  return chosen;
}

int ChannelValueStore::store(const char* channel, const char* domainList, int timeoutMinutes,
                             const char* value) {
  if (!channel) {
    QM_NULL_PARAMETER("channel");
    return result::kMissingParameter;
  }
  if (!domainList) {
    QM_NULL_PARAMETER("domain_list");
    return result::kMissingParameter;
  }
  // A negative timeout is refused without a log line, unlike the null parameters.
  if (timeoutMinutes < 0) return result::kMissingParameter;
  if (!value) {
    QM_NULL_PARAMETER("value");
    return result::kMissingParameter;
  }
  // Enciphered before any entry is touched: a failure leaves the old value readable.
  std::optional<std::string> cipher = encipher_(value, key_, ivSource_);
  if (!cipher) {
    QM_ALLOCATION_FAILURE();
    return result::kUnreadable;
  }
  std::int64_t now = clock_();
  Entry* entry = choose(channel, now);
  if (!entry) {
    // No entry takes the fresh cipher, so it is wiped here.
    wipeOptional(cipher);
    diag::warning("QuillmarkValue: ", "Full");
    return result::kChannelStoreFull;
  }
  qm::wipe(entry->domainList);
  entry->domainList = domainList;
  entry->timeoutMinutes = timeoutMinutes;
  // 60LL widens before multiplying so large minute counts cannot overflow int; now 1000 with 30
  // minutes gives 1000 + 1800 = 2800.
  entry->expiry = timeoutMinutes == 0 ? 0 : now + 60LL * timeoutMinutes;
  wipeOptional(entry->cipher);
  entry->cipher = std::move(cipher);
  return 0;
}

std::optional<std::string> ChannelValueStore::read(const char* channel, const char* origin) {
  CheckListReset checkListReset;
  if (!channel) {
    QM_NULL_PARAMETER("channel");
    return std::string();
  }
  if (!origin) {
    QM_NULL_PARAMETER("domain");
    return std::string();
  }
  Entry* entry = find(channel);
  if (!entry) {
    diag::warning("QuillmarkValue no current channel", channel);
    return std::string();
  }
  url::setUnlockURL(entry->domainList.c_str());
  url::checkOrigin(origin);
  if (!url::unlocked()) {
    diag::warning("QuillmarkValue url check fail", origin);
    return std::string();
  }
  if (entry->expiry == 0) {
    diag::normal("QuillmarkValue: ", "No expired time");
  } else {
    std::int64_t now = clock_();
    diag::normal("QuillmarkValue current_time: ", static_cast<long long>(now));
    // An expiry equal to now still reads; only a later time times out.
    if (now > entry->expiry) {
      diag::warning("QuillmarkValue: ", "Timeout");
      diag::warning("QuillmarkValue expired_time: ", static_cast<long long>(entry->expiry));
      return std::string();
    }
    // Sliding timeout: with 30 minutes, a read at 2000 moves the expiry to 2000 + 1800 = 3800.
    entry->expiry = now + 60LL * entry->timeoutMinutes;
    diag::normal("QuillmarkValue update expired_time: ", static_cast<long long>(entry->expiry));
  }
  std::optional<std::string> plain;
  // Without a cipher, plain stays empty, so the allocation failure is logged and nullopt is
  // returned.
  if (entry->cipher) {
    plain = aes::decryptText(entry->cipher->data(), entry->cipher->size(), key_, ivSource_);
  }
  if (!plain) QM_ALLOCATION_FAILURE();
  return plain;
}

ChannelValueStore& channelValues() {
  // Built on first call with the system clock and aes::encryptText; its key comes from
  // initialise().
  static ChannelValueStore store;
  return store;
}

}  // namespace qm::session
