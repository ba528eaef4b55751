// Instruction channels as the system has them: a hidden window whose class is the channel name,
// found with FindWindowW and sent WM_COPYDATA with SendMessageW (here with a time-out), which
// returns once the receiver's handler has run. The same window is told of the session's changes
// (WTSRegisterSessionNotification).
#include "platform/channel.h"

#include "platform/win32/internal.h"

#include <wtsapi32.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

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
  // The sender counts the text's terminating zero.
  if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  if (bytes.size() > kMaxChannelFrame) {
    frame.state = ChannelFrame::State::kRefused;
    frame.refusal = "message of " + std::to_string(bytes.size()) + " bytes (limit " +
                    std::to_string(kMaxChannelFrame) + ")";
    return frame;
  }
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
  // Too big for any receiver: refused before anything is sent.
  if (bytes.size() > kMaxChannelFrame) {
    return channelExists(name) ? ChannelSend::kFailed : ChannelSend::kNoReceiver;
  }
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

// The window lives on a thread of its own from open() to destruction, so the channel exists
// whichever thread serves it; what the window receives is handed to the thread in run(), and the
// window answers the sender only once that thread's handler is done.
class ChannelReceiver::Impl {
 public:
  struct Item {
    bool session = false;
    std::string bytes;
    int code = 0;
    bool done = false;
    bool taken = false;
  };

  std::wstring className;
  HWND window = nullptr;
  std::thread windowThread;
  DWORD watchError = 0;  // why session changes cannot be watched; 0 when they can

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Item*> queue;
  bool stopping = false;

  // On the window's thread: waits until run() took and handled the item (or the receiver stops).
  bool hand(Item& item) {
    std::unique_lock lock(mutex);
    if (stopping) return false;
    queue.push_back(&item);
    changed.notify_all();
    changed.wait(lock, [&] { return item.done || stopping; });
    if (!item.done) queue.erase(std::remove(queue.begin(), queue.end(), &item), queue.end());
    return item.done && item.taken;
  }

  static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam,
                                          LPARAM lParam) {
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == WM_COPYDATA) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      Item item;
      if (data != nullptr && data->lpData != nullptr) {
        item.bytes.assign(static_cast<const char*>(data->lpData), data->cbData);
      }
      ::DefWindowProcW(window, message, wParam, lParam);
      return self->hand(item) ? TRUE : FALSE;
    }
    if (self != nullptr && message == WM_WTSSESSION_CHANGE) {
      Item item;
      item.session = true;
      item.code = static_cast<int>(wParam);
      ::DefWindowProcW(window, message, wParam, lParam);
      return self->hand(item) ? TRUE : FALSE;
    }
    if (message == kStopMessage) {
      ::DestroyWindow(window);
      return 0;
    }
    if (message == WM_DESTROY) {
      ::WTSUnRegisterSessionNotification(window);
      ::PostQuitMessage(0);
      return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  // The window's thread: makes the window, reports it, and pumps its messages until it closes.
  void windowLoop(std::promise<bool> made) {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    window = ::CreateWindowExW(0, className.c_str(), className.c_str(), kWindowStyle, 0, 0, 0, 0,
                               nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
      made.set_value(false);
      return;
    }
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    if (!::WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION)) {
      watchError = ::GetLastError() != 0 ? ::GetLastError() : 1;
    }
    made.set_value(true);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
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
  // A class is the process's own: a second receiver of ours on the name fails here.
  if (::RegisterClassExW(&windowClass) == 0) {
    set(::GetLastError() == ERROR_CLASS_ALREADY_EXISTS ? OpenStatus::kInUse : OpenStatus::kFailed);
    return nullptr;
  }
  std::promise<bool> made;
  std::future<bool> ready = made.get_future();
  Impl* raw = impl.get();
  impl->windowThread = std::thread([raw, made = std::move(made)]() mutable {
    raw->windowLoop(std::move(made));
  });
  if (!ready.get()) {
    impl->windowThread.join();
    ::UnregisterClassW(impl->className.c_str(), instance);
    set(OpenStatus::kFailed);
    return nullptr;
  }
  set(OpenStatus::kOpened);
  return std::unique_ptr<ChannelReceiver>(new ChannelReceiver(std::move(impl)));
}

ChannelReceiver::ChannelReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChannelReceiver::~ChannelReceiver() {
  stop();
  ::PostMessageW(impl_->window, kStopMessage, 0, 0);
  if (impl_->windowThread.joinable()) impl_->windowThread.join();
  ::UnregisterClassW(impl_->className.c_str(), ::GetModuleHandleW(nullptr));
}

void ChannelReceiver::run(const Handlers& handlers) {
  if (impl_->watchError != 0 && handlers.noSessionWatch) {
    handlers.noSessionWatch("session notifications unavailable (error " +
                            std::to_string(impl_->watchError) + ")");
  }
  std::unique_lock lock(impl_->mutex);
  for (;;) {
    impl_->changed.wait(lock, [&] { return impl_->stopping || !impl_->queue.empty(); });
    if (impl_->stopping) break;
    Impl::Item* item = impl_->queue.front();
    impl_->queue.pop_front();
    lock.unlock();
    if (item->session) {
      if (handlers.sessionChange) handlers.sessionChange(item->code);
      item->taken = true;
    } else {
      ChannelFrame frame = parseChannelFrame(item->bytes);
      if (frame.state == ChannelFrame::State::kRefused) {
        if (handlers.refused) handlers.refused(frame.refusal);
      } else {
        if (handlers.message) handlers.message(frame.payload);
        item->taken = true;
      }
    }
    lock.lock();
    item->done = true;
    impl_->changed.notify_all();
  }
}

void ChannelReceiver::stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->stopping = true;
  impl_->changed.notify_all();
}

}  // namespace qm::platform
