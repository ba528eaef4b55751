// Window promotion through the real server on a private X desktop: new windows that appear while
// an adapter call runs are made topmost ("topuidetect": the server's own, "topuialldetect":
// everyone's); windows that were there before (shown or still hidden) and input-method windows
// never are. The state is read back from the X server with xprop. Without any display the
// requests still answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "../fixtures/scripted_component/scripted_component.h"
#include "server_harness.h"
#include "x_desktop.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// A call of the scripted component; its script decides whether the call shows a window.
HttpResponse callSubject(HttpsClient& page, const std::string& id, const std::string& flag) {
  std::string json = jsonObject({{"SessionId", id},
                                 {"FunctionName", "CAPICertGetSubject"},
                                 {"strCert", "MIIB"},
                                 {"iFlags", "0"}});
  if (!flag.empty()) {
    json.back() = ',';
    json += "\"" + flag + "\":\"true\"}";
  }
  return page.post(json);
}

template <bool kWindowManager>
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop.ready()) << desktop.output(); }

  // Starts the server and opens a session (which creates the component instance).
  void startServing() {
    server.emplace(root);
    ASSERT_TRUE(server->waitServing()) << server->logText();
    HttpResponse opened = page.open();
    ASSERT_EQ(opened.result(), "0") << opened.body;
    id = opened.value("SessionID");
  }

  // Sends the call with the flag in the background; while it runs, opens windows of another
  // process once the promotion is on and watches the window titled `watched` (shown by the
  // server) for the topmost state. Returns the call's result.
  std::string callWhileOpening(const std::string& flag, const std::string& enableLog,
                               const std::vector<std::string>& otherWindows,
                               const std::string& watched, bool* watchedWasAbove) {
    auto call = std::async(std::launch::async, [&] {
      HttpsClient other;
      return callSubject(other, id, flag).result();
    });
    EXPECT_TRUE(server->waitLog(enableLog));
    EXPECT_TRUE(desktop.openWindows(otherWindows));
    // The watcher must have seen the new windows for the checks to mean anything.
    EXPECT_EQ(call.wait_for(700ms), std::future_status::timeout)
        << "the call ended too early to see the other process's windows";
    *watchedWasAbove = false;
    while (call.wait_for(0s) != std::future_status::ready) {
      *watchedWasAbove = *watchedWasAbove || desktop.isAbove(watched);
    }
    return call.get();
  }

  TempRoot root;
  XDesktop desktop{root, kWindowManager};
  std::optional<ServerProcess> server;
  HttpsClient page;
  std::string id;
};

using TopWindowTest = DesktopTest<true>;
using TopWindowWithoutWindowManagerTest = DesktopTest<false>;

TEST_F(TopWindowTest, ComponentModeRaisesOnlyNewWindowsOfTheServer) {
  ASSERT_TRUE(desktop.openWindows({"Before"}));
  root.writeScript("create window Early\nCAPICertGetSubject window Mine 2500\n");
  startServing();
  ASSERT_NE(desktop.windowState("Early"), "") << "the component's first window is missing";

  bool mineAbove = false;
  EXPECT_EQ(callWhileOpening("topuidetect", "Set top component UI: Enable", {"Theirs"}, "Mine",
                             &mineAbove),
            "CAPICertGetSubject");
  EXPECT_TRUE(mineAbove) << server->logText();
  for (const char* title : {"Early", "Before", "Theirs"}) {
    EXPECT_FALSE(desktop.isAbove(title)) << title << ": " << desktop.windowState(title);
  }
  EXPECT_EQ(server->logCount("Set UI top: Mine"), 1u);
  EXPECT_EQ(server->logCount("Set UI top: Complete"), 1u);
}

TEST_F(TopWindowTest, AllWindowsModeRaisesEveryNewWindowButInputMethods) {
  ASSERT_TRUE(desktop.openWindows({"Before"}));
  root.writeScript("CAPICertGetSubject window Mine 2500\n");
  startServing();

  const std::string longTitle(600, 'L');
  bool mineAbove = false;
  EXPECT_EQ(
      callWhileOpening("topuialldetect", "Set top all system UI: Enable",
                       {"Theirs", "Default IME", "MSCTFIME UI", longTitle}, "Mine", &mineAbove),
      "CAPICertGetSubject");
  EXPECT_TRUE(mineAbove) << server->logText();
  EXPECT_TRUE(desktop.isAbove("Theirs")) << desktop.windowState("Theirs") << server->logText();
  for (const char* title : {"Before", "Default IME", "MSCTFIME UI"}) {
    EXPECT_FALSE(desktop.isAbove(title)) << title << ": " << desktop.windowState(title);
    EXPECT_FALSE(server->logHas(std::string("Set UI top: ") + title));
  }
  // Each new window once, though the watcher saw them in several rounds.
  EXPECT_EQ(server->logCount("Set UI top: Theirs"), 1u);
  EXPECT_EQ(server->logCount("Set UI top: Complete"), 3u);
  // Titles are read up to 512 characters.
  EXPECT_TRUE(server->logHas("Set UI top: " + longTitle.substr(0, 512)));
  EXPECT_FALSE(server->logHas("Set UI top: " + longTitle.substr(0, 513)));
}

