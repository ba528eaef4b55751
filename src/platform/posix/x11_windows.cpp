// Top-level windows over XCB with the EWMH and ICCCM helpers. XCB rather than Xlib: a dead X
// server only marks the connection broken, where Xlib's default handler would end the server.
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/windows_list.h"

namespace qm::platform {

struct DesktopWindows::Connection {
  xcb_connection_t* xcb = nullptr;
  int screen = 0;
  xcb_ewmh_connection_t ewmh{};
  bool ewmhReady = false;
  std::string host;
  // Whether the last list came from an EWMH window manager; without one only a raise is left.
  bool managed = false;

  ~Connection() {
    if (ewmhReady) xcb_ewmh_connection_wipe(&ewmh);
    if (xcb != nullptr) xcb_disconnect(xcb);
  }
  xcb_window_t root() const { return ewmh.screens[screen]->root; }
};

namespace {

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The first `maxCharacters` characters of UTF-8 text, never splitting a sequence.
std::string cutCharacters(std::string_view text, std::size_t maxCharacters) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (characters == maxCharacters) return std::string(text.substr(0, i));
      ++characters;
    }
  }
  return std::string(text);
}

std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The window the EWMH window manager names as its own, when it names itself there as well.
bool ewmhManagerRuns(DesktopWindows::Connection& c) {
  xcb_window_t check = XCB_NONE;
  if (xcb_ewmh_get_supporting_wm_check_reply(
          &c.ewmh, xcb_ewmh_get_supporting_wm_check(&c.ewmh, c.root()), &check, nullptr) == 0) {
    return false;
  }
  xcb_window_t self = XCB_NONE;
  return xcb_ewmh_get_supporting_wm_check_reply(
             &c.ewmh, xcb_ewmh_get_supporting_wm_check(&c.ewmh, check), &self, nullptr) != 0 &&
         self == check;
}

std::vector<xcb_window_t> managedClients(DesktopWindows::Connection& c) {
  std::vector<xcb_window_t> windows;
  xcb_ewmh_get_windows_reply_t clients;
  if (xcb_ewmh_get_client_list_reply(&c.ewmh, xcb_ewmh_get_client_list(&c.ewmh, c.screen), &clients,
                                     nullptr) == 0) {
    return windows;
  }
  windows.assign(clients.windows, clients.windows + clients.windows_len);
  xcb_ewmh_get_windows_reply_wipe(&clients);
  return windows;
}

// The root's children that are shown (`viewable`) or those that are not.
std::vector<xcb_window_t> rootChildren(DesktopWindows::Connection& c, bool viewable) {
  std::vector<xcb_window_t> windows;
  xcb_query_tree_reply_t* tree =
      xcb_query_tree_reply(c.xcb, xcb_query_tree(c.xcb, c.root()), nullptr);
  if (tree == nullptr) return windows;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  const int count = xcb_query_tree_children_length(tree);
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  cookies.reserve(count);
  for (int i = 0; i < count; ++i) {
    cookies.push_back(xcb_get_window_attributes(c.xcb, children[i]));
  }
  for (int i = 0; i < count; ++i) {
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(c.xcb, cookies[i], nullptr);
    if (attributes != nullptr &&
        (attributes->map_state == XCB_MAP_STATE_VIEWABLE) == viewable) {
      windows.push_back(children[i]);
    }
    std::free(attributes);
  }
  std::free(tree);
  return windows;
}

}  // namespace

std::unique_ptr<DesktopWindows> DesktopWindows::connect(std::string* why) {
  auto fail = [why](const char* reason) {
    if (why != nullptr) *why = reason;
    return nullptr;
  };
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return fail(wayland != nullptr && *wayland != '\0' ? "Wayland session without an X display"
                                                       : "DISPLAY is not set");
  }
  auto c = std::make_unique<Connection>();
  c->xcb = xcb_connect(display, &c->screen);
  if (xcb_connection_has_error(c->xcb) != 0) return fail("cannot connect to the X display");
  xcb_intern_atom_cookie_t* atoms = xcb_ewmh_init_atoms(c->xcb, &c->ewmh);
  if (atoms == nullptr || xcb_ewmh_init_atoms_replies(&c->ewmh, atoms, nullptr) == 0) {
    return fail("the X display answered no atoms");
  }
  c->ewmhReady = true;
  if (c->screen < 0 || c->screen >= c->ewmh.nb_screens) return fail("no such X screen");
  c->host = hostName();
  return std::unique_ptr<DesktopWindows>(new DesktopWindows(std::move(c)));
}

