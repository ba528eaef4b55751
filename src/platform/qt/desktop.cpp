// The desktop session through Qt 6 Widgets: QSystemTrayIcon speaks StatusNotifierItem and
// dbusmenu over QtDBus where a tray host runs and falls back to the XEmbed tray, QMessageBox is
// the message box, and notices go to org.freedesktop.Notifications directly, so they show with
// or without an icon.
//
// Qt decides once per process whether a StatusNotifierItem host exists, the first time a tray
// icon is made or tray availability is asked. So nothing here asks Qt before a host is known
// to run (checked on the bus and, on X11, for the XEmbed tray selection); until then the icon
// waits and a host that appears later still gets it.
#include "platform/desktop.h"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtGlobal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/key_state.h"
#include "platform/paths.h"

namespace qm::platform {

namespace {

constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kNoticeService[] = "org.freedesktop.Notifications";
constexpr char kNoticePath[] = "/org/freedesktop/Notifications";
// How often an X11 session without any tray is checked for a new XEmbed tray.
constexpr int kTrayPollMs = 2000;
constexpr int kMessageIconSize = 64;

QString q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QIcon loadIcon(const std::string& name) {
  std::string file = iconFile(name);
  return file.empty() ? QIcon::fromTheme(q(name)) : QIcon(q(file));
}

// Picks the display before Qt starts: Wayland, else X11, else none, so a session without one
// still runs (the keeper does not need a screen).
void choosePlatform() {
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  if (chosen != nullptr && *chosen != '\0') return;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  std::string list;
  if (wayland != nullptr && *wayland != '\0') list += "wayland;";
  if (x11 != nullptr && *x11 != '\0') list += "xcb;";
  list += "offscreen";
  setenv("QT_QPA_PLATFORM", list.c_str(), 1);
}

// When the display server goes away Qt says "The X11 connection broke ..." (or "The Wayland
// connection broke ...") and ends the process with exit(1) right after: the message is the one
// moment left to end the set in order.
std::function<void(std::string_view)> displayLost;
QtMessageHandler previousHandler = nullptr;

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (displayLost && message.contains(QLatin1String("connection broke"))) {
    displayLost(message.toStdString());
  }
  if (previousHandler != nullptr) previousHandler(type, context, message);
}

class QtDesktop final : public QObject, public Desktop {
 public:
  explicit QtDesktop(const Handlers& handlers)
      : handlers_(handlers), app_(argc_, argv_), menu_(new QMenu) {
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setApplicationName("KVLQuillmark");
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { rebuildMenu(); });
    // The message box's keys, seen before its widgets act on them.
    app_.installEventFilter(this);
    if (QGuiApplication::platformName() == "offscreen") {
      report("Desktop: ", "no display");
    }
  }
  ~QtDesktop() override {
    delete tray_;
    delete box_;
  }

  int run() override { return QApplication::exec(); }
  void quit(int code) override {
    post([code] { QApplication::exit(code); });
  }
  void post(std::function<void()> task) override {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
  }

  void showIcon(const std::string& iconName, const std::string& toolTip) override {
    post([this, iconName, toolTip] {
      iconName_ = iconName;
      toolTip_ = toolTip;
      wanted_ = true;
      tryAddIcon();
    });
  }
  void setIcon(const std::string& iconName) override {
    post([this, iconName] {
      iconName_ = iconName;
      if (tray_ != nullptr) tray_->setIcon(loadIcon(iconName));
    });
  }
  void removeIcon() override {
    post([this] {
      wanted_ = false;
      if (tray_ != nullptr) tray_->hide();
    });
  }
  void refreshIcon() override {
    post([this] {
      if (tray_ != nullptr && wanted_) {
        tray_->hide();
        tray_->show();
      }
    });
  }
  void menuChanged() override {
    post([this] { rebuildMenu(); });
  }

  void notify(const std::string& text) override {
    post([this, text] { sendNotice(text); });
  }

