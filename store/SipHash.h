// SipHash (Aumasson and Bernstein): a keyed hash that no one without the key can make collide, of
// bytes as they are or with "a" to "z" read as "A" to "Z".
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorel::detail {

#if defined(__GNUC__)
#define QUOREL_INLINE inline __attribute__((always_inline))
#else
#define QUOREL_INLINE inline
#endif

// Names are short: they are read a word at a time, without calls into the C library.
QUOREL_INLINE std::uint64_t LoadWord(const char* P) {
  std::uint64_t W;
  std::memcpy(&W, P, 8);
  return W;
}

// The N bytes at P (N below 8) in the low end of a word, as memcpy into a zero word puts them.
QUOREL_INLINE std::uint64_t LoadShort(const char* P, std::size_t N) {
  if (N >= 4) {
    std::uint32_t Low;
    std::uint32_t High;
    std::memcpy(&Low, P, 4);
    std::memcpy(&High, P + N - 4, 4); // overlaps Low by 8 - N bytes of the same values
    return Low | static_cast<std::uint64_t>(High) << ((N - 4) * 8);
  }
  if (N == 0) return 0;
  const auto Byte = [&](std::size_t I) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(P[I])) << (I * 8);
  };
  return Byte(0) | Byte(N / 2) | Byte(N - 1);
}

inline constexpr std::uint64_t OnesInEveryByte = 0x0101010101010101ull;

// Eight bytes at once: upper-case the bytes "a" to "z", leave all others.
QUOREL_INLINE std::uint64_t FoldWord(std::uint64_t W) {
  const std::uint64_t Low7 = W & (0x7F * OnesInEveryByte);
  const std::uint64_t AtLeastA = Low7 + (0x80 - 'a') * OnesInEveryByte;
  const std::uint64_t AboveZ = Low7 + (0x80 - 'z' - 1) * OnesInEveryByte;
  const std::uint64_t IsLower = (AtLeastA ^ AboveZ) & ~W & (0x80 * OnesInEveryByte);
  return W ^ (IsLower >> 2);
}

// The 128-bit key, as two little-endian words.
struct TSipKey {
  std::uint64_t K0;
  std::uint64_t K1;
};

// A key made from a 64-bit seed: the second word a fixed mix of the first, so that any seed gives
// a key whose halves are unrelated in their bits.
constexpr TSipKey SipKeyFromSeed(std::uint64_t Seed) {
  std::uint64_t X = Seed + 0x9E3779B97F4A7C15ull;
  X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
  X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
  return {Seed, X ^ (X >> 31)};
}

// SipHash-C-D of Bytes under Key, of their folded form when Fold (every word folded as it is read,
// which folds exactly the bytes "a" to "z"). Little-endian, as the reference reads the message.
template <int C, int D, bool Fold>
QUOREL_INLINE std::uint64_t SipHash(std::string_view Bytes, TSipKey Key) {
  std::uint64_t V0 = Key.K0 ^ 0x736F6D6570736575ull;
  std::uint64_t V1 = Key.K1 ^ 0x646F72616E646F6Dull;
  std::uint64_t V2 = Key.K0 ^ 0x6C7967656E657261ull;
  std::uint64_t V3 = Key.K1 ^ 0x7465646279746573ull;
  const auto Rotate = [](std::uint64_t X, int B) { return (X << B) | (X >> (64 - B)); };
  const auto Rounds = [&](int Count) {
    for (int I = 0; I < Count; ++I) {
      V0 += V1;
      V1 = Rotate(V1, 13);
      V1 ^= V0;
      V0 = Rotate(V0, 32);
      V2 += V3;
      V3 = Rotate(V3, 16);
      V3 ^= V2;
      V0 += V3;
      V3 = Rotate(V3, 21);
      V3 ^= V0;
      V2 += V1;
      V1 = Rotate(V1, 17);
      V1 ^= V2;
      V2 = Rotate(V2, 32);
    }
  };
  const auto Compress = [&](std::uint64_t M) {
    V3 ^= M;
    Rounds(C);
    V0 ^= M;
  };
  const auto Word = [](std::uint64_t W) { return Fold ? FoldWord(W) : W; };
  const char* P = Bytes.data();
  const std::size_t N = Bytes.size();
  // The bytes after the last whole word: from a name of a word or more, the top of the word that
  // ends it (one load, no byte loop); from a shorter one, as they are.
  const std::size_t Rest = N & 7;
  std::uint64_t Last = 0;
  if (N < 8)
    Last = LoadShort(P, N);
  else if (Rest)
    Last = LoadWord(P + N - 8) >> (64 - 8 * Rest);
  for (const char *At = P, *End = P + (N - Rest); At != End; At += 8) Compress(Word(LoadWord(At)));
  Compress(Word(Last) | static_cast<std::uint64_t>(N) << 56);
  V2 ^= 0xFF;
  Rounds(D);
  return V0 ^ V1 ^ V2 ^ V3;
}

// SipHash-1-3, the variant hash tables use: a name costs one round a word and three at the end.
QUOREL_INLINE std::uint64_t SipHash13(std::string_view Bytes, TSipKey Key) {
  return SipHash<1, 3, false>(Bytes, Key);
}
QUOREL_INLINE std::uint64_t SipHash13Folded(std::string_view Bytes, TSipKey Key) {
  return SipHash<1, 3, true>(Bytes, Key);
}

} // namespace quorel::detail
