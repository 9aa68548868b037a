// PairReporter: the console output of Google Benchmark, followed by a table that sets each
// "X/ours[/N]" result beside its "X/raw[/N]" counterpart, and the protected tag listing
// beside the plain one.
#ifndef BENCH_PAIR_REPORTER_H_
#define BENCH_PAIR_REPORTER_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tagstore::bench {

class PairReporter : public benchmark::ConsoleReporter {
 public:
  explicit PairReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

  // The number of runs that reported an error (a skipped benchmark).
  [[nodiscard]] int Errors() const noexcept { return errors_; }

 private:
  // Wall and CPU time per iteration in nanoseconds: the medians of the repetitions when they
  // were aggregated, else the means of the runs seen.
  struct Sample {
    std::pair<std::int64_t, std::int64_t> position;  // family and instance: registration order
    double wall_sum = 0;
    double cpu_sum = 0;
    int runs = 0;
    double wall_median = -1;
    double cpu_median = -1;
    [[nodiscard]] double Wall() const { return wall_median >= 0 ? wall_median : wall_sum / runs; }
    [[nodiscard]] double Cpu() const { return cpu_median >= 0 ? cpu_median : cpu_sum / runs; }
  };

  [[nodiscard]] const Sample* Find(const std::string& name) const;

  std::vector<std::string> order_;  // names in the order they first ran
  std::map<std::string, Sample> samples_;
  int errors_ = 0;
};

}  // namespace tagstore::bench

#endif  // BENCH_PAIR_REPORTER_H_