  void showMessageBox(const std::string& caption, const std::string& text,
                      const std::string& iconName) override {
    post([this, caption, text, iconName] {
      delete box_;
      box_ = new QMessageBox;
      box_->setWindowTitle(q(caption));
      box_->setTextFormat(Qt::PlainText);
      box_->setText(q(text));
      QIcon icon = loadIcon(iconName);
      box_->setWindowIcon(icon);
      box_->setIconPixmap(icon.pixmap(kMessageIconSize, kMessageIconSize));
      box_->setStandardButtons(QMessageBox::Ok);
      QMessageBox* shown = box_;
      connect(box_, &QMessageBox::finished, this, [this, shown] {
        if (box_ != shown) return;
        box_->deleteLater();
        box_ = nullptr;
        if (handlers_.messageBoxClosed) handlers_.messageBoxClosed();
      });
      box_->show();
      box_->raise();
      box_->activateWindow();
    });
  }
  void closeMessageBox() override {
    post([this] {
      if (box_ != nullptr) box_->done(QMessageBox::Ok);
    });
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if ((event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) ||
        box_ == nullptr || !box_->isActiveWindow()) {
      return false;
    }
    // A key event goes first to the focused widget, then up to its parents: taken once, there.
    QWidget* focused = box_->focusWidget() != nullptr ? box_->focusWidget() : box_;
    if (watched != focused) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const bool down = event->type() == QEvent::KeyPress;
    if (!key->isAutoRepeat() && handlers_.messageBoxKey) {
      for (int virtualKey : virtualKeys(*key)) handlers_.messageBoxKey(virtualKey, down);
    }
    // A plain letter or digit would click the button it names ("&OK"): the box has no use for
    // them, and the hidden sequences are typed with them.
    const bool modified =
        (key->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier)) != 0;
    return !modified && ((key->key() >= Qt::Key_A && key->key() <= Qt::Key_Z) ||
                         (key->key() >= Qt::Key_0 && key->key() <= Qt::Key_9));
  }

 private:
  void report(std::string_view label, std::string_view text) {
    if (handlers_.report) handlers_.report(label, text);
  }

  // The key's codes from its keysyms on X11 (its unshifted meaning, whatever modifier is held);
  // elsewhere from the keysym the event carries.
  std::vector<int> virtualKeys(const QKeyEvent& key) {
    std::vector<std::uint32_t> keysyms{key.nativeVirtualKey()};
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    const std::uint32_t keycode = key.nativeScanCode();
    if (x11 != nullptr && x11->connection() != nullptr && keycode >= 8 && keycode <= 255) {
      xcb_connection_t* c = x11->connection();
      xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
          c, xcb_get_keyboard_mapping(c, static_cast<xcb_keycode_t>(keycode), 1), nullptr);
      if (mapping != nullptr) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
        const int count = xcb_get_keyboard_mapping_keysyms_length(mapping);
        if (count > 0) keysyms.assign(syms, syms + count);
        std::free(mapping);
      }
    }
    return virtualKeysOfKey(keysyms);
  }

  // ---- tray ----
  bool statusNotifierHost() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kWatcherService)) {
      return false;
    }
    QDBusInterface watcher(kWatcherService, kWatcherPath, kWatcherService, bus);
    return watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool();
  }

  bool xembedTray() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return false;
    xcb_connection_t* c = x11->connection();
    // The tray of the first screen owns the selection "_NET_SYSTEM_TRAY_S0".
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, sizeof "_NET_SYSTEM_TRAY_S0" - 1, "_NET_SYSTEM_TRAY_S0"), nullptr);
    if (atom == nullptr) return false;
    bool owned = false;
    if (atom->atom != XCB_ATOM_NONE) {
      xcb_get_selection_owner_reply_t* owner =
          xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
      owned = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
      std::free(owner);
    }
    std::free(atom);
    return owned;
  }

  void tryAddIcon() {
    if (!wanted_) return;
    if (tray_ != nullptr) {
      tray_->show();
      return;
    }
    // Without a display Qt offers no tray at all, a host on the bus notwithstanding.
    bool displayed = QGuiApplication::platformName() != "offscreen";
    bool dbusHost = displayed && statusNotifierHost();
    if (!dbusHost && !(displayed && xembedTray())) {
      if (!waiting_) {
        waiting_ = true;
        report("Add icon: ", "fail");
        watchForHost();
      }
      return;
    }
    statusNotifier_ = dbusHost;
    tray_ = new QSystemTrayIcon(loadIcon(iconName_));
    tray_->setToolTip(q(toolTip_));
    rebuildMenu();
    tray_->setContextMenu(menu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
              // A tray host's Activate is the click; on the XEmbed tray the double click.
              QSystemTrayIcon::ActivationReason wanted =
                  statusNotifier_ ? QSystemTrayIcon::Trigger : QSystemTrayIcon::DoubleClick;
              if (reason == wanted && handlers_.activated) handlers_.activated();
            });
    tray_->show();
    if (waiting_) {
      waiting_ = false;
      if (hostPoll_ != nullptr) hostPoll_->stop();
      report("Add icon: ",
             statusNotifier_ ? "Success, tray host appeared" : "Success, XEmbed tray appeared");
    }
  }

  void watchForHost() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && hostWatcher_ == nullptr) {
      hostWatcher_ = new QDBusServiceWatcher(kWatcherService, bus,
                                             QDBusServiceWatcher::WatchForRegistration, this);
      connect(hostWatcher_, &QDBusServiceWatcher::serviceRegistered, this,
              [this] { tryAddIcon(); });
    }
    // A watcher whose host comes later, and the XEmbed tray, announce nothing we can wait on.
    if (QGuiApplication::platformName() == "offscreen") return;
    if (hostPoll_ == nullptr) {
      hostPoll_ = new QTimer(this);
      connect(hostPoll_, &QTimer::timeout, this, [this] { tryAddIcon(); });
    }
    hostPoll_->start(kTrayPollMs);
  }

  // ---- menu ----
  void rebuildMenu() {
    std::vector<MenuEntry> entries = handlers_.menu ? handlers_.menu() : std::vector<MenuEntry>{};
    // Unchanged entries keep their actions, so a host's entry ids stay valid.
    if (builtOnce_ && entries == built_) return;
    menu_->clear();
    fill(menu_.get(), entries);
    built_ = std::move(entries);
    builtOnce_ = true;
  }

  void fill(QMenu* menu, const std::vector<MenuEntry>& entries) {
    for (const MenuEntry& entry : entries) {
      switch (entry.kind) {
        case MenuEntry::Kind::kSeparator:
          menu->addSeparator();
          break;
        case MenuEntry::Kind::kSubmenu:
          fill(menu->addMenu(q(entry.text)), entry.children);
          break;
        case MenuEntry::Kind::kCommand: {
          QAction* action = menu->addAction(q(entry.text));
          action->setCheckable(entry.checkable);
          action->setChecked(entry.checked);
          int id = entry.id;
          connect(action, &QAction::triggered, this, [this, id] {
            if (handlers_.command) handlers_.command(id);
          });
          break;
        }
      }
    }
  }

  // ---- notices ----
  void sendNotice(const std::string& text) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kNoticeService, kNoticePath, kNoticeService, "Notify");
    // app name, replaces id, icon, summary, body, actions, hints, expiry (server default)
    call << QStringLiteral("KVLQuillmark") << 0u << QString() << q(text) << QString()
         << QStringList() << QVariantMap() << -1;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      noticeFailed(text, "no session bus");
      return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, text](QDBusPendingCallWatcher* done) {
              QDBusPendingReply<unsigned> reply = *done;
              if (reply.isError()) noticeFailed(text, reply.error().name().toStdString());
              done->deleteLater();
            });
  }

  // Without a notification service the XEmbed tray's own balloon still shows the text.
  void noticeFailed(const std::string& text, const std::string& why) {
    if (tray_ != nullptr && !statusNotifier_ && tray_->isVisible()) {
      tray_->showMessage(QString(), q(text), QSystemTrayIcon::NoIcon);
      return;
    }
    if (!noticeFailureReported_) {
      noticeFailureReported_ = true;
      report("Show notice: ", "fail, " + why);
    }
  }

  static inline int argc_ = 1;
  static inline char programName_[] = "KVLQuillmarkMonitor";
  static inline char* argv_[] = {programName_, nullptr};

  Handlers handlers_;
  QApplication app_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* tray_ = nullptr;
  QMessageBox* box_ = nullptr;
  QDBusServiceWatcher* hostWatcher_ = nullptr;
  QTimer* hostPoll_ = nullptr;
  std::string iconName_;
  std::string toolTip_;
  bool wanted_ = false;          // showIcon called and no removeIcon since
  bool waiting_ = false;         // no tray host yet; "Add icon: fail" was reported
  bool statusNotifier_ = false;  // the icon is a StatusNotifierItem (else XEmbed)
  bool noticeFailureReported_ = false;
  std::vector<MenuEntry> built_;
  bool builtOnce_ = false;
};

}  // namespace

std::unique_ptr<Desktop> Desktop::open(const Handlers& handlers) {
  choosePlatform();
  if (handlers.displayLost) {
    displayLost = handlers.displayLost;
    previousHandler = qInstallMessageHandler(messageHandler);
  }
  return std::make_unique<QtDesktop>(handlers);
}

std::string iconFile(const std::string& iconName) {
  namespace fs = std::filesystem;
  const std::string relative = "icons/hicolor/scalable/apps/" + iconName + ".svg";
  std::vector<std::string> shares;
  std::string program = programFolder();
  if (!program.empty()) shares.push_back(program + "/../share");
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::string dirs =
      dataDirs != nullptr && *dataDirs != '\0' ? dataDirs : "/usr/local/share:/usr/share";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start) shares.push_back(dirs.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& share : shares) {
    std::error_code error;
    fs::path file = fs::path(share) / relative;
    if (fs::is_regular_file(file, error)) return fs::weakly_canonical(file, error).string();
  }
  return "";
}

}  // namespace qm::platform
