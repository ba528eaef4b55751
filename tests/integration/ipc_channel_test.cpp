// Two real processes talking over the instruction channel and the lock transport.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ipc_test_support.h"
#include "util/ipc_message.h"

namespace qm::test {
namespace {

// Every listener and sender here uses this channel name; lock names are built by appending an
// instruction to it, as in kChannel + ipc::kMonitorStart.
constexpr char kChannel[] = "KVLTestChannel";

// Each test gets a fresh TempRoot and a Record at record.txt that listeners write to unless given
// their own, so nothing carries over between tests.
class IpcChannelTest : public ::testing::Test {
 protected:
  TempRoot root;
  // This relies on member order: root is declared first, so it exists before record asks for its
  // path.
  Record record{root.path() + "/record.txt"};

  // A peer listening on the channel; waits until it listens.
  std::unique_ptr<Program> listen(const std::vector<std::string>& flags,
                                  const Record* own = nullptr,
                                  const std::string& program = peerPath()) {
    std::vector<std::string> args{"listen", kChannel};
    args.insert(args.end(), flags.begin(), flags.end());
    // A caller-supplied Record lets two listeners on one channel be told apart, as in the
    // second-receiver test.
    const Record& to = own != nullptr ? *own : record;
    auto peer = std::make_unique<Program>(root, program, args, to);
    // Waiting for "ready" keeps a later send from finding nobody on the channel; it is an EXPECT
    // because gtest's ASSERT macros need a void function.
    EXPECT_TRUE(to.waitFor("ready")) << "peer did not start";
    return peer;
  }

  // Runs a peer to its end with its own record file (send-0.txt, send-1.txt, ...) and returns the
  // last line it recorded, such as "delivered", "sent", "held", "nobody" or "ended", or "" when it
  // recorded none.
  std::string send(const std::vector<std::string>& args) {
    Record result(root.path() + "/send-" + std::to_string(serial++) + ".txt");
    EXPECT_EQ(runPeer(root, result, args), 0);
    auto lines = result.lines();
    return lines.empty() ? "" : lines.back();
  }

  // The form picks how the message is built: "ok" is a good one, while forms like "old", "forged"
  // or "nohash" make the receiver refuse it.
  std::string window(const std::string& instruction, const std::string& form = "ok") {
    return send({"window", kChannel, instruction, form});
  }

