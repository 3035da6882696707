// 1,000,000 random lookups of existing names, with either case rule, on W1 and W3, and in stores
// of three sizes; and the name hash alone, against the one the index used before.
#include "../store/SipHash.h"
#include "BareReads.h"
#include "Peers.h"
#include "Probes.h"

#include <benchmark/benchmark.h>

namespace bench {

namespace {

// Builds the store and draws the probes before the timed loop, so a run times the lookups alone.
// The case rule is set before the build, so that the names go in under the rule they are looked up
// by.
void RunLookups(benchmark::State& State, const std::string& Workload, const std::string& Name,
                bool IgnoreCase) {
  const TWorkload& W = WorkloadByName(Workload);
  std::unique_ptr<TPeer> Peer;
#ifdef QUOREL_BENCH_SIMPLEINI
  // This variant is made here by its own name; the other names, and all of them without SimpleIni,
  // leave Peer null and go to PeerByName.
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
  // Counts LookupCount per iteration while the loop walks Probe, so the rate holds as long as
  // Probes returns that many.
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations() * LookupCount));
  Peer->Reset();
}

// The hash the name index used before SipHash: a multiply and a fold per word, seeded only at
// its start (which let some collisions hold under every seed). Kept here to weigh the cost.
template <bool Fold> std::uint64_t MultiplyFoldHash(std::string_view Name, std::uint64_t Seed) {
  using namespace quorel::detail;
  const auto Word = [](std::uint64_t W) { return Fold ? FoldWord(W) : W; };
  // A multiply carries changes only towards the higher bits, so the shift brings the upper half
  // back down before the next word.
  const auto Mix = [](std::uint64_t H, std::uint64_t W) {
    H = (H ^ W) * 0xFF51AFD7ED558CCDull;
    return H ^ (H >> 32);
  };
  const char* P = Name.data();
  const std::size_t N = Name.size();
  // The length sets apart names that give the same words: nine and ten letters "a" both load two
  // words of eight, and differ here alone.
  std::uint64_t H = (0x9E3779B97F4A7C15ull ^ Seed) + N;
  if (N <= 8) {
    H = Mix(H, Word(N == 8 ? LoadWord(P) : LoadShort(P, N)));
  } else {
    // Stops before the last eight bytes, which are read from the end and may overlap: 20 bytes
    // load at 0, 8 and 12, and 16 bytes at 0 and 8. Nothing is read past the name.
    for (std::size_t I = 0; I + 8 < N; I += 8) H = Mix(H, Word(LoadWord(P + I)));
    H = Mix(H, Word(LoadWord(P + N - 8)));
  }
  // The seed's upper bits enter once more, but alike for all names: two whose H is equal by now
  // still collide.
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
      // Two hashes per probe, section then key, hence the doubled count of items below. Both kinds
      // of hash take the same names in the same order, and the older one is seeded with K0 alone.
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

// The initializer runs before main, so the benchmarks are registered by the time main starts them;
// the bool is there to make it run. Workloads are built inside the registered functions, not here.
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
      // The lambda runs long after this loop and its Cases are gone, so it holds its own copies of
      // the workload's name and of the case.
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
    TBareReads Reads;
    std::size_t SlotBytes;
    const char* Figure;
  };
  // OneDependent skips the slots, yet its SlotBytes still sets where the records begin. For 100000
  // keys the slots take 1.6 MB at 8 bytes and 3.2 MB at 16, before 6.4 MB of records.
  const TFloor Floors[] = {{TBareReads::SlotAndRecord, 16, "/bare slot+record reads x1M/"},
                           {TBareReads::TwoDependent, 16, "/two dependent reads x1M/"},
                           {TBareReads::TwoDependent, 8, "/two dependent reads, 8-byte slots x1M/"},
                           {TBareReads::OneDependent, 8, "/one dependent read x1M/"}};
  // Each count is written beside its workload and must match that workload's keys, as it sets the
  // size of the memory read.
  for (const auto& [Workload, Count] : std::vector<std::pair<std::string, std::size_t>>{
           {"K10k", 10000}, {"K100k", 100000}, {"K1M", 1000000}})
    for (const TFloor& F : Floors)
      for (const bool Huge : {false, true}) {
        const std::string Label = Huge ? "huge pages" : "4 KiB pages";
        auto* B = benchmark::RegisterBenchmark(
            (Workload + F.Figure + Label).c_str(),
            [W = Workload, Count, Huge, F](benchmark::State& State) {
              // The probes are drawn anew for each call, before RunBareReads enters its timed
              // loop, and live until it returns.
              RunBareReads(State, Probes(WorkloadByName(W)), Count, Huge, F.Reads, F.SlotBytes);
            });
        B->Unit(benchmark::kMillisecond)->UseRealTime();
      }
  // Four runs, each hash with and without folding, so that the cost of folding can be told from
  // that of the hash.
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
