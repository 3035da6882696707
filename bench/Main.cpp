// quorel-bench: the timings through Google Benchmark, or with --memory the peak memory phases.
#include "Memory.h"
#include "Workloads.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv) {
  int Code = 0;
  if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) {
    Code = bench::RunMemoryPhases();
  } else {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::error_code Ignored;
  std::filesystem::remove_all(bench::BenchFolder(), Ignored);
  return Code;
}
