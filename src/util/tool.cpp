// Text, number, encoding and time helpers. Folders, files, processes and locks are in
// tool_system.cpp.
#include "util/tool.h"

#include <algorithm>
#include <climits>

#include "platform/clock.h"
#include "platform/random.h"
#include "util/diag.h"
#include "util/result_codes.h"

namespace qm::tool {

namespace {

// Indexed by a 4-bit value, so each byte becomes two upper-case digits: 0xAB gives "AB".
constexpr char kHexDigits[] = "0123456789ABCDEF";
// A character's position in this table is its 6-bit value, found by base64Value: 'A' is 0, '/' is
// 63. '=' is not in the table, so it ends decoding.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The 36 symbols that instanceTagFromBytes picks from, one per byte, by remainder modulo 36.
constexpr char kTagAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Process-wide, like the callers expect; conversions run on one thread at a time.
int lastError = 0;

// Space plus the control range tab through carriage return: the characters a lenient conversion
// skips before the sign.
bool isSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Letters of either case count from 10, and any value not below base is rejected: 'g' (16) is -1
// in base 16, and 'a' (10) is -1 in base 10. Other characters leave v at -1.
int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'z')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z')
    v = c - 'A' + 10;
  return v < base ? v : -1;
}

// strtol-like reading of a signed 32-bit number; the result code is 0 or result::kNotANumber.
struct Parsed {
  // Stays 0 whenever error is set, so convert can hand it back unchecked.
  int value = 0;
  int error = 0;
};

// Strict mode first checks that the whole text is an optional '-' and digits, so "12a", " 12" and
// "+1" fail. Lenient mode skips white space, takes one sign and stops at the first non-digit: "
// -12abc" gives -12.
Parsed parseNumber(std::string_view text, int base, bool strict) {
  std::size_t i = 0;
  bool negative = false;
  if (strict) {
    negative = text.starts_with('-');
    i = negative ? 1 : 0;
    // A lone "-" (or an empty text) has no digits.
    if (i == text.size()) return {0, result::kNotANumber};
    for (std::size_t k = i; k < text.size(); ++k)
      if (!isDigit(text[k])) return {0, result::kNotANumber};
  } else {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // "0x" counts as a prefix only when a hex digit follows, else the "0" is the number.
    if (base == 16 && i + 2 < text.size() && text[i] == '0' &&
        (text[i + 1] == 'x' || text[i + 1] == 'X') && digitValue(text[i + 2], 16) >= 0)
      i += 2;
  }
  // Kept in 64 bits and stopped as soon as it passes 2^31, so the next multiplication cannot
  // overflow. 2147483648 is still allowed here so that "-2147483648" can fit.
  std::uint64_t magnitude = 0;
  std::size_t digits = 0;
  for (; i < text.size(); ++i, ++digits) {
    int d = digitValue(text[i], base);
    if (d < 0) break;
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (magnitude > 0x80000000ULL) return {0, result::kNotANumber};
  }
  // No digit read, as in "", "abc" or "+", is an error rather than 0.
  if (digits == 0) return {0, result::kNotANumber};
  long long value =
      negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  // Only the positive 2147483648 fails here; its negative is INT_MIN.
  if (value > INT_MAX || value < INT_MIN) return {0, result::kNotANumber};
  return {static_cast<int>(value), 0};
}

// Every call overwrites lastError, so a success clears an earlier failure. A null text is reported
// as kNullNumber, not kNotANumber.
int convert(const char* text, int base, bool strict) {
  if (text == nullptr) {
    lastError = result::kNullNumber;
    return 0;
  }
  Parsed p = parseNumber(text, base, strict);
  lastError = p.error;
  return p.value;
}

// Linear search of the 64 characters; -1 for '=', white space or anything else.
int base64Value(char c) {
  const char* at = std::find(kBase64Alphabet, kBase64Alphabet + 64, c);
  return at == kBase64Alphabet + 64 ? -1 : static_cast<int>(at - kBase64Alphabet);
}

void logStringCompare(std::string_view a, std::string_view b) {
  diag::warning("Version check: ", "String compare mode");
  diag::warning(" - Version A: ", a);
  diag::warning(" - Version B: ", b);
}

