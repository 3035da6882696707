// The fresh-process side of the living-process figures, run instead of the timings by
// "quorel-bench --fresh-loads N".
#pragma once

namespace bench {

// Saves W1 and loads it in N processes started afresh, each printing one JSON line with its time.
int RunFreshLoads(const char* Self, int Processes);
// In a fresh process: one load of File, timed.
int RunFreshLoad(const char* File);

} // namespace bench
