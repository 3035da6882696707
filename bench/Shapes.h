// The documents made against the load, run instead of the timings by "quorel-bench --shapes".
#pragma once

namespace bench {

// Prints one JSON line per document: its sizes, the load's limit, the time of a load in a fresh
// process, that process's peak memory, and whether the store loaded it.
int RunShapes();

} // namespace bench
