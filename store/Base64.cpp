// The Base64 codec: one-line standard Base64 out, lenient decoding in, both in fixed-size blocks
// so that a value of any size converts with constant extra memory besides the destination.
#include "Quorel.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quorel {

namespace {

constexpr std::uint8_t SkipByte = 255;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> Table{};
  Table.fill(SkipByte);
  for (std::size_t I = 0; I < Base64Alphabet.size(); ++I)
    Table[static_cast<unsigned char>(Base64Alphabet[I])] = static_cast<std::uint8_t>(I);
  return Table;
}

// 12288 bytes are 4096 whole groups of three, so padding can only appear at the very end of an
// encoded stream.
constexpr std::size_t EncodeBlockBytes = 12288;
constexpr std::size_t EncodeBlockChars = Base64EncodedLength(EncodeBlockBytes);
static_assert(EncodeBlockBytes % 3 == 0 && EncodeBlockChars == 16384);

// A block of characters plus at most three pending from the previous block still makes at most
// 3072 whole groups, so 9216 bytes always hold what one block yields.
constexpr std::size_t DecodeBlockChars = 12288;
constexpr std::size_t DecodeBlockBytes = 9216;
static_assert((DecodeBlockChars + 3) / 4 * 3 <= DecodeBlockBytes);

char Letter(std::uint32_t Bits) {
  return Base64Alphabet[Bits & 0x3F];
}

// Two output characters for every 12-bit value, so that three bytes take two lookups.
struct TPairTable {
  std::array<std::uint16_t, 4096> Pairs{};
  constexpr TPairTable() {
    for (std::size_t I = 0; I < 4096; ++I) {
      const auto First = static_cast<unsigned char>(Base64Alphabet[I >> 6]);
      const auto Second = static_cast<unsigned char>(Base64Alphabet[I & 0x3F]);
      // Laid out so that storing the 16-bit value writes the first character first.
      Pairs[I] = std::endian::native == std::endian::little
                     ? static_cast<std::uint16_t>(First | Second << 8)
                     : static_cast<std::uint16_t>(First << 8 | Second);
    }
  }
};
constexpr TPairTable EncodePairs;

// For decoding, one table per position in a group of four: the 6-bit value already shifted into
// its place of the 24-bit group, or Invalid for a byte to skip, so that four lookups OR-ed
// together give the group and one test tells whether all four were alphabet characters.
constexpr std::uint32_t Invalid = 0x80000000u;
struct TGroupTables {
  std::array<std::array<std::uint32_t, 256>, 4> Shifted{};
  constexpr TGroupTables() {
    for (auto& Table : Shifted) Table.fill(Invalid);
    for (std::size_t I = 0; I < Base64Alphabet.size(); ++I) {
      const auto C = static_cast<unsigned char>(Base64Alphabet[I]);
      for (int P = 0; P < 4; ++P)
        Shifted[static_cast<std::size_t>(P)][C] = static_cast<std::uint32_t>(I) << (18 - 6 * P);
    }
  }
};
constexpr TGroupTables GroupTables;

std::uint64_t ByteSwapOnLittleEndian(std::uint64_t W) {
  if constexpr (std::endian::native == std::endian::little) W = __builtin_bswap64(W);
  return W;
}

// The first byte in the most significant place.
std::uint64_t LoadBigEndian64(const std::uint8_t* P) {
  std::uint64_t W;
  std::memcpy(&W, P, 8);
  return ByteSwapOnLittleEndian(W);
}

// Four character pairs in memory order.
std::uint64_t JoinPairs(std::uint64_t A, std::uint64_t B, std::uint64_t C, std::uint64_t D) {
  if constexpr (std::endian::native == std::endian::little)
    return A | B << 16 | C << 32 | D << 48;
  else
    return A << 48 | B << 32 | C << 16 | D;
}

std::uint32_t GroupOf(const char* Chars) {
  const auto* C = reinterpret_cast<const unsigned char*>(Chars);
  return GroupTables.Shifted[0][C[0]] | GroupTables.Shifted[1][C[1]] |
         GroupTables.Shifted[2][C[2]] | GroupTables.Shifted[3][C[3]];
}

} // namespace

