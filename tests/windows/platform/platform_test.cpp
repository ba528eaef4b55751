// The Windows platform layer on the system's own facilities (run under wine in CI).
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel.h"
#include "platform/child_process.h"
#include "platform/confined_files.h"
#include "platform/crash_signals.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "platform/process_snapshot.h"
#include "platform/root_store.h"
#include "platform/self_delete.h"
#include "platform/socket_owner.h"
#include "platform/tcp_table.h"

namespace qm::platform {
namespace {

std::string win32Narrow(const std::wstring& text) {
  return std::filesystem::path(text).string();
}

// A name no other run shares.
std::string uniqueName(const char* stem) {
  return std::string(stem) + std::to_string(::GetCurrentProcessId()) + "_" +
         std::to_string(::GetTickCount64());
}

TEST(Win32Locks, NamedLockIsNotReenteredAndDiesWithItsHolder) {
  const std::string name = uniqueName("QuillmarkTestLock");
  // The failure reason starts as kUnavailable, so the check after the refused acquire passes only
  // if that call overwrote it with kHeld.
  LockFailure why = LockFailure::kUnavailable;
  // The first take uses a wait of 0 and must succeed at once, since the name is new to this run.
  std::optional<NamedLock> held = NamedLock::acquire(name, 0);
  ASSERT_TRUE(held);
  // A Windows mutex would let its owner thread in again; a named lock does not.
  EXPECT_FALSE(NamedLock::acquire(name, 30, &why));
  EXPECT_EQ(why, LockFailure::kHeld);
  // A lock place reports the lock's state without taking it: kHeld while held here and kFree after
  // release.
  std::optional<NamedLockPlace> place = NamedLockPlace::prepare(name);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->probe(), LockProbe::kHeld);
  // A second thread of this same process is refused as well, so the lock is not handed out per
  // thread.
  std::thread([&] { EXPECT_FALSE(NamedLock::acquire(name, 30)); }).join();
  held->release();
  EXPECT_EQ(place->probe(), LockProbe::kFree);