// A window the component made hidden before the call and shows during it existed at the
// snapshot: it is not new and is left where it is.
TEST_F(TopWindowTest, AWindowMadeHiddenBeforeTheCallIsNotPromotedWhenShown) {
  root.writeScript("create hidden Prepared\nCAPICertGetSubject show 2500\n");
  startServing();
  EXPECT_EQ(callSubject(page, id, "topuidetect").result(), "CAPICertGetSubject");
  EXPECT_NE(desktop.windowState("Prepared"), "") << "the hidden window was never shown";
  EXPECT_FALSE(desktop.isAbove("Prepared")) << desktop.windowState("Prepared");
  EXPECT_FALSE(server->logHas("Set UI top: Prepared")) << server->logText();
}

TEST_F(TopWindowTest, ListGrowsPast256AndKeepsItsSize) {
  ASSERT_TRUE(desktop.openWindows({"Many=260"}));
  startServing();

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(callSubject(page, id, "topuialldetect").result(), "CAPICertGetSubject");
  }
  // Grown during the first snapshot only: the second start allocated 512 already.
  EXPECT_EQ(server->logCount("Resize WNDListSize to 512"), 1u) << server->logText();
  EXPECT_FALSE(server->logHas("Resize WNDListSize to 1024"));
  EXPECT_FALSE(server->logHas("Set UI top: "));
  EXPECT_FALSE(desktop.isAbove("Many 260"));
}

// Without an EWMH window manager the root's mapped children are the top-level windows.
TEST_F(TopWindowWithoutWindowManagerTest, MappedRootChildrenAreWatched) {
  ASSERT_TRUE(desktop.openWindows({"Before"}));
  root.writeScript("CAPICertGetSubject window Mine 2500\n");
  startServing();

  bool ignored = false;
  EXPECT_EQ(callWhileOpening("topuialldetect", "Set top all system UI: Enable", {"Theirs"}, "Mine",
                             &ignored),
            "CAPICertGetSubject");
  EXPECT_EQ(server->logCount("Set UI top: Mine"), 1u) << server->logText();
  EXPECT_EQ(server->logCount("Set UI top: Theirs"), 1u);
  EXPECT_FALSE(server->logHas("Set UI top: Before"));
}

TEST_F(TopWindowWithoutWindowManagerTest, AWindowMadeHiddenBeforeTheCallIsNotWatched) {
  root.writeScript("create hidden Prepared\nCAPICertGetSubject show 2500\n");
  startServing();
  EXPECT_EQ(callSubject(page, id, "topuialldetect").result(), "CAPICertGetSubject");
  EXPECT_FALSE(server->logHas("Set UI top: Prepared")) << server->logText();
}

TEST(TopWindowWithoutDisplay, RequestsStillAnswer) {
  struct Case {
    const char* display;  // nullptr: unset
    const char* wayland;
    const char* reason;
  };
  // The last: a display whose X server is not there (no Xvfb on that number).
  for (const Case& c : {Case{nullptr, nullptr, "DISPLAY is not set"},
                        Case{nullptr, "wayland-0", "Wayland session without an X display"},
                        Case{":731", nullptr, "cannot connect to the X display"}}) {
    SCOPED_TRACE(c.reason);
    c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
    c.wayland ? setenv("WAYLAND_DISPLAY", c.wayland, 1) : unsetenv("WAYLAND_DISPLAY");
    TempRoot root;
    ServerProcess server(root);
    ASSERT_TRUE(server.waitServing()) << server.logText();
    HttpsClient page;
    std::string id = page.open().value("SessionID");
    for (const char* flag : {"topuidetect", "topuialldetect"}) {
      EXPECT_EQ(callSubject(page, id, flag).result(), "CAPICertGetSubject") << flag;
    }
    // One line per start.
    EXPECT_EQ(server.logCount(std::string("No X display, ") + c.reason), 2u) << server.logText();
    EXPECT_TRUE(server.running());
  }
}

}  // namespace
}  // namespace qm::test
