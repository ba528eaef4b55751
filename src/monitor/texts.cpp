/*
 * Holds the monitor's menu and notice texts in a table with one row per Text key and one column
 * per language, plus the About box templates. Every lookup turns the language number into a column
 * through languageOf, so kTexts and kAbout must keep their columns in the same order.
 * detectLanguage maps a locale name to a language number and log label. aboutText fills a
 * template's placeholders, taking the components list built by componentsList. cutCharacters trims
 * UTF-8 text by code points, not bytes.
 */
#include "monitor/texts.h"

#include <array>

#include "monitor/languages.h"
#include "util/build_info.h"
#include "util/tool.h"

namespace qm::monitor {

namespace {

// One row per key: Traditional Chinese, English, Japanese, Simplified Chinese. Some languages
// reuse another one's text on purpose.
constexpr std::size_t kTextCount = static_cast<std::size_t>(Text::kCount);
// The column order is fixed by each language's column from languageOf, and the row order must
// follow the Text enum, since rows are indexed by the key's value.
constexpr std::array<std::array<const char*, kLanguageCount>, kTextCount> kTexts{{
    {"啟動", "Start", "起動する", "启动"},
    {"停止", "Stop", "停止する", "停止"},
    {"重新啟動", "Restart", "再起動する", "重新启动"},
    {"關於", "About", "バージョン情報", "关于"},
    {"語言", "Language", "語言", "語言"},
    {"離開", "Quit", "中止", "退出"},
    {"繁體中文", "TradChinese", "繁体字中国語", "繁体中文"},
    {"英文", "English", "英語", "英文"},
    {"日文", "Japanese", "日本語", "日文"},
    {"簡體中文", "SimpChinese", "簡体字中国語", "简体中文"},
    {"系統提示", "System hint", "システムメッセージ", "系统提示"},
    {"螢幕截圖", "Screenshots", "スクリーンショット", "萤幕截图"},
    {"關閉除錯模式", "Turn off debug mode", "デバッグモードを停止する", "关闭除错模式"},
    {"開啟除錯模式", "Turn on debug mode", "デバッグモードを起動する", "开启除错模式"},
    {"已啟動", "turned on", "起動している", "已启动"},
    {"已關閉", "turned off", "停止している", "已关闭"},
    {"已重新啟動", "already restarted", "再起動している", "已重新启动"},
    {"切換至", "Switch to", "に切り替え", "切换至"},
    {"版本：", "Version:", "バージョン：", "版本："},
    {"已成功輸出 ==FileName== 至桌面", "Output ==FileName== to desktop success",
     "デスクトップに ==FileName== を出力完了", "已成功輸出 ==FileName== 至桌面"},
    {"檢查代理程式", "Check the agent", "エージェントを確認する", "检查代理程序"},
}};
// A row left out of the table above would read as null; a key added to Text must bring its row.
static_assert([] {
  for (const auto& row : kTexts) {
    for (const char* cell : row) {
      // A row with fewer than four strings gets null for its missing cells, so a missing language
      // column also fails this check.
      if (cell == nullptr) return false;
    }
  }
  return true;
}());

// About templates, short and long (debug mode: the versions of the server and the monitor).
struct AboutTemplates {
  const char* shortText;
  // Used in debug mode: adds the server and monitor versions.
  const char* longText;
};

// Entries are in the same language order as the columns of kTexts, since both are indexed by the
// same column.
constexpr std::array<AboutTemplates, kLanguageCount> kAbout{{
    {"=QuillmarkName=\n\n已安裝元件：\n=InstallerVersion=\n版權所有 © =ThisYear= =Publisher=",
     "=QuillmarkName=\n\n伺服器版本：=ServerVersion=\n監控程式版本：=MonitorVersion=\n\n"
     "已安裝元件：\n=InstallerVersion=\n版權所有 © =ThisYear= =Publisher="},
    {"=QuillmarkName=\n\nInstalled components:\n=InstallerVersion=\n"
     "Copyright © =ThisYear= =Publisher=",
     "=QuillmarkName=\n\nServer version: =ServerVersion=\nMonitor version: =MonitorVersion=\n\n"
     "Installed components:\n=InstallerVersion=\nCopyright © =ThisYear= =Publisher="},
    {"=QuillmarkName=\n\nインストール済みコンポーネント：\n=InstallerVersion=\n"
     "Copyright © =ThisYear= =Publisher=",
     "=QuillmarkName=\n\nサーバーのバージョン：=ServerVersion=\n"
     "モニターのバージョン：=MonitorVersion=\n\nインストール済みコンポーネント：\n"
     "=InstallerVersion=\nCopyright © =ThisYear= =Publisher="},
    {"=QuillmarkName=\n\n已安装组件：\n=InstallerVersion=\n版权所有 © =ThisYear= =Publisher=",
     "=QuillmarkName=\n\n服务器版本：=ServerVersion=\n监控程序版本：=MonitorVersion=\n\n"
     "已安装组件：\n=InstallerVersion=\n版权所有 © =ThisYear= =Publisher="},
}};

// Plain substring test used by the Windows-style locale names in detectLanguage.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

const char* text(Text key, int language) {
  // Row by the key's enum value, column by the language's column.
  return kTexts[static_cast<std::size_t>(key)][languageOf(language).column];
}

std::string_view pinFinalTryNotice(int language) {
  // Built once; the four texts are in the same language order as the rows of kTexts.
  static constexpr LanguageTexts kNotice{
      "網頁送出了 PIN 碼，但您的卡片只剩最後一次嘗試機會，再錯一次就會鎖卡。"
      "此 PIN 碼沒有被嘗試；請先用卡片本身的軟體確認 PIN 碼。",
      "A web page sent a PIN, but your card locks at the next wrong one. The PIN was not "
      "tried: check it with your card's own software first.",
      "Web ページが PIN を送信しましたが、カードはあと 1 回間違えるとロックされます。"
      "この PIN は試していません。先にカード付属のソフトウェアで PIN を確認してください。",
      "网页发送了 PIN 码，但您的卡片只剩最后一次尝试机会，再错一次就会锁卡。"
      "此 PIN 码没有被尝试；请先用卡片自带的软件确认 PIN 码。",
  };
  return inLanguage(kNotice, language);
}

Text languageName(int language) {
  // The Text key of the language's own name, for the Language menu.
  return languageOf(language).name;
}

LanguageChoice detectLanguage(std::string_view localeName) {
  // Lower-cased so the prefixes and the Windows words below match whatever case the name came in.
  std::string name = tool::toLower(localeName);
  // "zh_TW.UTF-8@variant": the language and region part alone.
  std::string_view base(name);
  // "zh_tw.utf-8" becomes "zh_tw"; a name with neither '.' nor '@' makes find_first_of return
  // npos, and substr keeps it whole.
  base = base.substr(0, base.find_first_of(".@"));
  auto chosen = [](int code) {
    return LanguageChoice{code, "Language: ", languageOf(code).logValue};
  };
  for (const Language& language : kLanguages) {
    for (const char* prefix : language.localePrefixes) {
      // Null prefix entries are skipped; the first language in kLanguages order with a matching
      // prefix wins.
      if (prefix != nullptr && base.starts_with(prefix)) return chosen(language.code);
    }
  }
  // The names Windows gives ("Chinese (Simplified)_China.936", "English_United States.1252").
  if (contains(name, "chinese")) {
    // These checks use the full name, not base: "chinese (simplified)_china.936" gives Simplified
    // Chinese, any other name with "chinese" gives Traditional Chinese.
    return chosen(contains(name, "simplified") ? kSimplifiedChinese : kTraditionalChinese);
  }
  if (contains(name, "english")) return chosen(kEnglish);
  // The different label lets the log show that English was a fallback, not a match.
  return {kEnglish, "Language (default): ", languageOf(kEnglish).logValue};
}

std::string componentsList(const std::vector<Component>& components, int language) {
  std::string list;
  for (const Component& component : components) {
    // In English a component "Reader" at "2.1" adds "Reader Version:2.1 \n"; an empty vector gives
    // an empty list.
    list += component.displayName + " " + text(Text::kVersionLabel, language) + component.version +
            " \n";
  }
  return list;
}

std::string aboutText(int language, bool debugMode, const std::string& componentsList) {
  const AboutTemplates& templates = kAbout[languageOf(language).column];
  // The short templates have no server or monitor placeholders, so those two replacements below
  // change nothing there.
  std::string about = debugMode ? templates.longText : templates.shortText;
  about = tool::replaceAll(about, "=QuillmarkName=", kProductName);
  about = tool::replaceAll(about, "=ServerVersion=", build::kServerVersion);
  about = tool::replaceAll(about, "=MonitorVersion=", kMonitorVersion);
  about = tool::replaceAll(about, "=Publisher=", kPublisher);
  about = tool::replaceAll(about, "=ThisYear=", kThisYear);
  // Last, so that nothing in the installed files' texts is taken for a placeholder.
  return tool::replaceAll(about, "=InstallerVersion=", componentsList);
}

// Counts characters by their first bytes and cuts just before the first byte of character number
// limit + 1.
std::string cutCharacters(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that does not continue a character starts the next one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == limit) {
      return std::string(text.substr(0, i));
    }
  }
  // Text with at most limit characters comes back whole.
  return std::string(text);
}

}  // namespace qm::monitor
