// What the X11 pieces share: the connection owner and the reason texts of a missing display.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <string>

namespace qm::platform::x11 {

struct ConnectionCloser {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// Owns one reply of xcb (allocated with malloc).
template <typename T>
struct ReplyDeleter {
  void operator()(T* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, ReplyDeleter<T>>;

// Connects to $DISPLAY; null with a one-line reason (Wayland-only session, no display, refused)
// in `why`. `screenNumber` gets the default screen.
Connection connect(int* screenNumber, std::string* why);

// The screen of that number in the connection's setup; null when there is none.
xcb_screen_t* screenOf(xcb_connection_t* connection, int screenNumber);

}  // namespace qm::platform::x11
