// SipHash (Aumasson and Bernstein): a keyed hash that no one without the key can make collide, of
// bytes as they are or with "a" to "z" read as "A" to "Z".
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorel::detail {

#if defined(__GNUC__)
#define QUOREL_INLINE inline __attribute__((always_inline))
#define QUOREL_OUT_OF_LINE __attribute__((noinline))
#else
#define QUOREL_INLINE inline
#define QUOREL_OUT_OF_LINE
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

// The four words of SipHash's state and its round, always inlined: a lookup hashes a name or two,
// and a call, a loop or the state in memory would cost as much as the rounds.
struct TSipState {
  std::uint64_t V0, V1, V2, V3;
};

QUOREL_INLINE std::uint64_t RotateLeft(std::uint64_t X, int B) {
  return (X << B) | (X >> (64 - B));
}

QUOREL_INLINE void SipRound(TSipState& S) {
  S.V0 += S.V1;
  S.V1 = RotateLeft(S.V1, 13);
  S.V1 ^= S.V0;
  S.V0 = RotateLeft(S.V0, 32);
  S.V2 += S.V3;
  S.V3 = RotateLeft(S.V3, 16);
  S.V3 ^= S.V2;
  S.V0 += S.V3;
  S.V3 = RotateLeft(S.V3, 21);
  S.V3 ^= S.V0;
  S.V2 += S.V1;
  S.V1 = RotateLeft(S.V1, 17);
  S.V1 ^= S.V2;
  S.V2 = RotateLeft(S.V2, 32);
}

template <int Rounds> QUOREL_INLINE void SipRounds(TSipState& S) {
  if constexpr (Rounds > 0) {
    SipRound(S);
    SipRounds<Rounds - 1>(S);
  }
}

template <int C> QUOREL_INLINE void SipCompress(TSipState& S, std::uint64_t M) {
  S.V3 ^= M;
  SipRounds<C>(S);
  S.V0 ^= M;
}

template <bool Fold> QUOREL_INLINE std::uint64_t SipWord(std::uint64_t W) {
  if constexpr (Fold)
    return FoldWord(W);
  else
    return W;
}

// The bytes of a name of at least a word after its last whole word, in the low end of a word: the
// top of the word that ends the name (one load, no byte loop). The two shifts make it 0 when no
// bytes are left, which one shift by 64 would not.
QUOREL_INLINE std::uint64_t LoadTail(const char* P, std::size_t N) {
  return (LoadWord(P + N - 8) >> 1) >> (63 - 8 * (N & 7));
}

// SipHash-C-D of Bytes under Key, of their folded form when Fold (every word folded as it is read,
// which folds exactly the bytes "a" to "z"). Little-endian, as the reference reads the message.
template <int C, int D, bool Fold>
QUOREL_INLINE std::uint64_t SipHash(std::string_view Bytes, TSipKey Key) {
  TSipState S{Key.K0 ^ 0x736F6D6570736575ull, Key.K1 ^ 0x646F72616E646F6Dull,
              Key.K0 ^ 0x6C7967656E657261ull, Key.K1 ^ 0x7465646279746573ull};
  const char* P = Bytes.data();
  const std::size_t N = Bytes.size();
  const std::uint64_t Length = static_cast<std::uint64_t>(N) << 56;
  // Most names are shorter than two words: their words are read without a loop.
  if (N < 8) {
    SipCompress<C>(S, SipWord<Fold>(LoadShort(P, N)) | Length);
  } else if (N < 16) {
    SipCompress<C>(S, SipWord<Fold>(LoadWord(P)));
    SipCompress<C>(S, SipWord<Fold>(LoadTail(P, N)) | Length);
  } else {
    for (const char *At = P, *End = P + (N & ~std::size_t{7}); At != End; At += 8)
      SipCompress<C>(S, SipWord<Fold>(LoadWord(At)));
    SipCompress<C>(S, SipWord<Fold>(LoadTail(P, N)) | Length);
  }
  S.V2 ^= 0xFF;
  SipRounds<D>(S);
  return S.V0 ^ S.V1 ^ S.V2 ^ S.V3;
}

// SipHash-1-3, the variant hash tables use: a name costs one round a word and three at the end.
QUOREL_INLINE std::uint64_t SipHash13(std::string_view Bytes, TSipKey Key) {
  return SipHash<1, 3, false>(Bytes, Key);
}
QUOREL_INLINE std::uint64_t SipHash13Folded(std::string_view Bytes, TSipKey Key) {
  return SipHash<1, 3, true>(Bytes, Key);
}

} // namespace quorel::detail
