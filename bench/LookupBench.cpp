// 1,000,000 random lookups of existing names, with either case rule, on W1 and W3, and in stores
// of three sizes; and the name hash alone, against the one the index used before.
#include "../store/SipHash.h"
#include "Peers.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <sys/mman.h>

namespace bench {

namespace {

constexpr std::size_t LookupCount = 1000000;

// The names are held by each probe, in the order of the lookups, as a caller holds the names it
// asks for: the figure is the store's work, not the fetching of the names from elsewhere.
struct TProbe {
  std::string Section;
  std::string Key;
};

std::vector<TProbe> Probes(const TWorkload& W) {
  std::vector<TProbe> Out;
  Out.reserve(LookupCount);
  std::uint64_t X = 0x2545F4914F6CDD1Dull;
  for (std::size_t I = 0; I < LookupCount; ++I) {
    X ^= X << 13, X ^= X >> 7, X ^= X << 17;
    const TSectionData& S = W.Sections[X % W.Sections.size()];
    const auto& Key = S.Keys[(X >> 20) % S.Keys.size()];
    Out.push_back({S.Name, Key.first});
  }
  return Out;
}

void RunLookups(benchmark::State& State, const std::string& Workload, const std::string& Name,
                bool IgnoreCase) {
  const TWorkload& W = WorkloadByName(Workload);
  std::unique_ptr<TPeer> Peer;
#ifdef QUOREL_BENCH_SIMPLEINI
  if (Name == "SimpleIni (case-sensitive)") Peer = MakeSimpleIni(false);
#endif
  if (!Peer) Peer = PeerByName(Name);
  Peer->SetIgnoreCase(IgnoreCase);
  Peer->Build(W);
  const std::vector<TProbe> Probe = Probes(W);
  for (auto _ : State) {
    std::size_t Sum = 0;
    for (const TProbe& P : Probe) Sum += Peer->Lookup(P.Section, P.Key);
    benchmark::DoNotOptimize(Sum);
  }
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations() * LookupCount));
  Peer->Reset();
}

// A key's record: one cache line, aligned to one.
constexpr std::size_t RecordBytes = 64;

// The floor under a lookup of a store of Count keys: the same random order of 1M probes, each
// reading a slot of a table twice Count long (8 bytes, as a section's key index's, or 16, as the
// sections') and then the record it names, in memory of 4 KiB pages or of huge pages, and nothing
// else (no hashing, no name compared, no copy). Each record read waits for the one before. When
// Chained, so does each slot read, so that every probe is two reads from memory one after the
// other, as a lookup's slot and then its key are, and the probes' names stream past as a lookup's
// do (a byte of each read), pushing the same data out of the caches.
void RunBareReads(benchmark::State& State, const std::string& Workload, std::size_t Count,
                  bool Huge, bool Chained, std::size_t SlotBytes) {
  const std::size_t Slots = Count * 2;
  const std::size_t Bytes = Slots * SlotBytes + Count * RecordBytes;
  void* Mapped = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapped == MAP_FAILED) throw std::runtime_error("no memory for the bare reads");
  madvise(Mapped, Bytes, Huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  auto* Table = static_cast<unsigned char*>(Mapped);
  const unsigned char* Records = Table + Slots * SlotBytes;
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
  std::vector<std::uint32_t> Probe(LookupCount);
  X = 0x2545F4914F6CDD1Dull;
  for (std::uint32_t& P : Probe) {
    X ^= X << 13, X ^= X >> 7, X ^= X << 17;
    P = static_cast<std::uint32_t>(X % Slots);
  }
  std::vector<TProbe> Names;
  if (Chained) Names = Probes(WorkloadByName(Workload));
  for (auto _ : State) {
    std::size_t Sum = 0;
    if (Chained)
      for (std::size_t I = 0; I < LookupCount; ++I)
        Sum += RecordOf(Probe[I] ^ (Sum & 1))[Sum & 63] +
               static_cast<unsigned char>(Names[I].Section[Sum & 7]) +
               static_cast<unsigned char>(Names[I].Key[Sum & 7]);
    else
      for (const std::uint32_t P : Probe) Sum += RecordOf(P)[Sum & 63];
    benchmark::DoNotOptimize(Sum);
  }
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations() * LookupCount));
  munmap(Mapped, Bytes);
}

// The hash the name index used before SipHash: a multiply and a fold per word, seeded only at
// its start (which let some collisions hold under every seed). Kept here to weigh the cost.
template <bool Fold> std::uint64_t MultiplyFoldHash(std::string_view Name, std::uint64_t Seed) {
  using namespace quorel::detail;
  const auto Word = [](std::uint64_t W) { return Fold ? FoldWord(W) : W; };
  const auto Mix = [](std::uint64_t H, std::uint64_t W) {
    H = (H ^ W) * 0xFF51AFD7ED558CCDull;
    return H ^ (H >> 32);
  };
  const char* P = Name.data();
  const std::size_t N = Name.size();
  std::uint64_t H = (0x9E3779B97F4A7C15ull ^ Seed) + N;
  if (N <= 8) {
    H = Mix(H, Word(N == 8 ? LoadWord(P) : LoadShort(P, N)));
  } else {
    for (std::size_t I = 0; I + 8 < N; I += 8) H = Mix(H, Word(LoadWord(P + I)));
    H = Mix(H, Word(LoadWord(P + N - 8)));
  }
  H = (H ^ (Seed >> 17)) * 0xC4CEB9FE1A85EC53ull;
  return H ^ (H >> 29);
}

