// Writing the "ZL" container while the document is being written.
#include "Container.h"
#include "platform/Runtime.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <zlib.h>

namespace quorel::detail {

namespace {

constexpr std::size_t ChunkSize = 64 * 1024;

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

  // Starts a new stream, primed with Dictionary.
  void Start(std::span<const std::uint8_t> Dictionary) {
    if (deflateReset(&FZ) != Z_OK) throw std::runtime_error("cannot restart the compressor");
    if (!Dictionary.empty() &&
        deflateSetDictionary(&FZ, Dictionary.data(), static_cast<uInt>(Dictionary.size())) != Z_OK)
      throw std::runtime_error("cannot prime the compressor");
  }

  // Deflates Input, ending with Flush; hands each piece of output to Emit.
  template <class TEmit> void Feed(std::span<const std::uint8_t> Input, int Flush, TEmit Emit) {
    FZ.next_in = const_cast<Bytef*>(Input.data());
    std::size_t Left = Input.size();
    std::uint8_t Out[ChunkSize];
    for (;;) {
      // avail_in is 32 bits wide; feed input of any size in slices.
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
  return platform::UsableProcessors();
}

} // namespace

// The whole document as one deflate stream, fed as it arrives.
class TContainerWriter::TOneGo {
public:
  explicit TOneGo(TStream& Dest) : FDest(Dest), FDeflater(15) { FDeflater.Start({}); }

  void Write(std::span<const std::uint8_t> Input, bool Last) {
    if (Input.empty() && !Last) return;
    FDeflater.Feed(Input, Last ? Z_FINISH : Z_NO_FLUSH,
                   [this](const std::uint8_t* Data, std::size_t Size) { FDest.Write(Data, Size); });
  }

private:
  TStream& FDest;
  TDeflater FDeflater;
};

// Blocks of the document deflated by a pool of threads while the writer goes on; the writer's own
// thread writes the finished blocks in order. A pool that could be started only in part slows the
// save down, and without any the writer's thread deflates every block itself: the bytes are the
// same either way. At most two blocks per thread are held at any time.
class TContainerWriter::TBlocks {
public:
  TBlocks(TStream& Dest, std::size_t Length, unsigned Threads)
      : FDest(Dest), FLength(Length), FBlockCount((Length + BlockSize - 1) / BlockSize) {
    for (unsigned T = 0; T < Threads; ++T) {
      try {
        FPool.emplace_back([this] { Work(); });
      } catch (const std::exception&) {
        break; // no more threads to be had: the ones there (or this one alone) do the work
      }
    }
    // Enough blocks queued that no thread of the pool waits for the writer; none without a pool.
    FMaxWaiting = FPool.empty() ? 0 : 2 * FPool.size();
    try {
      FCurrent.reserve(BlockSize);
      const std::uint8_t Header[2] = {0x78, 0xDA}; // deflate, 32 KiB window, best compression
      FDest.Write(Header, 2);
    } catch (...) {
      Stop();
      throw;
    }
  }

  ~TBlocks() { Stop(); }

  void Write(const std::uint8_t* Data, std::size_t Count) {
    while (Count > 0) {
      const std::size_t Room = FCurrentDictionary + BlockSize - FCurrent.size();
      const std::size_t N = std::min(Count, Room);
      FCurrent.insert(FCurrent.end(), Data, Data + N);
      Data += N;
      Count -= N;
      if (FCurrent.size() == FCurrentDictionary + BlockSize) Submit();
    }
  }

  void Finish() {
    if (FCurrent.size() > FCurrentDictionary) Submit();
    WriteFinished(0);
    const std::uint8_t Trailer[4] = {
        static_cast<std::uint8_t>(FAdler >> 24), static_cast<std::uint8_t>(FAdler >> 16),
        static_cast<std::uint8_t>(FAdler >> 8), static_cast<std::uint8_t>(FAdler)};
    FDest.Write(Trailer, 4);
  }

private:
  struct TJob {
    std::vector<std::uint8_t> Input; // the dictionary, then the block
    std::size_t Dictionary = 0;
    bool Last = false;
    std::vector<std::uint8_t> Output;
    uLong Adler = 0;
    bool Done = false;
  };

  // Queues the filled block; the next one starts with the 32 KiB before it as its dictionary.
  void Submit() {
    auto Job = std::make_unique<TJob>();
    Job->Dictionary = FCurrentDictionary;
    Job->Last = ++FSubmitted == FBlockCount;
    const std::size_t Keep = std::min(DictionarySize, FCurrent.size() - FCurrentDictionary);
    std::vector<std::uint8_t> Next;
    Next.reserve(Keep + BlockSize);
    Next.assign(FCurrent.end() - static_cast<std::ptrdiff_t>(Keep), FCurrent.end());
    Job->Input = std::move(FCurrent);
    FCurrent = std::move(Next);
    FCurrentDictionary = Keep;
    {
      std::lock_guard Lock(FMutex);
      FQueue.push_back(Job.get());
      FInOrder.push_back(std::move(Job));
    }
    FWorkReady.notify_one();
    WriteFinished(FMaxWaiting);
  }

  void Stop() {
    {
      std::lock_guard Lock(FMutex);
      FStop = true;
    }
    FWorkReady.notify_all();
    for (std::thread& Thread : FPool) Thread.join();
    FPool.clear();
  }

