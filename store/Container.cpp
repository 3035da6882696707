// The "ZL" container over zlib.
#include "Container.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <sched.h>
#include <stdexcept>
#include <thread>
#include <vector>
#include <zlib.h>

namespace quorel {

namespace {

constexpr std::size_t HeaderSize = 6;
constexpr std::size_t ChunkSize = 64 * 1024;

std::string ZlibMessage(const z_stream& Z, int Code) {
  if (Z.msg) return Z.msg;
  return "zlib error " + std::to_string(Code);
}

// Large documents are deflated in independent blocks on all cores. Each block is primed with the
// 32 KiB before it as a dictionary, so it loses almost nothing against one long deflate; the
// blocks end in sync flushes and join into one standard zlib stream with one Adler-32.
constexpr std::size_t BlockSize = 128 * 1024;
constexpr std::size_t DictionarySize = 32 * 1024;
constexpr std::size_t MinParallelSize = 4 * BlockSize;

class TDeflater {
public:
  explicit TDeflater(int WindowBits) {
    if (deflateInit2(&FZ, Z_BEST_COMPRESSION, Z_DEFLATED, WindowBits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
      throw std::runtime_error("cannot start the compressor: out of memory");
  }
  ~TDeflater() { deflateEnd(&FZ); }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;

  // Deflates Input after Dictionary, ending with Flush; hands each piece of output to Emit.
  template <class TEmit>
  void Run(std::span<const std::uint8_t> Dictionary, std::span<const std::uint8_t> Input, int Flush,
           TEmit Emit) {
    if (deflateReset(&FZ) != Z_OK) throw std::runtime_error("cannot restart the compressor");
    if (!Dictionary.empty() &&
        deflateSetDictionary(&FZ, Dictionary.data(), static_cast<uInt>(Dictionary.size())) != Z_OK)
      throw std::runtime_error("cannot prime the compressor");
    FZ.next_in = const_cast<Bytef*>(Input.data());
    std::size_t Left = Input.size();
    std::uint8_t Out[ChunkSize];
    for (;;) {
      // avail_in is 32 bits wide; feed a document of any size in slices.
      const auto Slice = static_cast<uInt>(std::min<std::size_t>(Left, 1u << 30));
      FZ.avail_in = Slice;
      Left -= Slice;
      const int Mode = Left == 0 ? Flush : Z_NO_FLUSH;
      do {
        FZ.next_out = Out;
        FZ.avail_out = sizeof Out;
        if (deflate(&FZ, Mode) == Z_STREAM_ERROR)
          throw std::runtime_error("compression failed: " + ZlibMessage(FZ, Z_STREAM_ERROR));
        Emit(Out, sizeof Out - FZ.avail_out);
      } while (FZ.avail_out == 0);
      if (Left == 0) break;
    }
  }

private:
  z_stream FZ{};
};

// The cores this process may run on, which a container or a taskset may limit below the machine's.
unsigned UsableCores() {
  cpu_set_t Set;
  if (sched_getaffinity(0, sizeof Set, &Set) == 0) return std::max(1, CPU_COUNT(&Set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void DeflateInOneGo(std::span<const std::uint8_t> Input, TStream& Dest) {
  TDeflater Deflater(15);
  Deflater.Run({}, Input, Z_FINISH,
               [&](const std::uint8_t* Data, std::size_t Size) { Dest.Write(Data, Size); });
}

void DeflateInBlocks(std::span<const std::uint8_t> Input, TStream& Dest, unsigned Threads) {
  const std::size_t Blocks = (Input.size() + BlockSize - 1) / BlockSize;
  std::vector<std::vector<std::uint8_t>> Output(Blocks);
  std::vector<uLong> Adlers(Blocks);
  std::atomic<std::size_t> Next{0};
  std::atomic<bool> Failed{false};
  std::string Failure;
  auto Work = [&] {
    try {
      TDeflater Deflater(-15); // raw deflate: the zlib header and trailer are written below
      for (std::size_t B; !Failed && (B = Next++) < Blocks;) {
        const std::size_t Start = B * BlockSize;
        const auto Block = Input.subspan(Start, std::min(BlockSize, Input.size() - Start));
        const std::size_t DictionaryStart = Start > DictionarySize ? Start - DictionarySize : 0;
        const auto Dictionary = Input.subspan(DictionaryStart, Start - DictionaryStart);
        std::vector<std::uint8_t>& Out = Output[B];
        Out.reserve(Block.size() / 4);
        Deflater.Run(Dictionary, Block, B + 1 == Blocks ? Z_FINISH : Z_SYNC_FLUSH,
                     [&](const std::uint8_t* Data, std::size_t Size) {
                       Out.insert(Out.end(), Data, Data + Size);
                     });
        Adlers[B] = adler32(adler32(0, nullptr, 0), Block.data(), static_cast<uInt>(Block.size()));
      }
    } catch (const std::exception& Error) {
      if (!Failed.exchange(true)) Failure = Error.what();
    }
  };
  std::vector<std::thread> Pool;
  for (unsigned T = 1; T < Threads; ++T) Pool.emplace_back(Work);
  Work();
  for (std::thread& Thread : Pool) Thread.join();
  if (Failed) throw std::runtime_error(Failure);

  const std::uint8_t Header[2] = {0x78, 0xDA}; // deflate, 32 KiB window, best compression
  Dest.Write(Header, 2);
  uLong Adler = adler32(0, nullptr, 0);
  for (std::size_t B = 0; B < Blocks; ++B) {
    Dest.Write(Output[B].data(), Output[B].size());
    std::vector<std::uint8_t>().swap(Output[B]);
    const std::size_t Length = std::min(BlockSize, Input.size() - B * BlockSize);
    Adler = adler32_combine(Adler, Adlers[B], static_cast<z_off_t>(Length));
  }
  const std::uint8_t Trailer[4] = {
      static_cast<std::uint8_t>(Adler >> 24), static_cast<std::uint8_t>(Adler >> 16),
      static_cast<std::uint8_t>(Adler >> 8), static_cast<std::uint8_t>(Adler)};
  Dest.Write(Trailer, 4);
}

} // namespace

void CompressStream(TMemoryStream& Source, TStream& Dest) {
  const std::span<const std::uint8_t> Input = Source.Bytes();
  if (Input.size() > static_cast<std::size_t>(INT32_MAX))
    throw std::runtime_error("the document is too large for the compressed container (" +
                             std::to_string(Input.size()) + " bytes; 2 GiB at most)");
  Dest.SetSize(0);
  Dest.SetPosition(0);
  std::uint8_t Header[HeaderSize] = {'Z', 'L'};
  const auto Length = static_cast<std::uint32_t>(Input.size());
  for (int I = 0; I < 4; ++I) Header[2 + I] = static_cast<std::uint8_t>(Length >> (8 * I));
  Dest.Write(Header, HeaderSize);

  const unsigned Cores = UsableCores();
  if (Input.size() < MinParallelSize || Cores == 1)
    DeflateInOneGo(Input, Dest);
  else
    DeflateInBlocks(Input, Dest,
                    static_cast<unsigned>(std::min<std::size_t>(Cores, Input.size() / BlockSize)));
  Source.SetPosition(Source.Size());
}

namespace detail {

TContainerInflater::TContainerInflater(TSource Source) : FSource(std::move(Source)) {
  std::uint8_t Header[HeaderSize];
  std::size_t Have = 0;
  while (Have < HeaderSize)
    if (const std::size_t N = FSource(Header + Have, HeaderSize - Have); N > 0)
      Have += N;
    else
      return;
  if (std::memcmp(Header, ContainerMagic.data(), 2) != 0) return;
  std::uint32_t Raw = 0;
  for (int I = 0; I < 4; ++I) Raw |= static_cast<std::uint32_t>(Header[2 + I]) << (8 * I);
  const auto Declared = static_cast<std::int32_t>(Raw);
  if (Declared <= 0) return;
  FZ = std::make_unique<z_stream>();
  if (inflateInit2(FZ.get(), 15) != Z_OK) {
    FZ.reset();
    throw std::runtime_error("cannot start the decompressor");
  }
  FIn.resize(ChunkSize);
  FDeclared = FRemaining = static_cast<std::size_t>(Declared);
}

TContainerInflater::~TContainerInflater() {
  if (FZ) inflateEnd(FZ.get());
}

std::size_t TContainerInflater::Read(std::uint8_t* Buffer, std::size_t Count) {
  if (!FZ || FEnded || FTruncated || FRemaining == 0) return 0;
  z_stream& Z = *FZ;
  const std::size_t Wanted = std::min({Count, FRemaining, std::size_t{UINT_MAX}});
  Z.next_out = Buffer;
  Z.avail_out = static_cast<uInt>(Wanted);
  // inflate may produce nothing for a while (a stored block header, say): keep feeding it.
  while (Z.avail_out == Wanted) {
    if (Z.avail_in == 0) {
      const std::size_t N = FSource(FIn.data(), FIn.size());
      if (N == 0) {
        FTruncated = true; // the input ended before the zlib stream did
        return 0;
      }
      Z.next_in = FIn.data();
      Z.avail_in = static_cast<uInt>(N);
    }
    const int Result = inflate(&Z, Z_NO_FLUSH);
    if (Result == Z_STREAM_END) {
      FEnded = true;
      break;
    }
    if (Result == Z_NEED_DICT || Result == Z_DATA_ERROR || Result == Z_MEM_ERROR ||
        Result == Z_STREAM_ERROR)
      throw std::runtime_error("the compressed data is corrupt: " + ZlibMessage(Z, Result));
  }
  const std::size_t Produced = Wanted - Z.avail_out;
  FRemaining -= Produced;
  return Produced;
}

} // namespace detail

bool DecompressStream(TStream& Source, TMemoryStream& Dest) {
  Source.SetPosition(0);
  detail::TContainerInflater Inflater(
      [&Source](std::uint8_t* Buffer, std::size_t Count) { return Source.Read(Buffer, Count); });
  if (!Inflater.HasContent()) return false;

  Dest.SetSize(0);
  Dest.SetPosition(0);
  // A hint only: the declared length is never trusted for allocation.
  const std::size_t Compressed = Source.Size() > HeaderSize ? Source.Size() - HeaderSize : 0;
  Dest.Reserve(std::min(Inflater.Declared(), Compressed * 4 + ChunkSize));
  std::uint8_t Out[ChunkSize];
  while (const std::size_t N = Inflater.Read(Out, sizeof Out)) Dest.Write(Out, N);
  return true;
}

} // namespace quorel
