// The Adler-32 checksum of zlib streams, sixteen bytes at a time where the processor can.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorel::detail {

// Adler continued over Size bytes at Data (1 to start with), as zlib's adler32 computes it.
std::uint32_t Adler32(std::uint32_t Adler, const std::uint8_t* Data, std::size_t Size);

} // namespace quorel::detail
