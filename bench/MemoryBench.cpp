// Peak resident memory of a save and of a load, each phase in a process of its own: the state a
// phase starts from is built in a child, which then forks the phase; the phase's process starts
// with the state's resident pages only (not the building's garbage), so its ru_maxrss is the peak
// of that phase.
#include "Memory.h"
#include "Peers.h"

#include <quorel/Quorel.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace bench {

namespace {

long PeakRssKiB() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return Usage.ru_maxrss;
}

// Runs Phase in a forked process, which prints one JSON line of its figures.
// With Resident, the figure is what stays resident after Phase instead of its peak.
template <class TPhase>
void Fork(const std::string& Workload, const std::string& Peer, const std::string& Phase,
          std::size_t ValueBytes, TPhase Run, bool Resident = false) {
  std::fflush(stdout);
  const pid_t Child = fork();
  if (Child < 0) throw std::runtime_error("fork failed");
  if (Child == 0) {
    int Code = 0;
    try {
      const long Before = CurrentRssKiB();
      const auto Start = std::chrono::steady_clock::now();
      Run();
      const double Seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
      std::printf(
          "{\"workload\": \"%s\", \"peer\": \"%s\", \"phase\": \"%s\", \"value_bytes\": %zu, "
          "\"start_kib\": %ld, \"peak_kib\": %ld, \"seconds\": %.4f}\n",
          Workload.c_str(), Peer.c_str(), Phase.c_str(), ValueBytes, Before,
          Resident ? CurrentRssKiB() : PeakRssKiB(), Seconds);
    } catch (const std::exception& Error) {
      std::fprintf(stderr, "memory %s %s %s: %s\n", Workload.c_str(), Peer.c_str(), Phase.c_str(),
                   Error.what());
      Code = 1;
    }
    std::fflush(stdout);
    _exit(Code);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
}

TWorkload MakeWorkload(const std::string& Name) {
  if (Name == "V100") return BlobWorkload(100u << 20);
  TWorkload W = WorkloadByName(Name);
  DropWorkload(Name);
  return W;
}

// In a process of its own: builds the peer's store, saves it (the load's file), then measures a
// save of the built store and a load with every value read back.
void Measure(const std::string& Workload, const std::string& PeerName) {
  std::fflush(stdout);
  const pid_t Child = fork();
  if (Child < 0) throw std::runtime_error("fork failed");
  if (Child == 0) {
    int Code = 0;
    try {
      auto Peer = PeerByName(PeerName);
      TWorkload W = MakeWorkload(Workload);
      const std::size_t ValueBytes = W.Blob.size();
      std::string File = BenchFile("memory-" + Workload + Peer->Extension());
      for (char& C : File)
        if (C == ' ' || C == '(' || C == ')') C = '_';
      Peer->Build(W);
      Peer->Save(File);
      Peer->Reset();

      // The names alone are needed after the build, to read every value back by name.
      TWorkload Names;
      Names.BlobSection = W.BlobSection;
      Names.BlobKey = W.BlobKey;
      for (const TSectionData& S : W.Sections) {
        TSectionData& Named = Names.Sections.emplace_back();
        Named.Name = S.Name;
        for (const auto& Key : S.Keys) Named.Keys.emplace_back(Key.first, std::string());
      }
      Peer->Build(W);
      W = TWorkload();
      malloc_trim(0);
      Fork(Workload, PeerName, "save", ValueBytes, [&] { Peer->Save(File + ".saved"); });
      Peer->Reset();
      malloc_trim(0);
      Fork(Workload, PeerName, "load", ValueBytes, [&] {
        Peer->Load(File);
        volatile std::uint64_t Sum = Peer->ReadBack(Names);
        (void)Sum;
      });
    } catch (const std::exception& Error) {
      std::fprintf(stderr, "memory %s %s: %s\n", Workload.c_str(), PeerName.c_str(), Error.what());
      Code = 1;
    }
    std::fflush(stdout);
    _exit(Code);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
}

// The floors under a load's peak: what the store's model of W1 keeps resident once loaded, and
// what pugixml takes to parse W1's UTF-8 text (a copy of the text and the document of its nodes).
void MeasureFloors() {
  std::fflush(stdout);
  const pid_t Child = fork();
  if (Child < 0) throw std::runtime_error("fork failed");
  if (Child == 0) {
    int Code = 0;
    try {
      const std::string File = BenchFile("memory-floor-W1.quorel");
      std::string Text;
      {
        quorel::TQuorel Store;
        Store.SetAutoSave(false);
        for (const TSectionData& S : W1().Sections) {
          quorel::TQuorelSection& Section = Store.Section(S.Name);
          for (const auto& [Key, Value] : S.Keys) Section.WriteString(Key, Value);
        }
        if (!Store.SaveToFile(File)) throw std::runtime_error(Store.LastError());
        Text = Store.SaveToString();
      }
      DropWorkload("W1");
      malloc_trim(0);
      // The store outlives the phase, to be measured after it.
      std::unique_ptr<quorel::TQuorel> Kept;
      Fork(
          "W1", "Quorel", "model, resident after load", 0,
          [&] {
            Kept = std::make_unique<quorel::TQuorel>();
            Kept->SetAutoSave(false);
            if (!Kept->LoadFromFile(File)) throw std::runtime_error(Kept->LastError());
            malloc_trim(0);
          },
          true);
      Fork("W1", "pugixml", "parse of the UTF-8 text (text and nodes)", 0, [&] {
        pugi::xml_document Document;
        if (!Document.load_buffer(Text.data(), Text.size(), pugi::parse_default,
                                  pugi::encoding_utf8))
          throw std::runtime_error("pugixml cannot parse W1");
      });
      std::remove(File.c_str());
    } catch (const std::exception& Error) {
      std::fprintf(stderr, "memory floors: %s\n", Error.what());
      Code = 1;
    }
    std::fflush(stdout);
    _exit(Code);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
}

// A container of a UTF-16 document of 1 GiB of markup, elements under the root that the reader
// skips, deflated as it is written, so that the document is never held; its document's size.
std::size_t WriteMarkupContainer(const std::string& File) {
  constexpr std::size_t Elements = (std::size_t{1} << 30) / 8; // "<a/>" in UTF-16
  const auto Utf16 = [](std::string_view Ascii) {
    std::string Units;
    for (const char C : Ascii) Units += {C, '\0'};
    return Units;
  };
  const std::string Head = "\xFF\xFE" + Utf16("<quorel>"), Tail = Utf16("</quorel>");
  const std::size_t Size = Head.size() + 8 * Elements + Tail.size();
  std::ofstream Out(File, std::ios::binary | std::ios::trunc);
  const char Magic[6] = {'Z',
                         'L',
                         static_cast<char>(Size & 0xFF),
                         static_cast<char>(Size >> 8 & 0xFF),
                         static_cast<char>(Size >> 16 & 0xFF),
                         static_cast<char>(Size >> 24 & 0xFF)};
  Out.write(Magic, sizeof Magic);
  z_stream Z{};
  deflateInit(&Z, Z_BEST_SPEED);
  std::vector<char> Buffer(1 << 16);
  const auto Feed = [&](std::string_view Bytes, int Flush) {
    Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Bytes.data()));
    Z.avail_in = static_cast<uInt>(Bytes.size());
    do {
      Z.next_out = reinterpret_cast<Bytef*>(Buffer.data());
      Z.avail_out = static_cast<uInt>(Buffer.size());
      deflate(&Z, Flush);
      Out.write(Buffer.data(), static_cast<std::streamsize>(Buffer.size() - Z.avail_out));
    } while (Z.avail_out == 0);
  };
  Feed(Head, Z_NO_FLUSH);
  std::string Units;
  for (int I = 0; I < (1 << 16); ++I) Units += Utf16("<a/>");
  for (std::size_t Done = 0; Done < Elements; Done += 1 << 16) Feed(Units, Z_NO_FLUSH);
  Feed(Tail, Z_FINISH);
  deflateEnd(&Z);
  if (!Out) throw std::runtime_error("cannot write " + File);
  return Size;
}

// The load of the markup container, in a process of its own: what refusing it (it cannot be read
// within a load's limit) costs in time and memory.
void MeasureMarkup() {
  const std::string File = BenchFile("memory-M1G.quorel");
  const std::size_t Size = WriteMarkupContainer(File);
  Fork("M1G", "Quorel", "load", Size, [&] {
    quorel::TQuorel Store;
    Store.SetAutoSave(false);
    if (Store.LoadFromFile(File))
      throw std::runtime_error("the markup container loaded: it was to be refused");
  });
  std::remove(File.c_str());
}

} // namespace

long CurrentRssKiB() {
  std::ifstream Status("/proc/self/status");
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.rfind("VmRSS:", 0) == 0) return std::stol(Line.substr(6));
  return 0;
}

int RunMemoryPhases() {
  std::vector<std::string> Peers;
  for (auto& Peer : AllPeers()) Peers.push_back(Peer->Name());
  for (const char* Workload : {"W1", "W2", "W3"}) {
    for (const std::string& Peer : Peers) Measure(Workload, Peer);
    if (std::strcmp(Workload, "W3") != 0) Measure(Workload, "Quorel (compressed)");
  }
  MeasureFloors();
  Measure("V100", "Quorel");
  Measure("V100", "Quorel (compressed)");
  MeasureMarkup();
  return 0;
}

} // namespace bench
