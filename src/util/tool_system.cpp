/*
 * Wraps platform calls for folders, files, processes, listening ports and per-user named locks,
 * adding log lines and null-argument checks around them. The two lock functions build their name
 * through userLockName, so getMutexLock and mutexLockPlace address the same lock for the same
 * name. Both port tests pass table rows to listensOn, which counts only loopback listeners.
 */
#include "util/tool_system.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/tcp_table.h"
#include "util/diag.h"
#include "util/program_set.h"

namespace qm::tool {

namespace {

bool isLoopbackWithPort(const platform::TcpTableRow& row, int port, bool ipv6) {
  static constexpr std::array<std::uint8_t, 4> kV4 = {127, 0, 0, 1};
  static constexpr std::array<std::uint8_t, 16> kV6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
  if (row.localPort != port || row.ipv6 != ipv6) return false;
  if (ipv6) return std::memcmp(row.local.data(), kV6.data(), 16) == 0;
  return std::memcmp(row.local.data(), kV4.data(), 4) == 0;
}

// Only a listener holds the port: the fixed ports lie in the ephemeral range, so any outgoing
// connection may have one of them as its own end.
bool listensOn(const std::vector<platform::TcpTableRow>& rows, int port, bool ipv6) {
  for (const platform::TcpTableRow& row : rows) {
    if (row.state == platform::kTcpListenState && isLoopbackWithPort(row, port, ipv6)) return true;
  }
  return false;
}

}  // namespace

// ---- folders and files ----

std::string userTempFolder() {
  std::string folder = platform::userTempFolder();
  // An empty folder is still returned after the error line, so callers must test for emptiness
  // themselves.
  if (folder.empty())
    std::printf("[ERROR] %s extract user temp folder fail at line %d in %s\n", "getUserTempPath",
                __LINE__, __FILE_NAME__);
  return folder;
}

std::string sharedDataFolder(const char* name) {
  std::string folder = platform::commonAppDataFolder();
  if (folder.empty()) {
    diag::error("Get copy path: ", "Fail");
    return {};
  }
  if (name == nullptr) return folder;
  // The folder is known to be non-empty here, so back() is valid. A separator is added only when
  // missing: "/var/lib" and "x" give "/var/lib/x", and so does "/var/lib/".
  if (folder.back() != '/') folder.push_back('/');
  return folder + name;
}

std::optional<std::string> readTextFile(const char* path) {
  if (path == nullptr) {
    diag::warning("inputPath is null", "");
    return std::nullopt;
  }
  std::optional<std::string> text = platform::readTextFile(path);
  // A file that cannot be read yields nullopt after a warning, rather than an empty string.
  if (!text) diag::warning("Read file pointer is null", "");
  return text;
}

// ---- processes and locks ----

void hideNOWaitCommand(const char* command) {
  if (command == nullptr) {
    QM_NULL_PARAMETER("inputCommand");
    return;
  }
  diag::normal("hideNOWaitCommand: ", command);
  platform::startDetached(command, false);
}

void workerStart() {
  // The temporary string lives until the end of the full expression, so its c_str() stays valid
  // for the whole call.
  hideNOWaitCommand(programs::workerCommand(programs::word::kStart).c_str());
}

bool isRunning(const char* imageName) {
  if (imageName == nullptr) {
    QM_NULL_PARAMETER("processName");
    return false;
  }
  return platform::isProcessRunning(imageName);
}

bool portListed(std::string_view table, int port, bool ipv6) {
  return listensOn(platform::parseTcpTable(table), port, ipv6);
}

bool portInUse(int port, bool ipv6) {
  // Ports outside 0..65535 are reported free without reading the table. A table that cannot be
  // read is also reported as not in use.
  if (port < 0 || port > 0xFFFF) return false;
  std::optional<std::vector<platform::TcpTableRow>> rows = platform::readTcpTable(ipv6);
  return rows && listensOn(*rows, port, ipv6);
}

namespace {

// "<user>_<name>", at most 511 characters; nullopt after the log pair when there is no user.
std::optional<std::string> userLockName(const char* name) {
  if (name == nullptr) {
    QM_NULL_PARAMETER("inputMutexLock");
    return std::nullopt;
  }
  std::optional<std::string> user = platform::userName();
  if (!user) {
    QM_ALLOCATION_FAILURE();
    return std::nullopt;
  }
  std::string lockName = *user + "_" + name;
  // For example, a 600-character name is cut to 511, so two long names that differ only past that
  // point share one lock.
  if (lockName.size() > 511) lockName.resize(511);
  return lockName;
}

}  // namespace

std::optional<platform::NamedLock> getMutexLock(const char* name, int waitMs,
                                                platform::LockFailure* failure) {
  // Preset so that the early return for a null name or a missing user reports kUnavailable.
  if (failure != nullptr) *failure = platform::LockFailure::kUnavailable;
  std::optional<std::string> lockName = userLockName(name);
  if (!lockName) return std::nullopt;
  platform::LockFailure why = platform::LockFailure::kHeld;
  std::optional<platform::NamedLock> lock = platform::NamedLock::acquire(*lockName, waitMs, &why);
  if (!lock) {
    // Only an unavailable lock logs the allocation failure. A lock held by another process just
    // hands its reason back to the caller.
    if (why == platform::LockFailure::kUnavailable) QM_ALLOCATION_FAILURE();
    if (failure != nullptr) *failure = why;
  }
  return lock;
}

std::optional<platform::NamedLockPlace> mutexLockPlace(const char* name) {
  std::optional<std::string> lockName = userLockName(name);
  if (!lockName) return std::nullopt;
  std::optional<platform::NamedLockPlace> place = platform::NamedLockPlace::prepare(*lockName);
  if (!place) QM_ALLOCATION_FAILURE();
  return place;
}

}  // namespace qm::tool
