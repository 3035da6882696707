// The memory phases, run instead of the timings by "quorel-bench --memory".
#pragma once

namespace bench {

// The process's resident memory now.
long CurrentRssKiB();

// Prints one JSON line per phase: workload, peer, phase, resident KiB at the start and at the peak.
int RunMemoryPhases();

} // namespace bench
