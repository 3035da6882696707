// Documents shaped against the load: names crafted to collide in a weaker name hash, and millions
// of tiny sections. Each is built and saved compressed in a process of its own, then loaded three
// times, each time in a fresh one, whose peak memory is the load's alone: the median time and the
// highest peak are reported. The limit a load keeps to is three times the document's UTF-16 size
// and 64 MiB.
#include "../tests/helpers/CraftedNames.h"
#include "Memory.h"
#include "Shapes.h"
#include "Workloads.h"

#include <quorel/Quorel.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

// The sections "s0", "s1", ... of one key "k" of the value "v".
void OneKeySections(quorel::TQuorel& Store, int Count) {
  std::string Name = "s";
  for (int I = 0; I < Count; ++I) {
    Name.resize(1);
    Name += std::to_string(I);
    Store.AddSection(Name).WriteString("k", "v");
  }
}

using quorel::test::Bit62Family;

struct TShape {
  const char* Name;
  std::function<void(quorel::TQuorel&)> Build;
};

const std::vector<TShape>& Shapes() {
  static const std::vector<TShape> Out = {
      {"2^15 crafted key names",
       [](quorel::TQuorel& Store) {
         quorel::TQuorelSection& Section = Store.Section("S");
         for (const std::string& Name : Bit62Family(15)) Section.WriteString(Name, "v");
       }},
      {"2^15 crafted section names",
       [](quorel::TQuorel& Store) {
         for (const std::string& Name : Bit62Family(15)) Store.Section(Name).WriteString("k", "v");
       }},
      {"1M one-key sections", [](quorel::TQuorel& Store) { OneKeySections(Store, 1000000); }},
      {"4M one-key sections", [](quorel::TQuorel& Store) { OneKeySections(Store, 4000000); }},
  };
  return Out;
}

// Runs Body in a child process; true when it exited with 0.
template <class TBody> bool InChild(TBody Body) {
  std::fflush(stdout);
  const pid_t Child = fork();
  if (Child < 0) return false;
  if (Child == 0) _exit(Body());
  int Status = 0;
  waitpid(Child, &Status, 0);
  return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

std::string Quoted(const std::string& Text) {
  std::string Out = "\"";
  for (const char C : Text) {
    if (C == '"' || C == '\\') Out += '\\';
    Out += static_cast<unsigned char>(C) < 0x20 ? ' ' : C;
  }
  return Out + "\"";
}

} // namespace

int RunShapes() {
  int Code = 0;
  for (const TShape& Shape : Shapes()) {
    const std::string File = BenchFile("shape.quorel");
    const bool Saved = InChild([&] {
      quorel::TQuorel Store;
      Store.SetAutoSave(false);
      Store.SetCompress(true);
      Shape.Build(Store);
      if (Store.SaveToFile(File)) return 0;
      std::fprintf(stderr, "shapes: %s: %s\n", Shape.Name, Store.LastError().c_str());
      return 1;
    });
    if (!Saved) {
      Code = 1;
      continue;
    }
    // The container states the document's length after its two-byte mark.
    std::ifstream In(File, std::ios::binary | std::ios::ate);
    const auto ContainerBytes = static_cast<long long>(In.tellg());
    unsigned char Head[6] = {};
    In.seekg(0);
    In.read(reinterpret_cast<char*>(Head), 6);
    const long long Utf16Bytes =
        Head[2] | Head[3] << 8 | Head[4] << 16 | static_cast<long long>(Head[5]) << 24;
    const long long Limit = 3 * Utf16Bytes + (64ll << 20);
    // What a load in a child found, handed back through a pipe.
    struct TLoad {
      double Seconds = 0;
      long StartKiB = 0, PeakKiB = 0;
      bool Loaded = false;
      int Sections = 0;
      long long Keys = 0;
      char Error[512] = {};
    };
    std::vector<TLoad> Loads;
    for (int Run = 0; Run < 3; ++Run) {
      int Pipe[2];
      if (pipe(Pipe) != 0) break;
      InChild([&] {
        close(Pipe[0]);
        quorel::TQuorel Store;
        Store.SetAutoSave(false);
        TLoad Out;
        Out.StartKiB = CurrentRssKiB();
        const auto Start = std::chrono::steady_clock::now();
        Out.Loaded = Store.LoadFromFile(File);
        Out.Seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
        rusage Usage{};
        getrusage(RUSAGE_SELF, &Usage);
        Out.PeakKiB = Usage.ru_maxrss;
        Out.Sections = Store.SectionCount();
        for (int S = 0; S < Store.SectionCount(); ++S) Out.Keys += Store.Sections(S).KeyCount();
        if (!Out.Loaded)
          std::snprintf(Out.Error, sizeof Out.Error, "%s", Store.LastError().c_str());
        const bool Written = write(Pipe[1], &Out, sizeof Out) == sizeof Out;
        close(Pipe[1]);
        return Written ? 0 : 1;
      });
      close(Pipe[1]);
      TLoad In;
      if (read(Pipe[0], &In, sizeof In) == sizeof In) Loads.push_back(In);
      close(Pipe[0]);
    }
    if (Loads.empty()) {
      Code = 1;
      continue;
    }
    std::vector<double> Times;
    const TLoad* Highest = &Loads[0];
    for (const TLoad& Load : Loads) {
      Times.push_back(Load.Seconds);
      if (Load.PeakKiB - Load.StartKiB > Highest->PeakKiB - Highest->StartKiB) Highest = &Load;
    }
    std::sort(Times.begin(), Times.end());
    std::printf("{\"shape\": %s, \"container_bytes\": %lld, \"utf16_bytes\": %lld, "
                "\"limit_bytes\": %lld, \"seconds\": %.4f, \"start_kib\": %ld, \"peak_kib\": %ld, "
                "\"loaded\": %s, \"sections\": %d, \"keys\": %lld, \"error\": %s}\n",
                Quoted(Shape.Name).c_str(), ContainerBytes, Utf16Bytes, Limit,
                Times[Times.size() / 2], Highest->StartKiB, Highest->PeakKiB,
                Highest->Loaded ? "true" : "false", Highest->Sections, Highest->Keys,
                Quoted(Highest->Error).c_str());
    std::fflush(stdout);
  }
  return Code;
}

} // namespace bench