// Every section and key name of the workload hashed once, the names held in the order asked.
void RunHashes(benchmark::State& State, const std::string& Workload, bool Sip, bool Fold) {
  const std::vector<TProbe> Probe = Probes(WorkloadByName(Workload));
  const quorel::detail::TSipKey Key = quorel::detail::SipKeyFromSeed(0x0123456789ABCDEFull);
  for (auto _ : State) {
    std::uint64_t Sum = 0;
    for (const TProbe& P : Probe) {
      for (const std::string* Name : {&P.Section, &P.Key}) {
        if (Sip)
          Sum += Fold ? quorel::detail::SipHash13Folded(*Name, Key)
                      : quorel::detail::SipHash13(*Name, Key);
        else
          Sum +=
              Fold ? MultiplyFoldHash<true>(*Name, Key.K0) : MultiplyFoldHash<false>(*Name, Key.K0);
      }
    }
    benchmark::DoNotOptimize(Sum);
  }
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations() * LookupCount * 2));
}

const bool Registered = [] {
  struct TCase {
    std::string Peer;
    std::string Label;
    bool IgnoreCase;
  };
  std::vector<TCase> Cases = {{"Quorel", "Quorel IgnoreCase", true},
                              {"Quorel", "Quorel exact case", false}};
#ifdef QUOREL_BENCH_GLIB
  Cases.push_back({"GKeyFile", "GKeyFile", false});
#endif
#ifdef QUOREL_BENCH_QT
  Cases.push_back({"QSettings", "QSettings", false});
#endif
#ifdef QUOREL_BENCH_SIMPLEINI
  Cases.push_back({"SimpleIni", "SimpleIni", true});
  Cases.push_back({"SimpleIni (case-sensitive)", "SimpleIni (case-sensitive)", false});
#endif
  for (const char* Workload : {"W1", "W3"})
    for (const TCase& C : Cases) {
      auto* B =
          benchmark::RegisterBenchmark((std::string(Workload) + "/lookup x1M/" + C.Label).c_str(),
                                       [W = std::string(Workload), C](benchmark::State& State) {
                                         RunLookups(State, W, C.Peer, C.IgnoreCase);
                                       });
      B->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  // The same lookups in stores of 10k, 100k and 1M keys: a lookup should cost the same at any size.
  for (const char* Workload : {"K10k", "K100k", "K1M"})
    for (const bool IgnoreCase : {true, false}) {
      const std::string Label = IgnoreCase ? "Quorel IgnoreCase" : "Quorel exact case";
      auto* B = benchmark::RegisterBenchmark(
          (std::string(Workload) + "/lookup x1M/" + Label).c_str(),
          [W = std::string(Workload), IgnoreCase](benchmark::State& State) {
            RunLookups(State, W, "Quorel", IgnoreCase);
          });
      B->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  struct TFloor {
    bool Chained;
    std::size_t SlotBytes;
    const char* Figure;
  };
  const TFloor Floors[] = {{false, 16, "/bare slot+record reads x1M/"},
                           {true, 16, "/two dependent reads x1M/"},
                           {true, 8, "/two dependent reads, 8-byte slots x1M/"}};
  for (const auto& [Workload, Count] : std::vector<std::pair<std::string, std::size_t>>{
           {"K10k", 10000}, {"K100k", 100000}, {"K1M", 1000000}})
    for (const TFloor& F : Floors)
      for (const bool Huge : {false, true}) {
        const std::string Label = Huge ? "huge pages" : "4 KiB pages";
        auto* B = benchmark::RegisterBenchmark(
            (Workload + F.Figure + Label).c_str(),
            [W = Workload, Count, Huge, F](benchmark::State& State) {
              RunBareReads(State, W, Count, Huge, F.Chained, F.SlotBytes);
            });
        B->Unit(benchmark::kMillisecond)->UseRealTime();
      }
  for (const bool Sip : {true, false})
    for (const bool Fold : {true, false}) {
      const std::string Label = std::string(Sip ? "SipHash-1-3" : "multiply-fold (before)") +
                                (Fold ? " folded" : " exact");
      auto* B = benchmark::RegisterBenchmark(
          ("W1/hash x2M names/" + Label).c_str(),
          [Sip, Fold](benchmark::State& State) { RunHashes(State, "W1", Sip, Fold); });
      B->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  return true;
}();

} // namespace

} // namespace bench
