/*
 * Watches the caller's login session through logind on the system bus and turns its signals into
 * session codes. start() finds the session's object path, reads its initial Remote and Active
 * properties, and subscribes to Lock, Unlock, PropertiesChanged and SessionRemoved. The caller
 * polls fd() for events() with timeoutMs() and then calls process(), which runs every pending bus
 * callback. The callbacks append codes to the vector passed to that process() call. A logoff is
 * reported at most once, and after it no other connect or disconnect code is reported.
 */
#include "platform/posix/session_watch.h"

#ifdef QUILLMARK_HAVE_SDBUS
#include <systemd/sd-bus.h>

#include <poll.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#endif

#include "platform/channel.h"

namespace qm::platform::posix {

#ifndef QUILLMARK_HAVE_SDBUS

// Without the system bus library every open fails with a null watch, and the reason is written
// only when whyNot is given.
std::unique_ptr<SessionWatch> SessionWatch::open(std::string* whyNot) {
  if (whyNot != nullptr) *whyNot = "built without system bus support";
  return nullptr;
}

#else

namespace {

constexpr char kLogin[] = "org.freedesktop.login1";
constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";
constexpr std::uint64_t kCallTimeoutUs = 2'000'000;

// sd-bus calls return a negative errno, so the text falls back to strerror of its magnitude when
// the error object carries neither a message nor a name.
std::string describe(const sd_bus_error& error, int rc) {
  if (error.message != nullptr) return error.message;
  if (error.name != nullptr) return error.name;
  return std::strerror(rc < 0 ? -rc : rc);
}

// Owns one sd_bus_error and frees it when it goes out of scope, so every early return in start()
// releases whatever a failed call filled in.
class BusError {
 public:
  ~BusError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  const sd_bus_error& operator*() const { return error_; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

class LogindWatch : public SessionWatch {
 public:
  // The match slots are released before the bus connection is flushed, closed and dropped.
  ~LogindWatch() override {
    for (sd_bus_slot* slot : slots_) sd_bus_slot_unref(slot);
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }

  // The steps run in order: open the bus, resolve the session id through "auto", turn the id into
  // an object path, read the initial state, then subscribe. whyNot must not be null. On any
  // failure it returns false, and the destructor releases whatever was set up so far.
  bool start(std::string* whyNot) {
    int rc = sd_bus_open_system(&bus_);
    if (rc < 0) {
      *whyNot = std::string("no system bus (") + std::strerror(-rc) + ")";
      return false;
    }
    // 2,000,000 µs, so each blocking call below waits at most two seconds.
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutUs);
    // "auto": the caller's own session, else the user's display session.
    BusError error;
    char* id = nullptr;
    rc = sd_bus_get_property_string(bus_, kLogin, "/org/freedesktop/login1/session/auto",
                                    kSessionInterface, "Id", error.get(), &id);
    if (rc < 0) {
      *whyNot = "no login session (" + describe(*error, rc) + ")";
      return false;
    }
    sd_bus_message* reply = nullptr;
    rc = sd_bus_call_method(bus_, kLogin, "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "GetSession", error.get(), &reply,
                            "s", id);
    // The id string is allocated by sd_bus_get_property_string and is no longer needed once
    // GetSession has been sent.
    std::free(id);
    const char* path = nullptr;
    if (rc >= 0) rc = sd_bus_message_read(reply, "o", &path);
    // path points into the reply, so it is copied into path_ before the reply is released.
    if (rc >= 0) path_ = path;
    sd_bus_message_unref(reply);
    if (rc < 0) {
      *whyNot = "login session not found (" + describe(*error, rc) + ")";
      return false;
    }
    // The return codes of the two reads below are not checked; these initial values stand for a
    // session that is local and active.
    int remote = 0;
    int active = 1;
    sd_bus_get_property_trivial(bus_, kLogin, path_.c_str(), kSessionInterface, "Remote", nullptr,
                                'b', &remote);
    sd_bus_get_property_trivial(bus_, kLogin, path_.c_str(), kSessionInterface, "Active", nullptr,
                                'b', &active);
    remote_ = remote != 0;
    active_ = active != 0;

    struct Match {
      const char* interface;
      const char* member;
      sd_bus_message_handler_t handler;
    };
    // SessionRemoved comes from the manager object, while the other three signals are matched on
    // the session's own path.
    const Match matches[] = {
        {kSessionInterface, "Lock", &LogindWatch::onLock},
        {kSessionInterface, "Unlock", &LogindWatch::onUnlock},
        {"org.freedesktop.DBus.Properties", "PropertiesChanged", &LogindWatch::onProperties},
        {"org.freedesktop.login1.Manager", "SessionRemoved", &LogindWatch::onRemoved},
    };
    for (const Match& match : matches) {
      sd_bus_slot* slot = nullptr;
      // The manager match is recognised by its handler, which selects the object path below.
      const bool manager = match.handler == &LogindWatch::onRemoved;
      // this is passed as userdata to every handler, and the slots are released in the destructor
      // before the watch goes away.
      rc = sd_bus_match_signal(bus_, &slot, kLogin,
                               manager ? "/org/freedesktop/login1" : path_.c_str(), match.interface,
                               match.member, match.handler, this);
      if (rc < 0) {
        *whyNot = std::string("session signals not available (") + std::strerror(-rc) + ")";
        return false;
      }
      slots_.push_back(slot);
    }
    return true;
  }

  int fd() const override { return sd_bus_get_fd(bus_); }
  short events() const override {
    int events = sd_bus_get_events(bus_);
    // If the bus cannot report what it waits for, the descriptor is polled for reading.
    return static_cast<short>(events < 0 ? POLLIN : events);
  }
  // sd_bus_get_timeout gives an absolute CLOCK_MONOTONIC time in µs, and UINT64_MAX or a failure
  // means no timeout (-1). The remaining time is rounded up to whole ms: 1,500 µs left gives (1500
  // + 999) / 1000 = 2. The result is capped at 60,000 ms.
  int timeoutMs() const override {
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
    if (until <= nowUs) return 0;
    std::uint64_t ms = (until - nowUs + 999) / 1000;
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
  }

  // sink_ is set only for the length of this call, so handlers run by sd_bus_process append to
  // codes. The loop stops when nothing is left to process (0) or on an error, and an error returns
  // false.
  bool process(std::vector<int>& codes) override {
    sink_ = &codes;
    int rc;
    while ((rc = sd_bus_process(bus_, nullptr)) > 0) {
    }
    sink_ = nullptr;
    return rc >= 0;
  }

 private:
  // A code raised outside process() has no sink and is dropped.
  void report(int code) {
    if (sink_ != nullptr) sink_->push_back(code);
  }

  static int onLock(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<LogindWatch*>(self)->report(kSessionLock);
    // Returning 0 leaves the message to any other match that wants it.
    return 0;
  }
  static int onUnlock(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<LogindWatch*>(self)->report(kSessionUnlock);
    return 0;
  }
  // The end of the session, said once: a closing session also loses its seat, and that is a
  // logout, not a switch of user.
  void loggedOff() {
    if (!loggedOff_) {
      loggedOff_ = true;
      report(kSessionLogoff);
    }
  }
  // This asks the bus synchronously for State, and any failure counts as not closing.
  bool closing() {
    char* state = nullptr;
    int rc = sd_bus_get_property_string(bus_, kLogin, path_.c_str(), kSessionInterface, "State",
                                        nullptr, &state);
    bool closing = rc >= 0 && state != nullptr && std::strcmp(state, "closing") == 0;
    std::free(state);
    return closing;
  }
  // SessionRemoved(s id, o path): logind has let go of the session.
  static int onRemoved(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindWatch*>(userdata);
    const char* id = nullptr;
    const char* path = nullptr;
    // SessionRemoved is sent for every session, so only the one whose path equals ours counts.
    if (sd_bus_message_read(message, "so", &id, &path) >= 0 && path != nullptr &&
        self->path_ == path) {
      self->loggedOff();
    }
    return 0;
  }
  // PropertiesChanged(s interface, a{sv} changed, as invalidated): "Active" is the session
  // gaining or losing its seat (a switch of user or a disconnected remote session).
  static int onProperties(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindWatch*>(userdata);
    const char* interface = nullptr;
    // Changes on other interfaces at the same path are ignored, and a message that cannot be read
    // is left without effect.
    if (sd_bus_message_read(message, "s", &interface) < 0 ||
        std::strcmp(interface, kSessionInterface) != 0 ||
        sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) {
      return 0;
    }
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(message, "s", &name) < 0) return 0;
      if (std::strcmp(name, "Active") == 0 &&
          sd_bus_message_enter_container(message, 'v', "b") > 0) {
        int active = 0;
        if (sd_bus_message_read(message, "b", &active) < 0) return 0;
        sd_bus_message_exit_container(message);
        // Only a real change of Active counts, so a repeated value raises no code.
        if ((active != 0) != self->active_) {
          self->active_ = active != 0;
          // The code comes from the session kind and the new state: a remote session going
          // inactive gives kSessionRemoteDisconnect, and a local one becoming active gives
          // kSessionConsoleConnect.
          int code = self->remote_
                         ? (self->active_ ? kSessionRemoteConnect : kSessionRemoteDisconnect)
                         : (self->active_ ? kSessionConsoleConnect : kSessionConsoleDisconnect);
          // Losing the seat while the session is closing is reported as the logoff instead of a
          // disconnect. After the logoff, no further connect or disconnect is reported.
          if (!self->active_ && self->closing()) {
            self->loggedOff();
          } else if (!self->loggedOff_) {
            self->report(code);
          }
        }
      } else if (std::strcmp(name, "State") == 0 &&
                 sd_bus_message_enter_container(message, 'v', "s") > 0) {
        const char* state = nullptr;
        if (sd_bus_message_read(message, "s", &state) < 0) return 0;
        sd_bus_message_exit_container(message);
        if (state != nullptr && std::strcmp(state, "closing") == 0) self->loggedOff();
      } else if (sd_bus_message_skip(message, "v") < 0) {
        return 0;
      }
      // Leaves the dictionary entry that was entered at the top of the loop.
      sd_bus_message_exit_container(message);
    }
    // A State that changed without its value (invalidated) is asked for.
    if (sd_bus_message_exit_container(message) >= 0 &&
        sd_bus_message_enter_container(message, 'a', "s") > 0) {
      const char* invalidated = nullptr;
      while (sd_bus_message_read(message, "s", &invalidated) > 0) {
        if (std::strcmp(invalidated, "State") == 0 && self->closing()) self->loggedOff();
      }
    }
    return 0;
  }

  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  std::string path_;
  bool remote_ = false;
  // Assumed active until the Active property is read in start().
  bool active_ = true;
  // Once set, it is never cleared for the life of the watch.
  bool loggedOff_ = false;
  // Non-null only while process() runs.
  std::vector<int>* sink_ = nullptr;
};

}  // namespace

// The reason is collected locally because start() writes to it unconditionally, while whyNot may
// be null.
std::unique_ptr<SessionWatch> SessionWatch::open(std::string* whyNot) {
  std::string reason;
  auto watch = std::make_unique<LogindWatch>();
  if (!watch->start(&reason)) {
    if (whyNot != nullptr) *whyNot = reason;
    return nullptr;
  }
  return watch;
}

#endif

}  // namespace qm::platform::posix
