#include "server/server.h"

#include <microhttpd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/socket_address.h"
#include "platform/socket_owner.h"
#include "server/debug_line.h"
#include "server/forensic/crash_dump_callback.h"
#include "server/request_gate.h"
#include "session/session_table.h"
#include "util/build_info.h"
#include "util/certificates.h"
#include "util/debug_mode.h"
#include "util/diag.h"
#include "util/ipc_message.h"
#include "util/os_info.h"
#include "util/program_set.h"
#include "util/tool.h"
#include "util/tool_system.h"

namespace qm::server {
namespace {

constexpr const char* kProgramName = programs::kServerProgram;
constexpr char kPortList[] = "port=56454 56554 56654";
constexpr std::size_t kPathLength = 259;
constexpr std::size_t kCommandLineLength = 64;
constexpr int kLoopMs = 100;
// Idle connections close after the time the answers advertise ("Keep-Alive: timeout=15").
constexpr unsigned kConnectionTimeoutSeconds = 15;
// Per listener. The listeners poll with select(), which takes no descriptor above 1023, so the
// two of them together must stay well below that.
constexpr unsigned kConnectionLimit = 128;

constexpr unsigned kIpv4Flags = MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD;
constexpr unsigned kIpv6Flags = kIpv4Flags | MHD_USE_IPv6;
static_assert(kIpv4Flags == 11 && kIpv6Flags == 27);

constexpr char kPriorityBase[] = "NORMAL:!VERS-TLS-ALL:!SHA1";
constexpr char kPriorityTls12[] = ":+VERS-TLS1.2";
constexpr char kPriorityTls13[] = ":+VERS-TLS1.3";

constexpr std::uint32_t k64BitFlag = 0x200000;
// Without the debug-mode event the listener cannot start; this is the system's "file not found".
constexpr int kEventMissingCode = 2;

using ListenerTable = std::array<std::array<MHD_Daemon*, 2>, 3>;

std::atomic<bool> readyToSuicide{false};
// Written once during start-up.
std::string sharedDataFolder;
bool logToggleState = false;
std::array<int, 3> ports{};
bool stopSignalsInstalled = false;

// The run-time logging switch; it lives as long as the process serves.
debug_mode::Listener& debugStatusUpdateListener() {
  static debug_mode::Listener listener;
  return listener;
}

// A crash of any thread writes a dump into the dump folder (when the user made it), keeping the
// newest three. A failure here is not caught and ends the program.
void installCrashHandler() {
  using namespace ZD::OS::Linux::Forensic;
  auto& handler = Detail::ExceptionHandler::Instance();
  auto fatalSignals = std::make_unique<Detail::ExceptionHandler::UEF>();
  Detail::IHandler& installed = *fatalSignals;
  handler.SetHandler(std::move(fatalSignals));
  installed.Install();
  handler.AddCallBack(std::make_unique<CrashDumpCallBack>(3, platform::dumpFolder(), kProgramName));
}

// The IPC receiver on channel "KVLQuillmark.exe": the Suicide instruction and a locked or
// disconnected session end the server through its final action.
void startIpcReceiver() {
  ipc::startReceiver(ipc::kServerChannel);
}

// `holder`, when given, learns who holds the port when the port test finds it in use.
MHD_Daemon* launchListener(const platform::SocketAddress& address, unsigned flags,
                           const char* certificate, const char* key, const char* priorities,
                           platform::SocketOwner* holder = nullptr) {
  bool ipv4 = address.family() == platform::kFamilyIpv4;
  if (!ipv4 && address.family() != platform::kFamilyIpv6) {
    diag::error("Unknow address family: ", address.family());
    return nullptr;
  }
  std::string port = std::to_string(address.port());
  std::string detect = "Detect port " + port + " state: ";
  if (tool::portInUse(address.port(), !ipv4)) {
    diag::normal(detect, "In use, try next port");
    // Another account's program on a fixed port gets this user's pages: say so.
    platform::SocketOwnerAnswer owner = platform::listenerOwner(address.port(), !ipv4);
    if (owner.owner == platform::SocketOwner::kOtherUser) {
      diag::error("Port held by another user: ", port + " " + std::to_string(owner.uid));
    }
    if (holder != nullptr) *holder = owner.owner;
    return nullptr;
  }
  diag::normal(detect, "Free");
  void* policyContext = acceptPolicyContext(address.port());
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, address.port(), acceptPolicy, policyContext, accessHandler, nullptr,
      MHD_OPTION_EXTERNAL_LOGGER, mhdLogger, nullptr, MHD_OPTION_SOCK_ADDR,
      static_cast<const struct sockaddr*>(address.data()), MHD_OPTION_HTTPS_MEM_CERT, certificate,
      MHD_OPTION_HTTPS_MEM_KEY, key, MHD_OPTION_HTTPS_PRIORITIES, priorities,
      MHD_OPTION_NOTIFY_COMPLETED, requestCompleted, nullptr, MHD_OPTION_CONNECTION_TIMEOUT,
      kConnectionTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_END);
  std::string launch = std::string(kProgramName) + " at " + (ipv4 ? "127.0.0.1:" : "[::1]:") +
                       port + " launch state: ";
  if (daemon != nullptr) {
    diag::normal(launch, "Success");
  } else {
    diag::warning(launch, "Fail");
  }
  return daemon;
}

// Start-up steps up to the listeners; false where the program goes to shutdown.
bool startListeners(ListenerTable& listeners) {
  // This user's own certificate and key, made at the first start; without them nothing serves.
  const std::string folder = certificateFolder();
  SetFault fault;
  std::optional<ServerCredentials> credentials;
  try {
    if (ensureCertificateSet(folder, fault)) {
      credentials = loadServerCredentials(folder, serverKeyType(osinfo::osFlags()), fault);
    }
  } catch (const std::bad_alloc&) {
    QM_ALLOCATION_FAILURE();
    return false;
  }
  if (!credentials) {
    diag::error("Server certificate unavailable: ", fault.line());
    diag::warning("KVLQuillmark initialization: ", "Fail");
    return false;
  }
  const std::string& certificate = credentials->certificate;
  Secret& key = credentials->key;
  std::string priorities = std::string(kPriorityBase) + kPriorityTls12 + kPriorityTls13;

  // One fixed port per server, on both families: the first whose 127.0.0.1 side is free. The
  // looking stops there, so the other ports stay free for the other users logged in at once;
  // their pages fall over from a port whose server refuses them to the next. A port whose
  // 127.0.0.1 side someone else holds is skipped whole: its [::1] side would take pages to
  // "localhost" that may belong to that other program's user.
  int started = 0;
  for (std::size_t index = 0; index < listeners.size() && started == 0; ++index) {
    auto port = static_cast<std::uint16_t>(ports[index]);
    platform::SocketOwner holder = platform::SocketOwner::kUnknown;
    listeners[index][0] =
        launchListener(platform::SocketAddress::loopbackIpv4(port), kIpv4Flags, certificate.c_str(),
                       key.c_str(), priorities.c_str(), &holder);
    if (listeners[index][0] == nullptr) {
      // This user's own server already serves there: a second one takes no port.
      if (holder == platform::SocketOwner::kThisUser && session::sessionAreaHeldByAnotherServer()) {
        break;
      }
      continue;
    }
    // Without IPv6 on the machine, or with [::1] held by another program, IPv4 alone serves.
    listeners[index][1] = launchListener(platform::SocketAddress::loopbackIpv6(port), kIpv6Flags,
                                         certificate.c_str(), key.c_str(), priorities.c_str());
    for (MHD_Daemon* daemon : listeners[index]) started += daemon != nullptr ? 1 : 0;
  }
  // The daemons loaded their credentials while starting.
  key.clear();

  diag::normal("", "HTTPS Mode");
  if (started == 0) {
    diag::warning("KVLQuillmark initialization: ", "Fail");
    return false;
  }
  diag::normal("KVLQuillmark initialization: ", "Success");
  if (!debugStatusUpdateListener().start(kProgramName, logToggleState)) {
    diag::error("Quillmark debugStatusUpdateEvent init failed. ", kEventMissingCode);
  }
  return true;
}

bool startUp(const char* commandLine, ListenerTable& listeners) {
  installCrashHandler();
  for (auto& pair : listeners) pair.fill(nullptr);

  sharedDataFolder = tool::cut(tool::sharedDataFolder(programs::kSharedDataFolder), kPathLength);
  if (sharedDataFolder.empty()) {
    diag::error("Extract copy path: ", "Fail");
    return false;
  }
  logToggleState = diag::setLog(kProgramName);
  debugLine("*************************************Quillmark*********************************");
  diag::normal("Execute setting: ", "KVL");
  diag::normal("Compile time: ", build::dateTime());
  diag::normal("Git time: ", build::gitTime());

  // A runtime folder someone else made or could write is never used; say so once.
  if (platform::ensureRuntimeFolder().empty()) {
    diag::error("Runtime folder: ", "Unavailable, no locks, events or channels");
  } else if (std::string refused = platform::refusedRuntimeFolder(); !refused.empty()) {
    diag::error("Runtime folder refused, a private one is used: ", refused);
  }

  std::string command = tool::cut(commandLine != nullptr ? commandLine : "", kCommandLineLength);
  if (!command.empty() && command != "0") {
    debugLine(kRuleLine);
    diag::warning("Detected Quillmark crash", "");
    debugLine(kRuleLine);
  }

  std::uint32_t flags = osinfo::osFlags();
  if (flags != 0) {
    std::string environment = tool::cut(osinfo::osName(flags), 511 - 7);
    environment += (flags & k64BitFlag) != 0 ? " 64 bit" : " 32 bit";
    diag::normal("Environment: ", environment);
  }

  setServerProcessId(platform::currentProcessId());
  // finalRelease is the server's only action; SIGTERM and SIGINT run it as the instruction does.
  ipc::receiverSettings().finalAction.store(&finalRelease);
  stopSignalsInstalled = platform::installStopSignals();

  std::string programFolder = tool::cut(platform::programFolder(), kPathLength);
  if (programFolder.empty()) {
    diag::error("Extract execute path: ", "Fail");
    return false;
  }
  diag::normal("CopyPath: ", sharedDataFolder);
  diag::normal("Execute path: ", programFolder);

  std::sscanf(kPortList, "port=%d %d %d", &ports[0], &ports[1], &ports[2]);
  diag::normal("Support port: ", std::to_string(ports[0]) + " " + std::to_string(ports[1]) + " " +
                                     std::to_string(ports[2]));

  startIpcReceiver();

  {
    std::lock_guard<std::mutex> hold(requestPathLock());
    session::initialiseSessionTable(sharedDataFolder, programFolder);
  }
  diag::normal("Quillmark Version: ", build::kServerVersion);

  if (!startListeners(listeners)) return false;
  debugLine(kRuleLine);
  return true;
}

}  // namespace

void finalRelease() {
  std::lock_guard<std::mutex> hold(requestPathLock());
  // Releases every session and deletes the adapter copies left in the session area.
  session::releaseAllSessions();
  diag::normal("[QuillmarkFinal] ", "Release adapters success");
  diag::normal("[QuillmarkFinal] ", "Ready to suicide");
  closeRequestPath();
  readyToSuicide.store(true);
}

int runServer(const char* commandLine) {
  ListenerTable listeners{};
  if (startUp(commandLine, listeners)) {
    while (!readyToSuicide.load()) {
      if (!stopSignalsInstalled) {
        platform::sleepMs(kLoopMs);
      } else if (platform::waitStopSignal(kLoopMs)) {
        finalRelease();
      }
    }
  }
  for (auto& pair : listeners) {
    for (MHD_Daemon*& daemon : pair) {
      if (daemon != nullptr) MHD_stop_daemon(daemon);
      daemon = nullptr;
    }
  }
  debugStatusUpdateListener().stop();
  return 0;
}

}  // namespace qm::server