constinit const std::array<std::uint8_t, 256> Base64DecodeTable = MakeDecodeTable();

void Base64EncodeBlock(const std::uint8_t* Data, std::size_t Len, char* Out) {
  std::size_t I = 0;
  // Six bytes make eight characters; the 8-byte load reads two bytes beyond them, so stop early.
  for (; I + 8 <= Len; I += 6) {
    const std::uint64_t W = LoadBigEndian64(Data + I);
    const std::uint64_t Chars =
        JoinPairs(EncodePairs.Pairs[(W >> 52) & 0xFFF], EncodePairs.Pairs[(W >> 40) & 0xFFF],
                  EncodePairs.Pairs[(W >> 28) & 0xFFF], EncodePairs.Pairs[(W >> 16) & 0xFFF]);
    std::memcpy(Out, &Chars, 8);
    Out += 8;
  }
  for (; I + 3 <= Len; I += 3) {
    const std::uint32_t Group =
        std::uint32_t{Data[I]} << 16 | std::uint32_t{Data[I + 1]} << 8 | std::uint32_t{Data[I + 2]};
    const std::uint16_t High = EncodePairs.Pairs[Group >> 12];
    const std::uint16_t Low = EncodePairs.Pairs[Group & 0xFFF];
    std::memcpy(Out, &High, 2);
    std::memcpy(Out + 2, &Low, 2);
    Out += 4;
  }
  switch (Len - I) {
  case 1: {
    const std::uint32_t B = Data[I];
    *Out++ = Letter(B >> 2);
    *Out++ = Letter((B & 3) << 4);
    *Out++ = '=';
    *Out++ = '=';
    break;
  }
  case 2: {
    const std::uint32_t Bits = (std::uint32_t{Data[I]} << 8 | std::uint32_t{Data[I + 1]}) << 2;
    *Out++ = Letter(Bits >> 12);
    *Out++ = Letter(Bits >> 6);
    *Out++ = Letter(Bits);
    *Out++ = '=';
    break;
  }
  default:
    break;
  }
}

void Base64EncodeStream(TStream& Source, TStringStream& Dest) {
  Dest.SetPosition(Dest.Size());
  if (Source.Position() < Source.Size())
    Dest.Reserve(Dest.Size() + Base64EncodedLength(Source.Size() - Source.Position()));

  std::array<char, EncodeBlockChars> Chars;
  if (auto* Memory = dynamic_cast<TMemoryStream*>(&Source)) {
    // Straight from the stream's bytes, without copying them out first.
    const std::span<const std::uint8_t> Bytes = Memory->Bytes();
    if (Source.Position() >= Bytes.size()) return;
    for (std::size_t At = Source.Position(); At < Bytes.size(); At += EncodeBlockBytes) {
      const std::size_t Got = std::min(EncodeBlockBytes, Bytes.size() - At);
      Base64EncodeBlock(Bytes.data() + At, Got, Chars.data());
      Dest.Write(Chars.data(), Base64EncodedLength(Got));
    }
    Source.SetPosition(Bytes.size());
    return;
  }

  std::array<std::uint8_t, EncodeBlockBytes> Bytes;
  for (;;) {
    const std::size_t Got = Source.Read(Bytes.data(), Bytes.size());
    if (Got == 0) break;
    Base64EncodeBlock(Bytes.data(), Got, Chars.data());
    Dest.Write(Chars.data(), Base64EncodedLength(Got));
    // A short read is the end; reading on could put padding in the middle of the text.
    if (Got < Bytes.size()) break;
  }
}

