// The desktop session a program belongs to, and whether it still lives. A logout ends the
// display server and the session bus, and logind marks the login session closing; a later login
// may bring a new display server on the same display number, so each part is remembered with
// the process that served it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

struct SessionMark {
  std::string display;  // "wayland:<socket path>" from $WAYLAND_DISPLAY, else $DISPLAY; "" none
  long long displayServer = 0;  // pid serving it when the mark was made; 0 unknown
  std::string bus;              // $DBUS_SESSION_BUS_ADDRESS; "" none
  long long busServer = 0;
  std::string login;  // logind session id; "" none

  friend bool operator==(const SessionMark&, const SessionMark&) = default;
};

// The session of this process, as its environment and logind name it.
SessionMark currentSession();

// "" while every part of the mark that can be checked lives; otherwise what ended ("display :3
// gone"). A display or bus on another machine (TCP) is not checked. With askLogin, logind is
// asked about the login session too (when there is one to ask).
std::string sessionGone(const SessionMark& mark, bool askLogin);

// One line per part ("display=:3"), and back; nullopt for text that is not a mark.
std::string sessionMarkText(const SessionMark& mark);
std::optional<SessionMark> parseSessionMark(std::string_view text);

}  // namespace qm::platform
