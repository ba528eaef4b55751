/*
 * Lists the desktop's top-level windows with their process ids, reads a window's title as UTF-8
 * cut to a character count, and puts a window above the others. Window ids are handles narrowed to
 * 32 bits by idOf and widened back by handleOf. connect only checks that a desktop window exists;
 * the Connection holds nothing and connected always answers true.
 */
#include "platform/windows_list.h"

#include "platform/win32/internal.h"

#include <algorithm>

namespace qm::platform {

// Window handles carry 32 significant bits, so a WindowId holds one.
struct DesktopWindows::Connection {};

namespace {

HWND handleOf(WindowId window) { return static_cast<HWND>(ULongToHandle(window)); }

WindowId idOf(HWND window) { return static_cast<WindowId>(HandleToULong(window)); }

}  // namespace

std::unique_ptr<DesktopWindows> DesktopWindows::connect(std::string* why) {
  if (::GetDesktopWindow() == nullptr) {
    if (why != nullptr) *why = "no desktop";
    return nullptr;
  }
  return std::unique_ptr<DesktopWindows>(new DesktopWindows(std::make_unique<Connection>()));
}

DesktopWindows::DesktopWindows(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

DesktopWindows::~DesktopWindows() = default;

bool DesktopWindows::connected() const { return true; }

// Visible and hidden windows are collected apart and each list is reversed, so the result runs
// from the bottom of the Z order up, with hidden windows after all visible ones when asked for.
std::vector<TopLevelWindow> DesktopWindows::list(bool withHidden) {
  struct Found {
    std::vector<TopLevelWindow> shown;
    std::vector<TopLevelWindow> hidden;
  } found;
  // EnumWindows goes from the top of the Z order down.
  ::EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        // The context is the address of the local Found, and returning TRUE keeps the enumeration
        // going.
        auto* into = reinterpret_cast<Found*>(context);
        DWORD processId = 0;
        ::GetWindowThreadProcessId(window, &processId);
        TopLevelWindow entry{idOf(window), processId};
        (::IsWindowVisible(window) ? into->shown : into->hidden).push_back(entry);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  std::reverse(found.shown.begin(), found.shown.end());
  if (withHidden) {
    std::reverse(found.hidden.begin(), found.hidden.end());
    found.shown.insert(found.shown.end(), found.hidden.begin(), found.hidden.end());
  }
  return found.shown;
}

std::string DesktopWindows::title(WindowId window, std::size_t maxCharacters) {
  int length = ::GetWindowTextLengthW(handleOf(window));
  // An empty title, a failed length query or a zero limit gives an empty string.
  if (length <= 0 || maxCharacters == 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  int got = ::GetWindowTextW(handleOf(window), text.data(), length + 1);
  if (got <= 0) return {};
  text.resize(static_cast<std::size_t>(got));
  std::string utf8 = win32::narrow(text);
  // Cut after `maxCharacters` characters, never inside one.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Only lead bytes are counted, since continuation bytes match 10xxxxxx; for "héllo" with a
    // limit of 2, the cut comes at the first "l", leaving "hé".
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && characters++ == maxCharacters) {
      utf8.resize(i);
      break;
    }
  }
  return utf8;
}

// NOMOVE and NOSIZE keep the window's place and size while it joins the topmost band; the result
// is not checked.
void DesktopWindows::makeTopmost(WindowId window) {
  ::SetWindowPos(handleOf(window), HWND_TOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE);
}

}  // namespace qm::platform