  static void Deflate(TDeflater& Deflater, TJob& Job) {
    const std::span<const std::uint8_t> Input = Job.Input;
    const auto Block = Input.subspan(Job.Dictionary);
    Job.Output.reserve(Block.size() / 4);
    Deflater.Start(Input.first(Job.Dictionary));
    Deflater.Feed(Block, Job.Last ? Z_FINISH : Z_SYNC_FLUSH,
                  [&Job](const std::uint8_t* Data, std::size_t Size) {
                    Job.Output.insert(Job.Output.end(), Data, Data + Size);
                  });
    Job.Adler = adler32(adler32(0, nullptr, 0), Block.data(), static_cast<uInt>(Block.size()));
    std::vector<std::uint8_t>().swap(Job.Input);
  }

  // Runs one job outside the lock; a failure ends the save with its reason.
  void Run(TDeflater*& Deflater, std::unique_ptr<TDeflater>& Own, TJob& Job) {
    try {
      if (!Deflater) {
        Own = std::make_unique<TDeflater>(-15); // raw deflate: header and trailer come from here
        Deflater = Own.get();
      }
      Deflate(*Deflater, Job);
    } catch (const std::exception& Error) {
      std::lock_guard Lock(FMutex);
      if (FFailure.empty()) FFailure = Error.what();
    }
    {
      std::lock_guard Lock(FMutex);
      Job.Done = true;
    }
    FJobDone.notify_all();
  }

  void Work() {
    TDeflater* Deflater = nullptr;
    std::unique_ptr<TDeflater> Own;
    for (;;) {
      TJob* Job = nullptr;
      {
        std::unique_lock Lock(FMutex);
        FWorkReady.wait(Lock, [this] { return FStop || !FQueue.empty(); });
        if (FStop) return;
        Job = FQueue.front();
        FQueue.pop_front();
      }
      Run(Deflater, Own, *Job);
    }
  }

  // Writes the finished blocks at the front, in order, until at most Waiting blocks are left;
  // without a pool, this thread deflates them itself.
  void WriteFinished(std::size_t Waiting) {
    std::unique_lock Lock(FMutex);
    for (;;) {
      if (!FFailure.empty()) throw std::runtime_error(FFailure);
      while (!FInOrder.empty() && FInOrder.front()->Done) {
        std::unique_ptr<TJob> Job = std::move(FInOrder.front());
        FInOrder.pop_front();
        Lock.unlock();
        FDest.Write(Job->Output.data(), Job->Output.size());
        const std::size_t Written = std::min(BlockSize, FLength - FWrittenBlocks * BlockSize);
        FAdler = adler32_combine(FAdler, Job->Adler, static_cast<z_off_t>(Written));
        ++FWrittenBlocks;
        Job.reset();
        Lock.lock();
      }
      if (FInOrder.size() <= Waiting) return;
      if (FPool.empty() && !FQueue.empty()) {
        TJob* Job = FQueue.front();
        FQueue.pop_front();
        Lock.unlock();
        Run(FDeflater, FOwnDeflater, *Job);
        Lock.lock();
      } else {
        FJobDone.wait(Lock);
      }
    }
  }

  TStream& FDest;
  const std::size_t FLength;
  const std::size_t FBlockCount;
  std::size_t FSubmitted = 0;
  std::size_t FWrittenBlocks = 0;
  std::size_t FMaxWaiting = 2;
  uLong FAdler = adler32(0, nullptr, 0);
  std::vector<std::uint8_t> FCurrent;
  std::size_t FCurrentDictionary = 0;
  TDeflater* FDeflater = nullptr; // this thread's, made on first use
  std::unique_ptr<TDeflater> FOwnDeflater;

  std::mutex FMutex;
  std::condition_variable FWorkReady;
  std::condition_variable FJobDone;
  std::deque<TJob*> FQueue;                   // not yet started
  std::deque<std::unique_ptr<TJob>> FInOrder; // every block not yet written, in order
  std::string FFailure;
  bool FStop = false;
  std::vector<std::thread> FPool; // last: stopped and joined before the rest goes
};

TContainerWriter::TContainerWriter(TStream& Dest, std::size_t Length)
    : FDest(Dest), FLength(Length) {
  if (Length > static_cast<std::size_t>(INT32_MAX))
    throw std::runtime_error("the document is too large for the compressed container (" +
                             std::to_string(Length) + " bytes; 2 GiB at most)");
  Dest.SetSize(0);
  Dest.SetPosition(0);
  std::uint8_t Header[ContainerHeaderSize] = {'Z', 'L'};
  const auto Declared = static_cast<std::uint32_t>(Length);
  for (int I = 0; I < 4; ++I) Header[2 + I] = static_cast<std::uint8_t>(Declared >> (8 * I));
  Dest.Write(Header, ContainerHeaderSize);

  const unsigned Cores = UsableCores();
  if (Length < MinParallelSize || Cores == 1)
    FOneGo = std::make_unique<TOneGo>(Dest);
  else
    FBlocks = std::make_unique<TBlocks>(
        Dest, Length, static_cast<unsigned>(std::min<std::size_t>(Cores, Length / BlockSize)));
}

TContainerWriter::~TContainerWriter() = default;

void TContainerWriter::Write(const void* Buffer, std::size_t Count) {
  if (Count > FLength - FWritten)
    throw std::logic_error("the document grew while it was being compressed");
  const auto* Bytes = static_cast<const std::uint8_t*>(Buffer);
  FWritten += Count;
  FPosition = FWritten;
  if (FBlocks)
    FBlocks->Write(Bytes, Count);
  else
    FOneGo->Write({Bytes, Count}, false);
}

void TContainerWriter::Finish() {
  if (FWritten != FLength)
    throw std::logic_error("the document shrank while it was being compressed");
  if (FBlocks)
    FBlocks->Finish();
  else
    FOneGo->Write({}, true);
}

} // namespace quorel::detail
