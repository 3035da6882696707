// Base64 encode and decode throughput of binary data, beside memcpy of the same data.
#include "Quorel.h"
#include "Workloads.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <map>

namespace bench {

namespace {

const std::vector<std::uint8_t>& Data(std::size_t Size) {
  static std::map<std::size_t, std::vector<std::uint8_t>> Cache;
  auto& D = Cache[Size];
  if (D.empty()) D = RandomBytes(Size, 7);
  return D;
}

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
  std::vector<std::uint8_t> Out(In.size() / 4 * 3 + 3, 1);
  for (auto _ : State) {
    quorel::TBase64DecodeState S;
    std::size_t N = quorel::Base64DecodeBlock(In.data(), In.size(), Out.data(), S);
    N += quorel::Base64DecodeFinish(Out.data() + N, S);
    benchmark::DoNotOptimize(N);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Size));
}

// The stream routines as the store uses them: memory stream to text and back.
void EncodeStream(benchmark::State& State) {
  const std::size_t Size = static_cast<std::size_t>(State.range(0));
  quorel::TMemoryStream Source;
  Source.Write(Data(Size).data(), Size);
  for (auto _ : State) {
    Source.SetPosition(0);
    quorel::TStringStream Dest;
    quorel::Base64EncodeStream(Source, Dest);
    benchmark::DoNotOptimize(Dest.DataString().data());
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Size));
}

void DecodeStream(benchmark::State& State) {
  const std::size_t Size = static_cast<std::size_t>(State.range(0));
  quorel::TStringStream Source(Text(Size));
  for (auto _ : State) {
    Source.SetPosition(0);
    quorel::TMemoryStream Dest;
    quorel::Base64DecodeStream(Source, Dest);
    benchmark::DoNotOptimize(Dest.Bytes().data());
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Size));
}

constexpr std::int64_t Small = 1 << 20;  // fits the caches
constexpr std::int64_t Large = 64 << 20; // comes from memory, like W2's value

BENCHMARK(Memcpy)->Name("codec/memcpy")->Arg(Small)->Arg(Large)->UseRealTime();
BENCHMARK(EncodeBlock)->Name("codec/encode block")->Arg(Small)->Arg(Large)->UseRealTime();
BENCHMARK(DecodeBlock)->Name("codec/decode block")->Arg(Small)->Arg(Large)->UseRealTime();
BENCHMARK(EncodeStream)->Name("codec/encode stream")->Arg(Small)->Arg(Large)->UseRealTime();
BENCHMARK(DecodeStream)->Name("codec/decode stream")->Arg(Small)->Arg(Large)->UseRealTime();

} // namespace

} // namespace bench
