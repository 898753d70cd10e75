#pragma once

// A console reporter that also keeps each benchmark's time, so a program can print its ratios
// against a baseline measured in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace qc::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median is used, else the single run.
    for (auto const& run : runs) {
      if (run.error_occurred) continue;
      std::string const name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") m_medians[name] = run.GetAdjustedRealTime();
      } else {
        m_times[name] = run.GetAdjustedRealTime();
      }
    }
  }

  // Prints "ratio <kind> <ours>/<base>: r" for every kind whose "<kind>/<ours>" and
  // "<kind>/<base>" benchmarks both ran.
  void print_ratios(std::initializer_list<char const*> kinds, std::string const& ours, std::string const& base) const {
    for (char const* kind : kinds) {
      double const b = time_of(std::string(kind) + "/" + base);
      double const o = time_of(std::string(kind) + "/" + ours);
      if (b > 0 && o > 0) std::printf("ratio %s %s/%s: %.3f\n", kind, ours.c_str(), base.c_str(), o / b);
    }
  }

 private:
  double time_of(std::string const& name) const {
    if (auto it = m_medians.find(name); it != m_medians.end()) return it->second;
    if (auto it = m_times.find(name); it != m_times.end()) return it->second;
    return 0;
  }
  std::map<std::string, double> m_times;
  std::map<std::string, double> m_medians;
};

}  // namespace qc::bench
