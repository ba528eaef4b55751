/*
 * Parses a flat JSON object into a fixed-capacity table of entries kept sorted by key without
 * regard to ASCII case, then serves typed reads, writes, serialisation and a diagnostic dump from
 * that table. parseJsonMap tokenizes with jsmn, copies each top-level pair into malloc'd strings,
 * sorts them and keeps a copy of the source text; every lookup is a binary search over that order,
 * and setText preserves it by insertion. getText, getBool and getInt pass the raw value through
 * decodeValue, which undoes at most one marking chosen by companion flag keys: encryption under
 * the map's shared secret, star or slash escapes, or URL-escaped base64. Value texts are wiped
 * before they are freed. Missing-key reporting and the last error code are process-wide atomics,
 * while the dump guard is per thread.
 */
#include "util/json_map.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "util/aes_text.h"
#include "util/diag.h"
#include "util/result_codes.h"
#include "util/secret.h"
#include "util/tool.h"

// The tokenizer: non-strict (any unquoted run is a primitive), no parent links, kept private to
// this file.
#define JSMN_STATIC
#undef JSMN_STRICT
#undef JSMN_PARENT_LINKS
#include <jsmn.h>

namespace qm::json {

// The fixed 16-byte IV passed to every decryption of an encrypted value.
const unsigned char kEncryptedValueIv[16] = {'K', 'V', 'L', 'Q', 'u', 'i', 'l', 'l',
                                             'm', 'a', 'r', 'k', 'I', 'V', '1', '6'};

namespace {

// Each pair takes two tokens, plus one for the enclosing object; an object needing more makes
// jsmn_parse return an error, so parseJsonMap refuses it.
constexpr unsigned kMapTokens = 2 * kCapacity + 1;
// readKey's token buffer; a text needing more tokens fails to parse and readKey yields nullopt.
constexpr unsigned kKeyReaderTokens = 64;
constexpr char kShareSecretKey[] = "Quillmark_share_secret";

// When set, lookupEntry logs missing keys and stores kMissingKey in lastError.
std::atomic<bool> reportFlag{false};
std::atomic<int> lastError{0};
// A dump reads the hide flags, and reading an encrypted value dumps the map: one level only.
thread_local bool dumping = false;

// Folds only A-Z, so bytes above 127 compare as they stand.
unsigned char fold(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// Null counts as empty; the result is -1, 0 or 1 over folded unsigned bytes, e.g. "Pin" vs "pIN"
// gives 0, and "ab" vs "abc" gives -1 because the shorter text reaches its NUL first.
int compareFolded(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  for (;; ++a, ++b) {
    unsigned char ca = fold(*a);
    unsigned char cb = fold(*b);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

int usedCount(const QuillmarkJsonMap* map) {
  // Clamping keeps a negative or over-large count from indexing outside entries.
  return std::clamp(map->count, 0, kCapacity);
}

// Returns a malloc'd, NUL-terminated copy owned by the caller, or nullptr when allocation fails.
char* copyText(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void freeText(char* text) {
  if (!text) return;
  // Only bytes up to the first NUL are wiped, since the length comes from strlen.
  qm::wipe(text, std::strlen(text));
  std::free(text);
}

// What a lookup hands out for an entry: the value, else the binary value's bytes.
std::optional<std::string_view> rawView(const QuillmarkJsonEntry* entry) {
  if (!entry) return std::nullopt;
  // A text value takes precedence; the binary view uses binaryLength and may contain NUL bytes.
  if (entry->value) return std::string_view(entry->value);
  if (entry->binaryValue) {
    return std::string_view(reinterpret_cast<const char*>(entry->binaryValue), entry->binaryLength);
  }
  return std::nullopt;
}

const QuillmarkJsonEntry* findEntry(const QuillmarkJsonMap* map, const char* key) {
  // Needs entries sorted by compareFolded, as parseJsonMap and setText keep them; when keys
  // repeat, any one of the matches may be returned.
  int low = 0;
  int high = usedCount(map) - 1;
  while (low <= high) {
    int middle = low + (high - low) / 2;
    int order = compareFolded(key, map->entries[middle].key);
    if (order == 0) return &map->entries[middle];
    if (order < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return nullptr;
}

// findEntry that records a missing required key. Keys of the system itself and flags never
// count as required.
const QuillmarkJsonEntry* lookupEntry(const QuillmarkJsonMap* map, const char* key) {
  const QuillmarkJsonEntry* entry = findEntry(map, key);
  // The "Quillmark" and "topui" tests are case-sensitive, so a flag key such as
  // "pin_QuillmarkFlag" is never reported.
  if (!entry && reportFlag.load(std::memory_order_relaxed) && !std::strstr(key, "Quillmark") &&
      !std::strstr(key, "topui")) {
    diag::warning("Json map key not found: ", key);
    lastError.store(result::kMissingKey, std::memory_order_relaxed);
  }
  return entry;
}

// A companion flag is on when its value, cut to 7 characters, is "true" in any case.
bool flagOn(const QuillmarkJsonMap* map, std::string& companion, std::string_view key,
            std::string_view suffix) {
  // The companion buffer is reused across the flag checks; the lookup goes through findEntry, so
  // an absent flag is never reported as missing.
  companion.assign(key).append(suffix);
  auto raw = rawView(findEntry(map, companion.c_str()));
  return raw && tool::equalsNoCase(raw->substr(0, 7), "true");
}

std::string cutAtNul(std::string text) {
  // Base64 output may carry NUL bytes; the text is cut at the first one and the dropped tail is
  // wiped.
  auto nul = text.find('\0');
  if (nul != std::string::npos) {
    qm::wipe(text.data() + nul, text.size() - nul);
    text.resize(nul);
  }
  return text;
}

std::optional<std::string> decryptValue(const QuillmarkJsonMap* map, std::string_view raw) {
  diag::normal("find key: ", kShareSecretKey);
  auto secret = rawView(findEntry(map, kShareSecretKey));
  if (!secret) return std::nullopt;
  // The key is the secret's first 32 bytes; a shorter secret is refused, never read past.
  if (secret->size() < aes::kKeySize) {
    diag::warning("Share secret too short: ", static_cast<long long>(secret->size()));
    return std::nullopt;
  }
  // The stored value is hex text; it is decoded to cipher bytes and deciphered with the secret's
  // leading bytes and the fixed IV, then the cipher buffer is wiped.
  std::string cipher = tool::hexDecode(raw);
  auto plain =
      aes::decryptText(cipher.data(), cipher.size(),
                       reinterpret_cast<const unsigned char*>(secret->data()), kEncryptedValueIv);
  qm::wipe(cipher);
  return plain;
}

// Undoes the page's marking of the value of key (at most one, in this order). A value marked
// encrypted that cannot be deciphered reads as absent: its cipher text in hex is no value the page
// meant, and as a PIN it would cost the card one of its tries.
std::optional<std::string> decodeValue(const QuillmarkJsonMap* map, const char* key,
                                       std::string_view raw) {
  std::string companion;
  // Flags are tested in this order and the first one that is on decides, so a value flagged both
  // encrypted and base64 is only deciphered.
  if (flagOn(map, companion, key, "_QuillmarkEncryptFlag")) {
    // The dumping guard stops recursion, because the dump's hide-flag reads come back through
    // here.
    if (!dumping) dumpParameters(map);
    if (raw.empty()) return std::string();  // nothing was enciphered: an empty text stays one
    if (auto plain = decryptValue(map, raw)) return std::move(*plain);
    QM_ALLOCATION_FAILURE();
    diag::warning("Undecipherable value taken as absent: ", key);
    return std::nullopt;
  }
  if (flagOn(map, companion, key, "_QuillmarkFlag")) return tool::replaceAll(raw, "*", "\\");
  if (flagOn(map, companion, key, "_QuillmarkSlashFlag")) {
    return tool::replaceAll(raw, "==QuillmarkSlash==", "\\");
  }
  if (flagOn(map, companion, key, "_QuillmarkBase64Flag")) {
    // The three replacements undo URL escaping of +, / and = before decoding, e.g. "QQ%3D%3D"
    // becomes "QQ==" and decodes to "A"; each intermediate is wiped.
    std::string step1 = tool::replaceAll(raw, "%2B", "+");
    std::string step2 = tool::replaceAll(step1, "%2F", "/");
    qm::wipe(step1);
    std::string step3 = tool::replaceAll(step2, "%3D", "=");
    qm::wipe(step2);
    std::string bytes = tool::base64Decode(step3);
    qm::wipe(step3);
    return cutAtNul(std::move(bytes));
  }
  return std::string(raw);
}

std::optional<std::string> readDecoded(const QuillmarkJsonMap* map, const char* key) {
  if (!map) {
    QM_NULL_PARAMETER("inputQuillmarkJson");
    return std::nullopt;
  }
  if (!key) {
    QM_NULL_PARAMETER("inputKey");
    return std::nullopt;
  }
  // Looked up with reporting on; a bad_alloc thrown while decoding yields nullopt.
  auto raw = rawView(lookupEntry(map, key));
  if (!raw) return std::nullopt;
  try {
    return decodeValue(map, key, *raw);
  } catch (const std::bad_alloc&) {
    QM_ALLOCATION_FAILURE();
    return std::nullopt;
  }
}

// Leading white space, optional sign, decimal digits; clamped to 32 bits.
int leadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Capping at INT_MAX+1 prevents overflow and still lets "-2147483648" come out as INT_MIN,
    // while any larger positive value clamps to INT_MAX.
    value = std::min(value * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX) + 1);
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// The parser's unescaping: these sequences only, each replaced through the whole text in turn.
// Anything else (\\, \/, \b, \f, other \u) stays as written.
char* copyUnescaped(std::string_view text) {
  // With no backslash there is nothing to replace, so a plain copy is made.
  if (text.find('\\') == std::string_view::npos) return copyText(text);
  static constexpr std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"\\r", "\r"},       {"\\n", "\n"},       {"\\t", "\t"},  {"\\u000f", "\x0f"},
      {"\\u000e", "\x0e"}, {"\\u001b", "\x1b"}, {"\\\"", "\""},
  };
  try {
    std::string value(text);
    // Because each pass scans the whole output of the one before, the text a\\n becomes a, a
    // backslash and a newline; \" is handled last.
    for (const auto& [from, to] : kEscapes) {
      std::string next = tool::replaceAll(value, from, to);
      qm::wipe(value);
      value = std::move(next);
    }
    char* copy = copyText(value);
    qm::wipe(value);
    return copy;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string_view tokenText(const char* text, const jsmntok_t& token) {
  // jsmn marks an unset token with -1; both that and a zero-length token, such as the value "",
  // give an empty view.
  if (token.start < 0 || token.end <= token.start) return {};
  return std::string_view(text + token.start, static_cast<std::size_t>(token.end - token.start));
}

void sortEntries(QuillmarkJsonMap* map) {
  // std::sort is not stable, so entries whose keys compare equal may end in either order.
  std::sort(map->entries, map->entries + usedCount(map),
            [](const QuillmarkJsonEntry& a, const QuillmarkJsonEntry& b) {
              return compareKeys(a, b) < 0;
            });
}

}  // namespace

QuillmarkJsonMap* newJsonMap() {
  // calloc zeroes count, entries and sourceText, so the result is an empty map ready for setText.
  auto* map = static_cast<QuillmarkJsonMap*>(std::calloc(1, sizeof(QuillmarkJsonMap)));
  if (!map) QM_ALLOCATION_FAILURE();
  return map;
}

QuillmarkJsonMap* parseJsonMap(const char* text) {
  if (!text) {
    QM_NULL_PARAMETER("inputJsonStr");
    return nullptr;
  }
  std::size_t length = std::strlen(text);
  jsmntok_t tokens[kMapTokens];
  jsmn_parser parser;
  jsmn_init(&parser);
  int count =
      length > INT_MAX ? JSMN_ERROR_INVAL : jsmn_parse(&parser, text, length, tokens, kMapTokens);
  // "{}" is a single token and fails too.
  if (count < 2) {
    diag::error("jsmn parse error", "");
    diag::error("Error json: ", text);
    return nullptr;
  }
  QuillmarkJsonMap* map = newJsonMap();
  if (!map) return nullptr;

  // Pairs from the end: (count-2, count-1), (count-4, count-3), ... while the key is not the
  // outer token. Nested objects and arrays stay text.
  bool complete = true;
  // Pairs are read from the end, so when the capacity fills, the later pairs in the text are the
  // ones kept; e.g. {"a":"1","b":"2"} gives 5 tokens, and i visits 3 and then 1.
  for (int i = count - 2; i > 0 && map->count < kCapacity; i -= 2) {
    std::string_view key = tokenText(text, tokens[i]);
    if (key.empty()) {
      // No key to sort by: the pair is dropped and the rest is kept.
      diag::warning("Json map empty key: ", "Skip");
      continue;
    }
    char* keyCopy = copyText(key);
    // The value is copied only when the key copy succeeded; either failure frees the key and stops
    // the loop, keeping the pairs already stored.
    char* valueCopy = keyCopy ? copyUnescaped(tokenText(text, tokens[i + 1])) : nullptr;
    if (!valueCopy) {
      std::free(keyCopy);
      QM_ALLOCATION_FAILURE();
      complete = false;
      break;
    }
    map->entries[map->count++] = QuillmarkJsonEntry{keyCopy, valueCopy, nullptr, 0};
  }
  // Sorted even when memory ran out: lookups are binary searches.
  sortEntries(map);
  // The source copy is kept only after a complete parse; an incomplete map is still returned.
  if (complete) {
    map->sourceText = copyText(std::string_view(text, length));
    if (!map->sourceText) QM_ALLOCATION_FAILURE();
  }
  return map;
}

void freeJsonMap(QuillmarkJsonMap* map) {
  // Null is ignored; keys are freed without a wipe, while values and the source text are wiped
  // first.
  if (!map) return;
  int count = usedCount(map);
  for (int i = 0; i < count; ++i) {
    std::free(map->entries[i].key);
    freeText(map->entries[i].value);
  }
  freeText(map->sourceText);
  std::free(map);
}

int compareKeys(const QuillmarkJsonEntry& a, const QuillmarkJsonEntry& b) {
  // The same order as the lookups, so sortEntries and the insertion in setText agree with
  // findEntry.
  return compareFolded(a.key, b.key);
}

// Hands back the raw stored value with no decoding, so a flagged value comes out as stored, e.g.
// the hex cipher text.
std::optional<std::string> BinarySearchQuillmarkJsonMap(const QuillmarkJsonMap* map,
                                                        const char* key) {
  if (!map || !key) {
    QM_NULL_PARAMETER(!map ? "inputQuillmarkJson" : "inputKey");
    return std::nullopt;
  }
  auto raw = rawView(lookupEntry(map, key));
  if (!raw) return std::nullopt;
  try {
    return std::string(*raw);
  } catch (const std::bad_alloc&) {
    QM_ALLOCATION_FAILURE();
    return std::nullopt;
  }
}

std::optional<std::string> getText(const QuillmarkJsonMap* map, const char* key) {
  return readDecoded(map, key);
}

// The dump's hide flag: "true", or present but undecipherable (when in doubt, hide).
bool hideFlagOn(const QuillmarkJsonMap* map, const std::string& key) {
  const std::string flag = key + "_QuillmarkHide";
  // The hide key contains "Quillmark", so its absence is never reported; presence is tested first
  // so that an absent flag means not hidden.
  if (!rawView(lookupEntry(map, flag.c_str()))) return false;
  auto value = readDecoded(map, flag.c_str());
  if (!value) return true;
  bool on = tool::equalsNoCase(*value, "true");
  qm::wipe(*value);
  return on;
}

// Only "true" in any case is true; an absent, empty or undecipherable value is false.
bool getBool(const QuillmarkJsonMap* map, const char* key) {
  auto value = readDecoded(map, key);
  if (!value) return false;
  bool on = tool::equalsNoCase(*value, "true");
  qm::wipe(*value);
  return on;
}

// For example "TRUE" gives 1, "false" gives 0, "12px" gives 12, and an absent value gives 0.
int getInt(const QuillmarkJsonMap* map, const char* key) {
  auto value = readDecoded(map, key);
  if (!value) return 0;
  int number = tool::equalsNoCase(*value, "true")    ? 1
               : tool::equalsNoCase(*value, "false") ? 0
                                                     : leadingNumber(*value);
  qm::wipe(*value);
  return number;
}

// A null value stores an entry with no value, which serialise skips and the dump shows as [empty];
// on a match the old value is wiped and replaced while the stored key keeps its spelling.
bool setText(QuillmarkJsonMap* map, const char* key, const char* value) {
  if (!map || !key) {
    QM_NULL_PARAMETER(!map ? "inputQuillmarkJson" : "Key");
    return false;
  }
  int count = usedCount(map);
  char* valueCopy = nullptr;
  if (value && !(valueCopy = copyText(value))) {
    QM_ALLOCATION_FAILURE();
    return false;
  }
  for (int i = 0; i < count; ++i) {
    if (compareFolded(map->entries[i].key, key) == 0) {
      freeText(map->entries[i].value);
      map->entries[i].value = valueCopy;
      return true;
    }
  }
  // When the table is full, the new value copy is released and nothing changes.
  if (count >= kCapacity) {
    freeText(valueCopy);
    diag::warning("Json map full: ", key);
    return false;
  }
  char* keyCopy = copyText(key);
  if (!keyCopy) {
    freeText(valueCopy);
    QM_ALLOCATION_FAILURE();
    return false;
  }
  map->entries[count] = QuillmarkJsonEntry{keyCopy, valueCopy, nullptr, 0};
  map->count = count + 1;
  // The rest is sorted: moving the new entry into place sorts the table.
  for (int i = count; i > 0 && compareKeys(map->entries[i - 1], map->entries[i]) > 0; --i) {
    std::swap(map->entries[i - 1], map->entries[i]);
  }
  return true;
}

bool setResult(QuillmarkJsonMap* map, int code) {
  char text[16];
  // Any int, including INT_MIN, fits in 16 characters with its NUL.
  std::snprintf(text, sizeof text, "%d", code);
  return setText(map, "result", text);
}

// Keys are written as they stand and values are base64-encoded, e.g. a=1 gives {"a": "MQ=="};
// entries without a text value are skipped, and an empty map gives {}.
std::optional<std::string> serialise(const QuillmarkJsonMap* map) {
  if (!map) {
    QM_NULL_PARAMETER("inputQuillmarkJson");
    return std::nullopt;
  }
  try {
    std::string out;
    int count = usedCount(map);
    for (int i = 0; i < count; ++i) {
      const QuillmarkJsonEntry& entry = map->entries[i];
      if (!entry.value) continue;
      out += out.empty() ? "{\"" : ", \"";
      out += entry.key ? entry.key : "";
      out += "\": \"";
      out += tool::base64Encode(entry.value);
      out += '"';
    }
    if (out.empty()) out = "{";
    out += '}';
    return out;
  } catch (const std::bad_alloc&) {
    QM_ALLOCATION_FAILURE();
    return std::nullopt;
  }
}

// Runs only with diagnostics on. Keys containing "quillmark" are never masked; others are masked
// when their label contains pin, pw or pass, or their hide flag is on, and a masked value prints
// as stars of the same length.
void dumpParameters(const QuillmarkJsonMap* map) {
  if (!diag::enabled() || !map) return;
  // The guard restores the previous flag, so a nested dump unwinds correctly even when an
  // exception leaves early.
  struct Guard {
    bool previous = dumping;
    Guard() { dumping = true; }
    ~Guard() { dumping = previous; }
  } guard;
  try {
    diag::normal("= DISPLAY PARAMETER", " ===== start =====");
    int count = usedCount(map);
    for (int i = 0; i < count; ++i) {
      const QuillmarkJsonEntry& entry = map->entries[i];
      std::string key = entry.key ? entry.key : "";
      std::string label = key + ": ";
      if (!entry.value) {
        diag::normal(label, entry.binaryValue ? "[binary_value]" : "[empty]");
        continue;
      }
      std::string folded = tool::toLower(label);
      bool masked =
          folded.find("quillmark") == std::string::npos &&
          (folded.find("pin") != std::string::npos || folded.find("pw") != std::string::npos ||
           folded.find("pass") != std::string::npos || hideFlagOn(map, key));
      if (masked) {
        diag::normal(label, std::string(std::strlen(entry.value), '*'));
      } else {
        diag::normal(label, entry.value);
      }
    }
    diag::normal("= DISPLAY PARAMETER", " ===== end =====");
  } catch (const std::bad_alloc&) {
    QM_ALLOCATION_FAILURE();
  }
}

// Matches keys without regard to ASCII case by stepping over token pairs from index 1; only \" is
// unescaped, an empty value gives nullopt, and a failed parse returns a negative count, so the
// loop does not run.
std::optional<std::string> readKey(const char* text, const char* key) {
  if (!text || !key) {
    QM_NULL_PARAMETER(!text ? "inputJSONObj" : "inputKey");
    return std::nullopt;
  }
  std::size_t length = std::strlen(text);
  jsmntok_t tokens[kKeyReaderTokens];
  jsmn_parser parser;
  jsmn_init(&parser);
  int count = length > INT_MAX ? JSMN_ERROR_INVAL
                               : jsmn_parse(&parser, text, length, tokens, kKeyReaderTokens);
  // The value is the token after the key; a key as the last token has none.
  for (int i = 1; i + 1 < count; i += 2) {
    std::string_view name = tokenText(text, tokens[i]);
    if (name.empty() || !tool::equalsNoCase(name, key)) continue;
    std::string_view value = tokenText(text, tokens[i + 1]);
    if (value.empty()) return std::nullopt;
    try {
      return tool::replaceAll(value, "\\\"", "\"");
    } catch (const std::bad_alloc&) {
      QM_ALLOCATION_FAILURE();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void setReportMissingKeys(bool on) {
  reportFlag.store(on, std::memory_order_relaxed);
}
bool reportMissingKeys() {
  return reportFlag.load(std::memory_order_relaxed);
}
// Reads never clear the code; a caller resets it with setLastJsonError.
int lastJsonError() {
  return lastError.load(std::memory_order_relaxed);
}
void setLastJsonError(int code) {
  lastError.store(code, std::memory_order_relaxed);
}

}  // namespace qm::json
