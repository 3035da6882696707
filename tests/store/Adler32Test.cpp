// The container's checksum against zlib's own, on the lengths and alignments where a sum taken
// sixteen bytes at a time could go wrong: around its reduction interval, and over bytes of 0xFF,
// which make the sums largest.
#include "Adler32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quorel::detail {
namespace {

std::uint32_t ZlibAdler(std::uint32_t Start, const std::uint8_t* Data, std::size_t Size) {
  return static_cast<std::uint32_t>(adler32(Start, Data, static_cast<uInt>(Size)));
}

TEST(Adler32, MatchesZlibOnEveryLengthAndAlignment) {
  std::vector<std::uint8_t> Random(70000 + 16);
  std::uint32_t State = 12345;
  for (std::uint8_t& B : Random)
    B = static_cast<std::uint8_t>((State = State * 1103515245 + 12345) >> 24);
  const std::vector<std::uint8_t> Full(Random.size(), 0xFF);
  const std::vector<std::uint8_t> Zeros(Random.size(), 0);
  const std::vector<std::size_t> Lengths = {0,     1,     15,    16,    17,    31,
                                            32,    33,    5551,  5552,  5553,  5568,
                                            11104, 11105, 65535, 65536, 65537, 70000};
  const std::vector<std::uint8_t>* Datas[] = {&Random, &Full, &Zeros};
  for (const auto* Data : Datas)
    for (std::size_t Offset = 0; Offset < 16; Offset += 5)
      for (std::size_t Length : Lengths)
        for (std::uint32_t Start : {1u, 0xFFF0FFF0u}) { // the first and the largest state
          SCOPED_TRACE("offset " + std::to_string(Offset) + ", length " + std::to_string(Length) +
                       ", start " + std::to_string(Start));
          const std::uint8_t* At = Data->data() + Offset;
          EXPECT_EQ(Adler32(Start, At, Length), ZlibAdler(Start, At, Length));
        }
}

// Continued over pieces of any size, it equals the sum over the whole.
TEST(Adler32, ContinuesAcrossPieces) {
  std::vector<std::uint8_t> Data(200000);
  for (std::size_t I = 0; I < Data.size(); ++I)
    Data[I] = static_cast<std::uint8_t>(I * 7 + I / 251);
  const std::uint32_t Whole = ZlibAdler(1, Data.data(), Data.size());
  for (std::size_t Piece : {1u, 7u, 16u, 1000u, 5552u, 65536u}) {
    SCOPED_TRACE(Piece);
    std::uint32_t Sum = 1;
    for (std::size_t At = 0; At < Data.size(); At += Piece)
      Sum = Adler32(Sum, Data.data() + At, std::min(Piece, Data.size() - At));
    EXPECT_EQ(Sum, Whole);
  }
}

} // namespace
} // namespace quorel::detail