  // Counts sends so each gets a new record file.
  int serial = 0;
};

TEST_F(IpcChannelTest, SignedMessagesActAndOthersAreRefusedAndLogged) {
  auto peer = listen({"actions"});
  struct Case {
    std::string instruction;
    std::string form;
    std::string logged;  // what the receiver logs about it
  };
  // Only the "ok" forms of start, stop and restart should run an action; every other case must
  // only be logged.
  const std::vector<Case> cases = {
      {ipc::kStart, "ok", "Execute start function"},
      {ipc::kStart, "old", "QuillmarkMessage verify fail: Replay attack"},
      {ipc::kStart, "future", "QuillmarkMessage verify fail: Replay attack"},
      {ipc::kStart, "lowerhash", "QuillmarkMessage verify state: Fail"},
      {ipc::kStart, "forged", "QuillmarkMessage verify state: Fail"},
      {ipc::kStart, "nohash", "QuillmarkMessage verify state: Fail"},
      {"QuillmarkInstruction_start", "ok",
       "Receive UNKNOW instruction: QuillmarkInstruction_start"},
      {ipc::kMonitorStart, "ok", "Receive UNKNOW instruction: QuillmarkInstruction_MonitorStart"},
      {ipc::kStop, "ok", "Execute stop function"},
      {ipc::kRestart, "ok", "Execute restart function"},
  };
  // The sender reports "delivered" for refused messages too, so the log is the only place a case
  // shows its outcome.
  for (const Case& c : cases) {
    // The send returns once the receiver has handled the message.
    EXPECT_EQ(window(c.instruction, c.form), "delivered") << c.form;
    EXPECT_TRUE(peer->logHas(c.logged)) << c.instruction << " " << c.form << "\n"
                                        << peer->logText();
  }
  // Exactly ready plus three actions proves no refused form ran anything.
  EXPECT_EQ(record.lines(), (std::vector<std::string>{"ready", "start", "stop", "restart"}));
  // The five forms old, future, lowerhash, forged and nohash each fail verification once.
  EXPECT_EQ(peer->logCount("[Warning] Verify QuillmarkMessage fail"), 5u);
  EXPECT_EQ(peer->logCount("Receive UNKNOW message: "), 2u);
}

TEST_F(IpcChannelTest, BothTransportsDeliverAndTheLockModeStartsTheWorker) {
  // The listener and a stand-in worker in one program folder.
  const std::string folder = root.path() + "/program";
  const std::string listener = installCopy(peerPath(), folder, "quillmark_ipc_peer");
  installCopy(peerPath(), folder, "KVLQuillmarkWorker");
  auto peer = listen({"actions", "final"}, nullptr, listener);

  // By plain send the instruction goes out both as a message and as a lock, so the record may hold
  // "start" twice.
  EXPECT_EQ(send({"send", kChannel, ipc::kStart}), "sent");
  // The message and the lock both deliver: the action may run twice, as the system allows.
  EXPECT_TRUE(record.waitFor("start"));
  EXPECT_TRUE(peer->waitLog("Execute start function"));

  // MonitorStart only by lock: the listener starts "KVLQuillmarkWorker.exe -start".
  EXPECT_EQ(send({"hold", std::string(kChannel) + ipc::kMonitorStart, "300"}), "held");
  EXPECT_TRUE(record.waitFor("worker -start")) << peer->logText();
  EXPECT_TRUE(peer->logHas("IPC Message Lock Mode: Recivie MonitorStart message"));

  // Suicide by lock: the final action, then the process ends with 0.
  EXPECT_EQ(send({"hold", std::string(kChannel) + ipc::kSuicide, "300"}), "held");
  // Suicide with the "final" flag runs the final action first and then exits with status 0.
  EXPECT_EQ(peer->wait(10000), 0);
  EXPECT_TRUE(record.has("final"));
  EXPECT_TRUE(peer->logHas("IPC Message Lock Mode: Exec final function"));
}

TEST_F(IpcChannelTest, SuicideByMessageWithoutFinalActionEndsTheProcess) {
  // No flags: no actions and no final action, yet Suicide still ends the process.
  auto peer = listen({});
  EXPECT_EQ(window(ipc::kSuicide), "ended");  // it ended before acknowledging
  EXPECT_EQ(peer->wait(10000), 0);
  EXPECT_TRUE(peer->logHas("Execute exit"));
}

// The second listener on one channel cannot start its message receiver, but its lock poller still
// runs: the stop message reaches only the first, while the restart lock reaches both.
TEST_F(IpcChannelTest, SecondReceiverFailsButItsPollerWorks) {
  Record first(root.path() + "/first.txt");
  Record second(root.path() + "/second.txt");
  auto a = listen({"actions"}, &first);
  auto b = listen({"actions"}, &second);
  EXPECT_TRUE(b->waitLog("[Catastrophic failure] Start Windows API IPC message receiver: Fail"));
  EXPECT_FALSE(a->logHas("[Catastrophic failure]"));

  EXPECT_EQ(window(ipc::kStop), "delivered");
  EXPECT_TRUE(first.waitFor("stop"));
  EXPECT_EQ(send({"hold", std::string(kChannel) + ipc::kRestart, "300"}), "held");
  EXPECT_TRUE(first.waitFor("restart"));
  EXPECT_TRUE(second.waitFor("restart"));
  // Shows the message transport went only to the first listener.
  EXPECT_FALSE(second.has("stop"));
}

// A killed listener leaves its socket file behind; symlink_status checks the path itself without
// following it.
TEST_F(IpcChannelTest, StaleChannelOfAKilledReceiverIsReplaced) {
  auto dead = listen({"actions"});
  dead->kill();
  dead->wait();
  const std::string socket = root.path() + "/run/KVLQuillmark/channels/" + kChannel;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
  // "nobody" means the sender found the file but no listener behind it; the next listener must
  // take over the name.
  EXPECT_EQ(window(ipc::kStart), "nobody");

  Record next(root.path() + "/next.txt");
  auto peer = listen({"actions"}, &next);
  EXPECT_TRUE(peer->logHas("Start Windows API IPC message receiver: Success"));
  EXPECT_EQ(window(ipc::kStart), "delivered");
  EXPECT_TRUE(next.has("start"));
}

// Sending to a channel no one listens on still exits 0 and records "sent", falling back to lock
// mode as the log shows.
TEST_F(IpcChannelTest, SendToNobodyReturnsTrueAndLogs) {
  Program sender(root, peerPath(), {"send", "KVLNobody", ipc::kStart}, record);
  EXPECT_EQ(sender.wait(), 0);
  EXPECT_TRUE(record.has("sent"));
  EXPECT_TRUE(sender.logHas("[Error] sendIPCMsgWin can't find window KVLNobody"));
  EXPECT_TRUE(sender.logHas("sendIPCMsgWin: Lock Mode"));
  EXPECT_TRUE(sender.logHas("Send message final result: Success"));
}

TEST_F(IpcChannelTest, BadFramesAreDroppedAndTheReceiverGoesOn) {
  auto peer = listen({"actions"});
  struct Case {
    std::string kind;
    std::string logged;
  };
  // "huge" claims 104857600 bytes (100 × 1024 × 1024); "cut" claims 100 bytes but sends 10; the
  // last three are whole frames whose content fails verification.
  const std::vector<Case> cases = {
      {"empty", "IPC frame dropped: empty"},
      {"huge", "IPC frame dropped: frame of 104857600 bytes"},
      {"unterminated", "IPC frame dropped: text without terminating zero"},
      {"cut", "IPC frame dropped: frame cut short: 10 of 100 bytes"},
      {"garbage", "IPC frame dropped: not a frame"},
      {"notjson", "[Warning] Verify QuillmarkMessage fail"},
      {"missing", "[Warning] Verify QuillmarkMessage fail"},
      {"long", "[Warning] Verify QuillmarkMessage fail"},
  };
  for (const Case& c : cases) {
    send({"bad", kChannel, c.kind});
    EXPECT_TRUE(peer->waitLog(c.logged, 5000)) << c.kind << "\n" << peer->logText();
  }
  EXPECT_EQ(window(ipc::kStart), "delivered");
  // After all bad frames, only the one good start has acted and the listener is still running.
  EXPECT_EQ(record.lines(), (std::vector<std::string>{"ready", "start"}));
  EXPECT_TRUE(peer->running());
}

TEST_F(IpcChannelTest, PeerOfAnotherUserIsRefused) {
  // dac_override lets uid 65534 pass folder permissions as root could, so only the peer-user check
  // is left to refuse it.
  const std::vector<std::string> capabilities{"--inh-caps=+dac_override",
                                              "--ambient-caps=+dac_override"};
  if (!runsAsUserNobody(root, {peerPath(), "run", "/bin/true"}, capabilities)) {
    GTEST_SKIP() << "cannot act as another user here (needs root and setpriv)";
  }
  auto peer = listen({"actions"});
  // The other user gets past the folder permissions (as root could) and finds the channel through
  // a runtime folder of its own: only the peer check stands in its way.
  const std::string own = root.path() + "/foreign/KVLQuillmark";
  std::filesystem::create_directories(own + "/channels");
  std::filesystem::permissions(own, std::filesystem::perms::owner_all);  // a runtime folder is 0700
  // A hard link reaches the very same socket through the foreign user's own runtime folder, which
  // it owns after the chown below.
  std::filesystem::create_hard_link(root.path() + "/run/KVLQuillmark/channels/" + kChannel,
                                    own + "/channels/" + kChannel);
  Record chown(root.path() + "/chown.txt");
  // The chown runs through the peer as this test's user; the peer records "exit 0" for the
  // command's status.
  ASSERT_EQ(runPeer(root, chown, {"run", "chown 65534 " + own + " " + own + "/channels"}), 0);
  ASSERT_TRUE(chown.has("exit 0"));
  Program foreign(root, "/usr/bin/setpriv",
                  asUserNobody({peerPath(), "window", kChannel, ipc::kStart, "ok"}, capabilities),
                  record, {"XDG_RUNTIME_DIR=" + root.path() + "/foreign"});
  EXPECT_EQ(foreign.wait(), 0);
  EXPECT_TRUE(peer->waitLog("IPC frame dropped: peer of user 65534"));
  // The foreign sender records "failed" and no action runs, while the channel keeps serving its
  // own user right after.
  EXPECT_TRUE(record.has("failed"));
  EXPECT_FALSE(record.has("start"));
  EXPECT_EQ(window(ipc::kStart), "delivered");
  EXPECT_TRUE(record.has("start"));
}

// A runtime folder another user made first is refused; the user's programs then meet in one
// private folder of their state folder (here deep enough that its socket paths pass the 107
// bytes of a socket address) and still exclude each other and reach each other's channels.
TEST_F(IpcChannelTest, RefusedRuntimeFolderStillJoinsTheUsersPrograms) {
  namespace fs = std::filesystem;
  const std::string theirs = root.path() + "/run/KVLQuillmark";
  // all plus sticky bit means any user may create entries but not remove others'; uid 65534 then
  // claims the runtime folder first.
  fs::permissions(root.path() + "/run", fs::perms::all | fs::perms::sticky_bit);  // like /tmp
  if (!runsAsUserNobody(root, {"/bin/mkdir", "-m", "0777", theirs})) {
    GTEST_SKIP() << "cannot act as another user here (needs root and setpriv)";
  }
  // 100 's' characters make the socket path longer than the 107 bytes a socket address holds, as
  // checked below.
  const std::string state = root.path() + "/state/" + std::string(100, 's');
  const std::vector<std::string> environment{"XDG_STATE_HOME=" + state};
  const std::string shared = state + "/KVLQuillmark/run";

  Program listener(root, peerPath(), {"listen", kChannel, "actions"}, record, environment);
  ASSERT_TRUE(record.waitFor("ready"));
  Record holder(root.path() + "/holder.txt");
  // With "-1" the lock stays held; the "0" attempt that follows must fail with status 1 and
  // "busy", so exclusion still works in the fallback folder.
  Program holding(root, peerPath(), {"hold", "Shared", "-1"}, holder, environment);
  ASSERT_TRUE(holder.waitFor("held"));
  Record second(root.path() + "/second.txt");
  EXPECT_EQ(runPeer(root, second, {"hold", "Shared", "0"}, environment), 1);
  EXPECT_EQ(second.lines(), std::vector<std::string>{"busy"});
  Record sent(root.path() + "/sent.txt");
  EXPECT_EQ(runPeer(root, sent, {"window", kChannel, ipc::kStart, "ok"}, environment), 0);
  EXPECT_EQ(sent.lines(), std::vector<std::string>{"delivered"});
  EXPECT_TRUE(record.waitFor("start"));

  const std::string socket = shared + "/channels/" + kChannel;
  EXPECT_GT(socket.size(), 107u);
  EXPECT_TRUE(fs::is_socket(socket));
  EXPECT_FALSE(fs::is_empty(shared + "/locks"));
  // The shared fallback folder must be 0700, and the refused folder must stay empty.
  EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(theirs));
  listener.kill();
  holding.kill();
}

// Run as root, the stop helper stops only root's own processes of that name: another user's
// program of the same name goes on.
TEST_F(IpcChannelTest, StopHelperLeavesOtherUsersProcessesAlone) {
  // foreignProcesses gives a reason when the test cannot run cleanly, and the test skips with it.
  if (auto why = foreignProcesses({"QuillmarkStandIn"})) GTEST_SKIP() << *why;
  // A renamed copy of /bin/sleep gives the stop helper a name that matches only these two
  // processes.
  const std::string standIn =
      installCopy("/bin/sleep", root.path() + "/program", "QuillmarkStandIn");
  if (!runsAsUserNobody(root, {standIn, "0"})) {
    GTEST_SKIP() << "cannot act as another user here (needs root and setpriv)";
  }
  Record unused(root.path() + "/unused.txt");
  Program theirs(root, "/usr/bin/setpriv", asUserNobody({standIn, "300"}), unused);
  Program ours(root, standIn, {"300"}, unused);
  auto runsStandIn = [](int pid) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return exe.filename() == "QuillmarkStandIn";
  };
  ASSERT_TRUE(waitUntil([&] { return runsStandIn(theirs.id()) && runsStandIn(ours.id()); }));

