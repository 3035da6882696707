// A program's process is not a fresh one: it builds, edits and drops stores before it loads the
// next, and not only of one library. Every figure here is one run in a round that takes every
// library in turn, so that each load follows the other libraries' work in the same process: first
// every library builds and saves W1, then each loads it and reads every value by name, and so on,
// the order turned by one library each round. The figure to compare the load with is the same load
// in a process that did nothing before (RunFreshLoads).
#include "BareReads.h"
#include "Living.h"
#include "Peers.h"
#include "Probes.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <pugixml.hpp>
#include <quorel/Quorel.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

namespace {

constexpr int Rounds = 7;

std::string LivingFile(const TPeer& Peer) {
  std::string Name = "living-W1-" + Peer.Name() + Peer.Extension();
  for (char& C : Name)
    if (C == ' ' || C == '(' || C == ')') C = '_';
  return BenchFile(Name);
}

// The peers of the rounds, each kept for the whole run as a program keeps its libraries.
TPeer& Living(const std::string& Name) {
  static std::map<std::string, std::unique_ptr<TPeer>> Peers;
  auto& Peer = Peers[Name];
  if (!Peer) Peer = PeerByName(Name);
  return *Peer;
}

const std::vector<TProbe>& W1Probes() {
  static const std::vector<TProbe> Out = Probes(W1());
  return Out;
}

// W1 with each section's keys in another order than the file's, for reads that do not follow it.
const TWorkload& W1Shuffled() {
  static const TWorkload Out = [] {
    TWorkload W = W1();
    std::uint64_t X = 0x9E3779B97F4A7C15ull;
    for (TSectionData& S : W.Sections)
      for (std::size_t I = S.Keys.size(); I > 1; --I) {
        X ^= X << 13, X ^= X >> 7, X ^= X << 17;
        std::swap(S.Keys[I - 1], S.Keys[X % I]);
      }
    return W;
  }();
  return Out;
}

enum class TTimed {
  BuildSave,
  LoadRead,
  LoadReadShuffled,
  Load,
  Read,
  Destroy,
  Lookup,
  ParseInPlace
};

// W1 as the UTF-8 text Quorel's load parses, once converted from its file.
const std::string& W1Text() {
  static const std::string Text = [] {
    quorel::TQuorel Store;
    Store.SetAutoSave(false);
    for (const TSectionData& S : W1().Sections) {
      quorel::TQuorelSection& Section = Store.Section(S.Name);
      for (const auto& [Key, Value] : S.Keys) Section.WriteString(Key, Value);
    }
    return Store.SaveToString();
  }();
  return Text;
}

// pugixml's parse alone of that text, in place and a section element at a time as Quorel's load
// parses it, the nodes unread.
void ParseInPlace(benchmark::State& State) {
  std::string Copy;
  std::vector<std::pair<std::size_t, std::size_t>> Sections;
  const std::string& Text = W1Text();
  for (std::size_t At = Text.find("<section "); At != std::string::npos;
       At = Text.find("<section ", At)) {
    const std::size_t End = Text.find("</section>", At) + std::strlen("</section>");
    Sections.emplace_back(At, End);
    At = End;
  }
  for (auto _ : State) {
    State.PauseTiming();
    Copy = Text;
    State.ResumeTiming();
    pugi::xml_document Document;
    for (const auto& [Begin, End] : Sections)
      if (!Document.load_buffer_inplace(Copy.data() + Begin, End - Begin,
                                        pugi::parse_default | pugi::parse_fragment,
                                        pugi::encoding_utf8))
        throw std::runtime_error("pugixml cannot parse W1");
  }
}

// Owner names the library whose file the peer reads (Quorel's for its index walk).
void RunLiving(benchmark::State& State, const std::string& Name, const std::string& Owner,
               TTimed Timed, bool IgnoreCase) {
  if (Timed == TTimed::ParseInPlace) return ParseInPlace(State);
  const TWorkload& W = W1();
  TPeer& Peer = Living(Name);
  Peer.SetIgnoreCase(IgnoreCase);
  const std::string File = LivingFile(Living(Owner));
  for (auto _ : State) {
    switch (Timed) {
    case TTimed::BuildSave:
      // What the library before left for the disk is not this one's to wait for.
      State.PauseTiming();
      ::sync();
      State.ResumeTiming();
      Peer.Build(W);
      Peer.Save(File);
      break;
    case TTimed::LoadRead:
      Peer.Load(File);
      benchmark::DoNotOptimize(Peer.ReadBack(W));
      break;
    case TTimed::LoadReadShuffled:
      Peer.Load(File);
      benchmark::DoNotOptimize(Peer.ReadBack(W1Shuffled()));
      break;
    case TTimed::Load:
      Peer.Load(File);
      break;
    case TTimed::Read:
      State.PauseTiming();
      Peer.Load(File);
      State.ResumeTiming();
      benchmark::DoNotOptimize(Peer.ReadBack(W));
      break;
    case TTimed::Destroy:
      State.PauseTiming();
      Peer.Load(File);
      benchmark::DoNotOptimize(Peer.ReadBack(W));
      State.ResumeTiming();
      break;
    case TTimed::ParseInPlace:
      break;
    case TTimed::Lookup: {
      State.PauseTiming();
      Peer.Load(File);
      const std::vector<TProbe>& Probe = W1Probes();
      State.ResumeTiming();
      std::size_t Sum = 0;
      for (const TProbe& P : Probe) Sum += Peer.Lookup(P.Section, P.Key);
      benchmark::DoNotOptimize(Sum);
      break;
    }
    }
    if (Timed == TTimed::Destroy) {
      Peer.Reset();
    } else {
      State.PauseTiming();
      Peer.Reset();
      State.ResumeTiming();
    }
  }
  if (Timed == TTimed::Lookup)
    State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations() * LookupCount));
}

