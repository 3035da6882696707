// The "ZL" container over zlib.
#include "Container.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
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

TContainerInflater::TContainerInflater(TSource Source) : FSource(std::move(Source)) {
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

std::size_t TContainerInflater::Inflate(std::uint8_t* Buffer, std::size_t Count) {
  z_stream& Z = *FZ;
  const std::size_t Wanted = std::min(Count, std::size_t{UINT_MAX});
  Z.next_out = Buffer;
  Z.avail_out = static_cast<uInt>(Wanted);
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
    if (Result == Z_STREAM_END) FEnded = true;
    // The data inflated, but to something else than was compressed.
    if (Result == Z_DATA_ERROR && Z.msg && std::strcmp(Z.msg, "incorrect data check") == 0)
      throw std::runtime_error("the compressed container is damaged: its checksum does not match");
    if (Result == Z_NEED_DICT || Result == Z_DATA_ERROR || Result == Z_MEM_ERROR ||
        Result == Z_STREAM_ERROR)
      throw std::runtime_error("the compressed data is corrupt: " + ZlibMessage(Z, Result));
  }
  return Wanted - Z.avail_out;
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
