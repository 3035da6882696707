// A program's process is not a fresh one: it builds, edits and drops stores before it loads the
// next. Every timed load here follows a store of the same workload built, saved and destroyed in
// the same process, for Quorel and each peer in rounds that take every peer in turn. The figure to
// compare is the same load in a process that did nothing before (RunFreshLoads).
#include "Living.h"
#include "Peers.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <quorel/Quorel.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

namespace {

std::string LivingFile(const TWorkload& W, const TPeer& Peer) {
  std::string Name = "living-" + W.Name + "-" + Peer.Name() + Peer.Extension();
  for (char& C : Name)
    if (C == ' ' || C == '(' || C == ')') C = '_';
  return BenchFile(Name);
}

// What each phase does after the store of the last round was built, saved and dropped.
enum class TTimed { Load, LoadRead, BuildSave, Destroy };

void RunLiving(benchmark::State& State, const std::string& Workload, const std::string& Name,
               TTimed Timed) {
  const TWorkload& W = WorkloadByName(Workload);
  auto Peer = PeerByName(Name);
  const std::string File = LivingFile(W, *Peer);
  for (auto _ : State) {
    State.PauseTiming();
    if (Timed != TTimed::BuildSave) {
      Peer->Build(W);
      Peer->Save(File);
      Peer->Reset();
    }
    State.ResumeTiming();
    switch (Timed) {
    case TTimed::Load:
      Peer->Load(File);
      break;
    case TTimed::LoadRead:
      Peer->Load(File);
      benchmark::DoNotOptimize(Peer->ReadBack(W));
      break;
    case TTimed::BuildSave:
      Peer->Build(W);
      Peer->Save(File);
      break;
    case TTimed::Destroy:
      State.PauseTiming();
      Peer->Load(File);
      benchmark::DoNotOptimize(Peer->ReadBack(W));
      State.ResumeTiming();
      Peer->Reset();
      break;
    }
    State.PauseTiming();
    Peer->Reset();
    // The next round starts from a heap shaped by a loaded and read store, as a program's would.
    if (Timed == TTimed::BuildSave) {
      Peer->Load(File);
      benchmark::DoNotOptimize(Peer->ReadBack(W));
      Peer->Reset();
    }
    State.ResumeTiming();
  }
}

void Register(const std::string& Name, const std::string& Workload, const std::string& Peer,
              TTimed Timed) {
  auto* B = benchmark::RegisterBenchmark(
      Name.c_str(), [=](benchmark::State& State) { RunLiving(State, Workload, Peer, Timed); });
  B->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
}

// Registered once per round under the same names: the report takes the median of every round.
const bool Registered = [] {
  std::vector<std::string> Names;
  for (auto& Peer : AllPeers()) Names.push_back(Peer->Name());
  for (int Round = 0; Round < 3; ++Round) {
    Register("W1/living load/Quorel", "W1", "Quorel", TTimed::Load);
    for (const std::string& Peer : Names) {
      Register("W1/living build+save/" + Peer, "W1", Peer, TTimed::BuildSave);
      Register("W1/living load+read/" + Peer, "W1", Peer, TTimed::LoadRead);
      Register("W1/destroy/" + Peer, "W1", Peer, TTimed::Destroy);
    }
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