void Register(const std::string& Figure, const std::string& Label, const std::string& Peer,
              TTimed Timed, bool IgnoreCase = true, const std::string& Owner = "") {
  auto* B = benchmark::RegisterBenchmark(
      ("W1/" + Figure + "/" + Label).c_str(), [=](benchmark::State& State) {
        RunLiving(State, Peer, Owner.empty() ? Peer : Owner, Timed, IgnoreCase);
      });
  B->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

// Registered once per round under the same names: the report takes the median of every round.
const bool Registered = [] {
  std::vector<std::string> Names;
  for (auto& Peer : AllPeers()) Names.push_back(Peer->Name());
  const std::string Walk = MakeQuorelIndexWalk()->Name();
  for (int Round = 0; Round < Rounds; ++Round) {
    std::vector<std::string> Order;
    for (std::size_t I = 0; I < Names.size(); ++I)
      Order.push_back(Names[(I + static_cast<std::size_t>(Round)) % Names.size()]);
    for (const std::string& Peer : Order)
      Register("living build+save", Peer, Peer, TTimed::BuildSave);
    // The index walk reads the file Quorel saved.
    for (const std::string& Peer : Order) {
      Register("living load+read", Peer, Peer, TTimed::LoadRead);
      if (Peer == "Quorel")
        Register("living load+read", Walk, Walk, TTimed::LoadRead, true, "Quorel");
    }
    // Reads by name that do not follow the file's order.
    for (const std::string& Peer : Order)
      if (Peer == "Quorel" || Peer == "GKeyFile")
        Register("living load+read shuffled", Peer, Peer, TTimed::LoadReadShuffled);
    // What the load and the read cost apart: the floors under load+read.
    for (const std::string& Peer : Order)
      if (Peer == "Quorel" || Peer == "GKeyFile" || Peer == "pugixml")
        Register("living load", Peer, Peer, TTimed::Load);
    for (const std::string& Peer : Order)
      if (Peer == "Quorel" || Peer == "GKeyFile")
        Register("living read by name", Peer, Peer, TTimed::Read);
    Register("living parse in place", "pugixml", "pugixml", TTimed::ParseInPlace);
    for (const std::string& Peer : Order) Register("destroy", Peer, Peer, TTimed::Destroy);
    for (const std::string& Peer : Order) {
      if (Peer == "pugixml") continue; // a bare document has no lookup
      if (Peer == "Quorel") {
        Register("living lookup x1M", "Quorel IgnoreCase", Peer, TTimed::Lookup, true);
        Register("living lookup x1M", "Quorel exact case", Peer, TTimed::Lookup, false);
      } else {
        Register("living lookup x1M", Peer, Peer, TTimed::Lookup);
      }
    }
    // The floor under those lookups, in the same rounds: reads from memory alone, shaped like
    // W1's 100k keys, after the same work of every library.
    for (const auto& [Label, Reads] : {std::pair{"two dependent reads", TBareReads::TwoDependent},
                                       std::pair{"one dependent read", TBareReads::OneDependent},
                                       std::pair{"two dependent reads, names hashed, value copied",
                                                 TBareReads::TwoDependentHashedCopied}})
      benchmark::RegisterBenchmark(("W1/living bare reads x1M/" + std::string(Label)).c_str(),
                                   [Reads](benchmark::State& State) {
                                     RunBareReads(State, W1Probes(), W1().KeyCount(), true, Reads,
                                                  8);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
  }
  return true;
}();

} // namespace

int RunFreshLoad(const char* File) {
  quorel::TQuorel Store;
  Store.SetAutoSave(false);
  const auto Start = std::chrono::steady_clock::now();
  const bool Loaded = Store.LoadFromFile(File);
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  if (!Loaded) {
    std::fprintf(stderr, "fresh load: %s\n", Store.LastError().c_str());
    return 1;
  }
  std::printf("{\"workload\": \"W1\", \"phase\": \"fresh load\", \"seconds\": %.6f}\n", Seconds);
  return 0;
}

int RunFreshLoads(const char* Self, int Processes) {
  const std::string File = BenchFile("fresh-W1.quorel");
  {
    auto Peer = MakeQuorel(false);
    Peer->Build(W1());
    Peer->Save(File);
  }
  std::fflush(stdout);
  for (int I = 0; I < Processes; ++I) {
    char Flag[] = "--fresh-load-once";
    char* Argv[] = {const_cast<char*>(Self), Flag, const_cast<char*>(File.c_str()), nullptr};
    pid_t Child = 0;
    if (posix_spawn(&Child, "/proc/self/exe", nullptr, nullptr, Argv, environ) != 0)
      throw std::runtime_error("cannot start a fresh process");
    int Status = 0;
    waitpid(Child, &Status, 0);
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return 1;
  }
  return 0;
}

} // namespace bench
