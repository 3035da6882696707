// Base64 encode and decode throughput of binary data, beside memcpy of the same data.
#include "Workloads.h"
#include <quorel/Quorel.h>

#include <benchmark/benchmark.h>
#include <cstring>
#include <map>
#include <memory>

namespace bench {

namespace {

// Made once per size and from a fixed seed, so the runs of one size share the same bytes. The
// reference stays good when another size is added, since a std::map does not move its elements.
const std::vector<std::uint8_t>& Data(std::size_t Size) {
  static std::map<std::size_t, std::vector<std::uint8_t>> Cache;
  auto& D = Cache[Size];
  if (D.empty()) D = RandomBytes(Size, 7);
  return D;
}

// The encoded form of Data(Size), made at the first call for a size, which the decoding benchmarks
// make before their timed loops.
const std::string& Text(std::size_t Size) {
  static std::map<std::size_t, std::string> Cache;
  auto& T = Cache[Size];
  if (T.empty()) {
    T.resize(quorel::Base64EncodedLength(Size));
    quorel::Base64EncodeBlock(Data(Size).data(), Size, T.data());
  }
  return T;
}

void Memcpy(benchmark::State& State) {
  const std::size_t Size = static_cast<std::size_t>(State.range(0));
  const auto& In = Data(Size);
  // Filling Out writes its pages before the timing, so this copy, unlike MemcpyFresh, does not pay
  // for first touching them.
  std::vector<std::uint8_t> Out(Size, 1);
  for (auto _ : State) {
    std::memcpy(Out.data(), In.data(), Size);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Size));
}

void EncodeBlock(benchmark::State& State) {
  const std::size_t Size = static_cast<std::size_t>(State.range(0));
  const auto& In = Data(Size);
  std::string Out(quorel::Base64EncodedLength(Size), ' ');
  for (auto _ : State) {
    quorel::Base64EncodeBlock(In.data(), Size, Out.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Size));
}

void DecodeBlock(benchmark::State& State) {
  const std::size_t Size = static_cast<std::size_t>(State.range(0));
  const std::string& In = Text(Size);
  // Three bytes for each whole group of four characters, and three to spare for a rest: 10
  // characters give 2 * 3 + 3 = 9 bytes.
  std::vector<std::uint8_t> Out(In.size() / 4 * 3 + 3, 1);
  for (auto _ : State) {
    // The state carries what the block call leaves over to the finish, so each run needs a new
    // one. The finish writes behind the N bytes already decoded and adds its own count.
    quorel::TBase64DecodeState S;
    std::size_t N = quorel::Base64DecodeBlock(In.data(), In.size(), Out.data(), S);
    N += quorel::Base64DecodeFinish(Out.data() + N, S);
    benchmark::DoNotOptimize(N);
    benchmark::ClobberMemory();
  }
  // Counts the binary bytes, not the longer text read, so that the rate compares directly with
  // memcpy and the encoder.
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Size));
}

// memcpy into a new buffer each time: the cost of first touching fresh pages, which every
// routine that fills a new destination pays as well.
void MemcpyFresh(benchmark::State& State) {
  const std::size_t Size = static_cast<std::size_t>(State.range(0));
  const auto& In = Data(Size);
  for (auto _ : State) {
    // Plain new[] leaves the bytes unwritten, so memcpy is the first to write them; a vector would
    // fill them beforehand. Allocating and freeing are both inside the timing.
    std::unique_ptr<std::uint8_t[]> Out(new std::uint8_t[Size]);
    std::memcpy(Out.get(), In.data(), Size);
    benchmark::DoNotOptimize(Out.get());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Size));
}

// The stream routines as the store uses them: memory stream to text and back, into a fresh
// destination (range 1 = 1) or into one reused from the previous run.
void EncodeStream(benchmark::State& State) {
  const std::size_t Size = static_cast<std::size_t>(State.range(0));
  const bool Fresh = State.range(1) != 0;
  quorel::TMemoryStream Source;
  Source.Write(Data(Size).data(), Size);
  quorel::TStringStream Reused;
  for (auto _ : State) {
    // The write that filled the source, and each run's reading, leave the position past the data,
    // so it is rewound first.
    Source.SetPosition(0);
    if (Fresh) {
      quorel::TStringStream Dest;
      quorel::Base64EncodeStream(Source, Dest);
      benchmark::DoNotOptimize(Dest.DataString().data());
    } else {
      Reused.SetSize(0);
      quorel::Base64EncodeStream(Source, Reused);
      benchmark::DoNotOptimize(Reused.DataString().data());
    }
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Size));
}

void DecodeStream(benchmark::State& State) {
  const std::size_t Size = static_cast<std::size_t>(State.range(0));
  const bool Fresh = State.range(1) != 0;
  quorel::TStringStream Source(Text(Size));
  quorel::TMemoryStream Reused;
  for (auto _ : State) {
    Source.SetPosition(0);
    if (Fresh) {
      quorel::TMemoryStream Dest;
      quorel::Base64DecodeStream(Source, Dest);
      benchmark::DoNotOptimize(Dest.Bytes().data());
    } else {
      // Rewound, not emptied as in EncodeStream: each run writes the same number of bytes over the
      // last run's.
      Reused.SetPosition(0);
      quorel::Base64DecodeStream(Source, Reused);
      benchmark::DoNotOptimize(Reused.Bytes().data());
    }
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Size));
}

constexpr std::int64_t Small = 1 << 20;  // fits the caches
// The shift is done in int before the value is widened: 64 << 20 is 67108864 and fits, but 2048 <<
// 20 would not.
constexpr std::int64_t Large = 64 << 20; // comes from memory, like W2's value

BENCHMARK(Memcpy)->Name("codec/memcpy")->Arg(Small)->Arg(Large)->UseRealTime();
BENCHMARK(EncodeBlock)->Name("codec/encode block")->Arg(Small)->Arg(Large)->UseRealTime();
BENCHMARK(DecodeBlock)->Name("codec/decode block")->Arg(Small)->Arg(Large)->UseRealTime();
BENCHMARK(MemcpyFresh)->Name("codec/memcpy fresh")->Arg(Small)->Arg(Large)->UseRealTime();
// The product gives four runs, each size with a reused and with a fresh destination; the order of
// the lists fixes which is range 0 and which range 1.
BENCHMARK(EncodeStream)
    ->Name("codec/encode stream")
    ->ArgNames({"bytes", "fresh"})
    ->ArgsProduct({{Small, Large}, {0, 1}})
    ->UseRealTime();
BENCHMARK(DecodeStream)
    ->Name("codec/decode stream")
    ->ArgNames({"bytes", "fresh"})
    ->ArgsProduct({{Small, Large}, {0, 1}})
    ->UseRealTime();

} // namespace

} // namespace bench
