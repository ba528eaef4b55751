// The monitor's language detection, menu, About text and installed components list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "monitor/menu.h"
#include "monitor/state.h"
#include "monitor/texts.h"
#include "temp_root.h"

namespace qm::monitor {
namespace {

namespace fs = std::filesystem;

// The label tells a recognised locale ("Language: ") from the English fallback ("Language
// (default): ").
TEST(MonitorTextsTest, LocaleNamesChooseTheLanguage) {
  struct Case {
    const char* locale;
    int language;
    const char* label;
    const char* value;
  };
  // Traces: the region picks the script for plain zh codes (TW, HK and MO are traditional; CN and
  // SG simplified), and upper-case "ZH_SG" matches too. Hant and Hans choose by script. The long
  // "Chinese (...)_Country.codepage" form is read by its word in brackets. "zh" with no region or
  // script, an unknown language such as de_DE, or an empty string all fall back to English.
  const Case cases[] = {
      {"zh_TW.UTF-8", kTraditionalChinese, "Language: ", "Language_TradChinese"},
      {"zh_HK.Big5-HKSCS", kTraditionalChinese, "Language: ", "Language_TradChinese"},
      {"zh_MO", kTraditionalChinese, "Language: ", "Language_TradChinese"},
      {"zh_Hant_TW", kTraditionalChinese, "Language: ", "Language_TradChinese"},
      {"zh_CN.UTF-8", kSimplifiedChinese, "Language: ", "Language_SimpChinese"},
      {"ZH_SG.GB2312", kSimplifiedChinese, "Language: ", "Language_SimpChinese"},
      {"zh_Hans", kSimplifiedChinese, "Language: ", "Language_SimpChinese"},
      {"en_US.UTF-8", kEnglish, "Language: ", "Language_English"},
      {"en", kEnglish, "Language: ", "Language_English"},
      {"ja_JP.eucJP", kJapanese, "Language: ", "Language_Japan"},
      {"Chinese (Simplified)_China.936", kSimplifiedChinese, "Language: ", "Language_SimpChinese"},
      {"Chinese (Traditional)_Taiwan.950", kTraditionalChinese,
       "Language: ", "Language_TradChinese"},
      {"C", kEnglish, "Language (default): ", "Language_English"},
      {"POSIX", kEnglish, "Language (default): ", "Language_English"},
      {"de_DE.UTF-8", kEnglish, "Language (default): ", "Language_English"},
      // Chinese of no known region or script.
      {"zh", kEnglish, "Language (default): ", "Language_English"},
      {"", kEnglish, "Language (default): ", "Language_English"},
  };
  for (const Case& c : cases) {
    LanguageChoice choice = detectLanguage(c.locale);
    EXPECT_EQ(choice.language, c.language) << c.locale;
    EXPECT_STREQ(choice.label, c.label) << c.locale;
    EXPECT_STREQ(choice.value, c.value) << c.locale;
  }
}

// Flattens a menu for comparison: a separator shows as "-", a checked entry gets "*", and a
// non-zero id is appended after a space. Child entries are indented by two spaces and always carry
// their id.
std::vector<std::string> labels(const std::vector<platform::MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const platform::MenuEntry& entry : menu) {
    std::string shown = entry.kind == platform::MenuEntry::Kind::kSeparator ? "-" : entry.text;
    if (entry.checked) shown += "*";
    out.push_back(shown + (entry.id != 0 ? " " + std::to_string(entry.id) : ""));
    for (const platform::MenuEntry& child : entry.children) {
      out.push_back("  " + child.text + (child.checked ? "*" : "") + " " +
                    std::to_string(child.id));
    }
  }
  return out;
}

TEST(MonitorTextsTest, MenuOrderAndIdsFollowTheState) {
  // Running in English shows Stop and Restart, checks English and System hint, and has no
  // screenshot or debug entries. Only one separator is present, before Quit.
  EXPECT_EQ(
      labels(buildMenu({true, kEnglish, false, false, false})),
      (std::vector<std::string>{"Stop 61001", "Restart 61003", "Language", "  TradChinese 61007",
                                "  English* 61008", "  Japanese 61013", "  SimpChinese 61010",
                                "System hint* 61011", "About 61004", "Check the agent 61019", "-",
                                "Quit 40003"}));
  // Stopped, silent, in debug mode with screenshots on, in Japanese.
  EXPECT_EQ(labels(buildMenu({false, kJapanese, true, true, true})),
            (std::vector<std::string>{
                "起動する 61002", "語言", "  繁体字中国語 61007", "  英語 61008", "  日本語* 61013",
                "  簡体字中国語 61010", "システムメッセージ 61011", "バージョン情報 61004",
                "エージェントを確認する 61019", "-",
                "スクリーンショット* 61012", "デバッグモードを停止する 61015", "-", "中止 40003"}));
}

// Each component becomes "name Version:version" followed by a space and "\n". A name holding
// "=...=" is kept as it is.
TEST(MonitorTextsTest, AboutTextFillsThePlaceholdersComponentsLast) {
  std::string list = componentsList({{"Signer", "2.1"}, {"=Publisher= Card", "1.0"}}, kEnglish);
  EXPECT_EQ(list, "Signer Version:2.1 \n=Publisher= Card Version:1.0 \n");

  std::string shortText = aboutText(kEnglish, false, list);
  EXPECT_EQ(shortText,
            "KVLQuillmark\n\nInstalled components:\n" + list + "\nCopyright © 2024 KVL Software");
  std::string longText = aboutText(kEnglish, true, list);
  // The long form adds the server and monitor version lines.
  EXPECT_NE(longText.find("Server version: 1.0.23.0510\nMonitor version: 1.0.20.0309\n"),
            std::string::npos);
  // A component's text is never taken for a placeholder.
  EXPECT_NE(longText.find("=Publisher= Card"), std::string::npos);
  // In each other language the long text has no '=' left, so every placeholder was filled. The
  // monitor version shows only in the long form.
  for (int language : {kTraditionalChinese, kJapanese, kSimplifiedChinese}) {
    std::string text = aboutText(language, true, "");
    EXPECT_EQ(text.find('='), std::string::npos) << language;
    EXPECT_NE(text.find("1.0.20.0309"), std::string::npos) << language;
    EXPECT_EQ(aboutText(language, false, "").find("1.0.20.0309"), std::string::npos);
  }
  // Traditional Chinese uses its own word for version and a full-width colon.
  EXPECT_EQ(componentsList({{"元件", "1"}}, kTraditionalChinese), "元件 版本：1 \n");
}

TEST(MonitorTextsTest, NoticesAreCutAtACharacterBoundary) {
  // cutCharacters counts characters, not bytes. "已啟動" is 9 bytes in UTF-8, and cutting to 2
  // characters keeps the first 6.
  EXPECT_EQ(cutCharacters("abc", 2), "ab");
  EXPECT_EQ(cutCharacters("abc", 3), "abc");
  EXPECT_EQ(cutCharacters("已啟動", 2), "已啟");
  EXPECT_EQ(cutCharacters("", 5), "");
  std::string longPath(300, 'x');
  // 300 one-byte characters cut to 256 characters leave 256 bytes.
  EXPECT_EQ(cutCharacters(longPath, 256).size(), 256u);
}

class MonitorComponentsTest : public ::testing::Test {
 protected:
  // Creates the parent folders first. Binary mode writes the bytes, including "\r\n", unchanged.
  void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  support::TempRoot root_{"components"};
  // Declared after root_, so it is initialised from an already built TempRoot; swapping the two
  // members would read it before construction.
  const fs::path& dir = root_.path();
};

// A component is a file ending in "DisplayName.txt" found anywhere under the folder, with its
// version taken from a Version.txt beside it.
TEST_F(MonitorComponentsTest, NamesAndVersionsAreReadFromCodePage950) {
  // "憑證元件" in code page 950.
  write(dir / "Signer" / "SignerDisplayName.txt", "\xBE\xCC\xC3\xD2\xA4\xB8\xA5\xF3\r\n");
  write(dir / "Signer" / "Version.txt", "1.2.3");
  // Found by recursion into "Sub"; with no Version.txt there its version is empty.
  write(dir / "Signer" / "Sub" / "DisplayName.txt", "Reader");
  write(dir / "Card" / "CardDisplayName.txt", "Card");  // no version file
  // Not a display name file, so it adds nothing.
  write(dir / "Card" / "notes.txt", "x");
  // Files too large to be a name or a version: the entry shows no line at all.
  write(dir / "Big" / "BigDisplayName.txt", std::string(10000, 'a'));
  write(dir / "BigVersion" / "DisplayName.txt", "Tool");
  write(dir / "BigVersion" / "Version.txt", std::string(10000, '1'));
  std::vector<Component> found = readComponents(dir.string());
  std::vector<std::string> shown;
  // Joined as "name|version" and sorted, since the order of the walk is not fixed.
  for (const Component& c : found) shown.push_back(c.displayName + "|" + c.version);
  std::sort(shown.begin(), shown.end());
  // The name's trailing "\r\n" is dropped after decoding. The oversized files remove both "Big"
  // and "Tool" from the result.
  EXPECT_EQ(shown, (std::vector<std::string>{"Card|", "Reader|", "憑證元件|1.2.3"}));
  EXPECT_TRUE(readComponents((dir / "missing").string()).empty());
  // A missing folder or an empty path gives an empty list.
  EXPECT_TRUE(readComponents("").empty());
}

// A folder that cannot be listed is skipped alone; the walk goes on with its neighbours. Too
// deep to be named is such a folder for anyone; one without permission too, for a user other
// than root.
TEST_F(MonitorComponentsTest, AnUnreadableFolderIsSkippedAlone) {
  // Made step by step from inside, as no path reaches its bottom.
  const fs::path start = fs::current_path();
  // 18 levels of 251 characters each (name plus slash) make a path of over 4500 characters, past
  // Linux's PATH_MAX of 4096.
  const std::string longName(250, 'd');
  constexpr int kLevels = 18;
  fs::create_directory(dir / "Deep");
  // Each level is made relative to the current directory, so no call ever needs the full path.
  fs::current_path(dir / "Deep");
  for (int level = 0; level < kLevels; ++level) {
    fs::create_directory(longName);
    fs::current_path(longName);
  }
  std::ofstream("DeepDisplayName.txt") << "Deep";
  // The working directory is restored before the walk, which uses dir's full path.
  fs::current_path(start);
  write(dir / "Closed" / "ClosedDisplayName.txt", "Closed");
  // With no permissions the folder cannot be listed by an ordinary user.
  fs::permissions(dir / "Closed", fs::perms::none);
  for (const char* name : {"A", "B", "C", "D", "E", "F"}) {
    write(dir / name / "DisplayName.txt", name);
  }
  std::vector<std::string> shown;
  for (const Component& c : readComponents(dir.string())) shown.push_back(c.displayName);
  // Permissions are given back right after the walk, so the folder can be removed later.
  fs::permissions(dir / "Closed", fs::perms::owner_all);
  std::sort(shown.begin(), shown.end());
  std::vector<std::string> expected{"A", "B", "C", "D", "E", "F"};
  // Root reads a folder without permission all the same.
  if (std::find(shown.begin(), shown.end(), "Closed") != shown.end()) {
    expected.push_back("Closed");
    std::sort(expected.begin(), expected.end());
  }
  EXPECT_EQ(shown, expected);

  // Taken apart from inside too.
  fs::current_path(dir / "Deep");
  // The bottom is reached again by relative steps. Removal goes upward, one empty folder at a
  // time, since remove needs each folder empty.
  for (int level = 0; level < kLevels; ++level) fs::current_path(longName);
  fs::remove("DeepDisplayName.txt");
  for (int level = 0; level < kLevels; ++level) {
    fs::current_path("..");
    fs::remove(longName);
  }
  fs::current_path(start);
}

TEST_F(MonitorComponentsTest, LinkedFoldersAreNotFollowed) {
  write(dir / "A" / "ADisplayName.txt", "A");
  // The link inside A points back to the top folder. Following it would revisit A without end, so
  // exactly one component shows that links are skipped.
  fs::create_directory_symlink(dir, dir / "A" / "loop");
  EXPECT_EQ(readComponents(dir.string()).size(), 1u);
}

}  // namespace
}  // namespace qm::monitor
