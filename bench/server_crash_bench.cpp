// Crash figures of the server: time from SIGSEGV to the end of the process, with the dump
// folder present (a dump is written) and absent (the helper starts and finds no folder), idle and
// with 32 sessions open, and the dump's size. The floor is the same signal to a bare process
// (sleep), sent the same way. Runs the real KVLQuillmark in a private root with logging off.
//
//   server_crash_bench [rounds]      (default 5 per series)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/process.h"
#include "server_harness.h"
#include "util/tool_system.h"

namespace {

using namespace qm::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Milliseconds from sending SIGSEGV to the reaped end of the process.
double crashMillis(qm::platform::ChildProcess& process) {
  Clock::time_point start = Clock::now();
  qm::platform::runAndWait("kill -SEGV " + std::to_string(process.id()), true);
  process.wait(-1);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figure {
  double millis = 0;
  double bytes = 0;
};

std::optional<Figure> serverCrash(int sessions, bool withFolder, int rounds) {
  std::vector<double> millis, bytes;
  for (int round = 0; round < rounds; ++round) {
    TempRoot root(0);
    if (!withFolder) fs::remove_all(root.path() + "/dumps");
    auto process = qm::platform::ChildProcess::start(binDir() + "/KVLQuillmark", {"0"},
                                                     root.environment(), "");
    HttpsClient client;
    if (!process || !waitAnswering(client)) return {};
    for (int i = 0; i < sessions; ++i) {
      if (client.open().result() != "0") return {};
    }
    millis.push_back(crashMillis(*process));
    if (withFolder) {
      for (const auto& entry : fs::directory_iterator(root.path() + "/dumps")) {
        bytes.push_back(static_cast<double>(entry.file_size()));
      }
    }
  }
  return Figure{median(millis), median(bytes)};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  for (int port : kPorts) {
    if (qm::tool::portInUse(port, false) || qm::tool::portInUse(port, true)) {
      std::fprintf(stderr, "port %d is in use: stop the other server first\n", port);
      return 1;
    }
  }
  std::vector<double> floorMillis;
  for (int round = 0; round < rounds; ++round) {
    auto sleeper = qm::platform::ChildProcess::start("/bin/sleep", {"100"}, {});
    if (!sleeper) return 1;
    floorMillis.push_back(crashMillis(*sleeper));
  }
  const double floor = median(floorMillis);
  std::printf("KVLQuillmark crash figures (median of %d rounds)\n\n", rounds);
  std::printf("  %-40s %8.1f ms\n", "floor: SIGSEGV to a bare process", floor);
  for (int sessions : {0, 32}) {
    for (bool withFolder : {false, true}) {
      auto figure = serverCrash(sessions, withFolder, rounds);
      if (!figure) {
        std::fprintf(stderr, "the server did not serve or open its sessions\n");
        return 1;
      }
      std::string label = std::to_string(sessions) + " sessions, " +
                          (withFolder ? "dump written" : "no dump folder");
      std::printf("  %-40s %8.1f ms  (%.1fx the floor)", label.c_str(), figure->millis,
                  figure->millis / floor);
      if (withFolder) std::printf("  dump %.0f bytes", figure->bytes);
      std::printf("\n");
    }
  }
  return 0;
}
