// 1,000,000 random lookups of existing names, with either case rule, on W1 and W3, and in stores
// of three sizes.
#include "Peers.h"

#include <benchmark/benchmark.h>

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
  return true;
}();

} // namespace

} // namespace bench
