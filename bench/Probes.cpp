/*
 * Draws section and key indexes from a fixed-seed xorshift generator; the modulo needs at least
 * one section, and keys in each drawn section.
 */
#include "Probes.h"

namespace bench {

std::vector<TProbe> Probes(const TWorkload& W) {
  std::vector<TProbe> Out;
  Out.reserve(LookupCount);
  std::uint64_t X = 0x2545F4914F6CDD1Dull;
  for (std::size_t I = 0; I < LookupCount; ++I) {
    X ^= X << 13, X ^= X >> 7, X ^= X << 17;
    const TSectionData& S = W.Sections[X % W.Sections.size()];
    Out.push_back({S.Name, S.Keys[(X >> 20) % S.Keys.size()].first});
  }
  return Out;
}

} // namespace bench
