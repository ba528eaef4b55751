// Instruction channels as the system has them: a hidden window whose class is the channel name,
// found with FindWindowW and sent WM_COPYDATA with SendMessageW (here with a time-out), which
// returns once the receiver's handler has run. The same window is told of the session's changes
// (WTSRegisterSessionNotification).
#include "platform/channel.h"

#include "platform/win32/internal.h"

#include <wtsapi32.h>

#include <atomic>

#include "platform/clock.h"

namespace qm::platform {

namespace {

using win32::wide;

constexpr UINT kStopMessage = WM_APP + 1;
constexpr DWORD kWindowStyle = 0x8;
constexpr int kPollMs = 20;

HWND findChannel(std::string_view name) {
  return ::FindWindowW(wide(name).c_str(), nullptr);
}

// One message, sent and waited for; the receiver answers TRUE once its handler took it.
ChannelSend sendAndWait(std::string_view name, UINT message, WPARAM wParam, LPARAM lParam,
                        int timeoutMs) {
  HWND window = findChannel(name);
  if (window == nullptr) return ChannelSend::kNoReceiver;
  DWORD_PTR answer = 0;
  ::SetLastError(0);
  UINT wait = timeoutMs < 0 ? 0x7FFFFFFF : static_cast<UINT>(timeoutMs);
  if (::SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL, wait, &answer) == 0) {
    // A receiver that went away while handling it (an exit in its handler) is not a time-out.
    return ::GetLastError() == ERROR_TIMEOUT ? ChannelSend::kFailed : ChannelSend::kEnded;
  }
  return answer == TRUE ? ChannelSend::kDelivered : ChannelSend::kFailed;
}

ChannelSend sendCopyData(std::string_view name, std::string bytes, int timeoutMs) {
  COPYDATASTRUCT data{};
  data.dwData = 0;
  data.cbData = static_cast<DWORD>(bytes.size());
  data.lpData = bytes.data();
  return sendAndWait(name, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), timeoutMs);
}

}  // namespace

// Window messages carry no frames: a WM_COPYDATA block is the message, a session change comes
// as its own window message. The reader below is the receiver's check of one block.
ChannelFrame parseChannelFrame(std::string_view bytes) {
  ChannelFrame frame;
  if (bytes.size() > kMaxChannelFrame) {
    frame.state = ChannelFrame::State::kRefused;
    frame.refusal = "message of " + std::to_string(bytes.size()) + " bytes";
    return frame;
  }
  // The sender counts the text's terminating zero.
  if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  frame.state = ChannelFrame::State::kMessage;
  frame.payload = bytes;
  return frame;
}

bool channelExists(std::string_view name) { return findChannel(name) != nullptr; }

bool waitForNoReceiver(std::string_view name, int timeoutMs) {
  const long long deadline = monotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
  while (findChannel(name) != nullptr) {
    if (monotonicMs() >= deadline) return false;
    sleepMs(kPollMs);
  }
  return true;
}

ChannelSend sendChannelMessage(std::string_view name, std::string_view bytes, int timeoutMs) {
  std::string text(bytes);
  text.push_back('\0');  // the text goes with its terminating zero
  return sendCopyData(name, std::move(text), timeoutMs);
}

ChannelSend sendSessionChange(std::string_view name, int code, int timeoutMs) {
  return sendAndWait(name, WM_WTSSESSION_CHANGE, static_cast<WPARAM>(code), 0, timeoutMs);
}

ChannelSend sendChannelRaw(std::string_view name, std::string_view bytes, int timeoutMs) {
  return sendCopyData(name, std::string(bytes), timeoutMs);
}

class ChannelReceiver::Impl {
 public:
  std::wstring className;
  HWND window = nullptr;
  const Handlers* handlers = nullptr;
  std::atomic<bool> stopping{false};

  static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam,
                                          LPARAM lParam) {
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && self->handlers != nullptr) {
      if (message == WM_COPYDATA) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (data == nullptr) return FALSE;
        std::string_view bytes(static_cast<const char*>(data->lpData),
                               data->lpData != nullptr ? data->cbData : 0);
        ChannelFrame frame = parseChannelFrame(bytes);
        if (frame.state == ChannelFrame::State::kRefused) {
          if (self->handlers->refused) self->handlers->refused(frame.refusal);
          return FALSE;
        }
        if (self->handlers->message) self->handlers->message(frame.payload);
        ::DefWindowProcW(window, message, wParam, lParam);
        return TRUE;
      }
      if (message == WM_WTSSESSION_CHANGE) {
        if (self->handlers->sessionChange) self->handlers->sessionChange(static_cast<int>(wParam));
        ::DefWindowProcW(window, message, wParam, lParam);
        return TRUE;
      }
    }
    if (message == kStopMessage) {
      ::PostQuitMessage(0);
      return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
};

std::unique_ptr<ChannelReceiver> ChannelReceiver::open(std::string_view name,
                                                       OpenStatus* status) {
  auto set = [status](OpenStatus s) {
    if (status != nullptr) *status = s;
  };
  if (findChannel(name) != nullptr) {
    set(OpenStatus::kInUse);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->className = wide(name);
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &Impl::windowProcedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = impl->className.c_str();
  if (::RegisterClassExW(&windowClass) == 0) {
    set(::GetLastError() == ERROR_CLASS_ALREADY_EXISTS ? OpenStatus::kInUse : OpenStatus::kFailed);
    return nullptr;
  }
  impl->window = ::CreateWindowExW(0, impl->className.c_str(), impl->className.c_str(),
                                   kWindowStyle, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (impl->window == nullptr) {
    ::UnregisterClassW(impl->className.c_str(), instance);
    set(OpenStatus::kFailed);
    return nullptr;
  }
  ::SetWindowLongPtrW(impl->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl.get()));
  set(OpenStatus::kOpened);
  return std::unique_ptr<ChannelReceiver>(new ChannelReceiver(std::move(impl)));
}

ChannelReceiver::ChannelReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The window belongs to the thread that opened it, which is the one that ends it.
ChannelReceiver::~ChannelReceiver() {
  if (impl_->window != nullptr && ::IsWindow(impl_->window)) {
    ::SetWindowLongPtrW(impl_->window, GWLP_USERDATA, 0);
    ::DestroyWindow(impl_->window);
  }
  ::UnregisterClassW(impl_->className.c_str(), ::GetModuleHandleW(nullptr));
}

void ChannelReceiver::run(const Handlers& handlers) {
  impl_->handlers = &handlers;
  bool watching = ::WTSRegisterSessionNotification(impl_->window, NOTIFY_FOR_THIS_SESSION) != 0;
  if (!watching && handlers.noSessionWatch) {
    handlers.noSessionWatch("session notifications unavailable (error " +
                            std::to_string(::GetLastError()) + ")");
  }
  MSG message;
  while (!impl_->stopping.load() && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  if (watching) ::WTSUnRegisterSessionNotification(impl_->window);
  impl_->handlers = nullptr;
}

void ChannelReceiver::stop() {
  impl_->stopping.store(true);
  ::PostMessageW(impl_->window, kStopMessage, 0, 0);
}

}  // namespace qm::platform
