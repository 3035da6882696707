// The Base64 codec: one-line standard Base64 out, lenient decoding in, both in fixed-size blocks
// so that a value of any size converts with constant extra memory besides the destination.
#include "Quorel.h"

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

} // namespace

constinit const std::array<std::uint8_t, 256> Base64DecodeTable = MakeDecodeTable();

void Base64EncodeBlock(const std::uint8_t* Data, std::size_t Len, char* Out) {
  std::size_t I = 0;
  for (; I + 3 <= Len; I += 3) {
    const std::uint32_t Group =
        std::uint32_t{Data[I]} << 16 | std::uint32_t{Data[I + 1]} << 8 | std::uint32_t{Data[I + 2]};
    *Out++ = Letter(Group >> 18);
    *Out++ = Letter(Group >> 12);
    *Out++ = Letter(Group >> 6);
    *Out++ = Letter(Group);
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

  std::array<std::uint8_t, EncodeBlockBytes> Bytes;
  std::array<char, EncodeBlockChars> Chars;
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
    // Fast path for the usual case: a whole group of four alphabet characters at a group start.
    if (Needed == 4) {
      while (I + 4 <= Len) {
        const std::uint32_t A = Base64DecodeTable[static_cast<unsigned char>(Chars[I])];
        const std::uint32_t B = Base64DecodeTable[static_cast<unsigned char>(Chars[I + 1])];
        const std::uint32_t C = Base64DecodeTable[static_cast<unsigned char>(Chars[I + 2])];
        const std::uint32_t D = Base64DecodeTable[static_cast<unsigned char>(Chars[I + 3])];
        if ((A | B | C | D) > 63) break;
        const std::uint32_t Group = A << 18 | B << 12 | C << 6 | D;
        *Out++ = static_cast<std::uint8_t>(Group >> 16);
        *Out++ = static_cast<std::uint8_t>(Group >> 8);
        *Out++ = static_cast<std::uint8_t>(Group);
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
  std::array<char, DecodeBlockChars> Chars;
  std::array<std::uint8_t, DecodeBlockBytes> Bytes;
  for (;;) {
    const std::size_t Got = Source.Read(Chars.data(), Chars.size());
    if (Got == 0) break;
    const std::size_t Made = Base64DecodeBlock(Chars.data(), Got, Bytes.data(), State);
    if (Made > 0) Dest.Write(Bytes.data(), Made);
  }
  const std::size_t Made = Base64DecodeFinish(Bytes.data(), State);
  if (Made > 0) Dest.Write(Bytes.data(), Made);
}

} // namespace quorel
