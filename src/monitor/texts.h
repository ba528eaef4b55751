// The monitor's texts in its four languages, the language detection and the About box text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::monitor {

enum class Text {
  kStart,
  kStop,
  kRestart,
  kAbout,
  kLanguage,
  kQuit,
  kLang1Name,
  kLang2Name,
  kLang4Name,
  kLang8Name,
  kSystemHint,
  kScreenshots,
  kDebugOff,
  kDebugOn,
  kTurnedOn,
  kTurnedOff,
  kRestarted,
  kSwitchTo,
  kVersionLabel,
  kScreenshotSaved,
  kDiagnose,
  kCount,  // not a text: the number of texts
};

// The text of the key in the language (1, 2, 4 or 8; any other value reads as English).
const char* text(Text key, int language);

// The notice shown when a page's PIN was refused because the card has one try left, in the
// language (1, 2, 4 or 8; others read as English).
std::string_view pinFinalTryNotice(int language);

// The name of a language in the menu: lang1Name, lang2Name, lang4Name or lang8Name.
Text languageName(int language);

struct LanguageChoice {
  int language;
  const char* label;  // log label: "Language: " or "Language (default): "
  const char* value;  // "Language_English", ...
};

// The language of a locale name such as "zh_TW.UTF-8" (already lower-cased or not).
LanguageChoice detectLanguage(std::string_view localeName);

// One installed component for the About box.
struct Component {
  std::string displayName;
  std::string version;
};

// The components installed under the data folder: depth first, in the order the folders list
// their entries, every "...DisplayName.txt" with the "Version.txt" beside it, both read as code
// page 950. An entry whose files cannot be read or are too large to be names is left out, and a
// folder that cannot be listed only its own content.
std::vector<Component> readComponents(const std::string& dataFolder);

inline constexpr char kProductName[] = "KVLQuillmark";
inline constexpr char kMonitorVersion[] = "1.0.20.0309";
inline constexpr char kPublisher[] = "KVL Software";
inline constexpr char kThisYear[] = "2024";
inline constexpr char kAboutCaption[] = "KVLQuillmark Monitor";

// The components list: "%s %s%s \n" per component (name, version label, version).
std::string componentsList(const std::vector<Component>& components, int language);

// The About text: the long template in debug mode, the short one otherwise, with the
// placeholders filled and the components list last.
std::string aboutText(int language, bool debugMode, const std::string& componentsList);

// At most `limit` characters (code points) of a UTF-8 text, cut at a character boundary.
std::string cutCharacters(std::string_view text, std::size_t limit);

}  // namespace qm::monitor