// Reads at most 511 characters, drops spaces and turns dots into commas: "1. 2,3" becomes the
// pieces "1", "2", "3". An empty version gives no pieces.
std::vector<std::string> versionParts(const char* version) {
  std::string text(version, std::min<std::size_t>(std::char_traits<char>::length(version), 511));
  std::erase(text, ' ');
  std::replace(text.begin(), text.end(), '.', ',');
  return split(text, ",");
}

}  // namespace

// ---- texts ----

bool startsWith(const char* prefix, const char* text) {
  // A null prefix matches any text, even a null one, because it is checked first.
  if (prefix == nullptr) return true;
  if (text == nullptr) {
    QM_NULL_PARAMETER("inputMainString");
    return false;
  }
  return std::string_view(text).starts_with(prefix);
}

bool isDisplayNameFile(std::string_view text) {
  return text.size() > 14 && text.ends_with("DisplayName.txt");
}

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  // Only A-Z are folded; other bytes must match exactly. The sizes are compared first, so
  // std::equal never reads past the end of b.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string cut(std::string text, std::size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

std::string replaceAll(std::string_view text, std::string_view needle,
                       std::string_view replacement) {
  // An empty needle is found at every position and would never advance the search.
  if (needle.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  // The search resumes after each replaced occurrence, so matches never overlap and inserted text
  // is not searched again: replacing "aa" in "aaa" with "b" gives "ba".
  for (std::size_t at; (at = text.find(needle, from)) != std::string_view::npos;
       from = at + needle.size()) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
  }
  out.append(text.substr(from));
  return out;
}

std::string stripExe(std::string_view name) {
  return replaceAll(name, ".exe", "");
}

std::string padLeft(std::string_view text, std::size_t width, char fill) {
  // A longer text keeps its tail: padLeft("12345", 2, '0') is "45".
  if (text.size() >= width) return std::string(text.substr(text.size() - width));
  return std::string(width - text.size(), fill).append(text);
}

std::vector<std::string> split(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> pieces;
  if (text.empty() || delimiter.empty()) return pieces;
  std::size_t from = 0;
  // split("a,,b,", ",") gives "a", "", "b" and "".
  for (std::size_t at; (at = text.find(delimiter, from)) != std::string_view::npos;
       from = at + delimiter.size())
    pieces.emplace_back(text.substr(from, at - from));
  // The rest after the last delimiter; empty exactly when the text ends with the delimiter.
  pieces.emplace_back(text.substr(from));
  return pieces;
}

// ---- hexadecimal and Base64 ----

std::string hexDecode(std::string_view text) {
  // Half the input length, rounded down, so an odd last character is never read. std::max turns a
  // non-hex digit's -1 into 0.
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = std::max(digitValue(text[2 * i], 16), 0);
    int lo = std::max(digitValue(text[2 * i + 1], 16), 0);
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Packs up to 3 bytes into a 24-bit group. Output positions k <= n carry data and the rest are
  // '=': the single byte 'M' gives "TQ==".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    for (std::size_t k = 0; k < 4; ++k)
      out.push_back(k <= n ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
  }
  return out;
}

