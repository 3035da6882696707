// One interface over Quorel and each settings store it is measured against, so that every figure
// runs the same steps on the same data.
#pragma once

#include "Workloads.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

class TPeer {
public:
  virtual ~TPeer() = default;
  virtual std::string Name() const = 0;
  // File name extension of the peer's format.
  virtual std::string Extension() const { return ".ini"; }

  // A fresh store in memory holding the workload (the binary value as the peer carries it).
  virtual void Build(const TWorkload& W) = 0;
  // Writes the store built or loaded last to the file.
  virtual void Save(const std::string& File) = 0;
  // A fresh store read from the file.
  virtual void Load(const std::string& File) = 0;
  // Reads every value of the workload back by its section's and its key's name, as programs read
  // settings (the binary value as its bytes where the peer has them, otherwise its text); a bare
  // document, which has no lookup, walks its nodes instead. Returns a checksum so that nothing is
  // optimised away.
  virtual std::uint64_t ReadBack(const TWorkload& W) = 0;
  // The value of an existing key, copied out as the peer hands values to its users.
  virtual std::size_t Lookup(const std::string& Section, const std::string& Key) = 0;
  // Drops the store.
  virtual void Reset() = 0;

  // Case rules: peers that have only one say so.
  virtual bool SetIgnoreCase(bool /*IgnoreCase*/) { return false; }
};

std::unique_ptr<TPeer> MakeQuorel(bool Compress);
// Quorel reading back by index (Sections(S), Keys(K)) instead of by name: an extra figure, not
// the same work as the peers'.
std::unique_ptr<TPeer> MakeQuorelIndexWalk();
std::unique_ptr<TPeer> MakePugixml();
#ifdef QUOREL_BENCH_GLIB
std::unique_ptr<TPeer> MakeGKeyFile();
#endif
#ifdef QUOREL_BENCH_QT
std::unique_ptr<TPeer> MakeQSettings();
#endif
#ifdef QUOREL_BENCH_SIMPLEINI
std::unique_ptr<TPeer> MakeSimpleIni(bool IgnoreCase);
#endif

// Every peer present in this build, Quorel (plain) first.
std::vector<std::unique_ptr<TPeer>> AllPeers();
std::unique_ptr<TPeer> PeerByName(const std::string& Name);

// Mixes a value into a checksum.
inline std::uint64_t Mix(std::uint64_t Sum, std::string_view Value) {
  std::uint64_t H = Sum * 0x100000001B3ull ^ Value.size();
  if (!Value.empty())
    H = H * 31 + static_cast<unsigned char>(Value.front()) +
        static_cast<unsigned char>(Value.back());
  return H;
}

} // namespace bench