  Record stopped(root.path() + "/stopped.txt");
  // The helper is named with ".exe" and records "gone" once its targets are ended.
  EXPECT_EQ(runPeer(root, stopped, {"stop", "QuillmarkStandIn.exe"}), 0);
  EXPECT_TRUE(stopped.has("gone"));
  // 128 + 9 is the status for an end by signal 9 (SIGKILL); the other user's copy keeps running.
  EXPECT_EQ(ours.wait(5000), 128 + 9);
  EXPECT_TRUE(theirs.running());
  theirs.kill();
}

TEST_F(IpcChannelTest, SessionChangesSetTheFlagOrRunTheFinalAction) {
  Record flagged(root.path() + "/flagged.txt");
  auto monitorLike = listen({"session-flag", "final"}, &flagged);
  struct Case {
    int code;
    std::string logged;
    std::string flag;  // what the flag becomes, "" when it stays
  };
  // Codes 7, 2 and 4 set the flag inactive, 8, 1 and 3 set it active, and 5 is unknown and leaves
  // it.
  const std::vector<Case> cases = {
      {7, "Receive windows lock signal", "inactive"},
      {8, "Receive windows unlock signal", "active"},
      {2, "Receive disconnect signal", "inactive"},
      {1, "Receive connect signal", "active"},
      {4, "Receive remote disconnect signal", "inactive"},
      {3, "Receive remote connect signal", "active"},
      {5, "Receive unknow system signal: 5", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send({"session", kChannel, std::to_string(c.code)}), "delivered");
    EXPECT_TRUE(monitorLike->waitLog(c.logged)) << c.code;
    if (!c.flag.empty()) {
      // The record only grows, so its last line is the current flag value.
      EXPECT_TRUE(waitUntil([&] {
        auto lines = flagged.lines();
        return !lines.empty() && lines.back() == c.flag;
      })) << c.code;
    }
  }
  // With a session flag, a locked session only sets the flag and never runs the final action.
  EXPECT_FALSE(flagged.has("final"));
  EXPECT_TRUE(monitorLike->running());
  monitorLike->kill();
  monitorLike->wait();

  // Without a flag, a locked session runs the final action (the server's case).
  auto serverLike = listen({"final"});
  EXPECT_EQ(send({"session", kChannel, "7"}), "delivered");
  // Code 7 with only "final" runs the final action and exits 0; it is recorded in the fixture's
  // record.
  EXPECT_EQ(serverLike->wait(10000), 0);
  EXPECT_TRUE(record.has("final"));
}