std::string base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int count = 0;
  for (char c : text) {
    int v = base64Value(c);
    // Decoding stops at the first character outside the alphabet, padding included, and everything
    // after it is ignored.
    if (v < 0) break;
    group = group << 6 | static_cast<unsigned>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      count = 0;
    }
  }
  // A trailing group of 2 or 3 characters carries 1 or 2 bytes; a single one carries none.
  if (count == 2) {
    // Two characters hold 12 bits: the top 8 form the byte and the low 4 are dropped. Three
    // characters hold 18 bits, giving two bytes once 2 bits are dropped.
    out.push_back(static_cast<char>(group >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
  return out;
}

// ---- numbers and versions ----

int decimalConversion(const char* text, bool strict) {
  return convert(text, 10, strict);
}

int hexadecimalConversion(const char* text) {
  return convert(text, 16, false);
}

int lastConversionError() {
  return lastError;
}

bool lastConversionFailed() {
  // kMissingParameter and kUnreadable do not count as conversion failures here.
  return lastError == result::kNotANumber || lastError == result::kNullNumber;
}

int versionCompare(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) {
    QM_NULL_PARAMETER(a == nullptr ? "inputVersionA" : "inputVersionB");
    return result::kUnreadable;
  }
  std::vector<std::string> partsA = versionParts(a);
  std::vector<std::string> partsB = versionParts(b);
  // Part counts are compared before emptiness, so "1.2" against "1" gives 3 even when a part is
  // empty.
  if (partsA.size() != partsB.size()) return 3;
  auto isEmpty = [](const std::string& s) { return s.empty(); };
  // An empty part, as from "1..2" or a trailing dot, gives 61005.
  if (std::ranges::any_of(partsA, isEmpty) || std::ranges::any_of(partsB, isEmpty))
    return result::kMissingParameter;
  for (std::size_t i = 0; i < partsA.size(); ++i) {
    const std::string& pa = partsA[i];
    const std::string& pb = partsB[i];
    // Strict parsing treats "1a" or "+1" as text. Non-numeric parts are compared as strings: equal
    // parts move on and unequal ones give 2, so "1.b" against "1.c" is 2.
    Parsed na = parseNumber(pa, 10, true);
    if (na.error != 0) {
      logStringCompare(pa, pb);
      if (pa != pb) return 2;
      continue;
    }
    Parsed nb = parseNumber(pb, 10, true);
    if (nb.error != 0) {
      if (pa == pb) continue;
      logStringCompare(pa, pb);
      return 2;
    }
    // The first differing numeric part decides: "1.10" against "1.9" gives 1.
    if (na.value != nb.value) return na.value < nb.value ? -1 : 1;
  }
  return 0;
}

// ---- time and randomness ----

std::uint64_t timeValue(const platform::LocalTime& t) {
  // Multiplies the offset year count by one year's length and adds the seconds into the year,
  // built from day, hour, minute and second. The leap test on y picks the longer of the two
  // lengths.
  int y = t.yearsSince1900;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  std::uint64_t yearSeconds = leap ? 31622400 : 31536000;
  std::uint64_t inYear =
      ((24ULL * static_cast<std::uint64_t>(t.day) + static_cast<std::uint64_t>(t.hour)) * 60 +
       static_cast<std::uint64_t>(t.minute)) *
          60 +
      static_cast<std::uint64_t>(t.second);
  return (static_cast<std::uint64_t>(y) - 115) * yearSeconds + inYear;
}

std::uint64_t timeValue() {
  std::optional<platform::LocalTime> now = platform::localNow();
  // 0 when the local time cannot be read.
  return now ? timeValue(*now) : 0;
}

std::string timeValueText(std::uint64_t value) {
  std::string out;
  // Lower-case hex, most significant digit first. The do-while always writes at least one digit,
  // so 0 gives "0" and 255 gives "ff".
  do {
    out.insert(out.begin(), "0123456789abcdef"[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

std::string timeValueText() {
  return timeValueText(timeValue());
}

std::string localTimeText(const platform::LocalTime& t) {
  // Month through second are zero-padded to two characters and the year is not; hyphens also
  // separate the time fields, so 9:05:03 gives "09-05-03".
  auto two = [](int v) { return padLeft(std::to_string(v), 2, '0'); };
  return std::to_string(t.year) + "-" + two(t.month) + "-" + two(t.day) + " " + two(t.hour) + "-" +
         two(t.minute) + "-" + two(t.second);
}

std::string localTimeText() {
  std::optional<platform::LocalTime> now = platform::localNow();
  return now ? localTimeText(*now) : "Unknow time";
}

std::string instanceTagFromBytes(const unsigned char bytes[8]) {
  std::string tag;
  for (int i = 0; i < 8; ++i) {
    // The byte is read as a signed char: 0x80..0xFF become large unsigned values.
    auto extended =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(bytes[i])));
    // 0x05 gives '5'. 0xFF becomes 4294967295, and 4294967295 % 36 is 3, so it gives '3'.
    tag.push_back(kTagAlphabet[extended % 36]);
  }
  return tag + "_SID";
}

std::string instanceTag() {
  unsigned char bytes[8] = {};
  if (!platform::randomBytes(bytes, sizeof bytes)) std::fill(std::begin(bytes), std::end(bytes), 0);
  return instanceTagFromBytes(bytes);
}

}  // namespace qm::tool
