// Fair comparison with a floor: one floor run, one measured run, in turn, so that whatever else
// the machine does hits both alike. Several rounds; each round gives medians of both and their
// ratio, and the report shows the median ratio with its spread (lowest and highest round).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace qm::bench {

struct Alternated {
  double floorMedian = 0;     // microseconds, median over all rounds' medians
  double measuredMedian = 0;  // microseconds
  double measuredP99 = 0;     // microseconds, over every measured run
  double floorP99 = 0;
  double ratio = 0;  // median of the rounds' ratios
  double ratioLow = 0;
  double ratioHigh = 0;
  bool ok = false;
};

inline double medianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double quantileOf(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

// Each callable does one run and returns false on a failed answer. `warmUp` pairs are run first
// and not counted.
inline Alternated alternate(int rounds, int perRound, const std::function<bool()>& floorRun,
                            const std::function<bool()>& measuredRun, int warmUp = 20) {
  using Clock = std::chrono::steady_clock;
  auto timed = [](const std::function<bool()>& run, double& micros) {
    Clock::time_point start = Clock::now();
    bool ok = run();
    micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return ok;
  };
  Alternated result;
  double ignored = 0;
  for (int i = 0; i < warmUp; ++i) {
    if (!timed(floorRun, ignored) || !timed(measuredRun, ignored)) return result;
  }
  std::vector<double> floorMedians, measuredMedians, ratios, allFloor, allMeasured;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> floorMicros, measuredMicros;
    for (int i = 0; i < perRound; ++i) {
      double f = 0, m = 0;
      // Swap which goes first every pair, so neither always runs on the warmer cache.
      bool floorFirst = (i % 2) == 0;
      if (floorFirst ? !timed(floorRun, f) : !timed(measuredRun, m)) return result;
      if (floorFirst ? !timed(measuredRun, m) : !timed(floorRun, f)) return result;
      floorMicros.push_back(f);
      measuredMicros.push_back(m);
    }
    allFloor.insert(allFloor.end(), floorMicros.begin(), floorMicros.end());
    allMeasured.insert(allMeasured.end(), measuredMicros.begin(), measuredMicros.end());
    double floorMedian = medianOf(floorMicros);
    double measuredMedian = medianOf(measuredMicros);
    floorMedians.push_back(floorMedian);
    measuredMedians.push_back(measuredMedian);
    ratios.push_back(measuredMedian / floorMedian);
  }
  result.floorMedian = medianOf(floorMedians);
  result.measuredMedian = medianOf(measuredMedians);
  result.floorP99 = quantileOf(allFloor, 0.99);
  result.measuredP99 = quantileOf(allMeasured, 0.99);
  result.ratio = medianOf(ratios);
  result.ratioLow = *std::min_element(ratios.begin(), ratios.end());
  result.ratioHigh = *std::max_element(ratios.begin(), ratios.end());
  result.ok = true;
  return result;
}

inline void printAlternated(const std::string& what, const std::string& floorName,
                            const Alternated& a) {
  if (!a.ok) {
    std::printf("%s: FAILED\n", what.c_str());
    return;
  }
  std::printf("%s\n", what.c_str());
  std::printf("  %-40s median %9.1f us   p99 %9.1f us\n", floorName.c_str(), a.floorMedian,
              a.floorP99);
  std::printf("  %-40s median %9.1f us   p99 %9.1f us\n", "measured", a.measuredMedian,
              a.measuredP99);
  std::printf("  ratio %.2fx (rounds %.2fx .. %.2fx); p99 ratio %.2fx\n\n", a.ratio, a.ratioLow,
              a.ratioHigh, a.measuredP99 / a.floorP99);
  std::fflush(stdout);
}

}  // namespace qm::bench