TEST_F(IpcChannelTest, StopHelperAsksThenKills) {
  if (auto why = foreignProcesses({"QuillmarkPolite", "QuillmarkDeaf"})) GTEST_SKIP() << *why;
  const std::string folder = root.path() + "/program";
  // One that ends on the Suicide instruction to the channel named like its image...
  const std::string polite = installCopy(peerPath(), folder, "QuillmarkPolite");
  // This copy listens on a channel named like its image, so the stop helper's Suicide instruction
  // reaches it and its final action runs.
  Program first(root, polite, {"listen", "QuillmarkPolite.exe", "final"}, record);
  ASSERT_TRUE(record.waitFor("ready"));
  Program stopper(root, peerPath(), {"stop", "QuillmarkPolite.exe"}, record);
  EXPECT_EQ(stopper.wait(), 0);
  EXPECT_TRUE(record.has("gone"));
  EXPECT_TRUE(record.has("final"));
  EXPECT_TRUE(stopper.logHas("[ipc_peer] ipc_peer kill QuillmarkPolite.exe success"));
  EXPECT_TRUE(stopper.logHas("[ipc_peer] kill QuillmarkPolite.exe shutdown state: Success"));

  // ...and one that does not listen at all is killed.
  const std::string deaf = installCopy(peerPath(), folder, "QuillmarkDeaf");
  Record deafRecord(root.path() + "/deaf.txt");
  // This copy holds a lock indefinitely and never listens, so asking fails and the helper kills it
  // with signal 9, seen as 128 + 9.
  Program second(root, deaf, {"hold", "anything", "-1"}, deafRecord);
  ASSERT_TRUE(deafRecord.waitFor("held"));
  Record stopped(root.path() + "/stopped.txt");
  EXPECT_EQ(runPeer(root, stopped, {"stop", "QuillmarkDeaf.exe"}), 0);
  EXPECT_TRUE(stopped.has("gone"));
  EXPECT_EQ(second.wait(5000), 128 + 9);
}

}  // namespace
}  // namespace qm::test
