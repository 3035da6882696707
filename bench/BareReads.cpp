/*
 * Times random reads from one anonymous mapping: a table of slots holding record numbers, then the
 * 64-byte records. The slots are filled and the probes drawn from fixed seeds before the timed
 * loop, so runs repeat the same pattern. The running sum enters the address of the next record
 * read, which makes that read wait for the value before it.
 */
#include "BareReads.h"
#include "../store/SipHash.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <vector>

namespace bench {

namespace {

// A key's record: one cache line, aligned to one.
constexpr std::size_t RecordBytes = 64;

} // namespace

void RunBareReads(benchmark::State& State, const std::vector<TProbe>& Names, std::size_t Count,
                  bool Huge, TBareReads Reads, std::size_t SlotBytes) {
  const std::size_t Slots = Count * 2;
  const std::size_t Bytes = Slots * SlotBytes + Count * RecordBytes;
  void* Mapped = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapped == MAP_FAILED) throw std::runtime_error("no memory for the bare reads");
  madvise(Mapped, Bytes, Huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  auto* Table = static_cast<unsigned char*>(Mapped);
  // The mapping starts on a page boundary, so the records are aligned to 64 bytes when the slots
  // fill whole lines: 20000 slots of 8 bytes take 160000 bytes, 2500 lines.
  const unsigned char* Records = Table + Slots * SlotBytes;
  // Touches every page before the timing, so that the loop pays no first page faults. It must
  // follow madvise, since the advice guides how the pages are made at that first touch.
  std::memset(Mapped, 1, Bytes);
  std::uint64_t X = 0x9E3779B97F4A7C15ull;
  for (std::size_t I = 0; I < Slots; ++I) {
    X ^= X << 13, X ^= X >> 7, X ^= X << 17;
    const auto Record = static_cast<std::uint32_t>(X % Count);
    std::memcpy(Table + I * SlotBytes, &Record, sizeof Record);
  }
  const auto RecordOf = [&](std::size_t Slot) {
    std::uint32_t Record;
    std::memcpy(&Record, Table + Slot * SlotBytes, sizeof Record);
    return Records + std::size_t{Record} * RecordBytes;
  };
  // Slots and records are both even in number, so that a probe's last bit may follow the sum.
  const std::size_t Targets = Reads == TBareReads::OneDependent ? Count : Slots;
  std::vector<std::uint32_t> Probe(LookupCount);
  X = 0x2545F4914F6CDD1Dull;
  for (std::uint32_t& P : Probe) {
    X ^= X << 13, X ^= X >> 7, X ^= X << 17;
    P = static_cast<std::uint32_t>(X % Targets);
  }
  const quorel::detail::TSipKey Key = quorel::detail::SipKeyFromSeed(0x0123456789ABCDEFull);
  const auto NameBytes = [&](std::size_t I, std::size_t Sum) {
    return static_cast<unsigned char>(Names[I].Section[Sum & 7]) +
           static_cast<unsigned char>(Names[I].Key[Sum & 7]);
  };
  for (auto _ : State) {
    std::size_t Sum = 0;
    switch (Reads) {
    case TBareReads::SlotAndRecord:
      for (const std::uint32_t P : Probe) Sum += RecordOf(P)[Sum & 63];
      break;
    case TBareReads::TwoDependent:
      for (std::size_t I = 0; I < LookupCount; ++I)
        Sum += RecordOf(Probe[I] ^ (Sum & 1))[Sum & 63] + NameBytes(I, Sum);
      break;
    case TBareReads::OneDependent:
      for (std::size_t I = 0; I < LookupCount; ++I)
        Sum += Records[std::size_t{Probe[I] ^ (Sum & 1)} * RecordBytes + (Sum & 63)] +
               NameBytes(I, Sum);
      break;
    case TBareReads::TwoDependentHashedCopied:
      for (std::size_t I = 0; I < LookupCount; ++I) {
        const std::uint64_t Section = quorel::detail::SipHash13Folded(Names[I].Section, Key);
        const std::uint64_t Hash = quorel::detail::SipHash13Folded(Names[I].Key, Key);
        // A multiply, as cheap as the index's mask, maps the hash onto the slots.
        const std::uint64_t Mixed = (Hash ^ Section ^ Sum) & 0xFFFFFFFF;
        // Takes the upper half of the product: with 20000 slots, 0x80000000 gives 10000 and
        // 0xFFFFFFFF gives 19999, so the result stays below Slots.
        const std::size_t Slot = static_cast<std::size_t>((Mixed * Slots) >> 32);
        // The copy starts at byte 31 at most and ends by byte 55, inside the 64-byte record.
        const std::string Value(reinterpret_cast<const char*>(RecordOf(Slot)) + (Sum & 31), 24);
        benchmark::DoNotOptimize(Value.data());
        Sum += Value.size() + static_cast<unsigned char>(Value[Sum & 7]);
      }
      break;
    }
    benchmark::DoNotOptimize(Sum);
  }
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations() * LookupCount));
  munmap(Mapped, Bytes);
}

} // namespace bench
