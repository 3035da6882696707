// The floor under a random lookup: reads from memory alone, shaped like a store's, with no
// hashing, no name compared and no copy.
#pragma once

#include "Probes.h"

#include <benchmark/benchmark.h>
#include <cstddef>
#include <vector>

namespace bench {

enum class TBareReads {
  // A slot, then the record it names; each record read waits for the one before, the slots not.
  SlotAndRecord,
  // The same, each slot read also waiting for the record before: two reads one after the other,
  // as a lookup's slot and then its key are.
  TwoDependent,
  // The record alone, each read waiting for the one before: what any index must read at least,
  // the key's own record, wherever it finds it.
  OneDependent,
  // TwoDependent, and what else a lookup of the store's index cannot do without: both names
  // hashed (SipHash-1-3, case-folded, the slot taken from the hash) and the value, 24 bytes of
  // the record, copied into a std::string returned and dropped. No probe and no name compared.
  TwoDependentHashedCopied
};

// LookupCount random probes into the records of a store of Count keys (64 bytes each, aligned to
// a cache line) through a table of twice Count slots of SlotBytes (8, as a section's key index
// has, or 16, as the sections'), in memory of 4 KiB pages or of huge pages. The names of Names,
// the caller's lookups, stream past as a lookup's do (a byte of each read), pushing the same data
// out of the caches, except for SlotAndRecord.
void RunBareReads(benchmark::State& State, const std::vector<TProbe>& Names, std::size_t Count,
                  bool Huge, TBareReads Reads, std::size_t SlotBytes);

} // namespace bench
