/*
 * Reads local wall-clock time and a millisecond tick count, and sleeps, through the Windows API.
 */
#include "platform/clock.h"

#include "platform/win32/internal.h"

namespace qm::platform {

std::optional<LocalTime> localNow() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  LocalTime t;
  t.year = now.wYear;
  t.month = now.wMonth;
  t.day = now.wDay;
  t.hour = now.wHour;
  t.minute = now.wMinute;
  t.second = now.wSecond;
  t.millisecond = now.wMilliseconds;
  t.yearsSince1900 = now.wYear - 1900;
  return t;
}

long long monotonicMs() { return static_cast<long long>(::GetTickCount64()); }

// A negative or zero count becomes Sleep(0), which only gives up the rest of the thread's time
// slice.
void sleepMs(int ms) { ::Sleep(ms > 0 ? static_cast<DWORD>(ms) : 0); }

}  // namespace qm::platform
