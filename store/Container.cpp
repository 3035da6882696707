// The "ZL" container over zlib.
#include "Quorel.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <zlib.h>

namespace quorel {

namespace {

constexpr std::size_t HeaderSize = 6;
constexpr std::size_t ChunkSize = 64 * 1024;

std::string ZlibMessage(const z_stream& Z, int Code) {
  if (Z.msg) return Z.msg;
  return "zlib error " + std::to_string(Code);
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

  z_stream Z{};
  if (deflateInit2(&Z, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("cannot start the compressor: out of memory");
  Z.next_in = const_cast<Bytef*>(Input.data());
  Z.avail_in = static_cast<uInt>(Input.size());
  std::uint8_t Out[ChunkSize];
  int Result;
  do {
    Z.next_out = Out;
    Z.avail_out = sizeof Out;
    Result = deflate(&Z, Z_FINISH);
    if (Result == Z_STREAM_ERROR) {
      deflateEnd(&Z);
      throw std::runtime_error("compression failed: " + ZlibMessage(Z, Result));
    }
    try {
      Dest.Write(Out, sizeof Out - Z.avail_out);
    } catch (...) {
      deflateEnd(&Z);
      throw;
    }
  } while (Result != Z_STREAM_END);
  deflateEnd(&Z);
  Source.SetPosition(Source.Size());
}

bool DecompressStream(TStream& Source, TMemoryStream& Dest) {
  Source.SetPosition(0);
  std::uint8_t Header[HeaderSize];
  if (Source.Read(Header, HeaderSize) < HeaderSize) return false;
  if (std::memcmp(Header, ContainerMagic.data(), 2) != 0) return false;
  std::uint32_t Raw = 0;
  for (int I = 0; I < 4; ++I) Raw |= static_cast<std::uint32_t>(Header[2 + I]) << (8 * I);
  const auto Declared = static_cast<std::int32_t>(Raw);
  if (Declared <= 0) return false;

  Dest.SetSize(0);
  Dest.SetPosition(0);
  // A hint only: the declared length is never trusted for allocation.
  const std::size_t Compressed = Source.Size() > HeaderSize ? Source.Size() - HeaderSize : 0;
  Dest.Reserve(
      std::min<std::size_t>(static_cast<std::size_t>(Declared), Compressed * 4 + ChunkSize));

  z_stream Z{};
  if (inflateInit2(&Z, 15) != Z_OK) throw std::runtime_error("cannot start the decompressor");
  std::uint8_t In[ChunkSize];
  std::uint8_t Out[ChunkSize];
  std::size_t Remaining = static_cast<std::size_t>(Declared);
  try {
    while (Remaining > 0) {
      if (Z.avail_in == 0) {
        const std::size_t N = Source.Read(In, sizeof In);
        if (N == 0) break; // the input ended before the zlib stream did
        Z.next_in = In;
        Z.avail_in = static_cast<uInt>(N);
      }
      const std::size_t Wanted = std::min(sizeof Out, Remaining);
      Z.next_out = Out;
      Z.avail_out = static_cast<uInt>(Wanted);
      const int Result = inflate(&Z, Z_NO_FLUSH);
      const std::size_t Produced = Wanted - Z.avail_out;
      Dest.Write(Out, Produced);
      Remaining -= Produced;
      if (Result == Z_STREAM_END) break;
      if (Result == Z_NEED_DICT || Result == Z_DATA_ERROR || Result == Z_MEM_ERROR ||
          Result == Z_STREAM_ERROR)
        throw std::runtime_error("the compressed data is corrupt: " + ZlibMessage(Z, Result));
    }
  } catch (...) {
    inflateEnd(&Z);
    throw;
  }
  inflateEnd(&Z);
  return true;
}

} // namespace quorel
