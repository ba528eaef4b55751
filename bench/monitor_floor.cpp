// The monitor's floor: a bare tray icon with a one-entry menu through the same toolkit, and
// nothing else. bench/monitor_bench.sh measures the monitor against it.
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QSystemTrayIcon tray(QIcon(argc > 1 ? argv[1] : ""));
  QMenu menu;
  menu.addAction("Quit", &app, &QApplication::quit);
  tray.setContextMenu(&menu);
  tray.setToolTip("floor");
  tray.show();
  return QApplication::exec();
}
