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
      // With --benchmark_repetitions the median of the repetitions stands for
      // the run (under the run's own name); without, the single run does.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = r.run_name.str();
      for (const auto& [counter, c] : r.counters) {
        if (median || !hasMedian[name]) byCounter[counter][name] = c.value;
      }
      if (median) hasMedian[name] = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Run name -> value of one counter ("items_per_second", "bytes_per_second"
  // or a counter the bench set), for the runs that reported it: the median
  // over repetitions when the program ran several.
  std::map<std::string, double> Counter(const std::string& counter) const {
    auto it = byCounter.find(counter);
    return it == byCounter.end() ? std::map<std::string, double>() : it->second;
  }

 private:
  std::map<std::string, std::map<std::string, double>> byCounter;
  std::map<std::string, bool> hasMedian;
};

}  // namespace bench
