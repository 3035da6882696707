// quorel-bench: the timings through Google Benchmark, with --memory the peak memory phases, with
// --shapes the documents made against the load, or with --fresh-loads N the W1 load in N
// processes started afresh.
#include "Living.h"
#include "Memory.h"
#include "Shapes.h"
#include "Workloads.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv) {
  int Code = 0;
  if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) {
    Code = bench::RunMemoryPhases();
  } else if (argc > 1 && std::strcmp(argv[1], "--shapes") == 0) {
    Code = bench::RunShapes();
  } else if (argc > 2 && std::strcmp(argv[1], "--fresh-loads") == 0) {
    Code = bench::RunFreshLoads(argv[0], std::atoi(argv[2]));
  } else if (argc > 2 && std::strcmp(argv[1], "--fresh-load-once") == 0) {
    return bench::RunFreshLoad(argv[2]);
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
