/*
 * Signs, sends, receives and checks the JSON instructions the programs exchange over named
 * channels, with named locks as a second transport. A sender builds a MessageRecord with
 * makeMessage (the time text cut into four pieces, plus a SHA-512 digest over the fields and a
 * fixed byte block) and serialises it with formatMessage. sendIPCMessage then delivers it over the
 * channel and also briefly holds a lock named after the channel and instruction. startReceiver
 * runs two detached threads: one passes channel frames to handleMessageFrame, which parses with
 * readMessage, rejects stale or mismatching records in verifyMessage and dispatches; the other
 * polls the instruction locks. Both dispatch through kActionInstructions and the process-wide
 * ReceiverSettings, whose actions callers register.
 */
#include "util/ipc_message.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "util/aes_text.h"
#include "util/diag.h"
#include "util/json_map.h"
#include "util/os_info.h"
#include "util/secret.h"
#include "util/tool.h"
#include "util/tool_system.h"

namespace qm::ipc {

namespace {

// Shared by every deliverable; only ever mixed into the digest.
constexpr unsigned char kSecret[71] = {
    0xEC, 0xF4, 0x25, 0x20, 0xD4, 0xF9, 0xE9, 0x5C, 0x09, 0xFC, 0xC4, 0x4E, 0xE4, 0xF0, 0x91,
    0x26, 0xA6, 0xE8, 0x26, 0x67, 0xA4, 0x1F, 0xFA, 0x19, 0xBD, 0x39, 0x06, 0x0A, 0xFB, 0x48,
    0x3F, 0x3D, 0x0E, 0x22, 0x66, 0x91, 0xCE, 0x28, 0xE7, 0x0D, 0x6A, 0xC9, 0x75, 0xA7, 0x37,
    0x6E, 0x4B, 0xD3, 0xD3, 0xF7, 0xF2, 0xF1, 0xBE, 0xBC, 0xF3, 0x77, 0xCF, 0x8C, 0x96, 0xDC,
    0x3C, 0x7B, 0x75, 0xF0, 0xE7, 0x08, 0x9B, 0x40, 0x48, 0xB7, 0x49};
// Keeps the array's length tied to the count digest appends.
static_assert(sizeof kSecret == 71);

// Offsets 0, 3, 7 and 11 with lengths 3, 4, 4 and 5 cover exactly 16 characters. For example,
// "0123456789abcdef" becomes "012", "3456", "789a" and "bcdef".
constexpr std::size_t kPieceStart[4] = {0, 3, 7, 11};
constexpr std::size_t kPieceLength[4] = {3, 4, 4, 5};
constexpr std::size_t kTimeValueLength = 16;
// Only this many characters of a channel name go into the log.
constexpr std::size_t kChannelLogLength = 255;
// Serves both as the wait when taking the signal lock and as how long the sender keeps holding it.
constexpr int kLockSignalMs = 100;
constexpr int kPollRestMs = 50;
constexpr int kAfterActionMs = 100;
constexpr int kStartupPauseMs = 500;
constexpr std::uint32_t kWindowsXpFlag = 0x1;

constexpr char kCatastrophic[] = "[Catastrophic failure] Start Windows API IPC message receiver: ";

// The start, stop and restart instructions share one shape.
struct ActionInstruction {
  // Compared with the received instruction text.
  const char* name;
  // A pointer to member, so one table reads whichever atomic in the shared settings belongs to the
  // instruction.
  std::atomic<Action> ReceiverSettings::*action;
  const char* lockModeText;
  const char* executeText;
  const char* missingText;
};

// Suicide and MonitorStart are missing on purpose; the callers handle them before looking here.
constexpr ActionInstruction kActionInstructions[] = {
    {kStart, &ReceiverSettings::startAction, "Recivie start message", "Execute start function",
     "No start function"},
    {kStop, &ReceiverSettings::stopAction, "Recivie stop message", "Execute stop function",
     "No stop function"},
    {kRestart, &ReceiverSettings::restartAction, "Recivie restart message",
     "Execute restart function", "No restart function"},
    // Channel only: the lock-mode poller never looks for it.
    {kPinFinalTry, &ReceiverSettings::pinFinalTryAction, "", "Execute PIN final try function",
     "No PIN final try function"},
};

// Guards senderText, which setSenderName and senderName may touch from different threads.
std::mutex senderMutex;
std::string& senderText() {
  static auto* text = new std::string();  // never destroyed: receiver threads outlive main
  return *text;
}

// The action is loaded at call time, so one registered after the receivers started still runs. A
// null action is only logged.
void runAction(const ActionInstruction& entry) {
  Action action = (receiverSettings().*entry.action).load();
  if (action != nullptr) {
    diag::normal(entry.executeText, "");
    action();
  } else {
    diag::normal(entry.missingText, "");
  }
}

// Linear search over the table; nullptr for any name not in it.
const ActionInstruction* findAction(std::string_view name) {
  for (const ActionInstruction& entry : kActionInstructions) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// An absent field adds nothing, so absent and empty fields give the same digest.
void append(std::string& out, const std::optional<std::string>& field) {
  if (field) out += *field;
}

// A group of the padded time text: spaces, then hexadecimal digits (anything else ends it).
std::uint64_t hexGroup(std::string_view group) {
  std::size_t i = 0;
  while (i < group.size() && group[i] == ' ') ++i;
  std::uint64_t value = 0;
  for (; i < group.size(); ++i) {
    char c = group[i];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) break;
    value = value * 16 + static_cast<std::uint64_t>(d);
  }
  return value;
}

std::string hexValue(std::uint64_t value) {
  return tool::timeValueText(value);
}

// In order of preference: mark the registered inactivity flag, otherwise run the final action,
// otherwise exit the process.
void sessionLoss() {
  ReceiverSettings& settings = receiverSettings();
  if (std::atomic<bool>* inactive = settings.sessionInactive.load()) {
    inactive->store(true);
  } else if (Action final = settings.finalAction.load()) {
    final();
  } else {
    platform::exitProcess(0);
  }
}

// Only clears the flag. Nothing happens when no flag is registered.
void sessionBack() {
  if (std::atomic<bool>* inactive = receiverSettings().sessionInactive.load()) {
    inactive->store(false);
  }
}

// run() blocks while frames arrive; any return from it is logged as a failure, and the thread
// ends.
void channelReceiverThread(std::string channel) {
  platform::ChannelReceiver::OpenStatus status;
  std::unique_ptr<platform::ChannelReceiver> receiver =
      platform::ChannelReceiver::open(channel, &status);
  if (!receiver) {
    diag::warning(kCatastrophic, "Fail");
    return;
  }
  diag::normal("Windows API IPC message channel: ", channel);
  diag::normal("Start Windows API IPC message receiver: ", "Success");

  platform::ChannelReceiver::Handlers handlers;
  // Each frame goes to the same handler used for channel messages.
  handlers.message = [](std::string_view bytes) { handleMessageFrame(bytes); };
  handlers.sessionChange = [](int code) { handleSessionChange(code); };
  handlers.refused = [](std::string_view what) { diag::warning("IPC frame dropped: ", what); };
  handlers.noSessionWatch = [](std::string_view why) {
    // Machines without a system bus are common: say it once per process.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) diag::normal("Session change notification: ", why);
  };
  receiver->run(handlers);
  diag::warning(kCatastrophic, "Fail");
}

// Failing to prepare any one lock place turns the whole lock transport off for this process.
void lockModePoller(std::string channel) {
  ReceiverSettings& settings = receiverSettings();
  // Suicide is probed first in each round.
  static constexpr const char* kPolled[] = {kSuicide, kMonitorStart, kStart, kStop, kRestart};
  // The places are worked out once and their files kept open: a poll is then five lock
  // attempts on open files, nothing else.
  std::optional<platform::NamedLockPlace> places[std::size(kPolled)];
  for (std::size_t i = 0; i < std::size(kPolled); ++i) {
    places[i] = tool::mutexLockPlace((channel + kPolled[i]).c_str());
    if (!places[i]) {
      diag::error("IPC Message Lock Mode: ", "Lock unavailable, lock mode off");
      return;
    }
  }

  // handleMessageFrame sets stopPolling on Suicide, which ends this loop after the current round.
  while (!settings.stopPolling.load()) {
    for (std::size_t i = 0; i < std::size(kPolled); ++i) {
      const platform::LockProbe probe = places[i]->probe();
      // A free lock means no sender is holding it right now.
      if (probe == platform::LockProbe::kFree) continue;  // nobody is signalling
      // Any probe result other than free or held ends the poller.
      if (probe != platform::LockProbe::kHeld) {
        // A lock that cannot be made is no instruction: this program goes on without the lock
        // transport rather than taking every failure for a signal.
        QM_ALLOCATION_FAILURE();
        diag::error("IPC Message Lock Mode: ", "Lock unavailable, lock mode off");
        return;
      }
      std::string_view instruction = kPolled[i];
      if (instruction == kSuicide) {
        diag::normal("IPC Message Lock Mode: ", "Recivie Suicide message");
        if (Action final = settings.finalAction.load()) {
          diag::normal("IPC Message Lock Mode: ", "Exec final function");
          final();
        }
        // Reached even when the final action returns, so the process still exits.
        platform::exitProcess(0);
      } else if (instruction == kMonitorStart) {
        diag::normal("IPC Message Lock Mode: ", "Recivie MonitorStart message");
        tool::workerStart();
        platform::sleepMs(kAfterActionMs);
      } else if (const ActionInstruction* entry = findAction(instruction)) {
        diag::normal("IPC Message Lock Mode: ", entry->lockModeText);
        runAction(*entry);
        platform::sleepMs(kAfterActionMs);
      }
    }
    // The rest between rounds is shorter than the 100 ms a sender keeps its lock.
    platform::sleepMs(kPollRestMs);
  }
}

}  // namespace

// substr clamps at the end of the text. For example, "12345" gives "123", "45", "" and "", and an
// empty text gives four empty pieces.
std::array<std::string, 4> timePieces(std::string_view text) {
  std::array<std::string, 4> pieces;
  for (std::size_t i = 0; i < 4; ++i) {
    if (kPieceStart[i] < text.size()) pieces[i] = text.substr(kPieceStart[i], kPieceLength[i]);
  }
  return pieces;
}

// Joins from, to, the time pieces, the fixed bytes, the instruction and the message, in that
// order; the hash field is left out. Sender and receiver compare only if this order is unchanged.
std::string digest(const MessageRecord& record) {
  std::string data;
  try {
    append(data, record.from);
    append(data, record.to);
    for (const auto& piece : record.time) append(data, piece);
    data.append(reinterpret_cast<const char*>(kSecret), sizeof kSecret);
    append(data, record.instruction);
    append(data, record.message);
  } catch (const std::bad_alloc&) {
    // The buffer holds the fixed bytes, so it is wiped on this path as well.
    qm::wipe(data);
    QM_ALLOCATION_FAILURE();
    return {};
  }
  // SHA-512 gives 64 bytes, which become 128 hexadecimal characters.
  unsigned char hash[64];
  int rc = gnutls_hash_fast(GNUTLS_DIG_SHA512, data.data(), data.size(), hash);
  qm::wipe(data);
  // An empty result stands for failure; makeMessage turns it into no hash.
  if (rc != GNUTLS_E_SUCCESS) return {};
  return tool::hexEncode(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

// The time text is cut into pieces before hashing, so the digest covers exactly what is sent.
MessageRecord makeMessage(std::string_view from, std::string_view to, std::string_view instruction,
                          std::string_view timeValueText) {
  MessageRecord record;
  record.from = std::string(from);
  record.to = std::string(to);
  record.instruction = std::string(instruction);
  // An empty message, not an absent one, so formatMessage's check passes.
  record.message = std::string();
  std::array<std::string, 4> pieces = timePieces(timeValueText);
  for (std::size_t i = 0; i < 4; ++i) record.time[i] = std::move(pieces[i]);
  record.hash = digest(record);
  // Without a hash, formatMessage returns nullopt and nothing is sent over the channel.
  if (record.hash->empty()) record.hash.reset();
  return record;
}

// From, to, message and hash are required; a missing instruction is written as "".
std::optional<std::string> formatMessage(const MessageRecord& record) {
  if (!record.from || !record.to || !record.message || !record.hash) return std::nullopt;
  std::string time;
  for (const auto& piece : record.time) append(time, piece);
  return "{\"From\":\"" + *record.from + "\", \"To\":\"" + *record.to + "\", \"Instruction\":\"" +
         record.instruction.value_or("") + "\", \"Message\":\"" + *record.message +
         "\", \"TimeValue\":\"" + time + "\", \"HashValue\":\"" + *record.hash + "\"}";
}

// A null text gives a record with every field empty, which verifyMessage then rejects on its hash.
MessageRecord readMessage(const char* text) {
  MessageRecord record;
  if (text == nullptr) return record;
  record.from = json::readKey(text, "From");
  record.to = json::readKey(text, "To");
  record.instruction = json::readKey(text, "Instruction");
  record.message = json::readKey(text, "Message");
  if (std::optional<std::string> time = json::readKey(text, "TimeValue")) {
    // Only the first 16 characters count, the same length makeMessage cuts.
    std::array<std::string, 4> pieces =
        timePieces(std::string_view(*time).substr(0, kTimeValueLength));
    for (std::size_t i = 0; i < 4; ++i) record.time[i] = std::move(pieces[i]);
  }
  record.hash = json::readKey(text, "HashValue");
  return record;
}

bool verifyMessage(const MessageRecord& record, std::uint64_t now) {
  std::string joined;
  for (const auto& piece : record.time) append(joined, piece);
  // For example, the joined text "abc" pads to 13 spaces and "abc". The groups then give 0, 0, 0
  // and 0xabc.
  std::string padded = tool::padLeft(joined, kTimeValueLength, ' ');
  std::uint64_t messageTime = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Each earlier value shifts by four bits per digit of the group being added, so groups of 3,
    // 4, 4 and 5 hexadecimal digits rebuild the 64-bit time.
    messageTime = (messageTime << (4 * kPieceLength[i])) +
                  hexGroup(std::string_view(padded).substr(kPieceStart[i], kPieceLength[i]));
  }
  // The age is checked before the hash, so a stale record is refused without computing a digest.
  if (now - messageTime > kReplayWindow) {
    diag::warning("QuillmarkMessage now time value: ", hexValue(now));
    diag::warning("QuillmarkMessage message time value: ", hexValue(messageTime));
    diag::warning("QuillmarkMessage verify fail: ", "Replay attack");
    return false;
  }
  // A record without a hash never matches.
  bool same = record.hash && *record.hash == digest(record);
  if (diag::enabled()) {
    if (same) {
      diag::normal("QuillmarkMessage verify state: ", "Success");
    } else {
      diag::warning("QuillmarkMessage verify state: ", "Fail");
    }
  }
  return same;
}

bool verifyMessage(const MessageRecord& record) {
  // The same check against the current time value.
  return verifyMessage(record, tool::timeValue());
}

ReceiverSettings& receiverSettings() {
  // Allocated once and never freed, so detached threads can still reach it after static
  // destruction.
  static auto* settings = new ReceiverSettings();  // never destroyed: see senderText
  return *settings;
}

void setSenderName(std::string_view name) {
  std::lock_guard hold(senderMutex);
  senderText() = name;
}

// Returns a copy taken under the lock.
std::string senderName() {
  std::lock_guard hold(senderMutex);
  return senderText();
}

void startReceiver(const char* channel) {
  if (channel == nullptr) {
    QM_NULL_PARAMETER("kcstrChannel");
    return;
  }
  try {
    // Each thread gets its own copy of the channel name, since the caller's pointer may not
    // outlive them.
    std::thread(channelReceiverThread, std::string(channel)).detach();
    std::thread(lockModePoller, std::string(channel)).detach();
  } catch (const std::exception&) {
    QM_ALLOCATION_FAILURE();
    return;
  }
  // The startup pause applies only when the flag is clear.
  if ((osinfo::osFlags() & kWindowsXpFlag) != 0) {
    diag::normal("IPC mode: ", "Windows API mode");
  } else {
    diag::normal("IPC mode: ", "Cross platform + Windows API mode");
    platform::sleepMs(kStartupPauseMs);
  }
}

// Sends under the name set by setSenderName. Once the arguments pass, the result of sending is
// only logged, and true is returned.
bool sendMessage(const char* channel, const char* instruction) {
  if (channel == nullptr) {
    QM_NULL_PARAMETER("kcstrInputTo");
    return false;
  }
  if (instruction == nullptr || *instruction == '\0') {
    diag::warning("[Warning] ", "Instruction is empty");
    return false;
  }
  diag::normal("Send message mode: ", "Windows api mode");
  // senderName returns a copy, which stays alive for the whole call.
  bool sent = sendIPCMessage(senderName().c_str(), channel, instruction);
  if (diag::enabled()) {
    if (sent) {
      diag::normal("Send message final result: ", "Success");
    } else {
      diag::error("Send message final result: ", "Fail");
    }
  }
  return true;
}

// Both transports are attempted whatever the channel's result: the channel message, then the lock
// signal.
bool sendIPCMessage(const char* sender, const char* channel, const char* instruction) {
  if (sender == nullptr || channel == nullptr || instruction == nullptr) {
    QM_NULL_PARAMETER(sender == nullptr    ? "kcstrInputFrom"
                      : channel == nullptr ? "kcstrInputTo"
                                           : "kcstrInputInstruction");
    return false;
  }
  diag::normal("sendIPCMsgWin: ", "Windows API Mode");
  MessageRecord record = makeMessage(sender, channel, instruction, tool::timeValueText());
  std::optional<std::string> text = formatMessage(record);
  // handleMessageFrame drops any frame without a zero byte.
  if (text) text->push_back('\0');  // the receiver expects the terminating zero
  // One connection both finds the receiver and delivers.
  platform::ChannelSend sent = text ? platform::sendChannelMessage(channel, *text)
                               : platform::channelExists(channel)
                                   ? platform::ChannelSend::kFailed
                                   : platform::ChannelSend::kNoReceiver;
  switch (sent) {
    case platform::ChannelSend::kDelivered:
    // Treated as delivered, because the receiver's own handler ended it.
    case platform::ChannelSend::kEnded:  // its handler ended the receiver (a Suicide does)
      break;
    case platform::ChannelSend::kNoReceiver:
      diag::error("sendIPCMsgWin can't find window ",
                  std::string_view(channel).substr(0, kChannelLogLength));
      break;
    case platform::ChannelSend::kFailed:
      diag::warning("sendIPCMsgWin no acknowledgement from ", channel);
      break;
  }

  diag::normal("sendIPCMsgWin: ", "Lock Mode");
  // The same channel-plus-instruction name the lock poller builds from kPolled.
  std::string lockName = std::string(channel) + instruction;
  std::optional<platform::NamedLock> signal = tool::getMutexLock(lockName.c_str(), kLockSignalMs);
  // Keeps the lock held for another 100 ms, long enough for a poller resting 50 ms to see it; the
  // lock is released when `signal` leaves scope.
  platform::sleepMs(kLockSignalMs);
  return true;
}

// Channel only, with no lock signal. True only when the receiver acknowledged delivery.
bool sendChannelInstruction(const char* sender, const char* channel, const char* instruction) {
  if (sender == nullptr || channel == nullptr || instruction == nullptr) return false;
  MessageRecord record = makeMessage(sender, channel, instruction, tool::timeValueText());
  std::optional<std::string> text = formatMessage(record);
  if (!text) return false;
  text->push_back('\0');  // the receiver expects the terminating zero
  platform::ChannelSend sent = platform::sendChannelMessage(channel, *text);
  diag::normal("Send channel instruction: ", std::string(instruction) + " to " + channel +
                                                 (sent == platform::ChannelSend::kDelivered
                                                      ? ": Success"
                                                      : ": Fail"));
  return sent == platform::ChannelSend::kDelivered;
}

// Only the text before the first zero byte is parsed; anything after it is ignored.
void handleMessageFrame(std::string_view bytes) {
  std::size_t end = bytes.find('\0');
  if (bytes.empty() || end == std::string_view::npos) {
    diag::warning("IPC frame dropped: ", bytes.empty() ? "empty" : "text without terminating zero");
    return;
  }
  MessageRecord record;
  try {
    // Copied so that readMessage gets a zero-terminated string.
    record = readMessage(std::string(bytes.substr(0, end)).c_str());
  } catch (const std::bad_alloc&) {
    QM_ALLOCATION_FAILURE();
    return;
  }
  // Covers both the time window and the digest.
  if (!verifyMessage(record)) {
    diag::warning("[Warning] ", "Verify QuillmarkMessage fail");
    return;
  }
  const std::string instruction = record.instruction.value_or("");
  diag::normal("Receive COPYDATA message: ", instruction);
  if (instruction == kSuicide) {
    diag::normal("Receive message: ", instruction);
    ReceiverSettings& settings = receiverSettings();
    // Also ends the lock poller of this process.
    settings.stopPolling.exchange(true);
    if (Action final = settings.finalAction.load()) {
      diag::normal("Execute final function", "");
      final();
    } else {
      diag::normal("Execute exit", "");
      platform::exitProcess(0);
    }
  } else if (const ActionInstruction* entry = findAction(instruction)) {
    diag::normal("Receive message: ", instruction);
    runAction(*entry);
  } else {
    diag::normal("Receive UNKNOW instruction: ", instruction);
    diag::normal("Receive UNKNOW message: ", record.message.value_or(""));
  }
}

// Connect, remote connect and unlock restore the session. Disconnect, remote disconnect and lock
// go through sessionLoss.
void handleSessionChange(int code) {
  switch (code) {
    case platform::kSessionConsoleConnect:
      diag::normal("Receive connect signal", "");
      sessionBack();
      break;
    case platform::kSessionConsoleDisconnect:
      diag::normal("Receive disconnect signal", "");
      sessionLoss();
      break;
    case platform::kSessionRemoteConnect:
      diag::normal("Receive remote connect signal", "");
      sessionBack();
      break;
    case platform::kSessionRemoteDisconnect:
      diag::normal("Receive remote disconnect signal", "");
      sessionLoss();
      break;
    case platform::kSessionLock:
      diag::normal("Receive windows lock signal", "");
      sessionLoss();
      break;
    case platform::kSessionUnlock:
      diag::normal("Receive windows unlock signal", "");
      sessionBack();
      break;
    default:
      diag::normal("Receive unknow system signal: ", code);
      break;
  }
}

}  // namespace qm::ipc
