#include "platform/posix/x11/display.h"

#include "platform/posix/internal.h"

namespace qm::platform::x11 {

Connection connect(int* screenNumber, std::string* why) {
  const char* name = posix::envValue("DISPLAY");
  if (name == nullptr) {
    if (why) {
      *why = posix::envValue("WAYLAND_DISPLAY") != nullptr ? "Wayland session without an X display"
                                                           : "No X display";
    }
    return nullptr;
  }
  int screen = 0;
  Connection connection(xcb_connect(name, &screen));
  // xcb_connect never returns null; a failed connection is an error object to be freed.
  if (xcb_connection_has_error(connection.get()) != 0) {
    if (why) *why = std::string("Cannot connect to the X display ") + name;
    return nullptr;
  }
  if (screenOf(connection.get(), screen) == nullptr) {
    if (why) *why = std::string("No screen on the X display ") + name;
    return nullptr;
  }
  if (screenNumber) *screenNumber = screen;
  return connection;
}

xcb_screen_t* screenOf(xcb_connection_t* connection, int screenNumber) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == screenNumber) return it.data;
  }
  return nullptr;
}

}  // namespace qm::platform::x11
