// W1, W2, W3 and the 100 MB value: build, save, load and read back, plain and compressed, for
// Quorel and each peer; the compressed container against zlib's own single deflate.
#include "Peers.h"
#include <quorel/Quorel.h>

#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <sched.h>
#include <stdexcept>
#include <zlib.h>

namespace bench {

namespace {

// Blanks and parentheses become underscores, so a peer named "Quorel (compressed)" gives
// "W1-Quorel__compressed_" plus its extension. The name depends only on the workload and the peer,
// which is what lets PreparedFile use the path as its key.
std::string SavedFile(const TWorkload& W, TPeer& Peer) {
  std::string Name = W.Name + "-" + Peer.Name() + Peer.Extension();
  for (char& C : Name)
    if (C == ' ' || C == '(' || C == ')') C = '_';
  return BenchFile(Name);
}

// The file a load reads, written once by the same peer.
const std::string& PreparedFile(const TWorkload& W, TPeer& Peer) {
  // The map lives as long as the process, so later benchmarks of the same workload and peer load
  // the file already written. Adding entries to a std::map does not move the others, so the
  // returned reference stays valid.
  static std::map<std::string, std::string> Files;
  const std::string File = SavedFile(W, Peer);
  auto It = Files.find(File);
  if (It == Files.end()) {
    // Only the first request for a file gets here. The Reset drops the content just built, so that
    // the caller's first load does not start from a full peer.
    Peer.Build(W);
    Peer.Save(File);
    Peer.Reset();
    It = Files.emplace(File, File).first;
  }
  return It->second;
}

// FileSize gives 0 when the file cannot be examined, so a counter of 0 can mean a missing file as
// well as an empty one.
void SetFileCounters(benchmark::State& State, const std::string& File) {
  State.counters["file_bytes"] = static_cast<double>(FileSize(File));
}

void RunBuild(benchmark::State& State, const std::string& Workload, const std::string& Name) {
  const TWorkload& W = WorkloadByName(Workload);
  auto Peer = PeerByName(Name);
  for (auto _ : State) {
    Peer->Build(W);
    // Reset runs with the clock stopped: emptying the peer is needed before the next Build but is
    // not part of the cost of building.
    State.PauseTiming();
    Peer->Reset();
    State.ResumeTiming();
  }
}

void RunSave(benchmark::State& State, const std::string& Workload, const std::string& Name) {
  const TWorkload& W = WorkloadByName(Workload);
  auto Peer = PeerByName(Name);
  // The suffix keeps these saves away from the file that PreparedFile writes once and the load
  // benchmarks read again.
  const std::string File = SavedFile(W, *Peer) + ".saved";
  for (auto _ : State) {
    State.PauseTiming();
    Peer->Build(W);
    State.ResumeTiming();
    Peer->Save(File);
    State.PauseTiming();
    Peer->Reset();
    State.ResumeTiming();
  }
  SetFileCounters(State, File);
}

void RunBuildSave(benchmark::State& State, const std::string& Workload, const std::string& Name) {
  const TWorkload& W = WorkloadByName(Workload);
  auto Peer = PeerByName(Name);
  const std::string File = SavedFile(W, *Peer) + ".saved";
  // Unlike RunSave, the clock runs through both steps, so work that a peer moves from building to
  // saving, or back, still counts. Only the Reset is left out.
  for (auto _ : State) {
    Peer->Build(W);
    Peer->Save(File);
    State.PauseTiming();
    Peer->Reset();
    State.ResumeTiming();
  }
  SetFileCounters(State, File);
}

void RunLoad(benchmark::State& State, const std::string& Workload, const std::string& Name) {
  const TWorkload& W = WorkloadByName(Workload);
  auto Peer = PeerByName(Name);
  // Fetched before the loop, because the clock starts with the loop and a first call may have to
  // build and save the whole workload.
  const std::string& File = PreparedFile(W, *Peer);
  for (auto _ : State) {
    Peer->Load(File);
    // The values are read back inside the timed part, so a peer that puts off work while loading
    // still pays for it. DoNotOptimize keeps the compiler from dropping a result nobody uses.
    benchmark::DoNotOptimize(Peer->ReadBack(W));
    State.PauseTiming();
    Peer->Reset();
    State.ResumeTiming();
  }
  SetFileCounters(State, File);
  State.counters["keys"] = static_cast<double>(W.KeyCount());
}

// The plain UTF-16 document Quorel writes for the workload.
const std::vector<std::uint8_t>& PlainDocument(const TWorkload& W) {
  // An empty entry means the document has not been read yet. The first call takes it from the same
  // prepared file that the plain load benchmark uses, and later calls return the bytes kept here.
  static std::map<std::string, std::vector<std::uint8_t>> Documents;
  auto& Doc = Documents[W.Name];
  if (Doc.empty()) {
    auto Peer = MakeQuorel(false);
    Doc = ReadFile(PreparedFile(W, *Peer));
  }
  return Doc;
}

// zlib's own deflate at level 9 of the whole document in one go: the cost to stay near.
void RunZlib(benchmark::State& State, const std::string& Workload) {
  const std::vector<std::uint8_t>& Doc = PlainDocument(WorkloadByName(Workload));
  // compressBound is zlib's upper limit for the compressed size, so the buffer is large enough
  // whatever the document holds, and it is allocated once outside the clock.
  std::vector<std::uint8_t> Out(compressBound(Doc.size()));
  uLongf Size = 0;
  for (auto _ : State) {
    // compress2 reads Size as the room in Out and overwrites it with the compressed length.
    // Without this line the second round would be offered only as much room as the first result
    // took. After the loop Size holds the last length, which the counter reports.
    Size = Out.size();
    if (compress2(Out.data(), &Size, Doc.data(), Doc.size(), 9) != Z_OK)
      throw std::runtime_error("compress2 failed");
    benchmark::DoNotOptimize(Out.data());
  }
  State.counters["compressed_bytes"] = static_cast<double>(Size);
  State.counters["document_bytes"] = static_cast<double>(Doc.size());
}

// The container alone on the same document, on all cores or on the first Cores of them.
void RunContainer(benchmark::State& State, const std::string& Workload, int Cores) {
  const std::vector<std::uint8_t>& Doc = PlainDocument(WorkloadByName(Workload));
  // The thread's allowed cores are kept here so that they can be put back after the loop.
  cpu_set_t Saved;
  sched_getaffinity(0, sizeof Saved, &Saved);
  if (Cores > 0) {
    cpu_set_t Set;
    CPU_ZERO(&Set);
    // Takes the lowest-numbered cores among those already allowed: with 2, 3, 5 and 7 allowed and
    // Cores at 2, the set is 2 and 3. If fewer are allowed than asked for, the run uses all of
    // them. On Linux, threads started from this one afterwards inherit the set.
    for (int C = 0, Taken = 0; C < CPU_SETSIZE && Taken < Cores; ++C)
      if (CPU_ISSET(C, &Saved)) CPU_SET(C, &Set), ++Taken;
    sched_setaffinity(0, sizeof Set, &Set);
  }
  quorel::TMemoryStream Source;
  Source.Write(Doc.data(), Doc.size());
  quorel::TMemoryStream Dest;
  for (auto _ : State) {
    // The stream stands at its end after being filled or read through, so each round has to go
    // back to the start.
    Source.SetPosition(0);
    quorel::CompressStream(Source, Dest);
  }
  // The benchmarks run one after another in this process, and without this the later ones would
  // stay bound to the few cores chosen here.
  sched_setaffinity(0, sizeof Saved, &Saved);
  // Subtract the container's 6-byte header to compare the zlib streams.
  State.counters["compressed_bytes"] = static_cast<double>(Dest.Size() - 6);
  State.counters["document_bytes"] = static_cast<double>(Doc.size());
}

// Iterations of 0 leaves the library to choose the number of rounds from the running time, and a
// positive number fixes it. Real time is used because processor time would miss waiting for the
// disk and work done on other threads.
void Register(const std::string& Name,
              void (*Fn)(benchmark::State&, const std::string&, const std::string&),
              const std::string& Workload, const std::string& Peer, int Iterations) {
  auto* B = benchmark::RegisterBenchmark(Name.c_str(), Fn, Workload, Peer);
  B->Unit(benchmark::kMillisecond)->UseRealTime();
  if (Iterations > 0) B->Iterations(Iterations);
}

// The initializer runs for its side effect, registering the benchmarks while the program starts.
// Only the peers' names are kept from AllPeers; each run makes a peer of its own through
// PeerByName.
const bool Registered = [] {
  std::vector<std::string> Names;
  for (auto& Peer : AllPeers()) Names.push_back(Peer->Name());
  for (const char* Workload : {"W1", "W2", "W3"}) {
    const std::string W = Workload;
    // A 64 MiB value takes long enough per run that a few runs give a steady median.
    const int Iterations = W == "W2" ? 2 : 0;
    for (const std::string& Peer : Names) {
      Register(W + "/build/" + Peer, RunBuild, W, Peer, Iterations);
      Register(W + "/save/" + Peer, RunSave, W, Peer, Iterations);
      Register(W + "/build+save/" + Peer, RunBuildSave, W, Peer, Iterations);
      Register(W + "/load+read/" + Peer, RunLoad, W, Peer, Iterations);
    }
    const std::string Compressed = "Quorel (compressed)";
    if (W != "W3") {
      Register(W + "/save-compressed/Quorel", RunSave, W, Compressed, W == "W2" ? 1 : 0);
      Register(W + "/load+read-compressed/Quorel", RunLoad, W, Compressed, Iterations);
      auto* Z = benchmark::RegisterBenchmark((W + "/deflate9/zlib").c_str(), RunZlib, W);
      Z->Unit(benchmark::kMillisecond)->UseRealTime();
      if (W == "W2") Z->Iterations(1);
      // 0 stands for no limit: RunContainer then leaves the allowed cores alone, and the label
      // reads "all cores".
      for (int Cores : {0, 1, 4}) {
        const std::string Label = Cores == 0 ? "all cores" : std::to_string(Cores) + " cores";
        auto* C = benchmark::RegisterBenchmark((W + "/container/Quorel " + Label).c_str(),
                                               RunContainer, W, Cores);
        C->Unit(benchmark::kMillisecond)->UseRealTime();
        if (W == "W2") C->Iterations(1);
      }
    }
  }
  // The 100 MB binary value: saved, loaded and its bytes handed back.
  for (const bool Save : {true, false}) {
    auto* B = benchmark::RegisterBenchmark(
        Save ? "V100/save/Quorel" : "V100/load+bytes/Quorel", [Save](benchmark::State& State) {
          // Both registrations come from one lambda, so they share this static. The 104,857,600
          // bytes and their Base64 text are made once, by whichever run comes first, and before
          // its timed loop.
          static const TWorkload Blob = BlobWorkload(100u << 20);
          auto Peer = MakeQuorel(false);
          if (Save) {
            const std::string File = BenchFile("V100.quorel.saved");
            for (auto _ : State) {
              State.PauseTiming();
              Peer->Build(Blob);
              State.ResumeTiming();
              Peer->Save(File);
              State.PauseTiming();
              Peer->Reset();
              State.ResumeTiming();
            }
            SetFileCounters(State, File);
          } else {
            // BlobWorkload names this workload "V100", so its prepared file cannot collide with
            // those of W1 to W3.
            const std::string& File = PreparedFile(Blob, *Peer);
            for (auto _ : State) {
              Peer->Load(File);
              benchmark::DoNotOptimize(Peer->ReadBack(Blob));
              State.PauseTiming();
              Peer->Reset();
              State.ResumeTiming();
            }
            SetFileCounters(State, File);
          }
        });
    B->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
  }
  return true;
}();

} // namespace

} // namespace bench