std::size_t Base64DecodeBlock(const char* Chars, std::size_t Len, std::uint8_t* Out,
                              TBase64DecodeState& State) {
  std::uint8_t* const Start = Out;
  std::uint32_t Bits = State.Bits;
  int Needed = State.Needed;
  std::size_t I = 0;
  while (I < Len) {
    // Fast path for the usual case: whole groups of alphabet characters at a group start. Two
    // groups make six bytes, written with one 8-byte store; while 16 characters remain, the two
    // bytes beyond them still lie within the room the caller gives, and are overwritten next.
    if (Needed == 4) {
      while (I + 16 <= Len) {
        const std::uint32_t A = GroupOf(Chars + I);
        const std::uint32_t B = GroupOf(Chars + I + 4);
        if ((A | B) & Invalid) break;
        const std::uint64_t Six =
            ByteSwapOnLittleEndian(std::uint64_t{A} << 40 | std::uint64_t{B} << 16);
        std::memcpy(Out, &Six, 8);
        Out += 6;
        I += 8;
      }
      while (I + 4 <= Len) {
        const std::uint32_t Group = GroupOf(Chars + I);
        if (Group & Invalid) break;
        Out[0] = static_cast<std::uint8_t>(Group >> 16);
        Out[1] = static_cast<std::uint8_t>(Group >> 8);
        Out[2] = static_cast<std::uint8_t>(Group);
        Out += 3;
        I += 4;
      }
      if (I == Len) break;
    }
    const std::uint8_t Value = Base64DecodeTable[static_cast<unsigned char>(Chars[I++])];
    if (Value == SkipByte) continue;
    Bits = Bits << 6 | Value;
    if (--Needed == 0) {
      *Out++ = static_cast<std::uint8_t>(Bits >> 16);
      *Out++ = static_cast<std::uint8_t>(Bits >> 8);
      *Out++ = static_cast<std::uint8_t>(Bits);
      Bits = 0;
      Needed = 4;
    }
  }
  State.Bits = Bits;
  State.Needed = Needed;
  return static_cast<std::size_t>(Out - Start);
}

std::size_t Base64DecodeFinish(std::uint8_t* Out, TBase64DecodeState& State) {
  std::size_t Written = 0;
  switch (State.Needed) {
  case 1: // three characters, 18 bits: two bytes and two spare bits
    Out[0] = static_cast<std::uint8_t>(State.Bits >> 10);
    Out[1] = static_cast<std::uint8_t>(State.Bits >> 2);
    Written = 2;
    break;
  case 2: // two characters, 12 bits: one byte and four spare bits
    Out[0] = static_cast<std::uint8_t>(State.Bits >> 4);
    Written = 1;
    break;
  default: // a single stray character carries too few bits for a byte
    break;
  }
  State = TBase64DecodeState{};
  return Written;
}

void Base64DecodeStream(TStringStream& Source, TStream& Dest) {
  TBase64DecodeState State;
  std::array<std::uint8_t, DecodeBlockBytes> Bytes;
  if (&Source != static_cast<TStream*>(&Dest)) {
    // Straight from the text, without copying it out first.
    const std::string& Text = Source.DataString();
    const std::size_t From = Source.Position();
    if (From < Text.size()) {
      if (auto* Memory = dynamic_cast<TMemoryStream*>(&Dest))
        Memory->Reserve(
            std::max(Memory->Size(), Memory->Position() + (Text.size() - From) / 4 * 3 + 3));
      for (std::size_t At = From; At < Text.size(); At += DecodeBlockChars) {
        const std::size_t Got = std::min(DecodeBlockChars, Text.size() - At);
        const std::size_t Made = Base64DecodeBlock(Text.data() + At, Got, Bytes.data(), State);
        if (Made > 0) Dest.Write(Bytes.data(), Made);
      }
      Source.SetPosition(Text.size());
    }
  } else {
    std::array<char, DecodeBlockChars> Chars;
    for (;;) {
      const std::size_t Got = Source.Read(Chars.data(), Chars.size());
      if (Got == 0) break;
      const std::size_t Made = Base64DecodeBlock(Chars.data(), Got, Bytes.data(), State);
      if (Made > 0) Dest.Write(Bytes.data(), Made);
    }
  }
  const std::size_t Made = Base64DecodeFinish(Bytes.data(), State);
  if (Made > 0) Dest.Write(Bytes.data(), Made);
}

} // namespace quorel
