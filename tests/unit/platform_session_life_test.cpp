// The desktop session's mark and its liveness: a display or bus is gone when nothing accepts on
// its socket, and replaced when another process serves it (a new login on the same display
// number); what cannot be checked from here counts as alive.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "../fixtures/platform_helper/helper_client.h"
#include "platform/session_life.h"

namespace qm::platform {
namespace {

// A listening unix socket: a path, or an abstract name (leading '@').
class Listener {
 public:
  explicit Listener(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path, sizeof address.sun_path - 1);
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      length += 1;
    }
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 128) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

std::string uniqueName(const std::string& stem) {
  return stem + std::to_string(::getpid());
}

TEST(SessionMark, TextRoundTripsAndOddTextIsNoMark) {
  SessionMark mark{":3", 41, "unix:path=/run/user/1000/bus,guid=ab", 42, "c7"};
  EXPECT_EQ(parseSessionMark(sessionMarkText(mark)), mark);
  EXPECT_EQ(parseSessionMark(sessionMarkText(SessionMark{})), SessionMark{});
  for (const char* odd :
       {"", "display=:3\n", "display=:3\ndisplayServer=x\nbus=\nbusServer=0\nlogin=\n",
        "display=:3\ndisplayServer=1\nbus=\nbusServer=0\nlogin=\nextra=1\n", "no equals sign"}) {
    EXPECT_FALSE(parseSessionMark(odd)) << odd;
  }
}

TEST(SessionMark, BusAndDisplayAreGoneWithTheirSocketOrReplacedWithTheirServer) {
  testing::PrivateRuntime runtime;
  const std::string path = runtime.root() / "bus";
  const std::string abstract = uniqueName("/tmp/quillmark-test-bus-");
  // X displays listen on "@/tmp/.X11-unix/X<n>" too: a free high number is ours to play.
  const std::string display = ":" + std::to_string(60000 + ::getpid() % 5000);
  const std::string displaySocket = "@/tmp/.X11-unix/X" + display.substr(1);
  const long long self = ::getpid();

  struct Case {
    SessionMark mark;
    std::string gone;  // while the listeners run
  };
  std::vector<Case> cases = {
      {{"", 0, "unix:path=" + path + ",guid=1", 0, ""}, ""},
      {{"", 0, "unix:path=" + path, self, ""}, ""},
      {{"", 0, "unix:abstract=" + abstract + ",guid=1", self, ""}, ""},
      {{"", 0, "unix:path=" + path, 1, ""},
       "session bus unix:path=" + path + " served by another process"},
      {{"", 0, "unix:path=" + path + "-none", 0, ""},
       "session bus unix:path=" + path + "-none gone"},
      {{"", 0, "tcp:host=localhost,port=1", 0, ""}, ""},
      {{display, self, "", 0, ""}, ""},
      {{display + ".0", 0, "", 0, ""}, ""},
      {{"unix" + display, 1, "", 0, ""}, "display unix" + display + " served by another process"},
      {{"otherhost:0", 0, "", 0, ""}, ""},
      {{"wayland:" + path, 0, "", 0, ""}, ""},
  };
  {
    Listener bus(path);
    Listener abstractBus("@" + abstract);
    Listener x(displaySocket);
    ASSERT_TRUE(bus.ok() && abstractBus.ok() && x.ok());
    for (const Case& c : cases) {
      EXPECT_EQ(sessionGone(c.mark, false), c.gone) << sessionMarkText(c.mark);
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    SessionMark current = currentSession();
    EXPECT_EQ(current.display, display);
    EXPECT_EQ(current.displayServer, self);
    EXPECT_EQ(current.busServer, self);
    EXPECT_EQ(sessionGone(current, false), "");
  }
  ::unlink(path.c_str());
  // With the listeners gone (a logout) every checked part says so.
  EXPECT_EQ(sessionGone(cases[0].mark, false), "session bus " + cases[0].mark.bus + " gone");
  EXPECT_EQ(sessionGone(cases[2].mark, false), "session bus " + cases[2].mark.bus + " gone");
  EXPECT_EQ(sessionGone(cases[6].mark, false), "display " + display + " gone");
  EXPECT_EQ(sessionGone(cases[5].mark, false), "");
  ::unsetenv("DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(currentSession().display, "");
}

}  // namespace
}  // namespace qm::platform
