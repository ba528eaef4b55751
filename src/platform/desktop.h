// The user's desktop session as the monitor sees it: an event loop on the main thread, the tray
// icon with its menu (a StatusNotifierItem with a dbusmenu menu on the session bus, the XEmbed
// tray where only that exists), desktop notifications (org.freedesktop.Notifications) and one
// message box. Implemented with Qt 6 Widgets in platform/qt.
//
// Every member may be called from any thread once open() returned; the work is handed to the
// event loop's thread. Handlers run on that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

struct MenuEntry {
  enum class Kind { kCommand, kSeparator, kSubmenu };
  Kind kind = Kind::kCommand;
  int id = 0;
  std::string text;
  bool checkable = false;
  bool checked = false;
  std::vector<MenuEntry> children;  // kSubmenu

  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

class Desktop {
 public:
  struct Handlers {
    // The menu as it is to be shown now; asked again before each showing.
    std::function<std::vector<MenuEntry>()> menu;
    std::function<void(int id)> command;
    // A click (double click on the XEmbed tray) on the icon.
    std::function<void()> activated;
    std::function<void()> messageBoxClosed;
    // A key the message box received while it had the focus (keys typed into other programs
    // never come here): Windows virtual-key codes (see virtualKeysOfKey), `down` for a press,
    // false for the release; a held key's repeats are not reported.
    std::function<void(int virtualKey, bool down)> messageBoxKey;
    // One line about the session: what is missing, what appeared ("label", "text").
    std::function<void(std::string_view label, std::string_view text)> report;
    // The connection to the display broke (its server ended: a logout). Runs on the thread that
    // found it, which the toolkit would end the process from next: the handler ends the process
    // itself and does not return.
    std::function<void(std::string_view why)> displayLost;
  };

  // Connects to the display: Wayland, else X11, else none (then tray, notices through the bus
  // and the message box still answer, unseen). nullptr only when the toolkit cannot start.
  static std::unique_ptr<Desktop> open(const Handlers& handlers);
  virtual ~Desktop() = default;

  // Runs the event loop until quit(); the code given to quit().
  virtual int run() = 0;
  virtual void quit(int code) = 0;
  // Runs the task on the event loop's thread.
  virtual void post(std::function<void()> task) = 0;

  // Shows the icon (a file name from iconFile) with its tooltip. Without a tray host the icon
  // waits: report("Add icon: ", "fail") once, and the icon is added when a host appears.
  virtual void showIcon(const std::string& iconName, const std::string& toolTip) = 0;
  virtual void setIcon(const std::string& iconName) = 0;
  virtual void removeIcon() = 0;
  // Registers the icon with the tray host again (a host that restarted).
  virtual void refreshIcon() = 0;
  // The state behind the menu changed: a shown menu is rebuilt.
  virtual void menuChanged() = 0;

  // A desktop notification: the text as its summary, nothing else of ours.
  virtual void notify(const std::string& text) = 0;

  // A message box with the caption, text and icon; returns at once, messageBoxClosed follows.
  virtual void showMessageBox(const std::string& caption, const std::string& text,
                              const std::string& iconName) = 0;
  virtual void closeMessageBox() = 0;
};

// The icon file of that name: <program folder>/../share/icons/hicolor/scalable/apps/<name>.svg
// (the build tree and an installation alike), else the same under $XDG_DATA_DIRS; "" when none.
std::string iconFile(const std::string& iconName);

}  // namespace qm::platform
