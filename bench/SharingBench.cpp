// Sharing a W1 file: Sync over a file no one else changed against SaveToFile(""), and Sync
// after another process changed one key (the file is read again and merged).
#include "Workloads.h"
#include <quorel/Quorel.h>

#include <benchmark/benchmark.h>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

namespace bench {

namespace {

// A W1 store saved to its file and loaded back, automatic saves off.
std::unique_ptr<quorel::TQuorel> LoadedW1(const std::string& File) {
  {
    quorel::TQuorel Seed("");
    Seed.SetAutoSave(false);
    for (const TSectionData& S : W1().Sections) {
      quorel::TQuorelSection& Section = Seed.Section(S.Name);
      for (const auto& [Name, Value] : S.Keys) Section.WriteString(Name, Value);
    }
    if (!Seed.SaveToFile(File)) throw std::runtime_error(Seed.LastError());
  }
  auto Store = std::make_unique<quorel::TQuorel>(File);
  Store->SetAutoSave(false);
  return Store;
}

enum class TMode { SaveToFile, Sync, SyncAfterOtherChange };

// Each round this store changes one key of its own and saves it: as SaveToFile(""), as Sync over
// an unchanged file, or as Sync after another writer saved a change of one other key.
void RunShared(benchmark::State& State, TMode Mode) {
  const std::string File = BenchFile("sharing-W1.quorel");
  auto Store = LoadedW1(File);
  std::unique_ptr<quorel::TQuorel> Other;
  if (Mode == TMode::SyncAfterOtherChange) {
    Other = std::make_unique<quorel::TQuorel>(File);
    Other->SetAutoSave(false);
  }
  const std::string& Mine = W1().Sections.front().Name;
  const std::string& Theirs = W1().Sections.back().Name;
  long Round = 0;
  for (auto _ : State) {
    if (Other) {
      State.PauseTiming();
      Other->Section(Theirs).WriteInteger("Changed", Round);
      if (!Other->Sync()) throw std::runtime_error(Other->LastError());
      State.ResumeTiming();
    }
    Store->Section(Mine).WriteInteger("Changed", Round++);
    const bool Saved = Mode == TMode::SaveToFile ? Store->SaveToFile("") : Store->Sync();
    if (!Saved) throw std::runtime_error(Store->LastError());
  }
}

// A save's time is mostly the disk's, which drifts by more than the difference looked for: the
// three saves are registered once per round, in turn, and the report takes the median of the
// rounds, so that a slow spell of the disk falls on all of them alike.
constexpr int Rounds = 9;
constexpr int SavesPerRound = 4;

const bool Registered = [] {
  const std::pair<const char*, TMode> Modes[] = {
      {"W1/shared save/SaveToFile", TMode::SaveToFile},
      {"W1/shared save/Sync unchanged", TMode::Sync},
      {"W1/shared save/Sync merge one key", TMode::SyncAfterOtherChange}};
  constexpr std::size_t ModeCount = std::size(Modes);
  for (int Round = 0; Round < Rounds; ++Round)
    for (std::size_t I = 0; I < ModeCount; ++I) {
      const auto& [Name, Mode] = Modes[(I + static_cast<std::size_t>(Round)) % ModeCount];
      benchmark::RegisterBenchmark(Name, RunShared, Mode)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(SavesPerRound);
    }
  return true;
}();

} // namespace

} // namespace bench
