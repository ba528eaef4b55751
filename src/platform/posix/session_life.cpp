/*
 * Records the current desktop session and later tells whether part of it has ended. currentSession
 * notes the display and session-bus addresses from the environment, the pid serving each one's
 * local socket, and the logind session id. sessionGone reconnects to those sockets and returns a
 * reason text when none answers, or when a different pid now serves one. It checks logind only
 * when asked, and an empty string means nothing was found gone.
 */
#include "platform/session_life.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef QUILLMARK_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/posix/internal.h"

namespace qm::platform {

namespace {

using posix::UniqueFd;

// Marks a display value as a Wayland socket path rather than an X display.
constexpr char kWaylandPrefix[] = "wayland:";

// A local socket to try: a path, or (leading '@') an abstract name.
struct LocalSocket {
  std::string name;
};

// kServed means a connect succeeded or the queue was full; kGone means every candidate failed;
// kNotChecked means there was nothing to try or no socket could be made.
enum class Reach { kServed, kGone, kNotChecked };

// Connects and closes again; the peer's pid through SO_PEERCRED.
Reach reach(const std::vector<LocalSocket>& candidates, long long* server) {
  if (candidates.empty()) return Reach::kNotChecked;
  for (const LocalSocket& candidate : candidates) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Empty names and names too long for sun_path are skipped; if every name is skipped, the
    // result is kGone.
    if (candidate.name.empty() || candidate.name.size() >= sizeof address.sun_path) continue;
    std::memcpy(address.sun_path, candidate.name.data(), candidate.name.size());
    // An abstract name's length excludes any terminator; a path adds one byte for its terminating
    // null.
    socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + candidate.name.size());
    if (candidate.name[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      length += 1;
    }
    // Without waiting: a server that is stuck, or whose queue is full, is still there.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return Reach::kNotChecked;
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    // On a non-blocking unix socket EAGAIN means a full backlog: the server exists, but its pid is
    // unknown (0).
    if (rc != 0 && errno == EAGAIN) {
      *server = 0;
      return Reach::kServed;
    }
    // Any other failure, such as a refused connection or a missing file, moves on to the next
    // candidate.
    if (rc != 0) continue;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    *server = ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0
                  ? credentials.pid
                  : 0;
    return Reach::kServed;
  }
  return Reach::kGone;
}

// The local sockets of an X display (":3", ":3.0", "unix:3"); none for one over TCP.
std::vector<LocalSocket> displaySockets(const std::string& display) {
  // After the prefix the whole rest is the socket path.
  if (display.starts_with(kWaylandPrefix)) {
    return {{display.substr(sizeof kWaylandPrefix - 1)}};
  }
  std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = display.substr(0, colon);
  // A remote host means TCP, which has no local socket to check.
  if (!host.empty() && host != "unix") return {};
  std::string number = display.substr(colon + 1);
  // The screen suffix is dropped, e.g. ":3.0" gives "3".
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return {};
  const std::string path = "/tmp/.X11-unix/X" + number;
  // The abstract socket is tried first, then the file, e.g. ":3" gives "@/tmp/.X11-unix/X3", then
  // "/tmp/.X11-unix/X3".
  return {{"@" + path}, {path}};
}

// The unix sockets of a D-Bus address ("unix:path=/x,guid=..;unix:abstract=/y"); none for
// other transports.
std::vector<LocalSocket> busSockets(const std::string& address) {
  std::vector<LocalSocket> out;
  std::size_t start = 0;
  // The <= also visits an empty last entry, which fails the "unix:" test and is skipped.
  while (start <= address.size()) {
    std::size_t end = address.find(';', start);
    if (end == std::string::npos) end = address.size();
    std::string entry = address.substr(start, end - start);
    start = end + 1;
    if (!entry.starts_with("unix:")) continue;
    std::size_t keyStart = 5;
    while (keyStart < entry.size()) {
      std::size_t keyEnd = entry.find(',', keyStart);
      if (keyEnd == std::string::npos) keyEnd = entry.size();
      std::string pair = entry.substr(keyStart, keyEnd - keyStart);
      keyStart = keyEnd + 1;
      // Only path and abstract keys count, e.g. "unix:path=/x,guid=g" gives "/x".
      if (pair.starts_with("path=")) out.push_back({pair.substr(5)});
      if (pair.starts_with("abstract=")) out.push_back({"@" + pair.substr(9)});
    }
  }
  return out;
}

std::string partGone(const char* what, const std::string& name, long long expected,
                     const std::vector<LocalSocket>& sockets) {
  long long server = 0;
  Reach reached = reach(sockets, &server);
  if (reached == Reach::kGone) return std::string(what) + " " + name + " gone";
  // A change of server is reported only when both pids are known and they differ.
  if (reached == Reach::kServed && expected != 0 && server != 0 && server != expected) {
    return std::string(what) + " " + name + " served by another process";
  }
  return "";
}

long long serverOf(const std::vector<LocalSocket>& sockets) {
  long long server = 0;
  // 0 when nothing is served or the peer's pid could not be learned.
  return reach(sockets, &server) == Reach::kServed ? server : 0;
}

#ifdef QUILLMARK_HAVE_SDBUS

constexpr char kLogin[] = "org.freedesktop.login1";
constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";
constexpr std::uint64_t kCallTimeoutUs = 2'000'000;

struct Bus {
  ~Bus() {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
  }
  sd_bus* bus = nullptr;
};

std::string loginSessionId() {
  Bus system;
  if (sd_bus_open_system(&system.bus) < 0) return "";
  sd_bus_set_method_call_timeout(system.bus, kCallTimeoutUs);
  char* id = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int rc = sd_bus_get_property_string(system.bus, kLogin, "/org/freedesktop/login1/session/auto",
                                      kSessionInterface, "Id", &error, &id);
  sd_bus_error_free(&error);
  // Any failure gives "", which later turns the login check off.
  std::string out = rc >= 0 && id != nullptr ? id : "";
  std::free(id);
  return out;
}

// "" while logind knows the session and it is not closing, or when logind cannot be asked.
std::string loginGone(const std::string& id) {
  Bus system;
  if (sd_bus_open_system(&system.bus) < 0) return "";
  sd_bus_set_method_call_timeout(system.bus, kCallTimeoutUs);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int rc = sd_bus_call_method(system.bus, kLogin, "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "GetSession", &error, &reply, "s",
                              id.c_str());
  if (rc < 0) {
    // Only NoSuchSession counts as gone; any other bus error means logind could not be asked.
    const bool unknown = sd_bus_error_has_name(&error, "org.freedesktop.login1.NoSuchSession");
    sd_bus_error_free(&error);
    return unknown ? "login session " + id + " gone" : "";
  }
  const char* path = nullptr;
  std::string sessionPath;
  if (sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr) sessionPath = path;
  sd_bus_message_unref(reply);
  if (sessionPath.empty()) return "";
  char* state = nullptr;
  rc = sd_bus_get_property_string(system.bus, kLogin, sessionPath.c_str(), kSessionInterface,
                                  "State", &error, &state);
  sd_bus_error_free(&error);
  std::string value = rc >= 0 && state != nullptr ? state : "";
  std::free(state);
  // Among session states only "closing" is reported.
  return value == "closing" ? "login session " + id + " closing" : "";
}

#else

std::string loginSessionId() {
  return "";
}
std::string loginGone(const std::string&) {
  return "";
}

#endif

}  // namespace

