#include "util/url_check.h"

#include <re2/re2.h>

#include <exception>
#include <string_view>

#include "util/diag.h"

namespace qm::url {

namespace {

std::vector<std::string> patterns;
bool unlockedFlag = false;

// RE2 matches in time linear in the text and bounds repeat counts at compile time: a page's list
// can neither stall the server nor upset the compiler. Bytes, not UTF-8, as the lists always were.
RE2::Options regexOptions(bool ignoreCase) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(!ignoreCase);
  options.set_log_errors(false);
  return options;
}

const RE2& originSyntax() {
  static const RE2 re(
      R"(^https?:\/\/(((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)){3})|(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])(\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9]))*))\/?(:\d+)?$)",
      regexOptions(true));
  return re;
}

const RE2& schemePattern() {
  static const RE2 re(R"(https?:\/\/)", regexOptions(false));
  return re;
}

const RE2& portPattern() {
  static const RE2 re(R"(:.*)", regexOptions(false));
  return re;
}

// Bounds kept from the backtracking engine; real lists stay far below them.
constexpr std::size_t kMaxPatternLength = 2048;
constexpr int kMaxGroupDepth = 32;

bool withinLimits(std::string_view pattern) {
  if (pattern.size() > kMaxPatternLength) return false;
  int depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '(') {
      if (++depth > kMaxGroupDepth) return false;
    } else if (pattern[i] == ')') {
      --depth;
    }
  }
  return true;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A list entry as a pattern: "*" any run of non-space characters, "." itself; every other
// character keeps its regex meaning.
std::string toPattern(std::string_view entry) {
  std::string out;
  for (char c : entry) {
    if (c == '*') {
      out += R"(\S*)";
    } else if (c == '.') {
      out += R"(\.)";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void setUnlockURL(const char* list) {
  if (!list || !*list) {
    // Nothing allowed: a value without domains must not inherit an earlier unlock.
    patterns.clear();
    unlockedFlag = false;
    return;
  }
  try {
    std::vector<std::string> pieces;
    std::string_view text(list);
    while (true) {
      std::size_t separator = text.find(';');
      std::string piece(trim(text.substr(0, separator)));
      if (!piece.empty()) {
        if (piece.front() == '.') piece = "*" + piece;
        if (piece.back() == '.') piece += '*';
        pieces.push_back(std::move(piece));
      }
      if (separator == std::string_view::npos) break;
      text.remove_prefix(separator + 1);
    }
    diag::normal("Enable url check list", "");
    unlockedFlag = false;
    std::vector<std::string> converted;
    for (const std::string& piece : pieces) {
      diag::normal("Url check list: ", piece);
      converted.push_back(toPattern(piece));
    }
    patterns = std::move(converted);
  } catch (const std::exception& e) {
    diag::warning("setUnlockURL exception: ", e.what());
  } catch (...) {
    diag::warning("setUnlockURL exception: ", "Unknown exception");
  }
}

void checkOrigin(const char* origin) {
  try {
    if (!origin || !RE2::FullMatch(origin, originSyntax())) {
      diag::warning("[Warning] ", "Input domain is not url");
      return;
    }
    if (unlockedFlag || patterns.empty()) return;
    diag::normal("Unlock original domain input: ", origin);
    // (a\/?)|(b\/?): each entry with an optional trailing slash of its own.
    std::string pattern;
    for (const std::string& entry : patterns) {
      pattern += '(';
      pattern += entry;
      if (!pattern.empty() && pattern.back() == '/') pattern.pop_back();
      pattern += R"(\/?)|)";
    }
    pattern.pop_back();
    if (!withinLimits(pattern)) {
      diag::warning("unlock exception: ", "Pattern too complex");
      return;
    }
    std::string host = origin;
    RE2::GlobalReplace(&host, schemePattern(), "");
    RE2::Replace(&host, portPattern(), "");
    const RE2 list(pattern, regexOptions(true));
    if (!list.ok()) {
      diag::warning("unlock exception: ", list.error());
      return;
    }
    if (RE2::FullMatch(host, list)) unlockedFlag = true;
  } catch (const std::exception& e) {
    diag::warning("unlock exception: ", e.what());
  } catch (...) {
    diag::warning("unlock exception: ", "Unknown exception");
  }
}

bool unlocked() {
  return unlockedFlag;
}

void clearCheckList() {
  patterns.clear();
}

std::vector<std::string> checkList() {
  return patterns;
}

}  // namespace qm::url
