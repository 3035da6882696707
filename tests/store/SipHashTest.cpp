// SipHash against the reference vectors (key 00..0f, message 00..n-1, for SipHash-2-4; SipHash-1-3
// as CPython 3.11 computes it for bytes, under the zero key with PYTHONHASHSEED=0 and under the key
// that seed 1 gives), and the folded form against the hash of the upper-cased bytes.
#include "SipHash.h"

#include <gtest/gtest.h>

#include <string>

namespace quorel::detail {
namespace {

std::string Counting(std::size_t N) {
  std::string Out;
  for (std::size_t I = 0; I < N; ++I) Out.push_back(static_cast<char>(I));
  return Out;
}

struct TVector {
  std::size_t Length;
  std::uint64_t Hash;
};

TEST(SipHash, TwoFourMatchesTheReference) {
  const TSipKey Key{0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
  const TVector Vectors[] = {{0, 0x726FDB47DD0E0E31ull}, {1, 0x74F839C593DC67FDull},
                             {2, 0x0D6C8009D9A94F5Aull}, {3, 0x85676696D7FB7E2Dull},
                             {4, 0xCF2794E0277187B7ull}, {15, 0xA129CA6149BE45E5ull}};
  for (const TVector& V : Vectors)
    EXPECT_EQ((SipHash<2, 4, false>(Counting(V.Length), Key)), V.Hash) << V.Length << " bytes";
}

TEST(SipHash, OneThreeMatchesTheReference) {
  struct TKeyed {
    TSipKey Key;
    std::vector<TVector> Vectors;
  };
  const TKeyed Cases[] = {
      {{0, 0},
       {{1, 0x68A914128E01E473ull},
        {2, 0x010BAC45C41E3669ull},
        {3, 0x4D4C9A4A8EF6E0ADull},
        {7, 0x2F098AB0C751325Aull},
        {8, 0xEAD411E67EBE2EEAull},
        {9, 0x75927F9D95124362ull},
        {15, 0xF30EB725BB91C9EAull},
        {16, 0x8972188433A5C5B7ull},
        {17, 0x4883C49A2C009C1Dull},
        {31, 0x169739443111D49Bull},
        {63, 0x385D3E39E5F37359ull}}},
      {{0xAED66CE184BE2329ull, 0xEBE9BBF1F1499052ull},
       {{1, 0xECD3E5AFCECDA4B9ull},
        {2, 0xBF360F1EA1745965ull},
        {3, 0x8D5B20AB227BA858ull},
        {7, 0xFD15E78052A69DDFull},
        {8, 0xC0B5739E7E28DD01ull},
        {9, 0x208A1A5A0CBBF778ull},
        {15, 0xFA87985F39E97A53ull},
        {16, 0x12E9D283F9F37002ull},
        {17, 0x9F5BB4237F61907Full},
        {31, 0xB8C17103F21D8810ull},
        {63, 0x542052345BC68274ull}}},
  };
  for (const TKeyed& C : Cases)
    for (const TVector& V : C.Vectors)
      EXPECT_EQ(SipHash13(Counting(V.Length), C.Key), V.Hash)
          << V.Length << " bytes, key " << std::hex << C.Key.K0;
}

// Every byte value at every place of names of every length to a few words: the folded hash is
// the hash of the name with "a" to "z" upper-cased, and of nothing else.
TEST(SipHash, FoldedIsTheHashOfTheUpperCasedName) {
  const TSipKey Key = SipKeyFromSeed(0x0123456789ABCDEFull);
  for (std::size_t Length = 1; Length <= 20; ++Length)
    for (int Byte = 0; Byte < 256; ++Byte) {
      std::string Name(Length, 'q');
      Name[(Length * 7 + static_cast<std::size_t>(Byte)) % Length] = static_cast<char>(Byte);
      std::string Upper = Name;
      for (char& C : Upper)
        if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 32);
      ASSERT_EQ(SipHash13Folded(Name, Key), SipHash13(Upper, Key)) << Length << " " << Byte;
      if (Upper != Name) {
        ASSERT_NE(SipHash13(Name, Key), SipHash13(Upper, Key)) << Length << " " << Byte;
      }
    }
}

// SipHash-1-3 as its paper states it, a byte at a time: the message padded with zeros to a
// multiple of 8 bytes less one, its length mod 256 in the last byte.
std::uint64_t PlainSipHash13(const std::string& Message, TSipKey Key) {
  std::uint64_t V[4] = {Key.K0 ^ 0x736F6D6570736575ull, Key.K1 ^ 0x646F72616E646F6Dull,
                        Key.K0 ^ 0x6C7967656E657261ull, Key.K1 ^ 0x7465646279746573ull};
  const auto Rotl = [](std::uint64_t X, int B) { return (X << B) | (X >> (64 - B)); };
  const auto Round = [&] {
    V[0] += V[1], V[1] = Rotl(V[1], 13), V[1] ^= V[0], V[0] = Rotl(V[0], 32);
    V[2] += V[3], V[3] = Rotl(V[3], 16), V[3] ^= V[2];
    V[0] += V[3], V[3] = Rotl(V[3], 21), V[3] ^= V[0];
    V[2] += V[1], V[1] = Rotl(V[1], 17), V[1] ^= V[2], V[2] = Rotl(V[2], 32);
  };
  std::string Padded = Message;
  while (Padded.size() % 8 != 7) Padded.push_back('\0');
  Padded.push_back(static_cast<char>(Message.size() & 0xFF));
  for (std::size_t At = 0; At < Padded.size(); At += 8) {
    std::uint64_t M = 0;
    for (int I = 7; I >= 0; --I) M = M << 8 | static_cast<unsigned char>(Padded[At + I]);
    V[3] ^= M;
    Round();
    V[0] ^= M;
  }
  V[2] ^= 0xFF;
  Round(), Round(), Round();
  return V[0] ^ V[1] ^ V[2] ^ V[3];
}

// Every length to a few words, under a few keys: the word-at-a-time reading of the name (its
// last bytes taken from the word that ends it) hashes exactly what the paper's padding does.
TEST(SipHash, OneThreeMatchesThePlainFormAtEveryLength) {
  const TSipKey Keys[] = {{0, 0}, SipKeyFromSeed(1), SipKeyFromSeed(0xFEEDFACECAFEBEEFull)};
  for (const TSipKey& Key : Keys)
    for (std::size_t Length = 0; Length <= 72; ++Length) {
      std::string Name;
      for (std::size_t I = 0; I < Length; ++I) Name.push_back(static_cast<char>(0xA5 ^ (I * 37)));
      // A view into a longer buffer: the bytes after the name must not count.
      const std::string Buffer = Name + "tail";
      ASSERT_EQ(SipHash13(std::string_view(Buffer).substr(0, Length), Key),
                PlainSipHash13(Name, Key))
          << Length << " bytes, key " << std::hex << Key.K0;
    }
}

} // namespace
} // namespace quorel::detail