  // A holder that ends without letting go leaves the lock to the next one.
  wchar_t self[MAX_PATH];
  // GetModuleFileNameW returns the number of characters written, which becomes the wstring's
  // length; a path of MAX_PATH characters or more comes back cut short.
  DWORD got = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Runs this same test program again, filtered to Win32LockHolder, and hands it the lock name
  // through the environment.
  std::optional<ChildProcess> holder = ChildProcess::start(
      win32Narrow(std::wstring(self, got)), {"--gtest_filter=Win32LockHolder.*"},
      {"QUILLMARK_TEST_HOLD_LOCK=" + name});
  ASSERT_TRUE(holder);
  // The holder exits with 0 only when it took the lock; the wait allows it 30 seconds.
  EXPECT_EQ(holder->wait(30000), 0);
  // This succeeds only if the system let go of the lock when the holding process ended.
  EXPECT_TRUE(NamedLock::acquire(name, 0));
}

// The child of the test above: takes the lock and ends the process without releasing it.
TEST(Win32LockHolder, EndsHoldingTheLock) {
  char name[256] = {};
  // GetEnvironmentVariableA returns 0 when the variable is absent, so an ordinary run of the suite
  // skips this test.
  if (::GetEnvironmentVariableA("QUILLMARK_TEST_HOLD_LOCK", name, sizeof name) == 0) {
    GTEST_SKIP() << "only as the child of the lock test";
  }
  // ExitProcess ends the process without unwinding, so the NamedLock destructor never runs and
  // nothing releases the lock.
  std::optional<NamedLock> lock = NamedLock::acquire(name, 0);
  ::ExitProcess(lock ? 0 : 1);
}

TEST(Win32Channel, MessagesAndSessionChangesReachTheReceiver) {
  const std::string name = uniqueName("QuillmarkTestChannel");
  // Before any receiver has opened the name, a send reports kNoReceiver rather than failing.
  EXPECT_EQ(sendChannelMessage(name, "x", 1000), ChannelSend::kNoReceiver);

  std::atomic<bool> ready{false};
  ChannelReceiver::OpenStatus status = ChannelReceiver::OpenStatus::kFailed;
  std::vector<std::string> messages;
  std::vector<int> changes;
  std::vector<std::string> refusals;
  // Set by the serving thread, and read here only after ready is seen.
  ChannelReceiver* receiver = nullptr;
  // The window belongs to the thread that opens, serves and closes it.
  std::thread serving([&] {
    std::unique_ptr<ChannelReceiver> owned = ChannelReceiver::open(name, &status);
    receiver = owned.get();
    ChannelReceiver::Handlers handlers;
    handlers.message = [&](std::string_view bytes) { messages.emplace_back(bytes); };
    handlers.sessionChange = [&](int code) { changes.push_back(code); };
    handlers.refused = [&](std::string_view what) { refusals.emplace_back(what); };
    // The atomic store comes after receiver and status are written, so once the spin loop below
    // sees ready, both are visible to this thread.
    ready = true;
    // run serves until stop is called, so the thread stays inside it until then.
    if (owned) owned->run(handlers);
  });
  while (!ready) ::Sleep(5);
  // When open failed, the thread ends without serving, so it is joined before the ASSERT can
  // return; leaving a joinable std::thread to be destroyed would call std::terminate.
  if (!receiver) serving.join();
  ASSERT_EQ(status, ChannelReceiver::OpenStatus::kOpened);

  ChannelReceiver::OpenStatus second;
  // While the name is being served, a second open is refused, and the status tells kInUse apart
  // from other failures.
  EXPECT_EQ(ChannelReceiver::open(name, &second), nullptr);
  EXPECT_EQ(second, ChannelReceiver::OpenStatus::kInUse);
  EXPECT_TRUE(channelExists(name));
  EXPECT_EQ(sendChannelMessage(name, "{\"To\":\"a\"}", 5000), ChannelSend::kDelivered);
  EXPECT_EQ(sendSessionChange(name, kSessionLock, 5000), ChannelSend::kDelivered);
  // A frame one byte over kMaxChannelFrame must not be delivered; the receiver reports it through
  // the refused handler instead.
  EXPECT_EQ(sendChannelRaw(name, std::string(kMaxChannelFrame + 1, 'a'), 5000),
            ChannelSend::kFailed);

  // stop is called from this thread, which does not own the window; run then returns, and the
  // serving thread closes it.
  receiver->stop();
  serving.join();
  // The text arrives without the terminating zero the window message carries.
  EXPECT_EQ(messages, std::vector<std::string>{"{\"To\":\"a\"}"});
  EXPECT_EQ(changes, std::vector<int>{kSessionLock});
  // The oversize frame accounts for exactly one refusal.
  EXPECT_EQ(refusals.size(), 1u);
  // Once the receiver has closed, the channel name has to disappear within 2 seconds.
  EXPECT_TRUE(waitForNoReceiver(name, 2000));
}

TEST(Win32Event, PulseWakesAWaitingListener) {
  const std::string name = uniqueName("QuillmarkTestEvent");
  // open without create fails while nobody has made the event.
  EXPECT_FALSE(NamedEvent::open(name));
  std::optional<NamedEvent> creator = NamedEvent::openOrCreate(name);
  ASSERT_TRUE(creator);
  std::optional<NamedEvent> listener = NamedEvent::open(name);
  ASSERT_TRUE(listener);
  EXPECT_FALSE(listener->wait(0));  // nothing pulsed yet, and a pulse does not stay set
  std::atomic<bool> woke{false};
  // The wait on another thread gives up after 10 seconds, which bounds the pulse loop below.
  std::thread waiting([&] { woke = listener->wait(10000); });
  ::Sleep(100);
  // Pulse until the listener reports: only a listener already waiting is woken.
  for (int i = 0; i < 100 && !woke; ++i) {
    creator->pulse();
    ::Sleep(20);
  }
  waiting.join();
  EXPECT_TRUE(woke);
  // After waking the listener, the event is not left set, so a fresh wait with no timeout finds
  // nothing.
  EXPECT_FALSE(listener->wait(0));
}

TEST(Win32Process, CommandLinesAndExitCodes) {
  struct Case {
    const char* line;
    std::vector<std::string> arguments;
  };
  // In the third case, three backslashes before a quote give one backslash and a literal quote
  // (a\"b), while two backslashes before the closing quote give one backslash and end the quoted
  // part (c\). A line of blanks gives no arguments at all.
  const Case cases[] = {
      {"KVLQuillmarkWorker.exe -start", {"KVLQuillmarkWorker.exe", "-start"}},
      {"\"C:\\Program Files\\x.exe\" \"a b\" c", {"C:\\Program Files\\x.exe", "a b", "c"}},
      {R"(x a\\\"b "c\\")", {"x", R"(a\"b)", R"(c\)"}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.arguments) << c.line;

  // "exit 7" means something only to a command shell, so the true flag runs the line through one
  // and returns its code, 7.
  EXPECT_EQ(runAndWait("exit 7", true), 7);
  // With false, a program that cannot be started still yields 0; with true, the same failure shows
  // as a nonzero result.
  EXPECT_EQ(runAndWait("NoSuchProgram-Quillmark.exe", false), 0);
  EXPECT_NE(runAndWait("NoSuchProgram-Quillmark.exe", true), 0);
  EXPECT_NE(startDetached("NoSuchProgram-Quillmark.exe", false), 0);

  wchar_t self[MAX_PATH];
  DWORD got = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Keeps only the image's file name, e.g. "x.exe" from "C:\dir\x.exe", which is how processes are
  // matched by name.
  std::string image = std::filesystem::path(std::wstring(self, got)).filename().string();
  std::string upper = image;
  // The unsigned char cast keeps toupper defined for bytes above 127.
  for (char& ch : upper) ch = static_cast<char>(::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(isProcessRunning(upper));  // without regard to case
  std::vector<int> found = findProcesses(image);
  // The list of matches must include this process's own id.
  EXPECT_NE(std::find(found.begin(), found.end(), static_cast<int>(::GetCurrentProcessId())),
            found.end());
  EXPECT_EQ(killProcesses(image), 0);  // never this process itself
}

TEST(Win32Paths, SystemNamesAndFolders) {
  ::SetEnvironmentVariableW(L"QUILLMARK_COMMON_APPDATA", L"C:\\QuillmarkCommon");
  EXPECT_EQ(commonAppDataFolder(), "C:\\QuillmarkCommon");
  EXPECT_EQ(sessionAreaFolder(), "C:\\QuillmarkCommon\\KVLQuillmark\\Tempfile");
  ::SetEnvironmentVariableW(L"QUILLMARK_COMMON_APPDATA", nullptr);
  EXPECT_EQ(libraryName("KVLZDGPKICryptATLAdapter.dll"), "KVLZDGPKICryptATLAdapter.dll");
  EXPECT_EQ(executableName("KVLQuillmark.exe"), "KVLQuillmark.exe");
  EXPECT_EQ(nativePath("a/b\\c"), "a\\b\\c");
  std::string temp = userTempFolder();
  ASSERT_FALSE(temp.empty());
  // A trailing backslash lets callers append a name directly, as the fixture's SetUp does.
  EXPECT_EQ(temp.back(), '\\');
  EXPECT_FALSE(ensureRuntimeFolder().empty());
  EXPECT_FALSE(systemFolder().empty());
  EXPECT_TRUE(userName().has_value());
}

class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // userTempFolder ends in a backslash, so the prefix names a new folder inside the temp folder.
    folder_ = makeTemporaryFolder(userTempFolder() + "QuillmarkTest-");
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps TearDown from throwing when removal fails.
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string folder_;
};

TEST_F(Win32Files, PrivateFilesAndConfinedPaths) {
  const std::string key = folder_ + "\\key.pem";
  // writeNewFile creates the file with mode 0600 and refuses a file that already exists.
  ASSERT_TRUE(writeNewFile(key, "secret", 0600));
  EXPECT_FALSE(writeNewFile(key, "again", 0600));  // never an existing file
  std::string read;
  EXPECT_EQ(readPrivateFile(key, true, read), PrivateFileFault::kNone);
  EXPECT_EQ(read, "secret");
  EXPECT_EQ(readPrivateFile(folder_ + "\\missing", true, read), PrivateFileFault::kMissing);
  EXPECT_EQ(checkPrivateFolder(folder_), PrivateFileFault::kNone);
  const std::string log = folder_ + "\\ZDLog.log";
  // The first append creates the log and the second adds to its end, as the read below shows.
  EXPECT_TRUE(appendToPrivateFile(log, "one\n"));
  EXPECT_TRUE(appendToPrivateFile(log, "two\n"));
  EXPECT_EQ(readPrivateFile(log, true, read), PrivateFileFault::kNone);
  EXPECT_EQ(read, "one\ntwo\n");

  ASSERT_TRUE(createPrivateFolders(folder_ + "\\sub"));
  // Confined paths are relative to folder_ and use forward slashes.
  EXPECT_EQ(createConfinedFile(folder_, "sub/new.txt", "abc"), ConfinedResult::kOk);
  EXPECT_EQ(createConfinedFile(folder_, "sub/new.txt", "abc"), ConfinedResult::kExists);
  std::string bytes;
  // A doubled slash inside a confined path is still accepted.
  EXPECT_EQ(readConfinedFile(folder_, "sub//new.txt", 10, bytes), ConfinedResult::kOk);
  EXPECT_EQ(bytes, "abc");
  // The limit of 2 bytes is below the file's 3 bytes, so the read answers kTooLarge.
  EXPECT_EQ(readConfinedFile(folder_, "sub/new.txt", 2, bytes), ConfinedResult::kTooLarge);
  EXPECT_EQ(checkConfinedFolder(folder_, "sub"), ConfinedResult::kOk);
  // Each of these must be refused: a backslash separator, a drive, a parent step, a name starting
  // with a dot, a stream suffix, a leading slash, device names with or without an extension, and a
  // trailing dot.
  const char* refused[] = {"sub\\new.txt", "C:/x", "../x", "sub/.hidden", "new.txt:stream",
                           "/sub/new.txt", "NUL", "sub/com1.txt", "sub/new.txt."};
  for (const char* path : refused) {
    EXPECT_EQ(readConfinedFile(folder_, path, 10, bytes), ConfinedResult::kRefused) << path;
  }
  EXPECT_EQ(readConfinedFile(folder_, "sub/none.txt", 10, bytes), ConfinedResult::kMissing);
  // A folder is not a readable file, so it reads as kMissing.
  EXPECT_EQ(readConfinedFile(folder_, "sub", 10, bytes), ConfinedResult::kMissing);
}

TEST(Win32Sockets, ListenerAndPeerAppearInTheTableWithTheirOwner) {
  WSADATA data;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The zero-filled address leaves port 0, so bind picks a free port, which getsockname reads
  // back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // With a backlog of 1, connect completes before accept is called.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in peer{};
  int peerLength = sizeof peer;
  // accept fills peer with the client's address, whose port identifies the client's end in the
  // table.
  SOCKET accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  ASSERT_NE(accepted, INVALID_SOCKET);

  std::optional<std::vector<TcpTableRow>> rows = readTcpTable(false);
  ASSERT_TRUE(rows);
  bool listed = false;
  bool connected = false;  // the client's end: from its own port to the listener's
  for (const TcpTableRow& row : *rows) {
    // local[0] is the first byte of the address, 127 for loopback.
    listed |= row.localPort == port && row.state == kTcpListenState && row.local[0] == 127;
    connected |= row.localPort == ntohs(peer.sin_port) && row.remotePort == port &&
                 row.remote[0] == 127 && row.state == 0x01;
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(connected);
  SocketOwnerAnswer listening = listenerOwner(port, false);
  SocketOwnerAnswer connecting =
      peerOwner(&peer, static_cast<std::size_t>(peerLength), SocketAddress::loopbackIpv4(port));
  // The sockets are closed before the skip below, which returns from the test.
  for (SOCKET s : {accepted, client, listener}) ::closesocket(s);
  // Only when neither lookup names an owner is the table taken to lack owners; one unknown alone
  // still fails below.
  if (listening.owner == SocketOwner::kUnknown && connecting.owner == SocketOwner::kUnknown) {
    GTEST_SKIP() << "the system's TCP table names no owning process (wine)";
  }
  EXPECT_EQ(listening.owner, SocketOwner::kThisUser);
  EXPECT_EQ(connecting.owner, SocketOwner::kThisUser);
}

std::string selfPath() {
  wchar_t self[MAX_PATH];
  DWORD got = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return win32Narrow(std::wstring(self, got));
}

std::string environment(const char* name) {
  char value[1024] = {};
  DWORD got = ::GetEnvironmentVariableA(name, value, sizeof value);
  // A value that does not fit makes the call return the size it needs, which is not below the
  // buffer size, so the result is empty.
  return got > 0 && got < sizeof value ? std::string(value, got) : std::string();
}

// The crash: the filter hands it to the hook, which starts this program again as the dump
// helper (Win32DumpHelper below) and waits for it; then the process ends with the fault's code.
TEST(Win32Crash, AFaultEndsTheProcessWithItsCodeAndTheHelperWritesASystemDump) {
  // The dump path goes to the crashing child through the environment, and from there to the helper
  // it starts.
  std::string dump = userTempFolder() + uniqueName("QuillmarkTestDump") + ".dmp";
  std::optional<ChildProcess> crashing = ChildProcess::start(
      selfPath(), {"--gtest_filter=Win32Crashing.*"}, {"QUILLMARK_TEST_CRASH=" + dump});
  ASSERT_TRUE(crashing);
  std::optional<int> status = crashing->wait(60000);
  ASSERT_TRUE(status);
  // The exit status is compared as a DWORD because fault codes such as EXCEPTION_ACCESS_VIOLATION
  // do not fit a positive int.
  EXPECT_EQ(static_cast<DWORD>(*status), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  std::optional<std::string> bytes = readTextFile(dump);
  ASSERT_TRUE(bytes) << "no dump written";
  // A minidump file starts with the "MDMP" signature.
  EXPECT_EQ(bytes->substr(0, 4), "MDMP");
  std::string ignored;
  // The dump has to pass the same private-file check as the key files.
  EXPECT_EQ(readPrivateFile(dump, true, ignored), PrivateFileFault::kNone);  // the user's alone
  ::DeleteFileW(std::filesystem::path(dump).wstring().c_str());
}

TEST(Win32Crashing, MeetsAnAccessViolation) {
  if (environment("QUILLMARK_TEST_CRASH").empty()) GTEST_SKIP() << "only as the crash test's child";
  // On failure, install names the call that failed here, and the assertion message shows it.
  const char* failedCall = nullptr;
  ASSERT_EQ(installCrashSignals(
                [](const CrashSignal& crash) {
                  // The helper learns what it needs from its environment, inherited from here.
                  std::string numbers = std::to_string(crash.processId) + " " +
                                        std::to_string(crash.threadId) + " " +
                                        std::to_string(crash.signalInfo);
                  ::SetEnvironmentVariableA("QUILLMARK_TEST_CRASHED", numbers.c_str());
                  // The argument list ends with nullptr, and the filter makes the started program
                  // run only Win32DumpHelper.
                  const char* argv[] = {"helper", "--gtest_filter=Win32DumpHelper.*", nullptr};
                  runCrashHelper(argv, 60000);
                },
                &failedCall),
            0)
      << failedCall;
  // volatile keeps the store from being dropped, so the null write really faults.
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

TEST(Win32DumpHelper, WritesTheDump) {
  std::string crashed = environment("QUILLMARK_TEST_CRASHED");
  if (crashed.empty()) GTEST_SKIP() << "only as the crashed child's helper";
  // The dump is written only after the helper is told to go ahead; without that, written stays
  // false and the exit code is 1.
  bool go = waitCrashHelperGo();
  int pid = 0;
  int tid = 0;
  unsigned long long pointers = 0;
  // The three numbers come in the order the crash hook wrote them, e.g. "4120 7 1234567": process,
  // thread, then the signal info passed on as pointers.
  std::sscanf(crashed.c_str(), "%d %d %llu", &pid, &tid, &pointers);
  bool written = go && writeSystemDump(pid, tid, pointers, environment("QUILLMARK_TEST_CRASH"));
  ::ExitProcess(written ? 0 : 1);
}

// An uninstalled program removes its own executable once it has ended.
TEST(Win32SelfDelete, TheExecutableGoesAfterItsProgramEnded) {
  // The child runs from a copy, so the self-deletion removes the copy and not the test program
  // itself; CopyFileW with TRUE refuses to overwrite.
  std::string copy = userTempFolder() + uniqueName("QuillmarkSelfDelete") + ".exe";
  ASSERT_TRUE(::CopyFileW(std::filesystem::path(selfPath()).wstring().c_str(),
                          std::filesystem::path(copy).wstring().c_str(), TRUE));
  std::optional<ChildProcess> program = ChildProcess::start(
      copy, {"--gtest_filter=Win32SelfDeleting.*"}, {"QUILLMARK_TEST_SELF_DELETE=1"});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->wait(30000), 0);
  bool gone = false;
  // Deletion happens only after the program has ended, so the file is polled for up to 150 × 100
  // ms = 15 seconds.
  for (int i = 0; i < 150 && !gone; ++i) {
    gone = !fileTest(copy);
    if (!gone) ::Sleep(100);
  }
  EXPECT_TRUE(gone);
  // The copy is removed here if it is still present, so a failed run leaves no executable behind.
  if (!gone) ::DeleteFileW(std::filesystem::path(copy).wstring().c_str());
}

TEST(Win32SelfDeleting, SchedulesItsOwnDeletion) {
  if (environment("QUILLMARK_TEST_SELF_DELETE").empty()) {
    GTEST_SKIP() << "only as the self-deletion test's child";
  }
  ::ExitProcess(scheduleSelfDelete(1) ? 0 : 1);
}

// A small self-signed root made for this test alone.
constexpr const char kTestRoot[] = R"(-----BEGIN CERTIFICATE-----
MIIBkjCCATegAwIBAgIUF4fCJE3Ap0V/JYxfgXlIBlAADiAwCgYIKoZIzj0EAwIw
HjEcMBoGA1UEAwwTUXVpbGxtYXJrIFRlc3QgUm9vdDAeFw0yNjEyMTMwMzUyMzZa
Fw0zNjEyMTAwMzUyMzZaMB4xHDAaBgNVBAMME1F1aWxsbWFyayBUZXN0IFJvb3Qw
WTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATLxfd/zpYkuLO0/0oD8tvSIFsrnF8Z
dVQ39BclptpdQ0acy3zJYYcDj4aYgzd6MNjwhlr7/ZD383RVqRDKb6+po1MwUTAd
BgNVHQ4EFgQU65uvmPbfWfSFXOjTo78s8ISSYXEwHwYDVR0jBBgwFoAU65uvmPbf
WfSFXOjTo78s8ISSYXEwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBG
AiEAtx5typvBvzfL5ZM59K0H5NoT3aufXw32s6gcZOrhhRACIQDMVkCL3dnlFTWg
RwqNnuxSmhYyWV5BiyxE4UzfVeSXPw==
-----END CERTIFICATE-----
)";

TEST(Win32RootStore, InstallCheckAndRemove) {
  std::vector<RootCertificateText> roots = {{"TEST", kTestRoot}};
  std::vector<RootStoreFailure> failures = installRootCertificate("TEST", kTestRoot);
  // Only a failure to open the store is read as missing rights; any other failed step fails the
  // test below.
  if (!failures.empty() && failures[0].step == RootStoreFailure::Step::kOpen) {
    GTEST_SKIP() << "the machine's root store does not open here (rights): " << failures[0].code;
  }
  // gtest evaluates the streamed message only when the assertion fails, so failures[0] is read
  // only when the list is not empty.
  ASSERT_TRUE(failures.empty()) << failures[0].code;
  // Installing the same root a second time must report no failures.
  EXPECT_TRUE(installRootCertificate("TEST", kTestRoot).empty());  // again: unchanged
  std::vector<RootStoreState> states = checkRootCertificates(roots);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].trust, RootStoreState::Trust::kTrusted);
  EXPECT_TRUE(removeRootCertificates({"TEST"}).empty());
  states = checkRootCertificates(roots);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].trust, RootStoreState::Trust::kMissing);
  // missing lists the names of the absent roots, here the single "TEST".
  EXPECT_EQ(states[0].missing, std::vector<std::string>{"TEST"});
}

}  // namespace
}  // namespace qm::platform