DesktopWindows::DesktopWindows(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

DesktopWindows::~DesktopWindows() = default;

bool DesktopWindows::connected() const {
  return xcb_connection_has_error(connection_->xcb) == 0;
}

std::vector<TopLevelWindow> DesktopWindows::list(bool withHidden) {
  Connection& c = *connection_;
  // Errors of requests without replies (a window gone before its raise) arrive as events;
  // nobody reads them, so they must not pile up.
  while (xcb_generic_event_t* event = xcb_poll_for_event(c.xcb)) std::free(event);
  c.managed = ewmhManagerRuns(c);
  std::vector<xcb_window_t> windows = c.managed ? managedClients(c) : rootChildren(c, true);
  if (withHidden) {
    // A window made but never shown is no client of the window manager yet: it is one of the
    // root's unmapped children, as a withdrawn one is again.
    for (xcb_window_t child : rootChildren(c, false)) {
      if (std::find(windows.begin(), windows.end(), child) == windows.end()) {
        windows.push_back(child);
      }
    }
  }

  // All questions first, then all answers: one round trip for the whole list.
  struct Questions {
    xcb_get_property_cookie_t machine;
    xcb_get_property_cookie_t pid;
  };
  std::vector<Questions> questions;
  questions.reserve(windows.size());
  for (xcb_window_t window : windows) {
    questions.push_back(
        {xcb_icccm_get_wm_client_machine(c.xcb, window), xcb_ewmh_get_wm_pid(&c.ewmh, window)});
  }
  std::vector<TopLevelWindow> out;
  out.reserve(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    bool local = false;
    xcb_icccm_get_text_property_reply_t machine;
    if (xcb_icccm_get_wm_client_machine_reply(c.xcb, questions[i].machine, &machine, nullptr) !=
        0) {
      local = !c.host.empty() &&
              std::string_view(machine.name, machine.name_len) == std::string_view(c.host);
      xcb_icccm_get_text_property_reply_wipe(&machine);
    }
    std::uint32_t pid = 0;
    if (xcb_ewmh_get_wm_pid_reply(&c.ewmh, questions[i].pid, &pid, nullptr) == 0 || !local) {
      pid = 0;
    }
    out.push_back({windows[i], pid});
  }
  return out;
}

std::string DesktopWindows::title(WindowId window, std::size_t maxCharacters) {
  Connection& c = *connection_;
  xcb_get_property_cookie_t utf8 = xcb_ewmh_get_wm_name(&c.ewmh, window);
  xcb_get_property_cookie_t legacy = xcb_icccm_get_wm_name(c.xcb, window);
  std::string text;
  bool found = false;
  xcb_ewmh_get_utf8_strings_reply_t name;
  if (xcb_ewmh_get_wm_name_reply(&c.ewmh, utf8, &name, nullptr) != 0) {
    text.assign(name.strings, name.strings_len);
    found = true;
    xcb_ewmh_get_utf8_strings_reply_wipe(&name);
  }
  xcb_icccm_get_text_property_reply_t property;
  if (xcb_icccm_get_wm_name_reply(c.xcb, legacy, &property, nullptr) != 0) {
    if (!found) {
      std::string_view bytes(property.name, property.name_len);
      text = property.encoding == XCB_ATOM_STRING ? latin1ToUtf8(bytes) : std::string(bytes);
    }
    xcb_icccm_get_text_property_reply_wipe(&property);
  }
  // A property may carry its terminating zero.
  if (auto end = text.find('\0'); end != std::string::npos) text.resize(end);
  return cutCharacters(text, maxCharacters);
}

void DesktopWindows::makeTopmost(WindowId window) {
  Connection& c = *connection_;
  xcb_ewmh_request_change_wm_state(&c.ewmh, c.screen, window, XCB_EWMH_WM_STATE_ADD,
                                   c.ewmh._NET_WM_STATE_ABOVE, XCB_NONE,
                                   XCB_EWMH_CLIENT_SOURCE_TYPE_NORMAL);
  if (!c.managed) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c.xcb, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  }
  xcb_flush(c.xcb);
}

}  // namespace qm::platform
