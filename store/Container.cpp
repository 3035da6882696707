// The "ZL" container over zlib.
#include "Container.h"

#include "Adler32.h"

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

namespace quorel {

namespace {

constexpr std::size_t ChunkSize = 64 * 1024;

} // namespace

void CompressStream(TMemoryStream& Source, TStream& Dest) {
  const std::span<const std::uint8_t> Input = Source.Bytes();
  detail::TContainerWriter Writer(Dest, Input.size());
  Writer.Write(Input.data(), Input.size());
  Writer.Finish();
  Source.SetPosition(Source.Size());
}

namespace detail {

std::string ZlibMessage(const z_stream& Z, int Code) {
  if (Z.msg) return Z.msg;
  return "zlib error " + std::to_string(Code);
}

// Pieces of the content inflated on a thread of their own while the reader takes the ones before.
// What fails there (the compressed bytes, their source, zlib) fails the Read that reaches it, after
// the content before it was read, as it would without the thread.
class TContainerInflater::TAhead {
public:
  explicit TAhead(TContainerInflater& Owner) : FOwner(Owner) {
    for (TPiece& Piece : FPieces) {
      Piece.Data = std::make_unique_for_overwrite<std::uint8_t[]>(PieceSize);
      FFree.push_back(&Piece);
    }
    FThread = std::thread([this] { Run(); });
  }
  ~TAhead() {
    {
      const std::lock_guard Lock(FMutex);
      FStop = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  TAhead(const TAhead&) = delete;
  TAhead& operator=(const TAhead&) = delete;

  std::size_t Read(std::uint8_t* Buffer, std::size_t Count) {
    for (;;) {
      if (FCurrent && FAt < FCurrent->Size) {
        const std::size_t N = std::min(Count, FCurrent->Size - FAt);
        std::memcpy(Buffer, FCurrent->Data.get() + FAt, N);
        FAt += N;
        return N;
      }
      if (FCurrent && FCurrent->Error) std::rethrow_exception(FCurrent->Error);
      if (FCurrent && FCurrent->Last) return 0;
      std::unique_lock Lock(FMutex);
      if (FCurrent) FFree.push_back(FCurrent);
      FChanged.notify_all();
      FChanged.wait(Lock, [this] { return !FReady.empty(); });
      FCurrent = FReady.front();
      FReady.pop_front();
      FAt = 0;
    }
  }

private:
  static constexpr std::size_t PieceSize = 1u << 20;
  struct TPiece {
    std::unique_ptr<std::uint8_t[]> Data;
    std::size_t Size = 0;
    bool Last = false;
    std::exception_ptr Error;
  };

  void Run() {
    for (;;) {
      TPiece* Piece;
      {
        std::unique_lock Lock(FMutex);
        FChanged.wait(Lock, [this] { return FStop || !FFree.empty(); });
        if (FStop) return;
        Piece = FFree.back();
        FFree.pop_back();
      }
      Piece->Size = 0;
      try {
        while (Piece->Size < PieceSize) {
          const std::size_t N =
              FOwner.Pull(Piece->Data.get() + Piece->Size, PieceSize - Piece->Size);
          if (N == 0) {
            Piece->Last = true;
            break;
          }
          Piece->Size += N;
        }
      } catch (...) {
        Piece->Error = std::current_exception();
      }
      const bool Ends = Piece->Last || Piece->Error;
      {
        const std::lock_guard Lock(FMutex);
        FReady.push_back(Piece);
      }
      FChanged.notify_all();
      if (Ends) return;
    }
  }

  TContainerInflater& FOwner;
  std::array<TPiece, 3> FPieces;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TPiece*> FFree;
  std::deque<TPiece*> FReady;
  bool FStop = false;
  TPiece* FCurrent = nullptr; // the reader's
  std::size_t FAt = 0;
  std::thread FThread; // last, to start once the rest is there
};

TContainerInflater::TContainerInflater(TSource Source, bool Ahead) : FSource(std::move(Source)) {
  std::uint8_t Header[ContainerHeaderSize];
  std::size_t Have = 0;
  while (Have < ContainerHeaderSize)
    if (const std::size_t N = FSource(Header + Have, ContainerHeaderSize - Have); N > 0)
      Have += N;
    else
      return;
  if (std::memcmp(Header, ContainerMagic.data(), 2) != 0) return;
  std::uint32_t Raw = 0;
  for (int I = 0; I < 4; ++I) Raw |= static_cast<std::uint32_t>(Header[2 + I]) << (8 * I);
  const auto Declared = static_cast<std::int32_t>(Raw);
  if (Declared <= 0) return;
  FZ = std::make_unique<z_stream>();
  if (inflateInit2(FZ.get(), -15) != Z_OK) {
    FZ.reset();
    throw std::runtime_error("cannot start the decompressor");
  }
  FIn.resize(ChunkSize);
  FDeclared = FRemaining = static_cast<std::size_t>(Declared);
  // Below some megabytes the thread would cost about what it saves.
  FAheadWanted = Ahead && FDeclared >= (8u << 20);
}

TContainerInflater::~TContainerInflater() {
  FAhead.reset();
  if (FZ) inflateEnd(FZ.get());
}

std::size_t TContainerInflater::Read(std::uint8_t* Buffer, std::size_t Count) {
  if (FAheadWanted) {
    FAheadWanted = false;
    try {
      FAhead = std::make_unique<TAhead>(*this);
    } catch (const std::exception&) {
      // No thread to be had: this one inflates, as for small content.
    }
  }
  if (FAhead) return FAhead->Read(Buffer, Count);
  return Pull(Buffer, Count);
}

std::size_t TContainerInflater::Pull(std::uint8_t* Buffer, std::size_t Count) {
  if (!FZ || FEnded || FTruncated) return 0;
  if (FRemaining == 0) {
    // What lies past the declared length is not handed out, but it is inflated all the same, to
    // the end of the zlib stream, so that its checksum is compared.
    std::uint8_t Discard[ChunkSize];
    while (Inflate(Discard, sizeof Discard) > 0) {
    }
    return 0;
  }
  const std::size_t Produced = Inflate(Buffer, std::min({Count, FRemaining}));
  FRemaining -= Produced;
  return Produced;
}

bool TContainerInflater::NextByte(std::uint8_t& Byte) {
  z_stream& Z = *FZ;
  if (Z.avail_in == 0) {
    const std::size_t N = FSource(FIn.data(), FIn.size());
    if (N == 0) return false;
    Z.next_in = FIn.data();
    Z.avail_in = static_cast<uInt>(N);
  }
  Byte = *Z.next_in++;
  --Z.avail_in;
  return true;
}

// The checks zlib makes of the header, with its messages.
bool TContainerInflater::ReadHeader() {
  std::uint8_t Method = 0, Flags = 0;
  if (!NextByte(Method) || !NextByte(Flags)) return false;
  const auto Corrupt = [](const std::string& Why) {
    return std::runtime_error("the compressed data is corrupt: " + Why);
  };
  if ((Method << 8 | Flags) % 31 != 0) throw Corrupt("incorrect header check");
  if ((Method & 0x0F) != Z_DEFLATED) throw Corrupt("unknown compression method");
  if ((Method >> 4) + 8 > 15) throw Corrupt("invalid window size");
  if (Flags & 0x20) {
    // A preset dictionary, which no container has: its identifier, then zlib asks for it.
    std::uint8_t Ignored;
    for (int I = 0; I < 4; ++I)
      if (!NextByte(Ignored)) return false;
    throw Corrupt("zlib error " + std::to_string(Z_NEED_DICT));
  }
  FHeaderRead = true;
  return true;
}

bool TContainerInflater::CheckTrailer() {
  std::uint32_t Expected = 0;
  for (int I = 0; I < 4; ++I) {
    std::uint8_t Byte;
    if (!NextByte(Byte)) return false;
    Expected = Expected << 8 | Byte;
  }
  // The data inflated, but to something else than was compressed.
  if (Expected != FAdler)
    throw std::runtime_error("the compressed container is damaged: its checksum does not match");
  return true;
}

std::size_t TContainerInflater::Inflate(std::uint8_t* Buffer, std::size_t Count) {
  z_stream& Z = *FZ;
  if (!FHeaderRead && !ReadHeader()) {
    FTruncated = true;
    return 0;
  }
  const std::size_t Wanted = std::min(Count, std::size_t{UINT_MAX});
  Z.next_out = Buffer;
  Z.avail_out = static_cast<uInt>(Wanted);
  bool Ended = false;
  // inflate may produce nothing for a while (a stored block header, say): keep feeding it.
  while (Z.avail_out == Wanted && !FEnded) {
    if (Z.avail_in == 0) {
      const std::size_t N = FSource(FIn.data(), FIn.size());
      if (N == 0) {
        FTruncated = true; // the input ended before the zlib stream did, checksum included
        return 0;
      }
      Z.next_in = FIn.data();
      Z.avail_in = static_cast<uInt>(N);
    }
    const int Result = inflate(&Z, Z_NO_FLUSH);
    if (Result == Z_NEED_DICT || Result == Z_DATA_ERROR || Result == Z_MEM_ERROR ||
        Result == Z_STREAM_ERROR)
      throw std::runtime_error("the compressed data is corrupt: " + ZlibMessage(Z, Result));
    if (Result == Z_STREAM_END) FEnded = Ended = true;
  }
  const std::size_t Produced = Wanted - Z.avail_out;
  FAdler = Adler32(FAdler, Buffer, Produced);
  // What was inflated stays to be handed out even when the checksum is cut short: the next read
  // says so.
  if (Ended && !CheckTrailer()) FTruncated = true;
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
  const std::size_t Compressed =
      Source.Size() > detail::ContainerHeaderSize ? Source.Size() - detail::ContainerHeaderSize : 0;
  Dest.Reserve(std::min(Inflater.Declared(), Compressed * 4 + ChunkSize));
  std::uint8_t Out[ChunkSize];
  while (const std::size_t N = Inflater.Read(Out, sizeof Out)) Dest.Write(Out, N);
  return true;
}

} // namespace quorel
