// The keeper: the monitor's thread that runs the server, restarts it when it ends, and waits
// while the user stopped it, while a restart stops it, or while the session is away.
#pragma once

namespace qm::monitor {

class Monitor;

// Starts between runs of unbroken restarts at most this many times (attempts 0 to 7).
inline constexpr int kLastAttempt = 7;

// The thread's body: stops an old server, starts the receiver on "KVLMonitor", then keeps the
// server. After eight automatic starts in a row it gives up until the user's next Start or
// Restart, which, like every Start or Restart, begins again at attempt 0. Never returns.
void keeperThread(Monitor& monitor);

}  // namespace qm::monitor
