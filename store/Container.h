// The container written and read piece by piece, with the detail a load needs to say what is
// wrong.
#pragma once

#include "Quorel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

struct z_stream_s; // zlib's stream state

namespace quorel::detail {

// "ZL" and the 32-bit length.
inline constexpr std::size_t ContainerHeaderSize = 6;

// The most a container of Bytes bytes can hold: deflate writes a match of 258 bytes in no fewer
// than two bits, so nothing inflates more than 1032-fold. Bounds what a declared length, which
// anyone can write, is trusted with.
inline std::size_t MostInflated(std::size_t Bytes) {
  constexpr std::size_t Ratio = 1032;
  constexpr std::size_t Most = ~std::size_t{0};
  return Bytes > (Most - 4096) / Ratio ? Most : Bytes * Ratio + 4096;
}

// zlib's message for a failed call, or its code.
std::string ZlibMessage(const ::z_stream_s& Z, int Code);

// Counts what is written and keeps none of it: the length of a document before it is written.
class TLengthCounter : public TStream {
public:
  std::size_t Read(void*, std::size_t) override { return 0; }
  void Write(const void*, std::size_t Count) override {
    FPosition += Count;
    FSize = std::max(FSize, FPosition);
  }
  std::size_t Size() const override { return FSize; }
  void SetSize(std::size_t NewSize) override { FSize = NewSize; }

private:
  std::size_t FSize = 0;
};

// Writes the container of a document of a known length into Dest, compressing the document as it
// is written: neither the whole document nor its whole compressed form is held. Large documents
// are deflated in blocks on the cores the process may use (see Container.cpp); the bytes depend
// only on the document and on whether more than one core is usable.
class TContainerWriter : public TStream {
public:
  // Empties Dest and writes the header. Throws std::runtime_error when Length does not fit the
  // length field (2 GiB - 1).
  TContainerWriter(TStream& Dest, std::size_t Length);
  ~TContainerWriter() override;
  TContainerWriter(const TContainerWriter&) = delete;
  TContainerWriter& operator=(const TContainerWriter&) = delete;

  // Appends document bytes; more than the declared length is a std::logic_error.
  void Write(const void* Buffer, std::size_t Count) override;
  // Writes what is left and the zlib trailer; fewer bytes than declared is a std::logic_error.
  void Finish();

  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Size() const override { return FWritten; }
  void SetSize(std::size_t) override {
    throw std::logic_error("a container is written from start to end");
  }

private:
  class TBlocks;
  class TOneGo;
  TStream& FDest;
  std::size_t FLength;
  std::size_t FWritten = 0;
  std::unique_ptr<TBlocks> FBlocks;
  std::unique_ptr<TOneGo> FOneGo;
};

// The content of a container handed out piece by piece, as its compressed bytes arrive from
// Source, so that neither the compressed nor the inflated whole need be held.
class TContainerInflater {
public:
  using TSource = std::function<std::size_t(std::uint8_t* Buffer, std::size_t Count)>;
  // Reads the header from Source. With Ahead, content of megabytes is inflated on a thread of its
  // own from the first Read on, a few pieces ahead of the reader, and Source is called there.
  explicit TContainerInflater(TSource Source, bool Ahead = false);
  ~TContainerInflater();
  TContainerInflater(const TContainerInflater&) = delete;
  TContainerInflater& operator=(const TContainerInflater&) = delete;

  // False when there is no header, or it declares no content; then nothing can be read.
  bool HasContent() const { return FDeclared > 0; }
  std::size_t Declared() const { return FDeclared; }
  // Up to Count bytes of the content; 0 once the zlib stream ended (checksum compared; bytes past
  // the declared length inflated but not handed out), or the compressed bytes ran out first (see
  // Truncated). Throws std::runtime_error when the compressed data is corrupt or its checksum
  // does not match.
  std::size_t Read(std::uint8_t* Buffer, std::size_t Count);
  // After Read returned 0: the compressed bytes ended before the content did.
  bool Truncated() const { return FTruncated; }

private:
  class TAhead;
  // Read, on the thread that inflates.
  std::size_t Pull(std::uint8_t* Buffer, std::size_t Count);
  // Up to Count bytes inflated, whatever the declared length.
  std::size_t Inflate(std::uint8_t* Buffer, std::size_t Count);
  // The next compressed byte, or false (truncated) when they ran out.
  bool NextByte(std::uint8_t& Byte);
  // The zlib header, read before the first inflate: false when it is cut short.
  bool ReadHeader();
  // The checksum after the compressed data, compared: false when it is cut short.
  bool CheckTrailer();

  TSource FSource;
  std::unique_ptr<::z_stream_s> FZ;
  std::vector<std::uint8_t> FIn;
  std::size_t FDeclared = 0;
  std::size_t FRemaining = 0;
  // zlib inflates the raw data only; the header and the checksum are read here, so that the
  // checksum is taken with Adler32 rather than zlib's own, which is far slower.
  bool FHeaderRead = false;
  std::uint32_t FAdler = 1;
  bool FEnded = false;
  bool FTruncated = false;
  bool FAheadWanted = false;
  std::unique_ptr<TAhead> FAhead; // last, to end before what it uses
};

} // namespace quorel::detail
