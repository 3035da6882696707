// The names a lookup benchmark asks for: random existing keys of a workload, in a fixed order.
#pragma once

#include "Workloads.h"

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

inline constexpr std::size_t LookupCount = 1000000;

// Held by each probe, in the order of the lookups, as a caller holds the names it asks for: the
// figure is the store's work, not the fetching of the names from elsewhere.
struct TProbe {
  std::string Section;
  std::string Key;
};

// LookupCount probes of W, the same ones in every run.
std::vector<TProbe> Probes(const TWorkload& W);

} // namespace bench
