/*
 * Makes the benchmark's data and handles its files. WorkloadByName builds a workload the first
 * time it is asked for and keeps it in a map for the whole process, until DropWorkload erases it.
 * Names are numbered in order, and values and binary content come from a generator with fixed
 * seeds, so each run works on the same data. Binary content is stored together with its Base64
 * text, and the two must stay in step. File names are placed in one temporary folder, created on
 * first use.
 */
#include "Workloads.h"

#include <quorel/Quorel.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {

namespace {

// splitmix64: fixed output on every platform, unlike the standard distributions.
struct TRandom {
  std::uint64_t State;
  std::uint64_t Next() {
    // The step is odd, so the state passes through all 2^64 values before it repeats. The lines
    // below scramble a copy and leave the state alone.
    std::uint64_t Z = (State += 0x9E3779B97F4A7C15ull);
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    return Z ^ (Z >> 31);
  }
};

// Pads with zeros to Digits: "Key", 7 and 5 give "Key00007". A longer number is printed whole, and
// the result is cut at 63 characters.
std::string Numbered(const char* Prefix, std::size_t N, int Digits) {
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%s%0*zu", Prefix, Digits, N);
  return Buffer;
}

// 24 printable ASCII characters, "!" to "~" (no blanks, so that every INI peer keeps them).
std::string PrintableValue(TRandom& Random) {
  std::string Value(24, ' ');
  // The remainder is 0 to 93, which gives the codes 33 to 126.
  for (char& C : Value) C = static_cast<char>('!' + Random.Next() % 94);
  return Value;
}

// One generator runs through all sections in order, so another key count changes the values of
// every section after the first.
TWorkload Make(const std::string& Name, std::size_t Sections, std::size_t Keys, int SectionDigits,
               int KeyDigits, std::uint64_t Seed) {
  TWorkload W;
  W.Name = Name;
  TRandom Random{Seed};
  W.Sections.resize(Sections);
  for (std::size_t S = 0; S < Sections; ++S) {
    TSectionData& Section = W.Sections[S];
    Section.Name =
        Sections == 1 ? std::string("Section") : Numbered("Section", S + 1, SectionDigits);
    Section.Keys.reserve(Keys);
    for (std::size_t K = 0; K < Keys; ++K)
      Section.Keys.emplace_back(Numbered("Key", K + 1, KeyDigits), PrintableValue(Random));
  }
  return W;
}

// For 64 MiB, 67,108,864 bytes, the text is 89,478,488 characters: four for each started group of
// three bytes.
void AttachBlob(TWorkload& W, std::size_t Size, std::uint64_t Seed) {
  W.Blob = RandomBytes(Size, Seed);
  quorel::TMemoryStream Source;
  Source.Write(W.Blob.data(), W.Blob.size());
  Source.SetPosition(0);
  quorel::TStringStream Text;
  Base64EncodeStream(Source, Text);
  W.BlobText = Text.TakeDataString();
}

std::map<std::string, std::unique_ptr<TWorkload>>& Cache() {
  static std::map<std::string, std::unique_ptr<TWorkload>> Workloads;
  return Workloads;
}

} // namespace

// The binary key is not listed in Sections and is added here: W2 has 10 * 10 + 1 = 101 keys.
std::size_t TWorkload::KeyCount() const {
  std::size_t N = 0;
  for (const auto& S : Sections) N += S.Keys.size();
  return N + (BlobKey.empty() ? 0 : 1);
}

std::vector<std::uint8_t> RandomBytes(std::size_t N, std::uint64_t Seed) {
  TRandom Random{Seed};
  std::vector<std::uint8_t> Out(N);
  std::size_t I = 0;
  // Each draw gives eight bytes, lowest first whatever the machine's byte order. The rest take one
  // draw each: for N = 10, one draw makes eight bytes and two more make the last two.
  for (; I + 8 <= N; I += 8) {
    const std::uint64_t R = Random.Next();
    for (int B = 0; B < 8; ++B) Out[I + B] = static_cast<std::uint8_t>(R >> (8 * B));
  }
  for (; I < N; ++I) Out[I] = static_cast<std::uint8_t>(Random.Next());
  return Out;
}

const TWorkload& WorkloadByName(const std::string& Name) {
  // The lookup adds an empty slot for a new name. An unknown name leaves its slot empty, so asking
  // again throws again.
  auto& Slot = Cache()[Name];
  if (!Slot) {
    if (Name == "W1") {
      Slot = std::make_unique<TWorkload>(Make("W1", 100, 1000, 3, 5, 1));
    } else if (Name == "W2") {
      Slot = std::make_unique<TWorkload>(Make("W2", 10, 10, 2, 5, 2));
      Slot->BlobSection = Slot->Sections.back().Name;
      Slot->BlobKey = "Blob";
      AttachBlob(*Slot, 64u << 20, 3);
    } else if (Name == "W3") {
      Slot = std::make_unique<TWorkload>(Make("W3", 1, 100000, 1, 6, 4));
    } else if (Name == "K10k" || Name == "K100k" || Name == "K1M") {
      // The three sizes share seed and digit counts, so the ten sections of K10k are also the
      // first ten of K1M.
      const std::size_t Sections = Name == "K10k" ? 10 : Name == "K100k" ? 100 : 1000;
      Slot = std::make_unique<TWorkload>(Make(Name, Sections, 1000, 4, 5, 6));
    } else {
      throw std::invalid_argument("no workload " + Name);
    }
  }
  return *Slot;
}

const TWorkload& W1() {
  return WorkloadByName("W1");
}
const TWorkload& W2() {
  return WorkloadByName("W2");
}
const TWorkload& W3() {
  return WorkloadByName("W3");
}

// References handed out for this workload become invalid. A later WorkloadByName builds the same
// content again.
void DropWorkload(const std::string& Name) {
  Cache().erase(Name);
}

TWorkload BlobWorkload(std::size_t Size) {
  TWorkload W;
  // The name counts whole MiB, so 100 << 20 gives "V100", and sizes within the same MiB share a
  // name and therefore a file name.
  W.Name = std::to_string(Size >> 20);
  W.Name.insert(W.Name.begin(), 'V');
  W.BlobSection = "Files";
  W.BlobKey = "Blob";
  AttachBlob(W, Size, 5);
  return W;
}

const std::string& BenchFolder() {
  static const std::string Folder = [] {
    const char* Tmp = std::getenv("TMPDIR");
    std::string Base = (Tmp && *Tmp) ? Tmp : "/tmp";
    std::string Template = Base + "/quorel-bench-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's own buffer. If this
    // throws, the static stays unset and the next call tries again.
    if (!mkdtemp(Template.data())) throw std::runtime_error("cannot create " + Template);
    return Template;
  }();
  return Folder;
}

std::string BenchFile(const std::string& Name) {
  return BenchFolder() + "/" + Name;
}

std::vector<std::uint8_t> ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + Path);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& Path, const std::vector<std::uint8_t>& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()),
            static_cast<std::streamsize>(Bytes.size()));
  if (!Out) throw std::runtime_error("cannot write " + Path);
}

std::size_t FileSize(const std::string& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 ? static_cast<std::size_t>(St.st_size) : 0;
}

} // namespace bench