SessionMark currentSession() {
  SessionMark mark;
  if (const char* wayland = posix::envValue("WAYLAND_DISPLAY")) {
    std::string path = wayland;
    const char* runtime = posix::envValue("XDG_RUNTIME_DIR");
    // A relative Wayland name is joined to XDG_RUNTIME_DIR; if that is unset, it becomes "/" plus
    // the name.
    if (!path.starts_with("/")) path = std::string(runtime != nullptr ? runtime : "") + "/" + path;
    mark.display = kWaylandPrefix + path;
  } else if (const char* x11 = posix::envValue("DISPLAY")) {
    mark.display = x11;
  }
  // With no display the socket list is empty, so the display server is recorded as 0.
  mark.displayServer = serverOf(displaySockets(mark.display));
  if (const char* bus = posix::envValue("DBUS_SESSION_BUS_ADDRESS")) mark.bus = bus;
  mark.busServer = serverOf(busSockets(mark.bus));
  mark.login = loginSessionId();
  return mark;
}

// Checks the display, then the bus, then logind, and returns the first reason found.
std::string sessionGone(const SessionMark& mark, bool askLogin) {
  if (!mark.display.empty()) {
    std::string why =
        partGone("display", mark.display, mark.displayServer, displaySockets(mark.display));
    if (!why.empty()) return why;
  }
  if (!mark.bus.empty()) {
    std::string why = partGone("session bus", mark.bus, mark.busServer, busSockets(mark.bus));
    if (!why.empty()) return why;
  }
  if (askLogin && !mark.login.empty()) return loginGone(mark.login);
  return "";
}

}  // namespace qm::platform
