// The container read piece by piece, with the detail a load needs to say what is wrong.
#pragma once

#include "Quorel.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct z_stream_s; // zlib's stream state

namespace quorel::detail {

// The content of a container handed out piece by piece, as its compressed bytes arrive from
// Source, so that neither the compressed nor the inflated whole need be held.
class TContainerInflater {
public:
  using TSource = std::function<std::size_t(std::uint8_t* Buffer, std::size_t Count)>;
  // Reads the header from Source.
  explicit TContainerInflater(TSource Source);
  ~TContainerInflater();
  TContainerInflater(const TContainerInflater&) = delete;
  TContainerInflater& operator=(const TContainerInflater&) = delete;

  // False when there is no header, or it declares no content; then nothing can be read.
  bool HasContent() const { return FDeclared > 0; }
  std::size_t Declared() const { return FDeclared; }
  // Up to Count bytes of the content; 0 once the zlib stream or the declared length ended, or
  // the compressed bytes ran out first (see Truncated). Throws std::runtime_error when the
  // compressed data is corrupt.
  std::size_t Read(std::uint8_t* Buffer, std::size_t Count);
  // After Read returned 0: the compressed bytes ended before the content did.
  bool Truncated() const { return FTruncated; }

private:
  TSource FSource;
  std::unique_ptr<::z_stream_s> FZ;
  std::vector<std::uint8_t> FIn;
  std::size_t FDeclared = 0;
  std::size_t FRemaining = 0;
  bool FEnded = false;
  bool FTruncated = false;
};

} // namespace quorel::detail
