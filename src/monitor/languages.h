// The monitor's four languages, one row each: everything that tells them apart lives here, so
// that the texts, the menu, the detection and the log cannot disagree about a language.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "monitor/menu.h"
#include "monitor/texts.h"

namespace qm::monitor {

// The language codes the state and the settings keep.
inline constexpr int kTraditionalChinese = 1;
inline constexpr int kEnglish = 2;
inline constexpr int kJapanese = 4;
inline constexpr int kSimplifiedChinese = 8;

struct Language {
  int code;
  std::size_t column;  // of every table of texts
  Text name;           // its name in the language menu
  int menuCommand;     // the menu command that switches to it
  const char* logValue;
  // Lower-case starts of the locale names that choose it ("zh_tw" for "zh_TW.UTF-8").
  std::array<const char*, 4> localePrefixes;
};

// In column (and menu) order.
inline constexpr std::array<Language, 4> kLanguages{{
    {kTraditionalChinese,
     0,
     Text::kLang1Name,
     kCommandLanguage1,
     "Language_TradChinese",
     {"zh_tw", "zh_hk", "zh_mo", "zh_hant"}},
    {kEnglish, 1, Text::kLang2Name, kCommandLanguage2, "Language_English", {"en"}},
    {kJapanese, 2, Text::kLang4Name, kCommandLanguage4, "Language_Japan", {"ja"}},
    {kSimplifiedChinese,
     3,
     Text::kLang8Name,
     kCommandLanguage8,
     "Language_SimpChinese",
     {"zh_cn", "zh_sg", "zh_hans"}},
}};
inline constexpr std::size_t kLanguageCount = kLanguages.size();

// The row of a code; any other code reads as English.
constexpr const Language& languageOf(int code) {
  for (const Language& language : kLanguages) {
    if (language.code == code) return language;
  }
  return kLanguages[1];
}

// The row whose menu command this is; nullptr for any other command.
constexpr const Language* languageOfCommand(int command) {
  for (const Language& language : kLanguages) {
    if (language.menuCommand == command) return &language;
  }
  return nullptr;
}

// One text per language, in column order, picked by code.
using LanguageTexts = std::array<std::string_view, kLanguageCount>;
constexpr std::string_view inLanguage(const LanguageTexts& texts, int code) {
  return texts[languageOf(code).column];
}

static_assert([] {
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    if (kLanguages[i].column != i) return false;
  }
  return languageOf(kEnglish).code == kEnglish;
}());

}  // namespace qm::monitor
