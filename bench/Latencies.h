// Latencies gathered by several load threads, shown as "p50 / p99 ms".
// Thread safety: every member may be called from any thread.
#pragma once

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace velmo::bench {

struct Latencies {
  std::mutex lock;
  std::vector<double> ms;
  long failures = 0;
  void Add(double v) {
    std::lock_guard<std::mutex> g(lock);
    ms.push_back(v);
  }
  void Fail() {
    std::lock_guard<std::mutex> g(lock);
    ++failures;
  }
  // "p50 / p99 ms" over what was added ("none" when nothing was), marked
  // when some exchange failed.
  std::string Text() {
    std::lock_guard<std::mutex> g(lock);
    if (ms.empty()) return "none";
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    char text[96];
    std::snprintf(text, sizeof text, "%.1f / %.1f ms%s", at(0.5), at(0.99), failures ? " (failures!)" : "");
    return text;
  }
};

}  // namespace velmo::bench
