// The benchmark run: one disposable server for every server benchmark (started by the first
// of them that runs, so a run filtered to the CPU benchmarks starts none), then the pair
// table, then the server is taken down on every way out.
//
// Exit status: 0 when every selected benchmark ran; 1 when the server could not be set up, a
// benchmark failed, or an argument was not understood.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bench/benchmarks.h"
#include "bench/env.h"
#include "bench/pair_reporter.h"

namespace tagstore::bench {
namespace {

// The value of `--name=value` among the arguments, or `fallback`.
std::string_view Flag(int argc, char** argv, std::string_view name, std::string_view fallback) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.size() > name.size() + 3 && arg.substr(0, 2) == "--" &&
        arg.substr(2, name.size()) == name && arg[name.size() + 2] == '=') {
      return arg.substr(name.size() + 3);
    }
  }
  return fallback;
}

bool Truthy(std::string_view v) { return v == "true" || v == "yes" || v == "1" || v == "on"; }

// The console options that the library's own reporter would take from the same flags.
benchmark::ConsoleReporter::OutputOptions ConsoleOptions(int argc, char** argv) {
  int opts = benchmark::ConsoleReporter::OO_None;
  const std::string_view color = Flag(argc, argv, "benchmark_color", "auto");
  const char* term = std::getenv("TERM");
  const bool tty = isatty(STDOUT_FILENO) != 0 && term != nullptr && std::strcmp(term, "dumb") != 0;
  if (color == "auto" ? tty : Truthy(color)) opts |= benchmark::ConsoleReporter::OO_Color;
  if (Truthy(Flag(argc, argv, "benchmark_counters_tabular", "false"))) {
    opts |= benchmark::ConsoleReporter::OO_Tabular;
  }
  return static_cast<benchmark::ConsoleReporter::OutputOptions>(opts);
}

int Run(int argc, char** argv) {
  const bool console = Flag(argc, argv, "benchmark_format", "console") == "console";
  const auto console_options = ConsoleOptions(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  bench::Env env;  // terminated below, or by its destructor on any other way out
  bench::RegisterServerBenchmarks(env);
  bench::RegisterCodecBenchmarks();

  int failed = 0;
  if (console) {
    bench::PairReporter reporter(console_options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    failed = reporter.Errors();
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();

  return bench::EndRun(env, failed);
}

}  // namespace
}  // namespace tagstore::bench

int main(int argc, char** argv) {
  return tagstore::bench::GuardedMain(tagstore::bench::Run, argc, argv);
}
