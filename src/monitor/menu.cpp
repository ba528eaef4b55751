/*
 * Builds the tray menu as a fresh list of entries from the running state, the language and the
 * settings, with every label taken from the texts table in the current language.
 */
#include "monitor/menu.h"

#include "monitor/languages.h"
#include "monitor/texts.h"

namespace qm::monitor {

namespace {

using platform::MenuEntry;

MenuEntry command(int id, Text key, int language, bool checkable = false, bool checked = false) {
  MenuEntry entry;
  entry.id = id;
  entry.text = text(key, language);
  entry.checkable = checkable;
  entry.checked = checked;
  return entry;
}

MenuEntry separator() {
  MenuEntry entry;
  entry.kind = MenuEntry::Kind::kSeparator;
  return entry;
}

}  // namespace

std::vector<MenuEntry> buildMenu(const MenuInputs& in) {
  const int language = in.language;
  std::vector<MenuEntry> menu;
  // Running offers Stop and Restart; stopped offers only Start, so the two states never show the
  // same command.
  if (in.running) {
    menu.push_back(command(kCommandStop, Text::kStop, language));
    menu.push_back(command(kCommandRestart, Text::kRestart, language));
  } else {
    menu.push_back(command(kCommandStart, Text::kStart, language));
  }

  MenuEntry languages;
  languages.kind = MenuEntry::Kind::kSubmenu;
  languages.text = text(Text::kLanguage, language);
  for (const Language& choice : kLanguages) {
    languages.children.push_back(
        command(choice.menuCommand, choice.name, language, true, choice.code == language));
  }
  menu.push_back(std::move(languages));

  // The hint entry is checked when silent mode is off.
  menu.push_back(command(kCommandSystemHint, Text::kSystemHint, language, true, !in.silentMode));
  menu.push_back(command(kCommandAbout, Text::kAbout, language));
  menu.push_back(command(kCommandDiagnose, Text::kDiagnose, language));
  // The screenshot toggle and the debug-off entry appear only in debug mode, after a separator of
  // their own.
  if (in.debugMode) {
    menu.push_back(separator());
    menu.push_back(
        command(kCommandScreenshots, Text::kScreenshots, language, true, in.screenshotOnPrint));
    menu.push_back(command(kCommandDebugOffMenu, Text::kDebugOff, language));
  }
  menu.push_back(separator());
  menu.push_back(command(kCommandQuitMenu, Text::kQuit, language));
  return menu;
}

}  // namespace qm::monitor
