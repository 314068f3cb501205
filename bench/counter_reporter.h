// The console report of Google Benchmark, plus every run's counters kept by
// run name, so a bench's main can print "ratio:" lines (the form
// scripts/run-bench collects) against its reference run.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class CounterReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, so piped output carries no escape codes.
  CounterReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      for (const auto& [name, c] : r.counters) byCounter[name][r.benchmark_name()] = c.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Run name -> value of one counter ("items_per_second", "bytes_per_second"
  // or a counter the bench set), for the runs that reported it.
  std::map<std::string, double> Counter(const std::string& counter) const {
    auto it = byCounter.find(counter);
    return it == byCounter.end() ? std::map<std::string, double>() : it->second;
  }

 private:
  std::map<std::string, std::map<std::string, double>> byCounter;
};

}  // namespace bench
