/*
 * Prints the normal console report, then a table that sets related benchmarks side by side with
 * the ratios of their wall and CPU times. ReportRuns folds the runs it receives into one sample
 * per key, and Finalize, which needs those samples complete, finds partners by rewriting keys. A
 * pair with a missing side is left out. Failed runs are only counted.
 */
#include "bench/pair_reporter.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace tagstore::bench {
namespace {

// "Insert/ours" or "List/ours/100": the registered name and its argument, without the
// "real_time" and repetition suffixes of the displayed name.
std::string Key(const benchmark::BenchmarkReporter::Run& run) {
  // The run name carries no aggregate suffix, so a median lands in the same sample as its
  // repetitions.
  std::string key = run.run_name.function_name;
  if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
  return key;
}

std::string FormatTime(double ns) {
  char buf[32];
  // 9999 ns stays in nanoseconds, while 12500 ns becomes "12.5 us". Padding to 8 characters plus
  // the unit gives 11, the width of the header's columns.
  if (ns < 1e4) {
    std::snprintf(buf, sizeof buf, "%8.1f ns", ns);
  } else if (ns < 1e7) {
    std::snprintf(buf, sizeof buf, "%8.1f us", ns / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%8.2f ms", ns / 1e6);
  }
  return buf;
}

// Replaces the first occurrence of `from` in `s`; empty when there is none.
std::string ReplaceFirst(const std::string& s, const std::string& from, const std::string& to) {
  const std::size_t at = s.find(from);
  if (at == std::string::npos) return "";
  return s.substr(0, at) + to + s.substr(at + from.size());
}

}  // namespace

void PairReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred) {
      ++errors_;
      continue;
    }
    // The multiplier is units per second: for microseconds 1e9 / 1e6 = 1000, so 2.5 us becomes
    // 2500 ns. Runs in different units thus stay comparable.
    const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    const double wall = run.GetAdjustedRealTime() * to_ns;
    const double cpu = run.GetAdjustedCPUTime() * to_ns;
    const std::string key = Key(run);
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    // Other aggregates, such as the mean or the deviation, are dropped before they can create a
    // sample.
    if (run.run_type == Run::RT_Aggregate && !median) continue;
    // Must precede the next line, whose operator[] creates the entry and would make the key look
    // already listed.
    if (samples_.count(key) == 0) order_.push_back(key);
    Sample& s = samples_[key];
    s.position = {run.family_index, run.per_family_instance_index};
    // A median is stored apart from the sums, so it doesn't count as another run.
    if (median) {
      s.wall_median = wall;
      s.cpu_median = cpu;
      continue;
    }
    s.wall_sum += wall;
    s.cpu_sum += cpu;
    ++s.runs;
  }
}

const PairReporter::Sample* PairReporter::Find(const std::string& name) const {
  const auto it = samples_.find(name);
  return it == samples_.end() ? nullptr : &it->second;
}

void PairReporter::Finalize() {
  // Runs may come interleaved (--benchmark_enable_random_interleaving): list them in the
  // order the benchmarks were registered.
  std::sort(order_.begin(), order_.end(), [this](const std::string& a, const std::string& b) {
    return samples_.at(a).position < samples_.at(b).position;
  });
  std::ostream& out = GetOutputStream();
  // The header is printed with the first row, so a run without pairs shows no empty table.
  bool header = false;
  const auto row = [&](const std::string& label, const Sample& left, const Sample& right) {
    if (!header) {
      out << "\nPairs, per operation (ratio = left / right; CPU is the benchmark thread's, the "
             "server's excluded)\n";
      char buf[192];
      std::snprintf(buf, sizeof buf, "%-28s %11s %11s %6s   %11s %11s %6s\n", "left vs right",
                    "left wall", "right wall", "ratio", "left CPU", "right CPU", "ratio");
      out << buf;
      header = true;
    }
    char buf[192];
    std::snprintf(buf, sizeof buf, "%-28s %s %s %5.2fx   %s %s %5.2fx\n", label.c_str(),
                  FormatTime(left.Wall()).c_str(), FormatTime(right.Wall()).c_str(),
                  left.Wall() / right.Wall(), FormatTime(left.Cpu()).c_str(),
                  FormatTime(right.Cpu()).c_str(), left.Cpu() / right.Cpu());
    out << buf;
  };
  for (const std::string& name : order_) {
    // "List/ours/100" looks for "List/raw/100" and is labelled "List/100 ours vs raw". Names
    // without "/ours" give an empty text and are skipped.
    const std::string raw = ReplaceFirst(name, "/ours", "/raw");
    if (raw.empty()) continue;
    const Sample* ours = Find(name);
    if (const Sample* base = Find(raw)) {
      row(ReplaceFirst(name, "/ours", "") + " ours vs raw", *ours, *base);
    }
  }
  // The protected listing against the plain one: the price of the permission step.
  for (const std::string& name : order_) {
    const std::string all = ReplaceFirst(name, "TagsList/ours", "TagsAll/ours");
    if (all.empty()) continue;
    if (const Sample* plain = Find(all)) {
      // "TagsList/ours/100" is labelled "TagsList/100 vs All". Find(name) can't be null, as each
      // name in `order_` has a sample.
      row("Tags" + ReplaceFirst(name, "TagsList/ours", "List") + " vs All", *Find(name), *plain);
    }
  }
  // A PATCH whose write returns the tag and its version, against a PATCH and a read.
  if (const Sample* returned = Find("PatchETag/returned")) {
    if (const Sample* again = Find("PatchETag/read_again")) {
      row("PatchETag returned vs read", *returned, *again);
    }
  }
  if (errors_ > 0) out << "\n" << errors_ << " benchmark run(s) failed\n";
  out.flush();
}

}  // namespace tagstore::bench
