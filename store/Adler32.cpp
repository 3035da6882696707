// Adler-32 with the sums of sixteen bytes taken at once: zlib's own adds one byte at a time, which
// makes it as slow as inflating itself.
#include "Adler32.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorel::detail {

namespace {

constexpr std::uint32_t Base = 65521;
// The most bytes whose sums fit 32 bits before they must be reduced, as in zlib.
constexpr std::size_t MostBeforeReduce = 5552;

} // namespace

std::uint32_t Adler32(std::uint32_t Adler, const std::uint8_t* Data, std::size_t Size) {
  std::uint32_t A = Adler & 0xFFFF;
  std::uint32_t B = Adler >> 16;
#if defined(__SSE2__)
  const __m128i Zero = _mm_setzero_si128();
  // The weight of each byte in B: 16 for the first of sixteen, down to 1.
  const __m128i WeightsLow = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i WeightsHigh = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (Size >= 16) {
    const std::size_t Chunks = std::min(Size, MostBeforeReduce) / 16;
    Size -= 16 * Chunks;
    // Sums of the bytes so far, sums of those before each chunk, and the weighted sums.
    __m128i Sums = Zero, Before = Zero, Weighted = Zero;
    for (std::size_t K = 0; K < Chunks; ++K, Data += 16) {
      const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Data));
      Before = _mm_add_epi32(Before, Sums);
      Sums = _mm_add_epi32(Sums, _mm_sad_epu8(Bytes, Zero));
      Weighted = _mm_add_epi32(
          Weighted, _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(Bytes, Zero), WeightsLow),
                                  _mm_madd_epi16(_mm_unpackhi_epi8(Bytes, Zero), WeightsHigh)));
    }
    const auto Total = [](__m128i V) {
      V = _mm_add_epi32(V, _mm_shuffle_epi32(V, _MM_SHUFFLE(1, 0, 3, 2)));
      V = _mm_add_epi32(V, _mm_shuffle_epi32(V, _MM_SHUFFLE(2, 3, 0, 1)));
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_cvtsi128_si32(V)));
    };
    const std::uint64_t NewB = B + 16 * (Chunks * A + Total(Before)) + Total(Weighted);
    A = static_cast<std::uint32_t>((A + Total(Sums)) % Base);
    B = static_cast<std::uint32_t>(NewB % Base);
  }
#endif
  while (Size > 0) {
    const std::size_t Run = std::min(Size, MostBeforeReduce);
    for (std::size_t I = 0; I < Run; ++I) {
      A += Data[I];
      B += A;
    }
    Data += Run;
    Size -= Run;
    A %= Base;
    B %= Base;
  }
  return B << 16 | A;
}

} // namespace quorel::detail
