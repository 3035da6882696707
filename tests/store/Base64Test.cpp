// The Base64 codec: fixed vectors, lenient decoding, block and stream boundaries.
#include <quorel/Quorel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorel {
namespace {

using namespace std::string_view_literals;

// Tests the codec on two levels: whole streams, through EncodeBytes and DecodeText, and bare
// blocks, where the caller carries a TBase64DecodeState from call to call and ends with
// Base64DecodeFinish. Expected results come from fixed vectors, from round trips over seeded
// random data, or from a plain decoder written out in a test on top of Base64DecodeTable. The
// sizes and cuts are chosen so that groups of four characters end before, on and after a block
// boundary.
std::vector<std::uint8_t> BytesOf(std::string_view S) {
  return {S.begin(), S.end()};
}

// The distribution draws int and is narrowed afterwards because the standard does not allow it for
// 8-bit types. The seed comes from the caller, so a failing case can be repeated.
std::vector<std::uint8_t> RandomBytes(std::size_t N, unsigned Seed) {
  std::mt19937 Gen(Seed);
  std::uniform_int_distribution<int> Byte(0, 255);
  std::vector<std::uint8_t> Out(N);
  for (auto& B : Out) B = static_cast<std::uint8_t>(Byte(Gen));
  return Out;
}

std::string EncodeBytes(const std::vector<std::uint8_t>& Data) {
  TMemoryStream Source;
  if (!Data.empty()) Source.Write(Data.data(), Data.size());
  // The encoder reads from the current position, which stands at the end after the write; without
  // this step it would find nothing to encode.
  Source.SetPosition(0);
  TStringStream Dest;
  Base64EncodeStream(Source, Dest);
  return Dest.DataString();
}

std::vector<std::uint8_t> DecodeText(std::string Text) {
  TStringStream Source(std::move(Text));
  TMemoryStream Dest;
  Base64DecodeStream(Source, Dest);
  return {Dest.Bytes().begin(), Dest.Bytes().end()};
}

// Decodes Text fed to the block decoder in pieces of the given lengths (the rest in one piece).
std::vector<std::uint8_t> DecodeInPieces(std::string_view Text,
                                         const std::vector<std::size_t>& Cuts) {
  // Room for the worst case: three bytes of slack for each block call (one more than there are
  // cuts) and three for the finish.
  std::vector<std::uint8_t> Out(Text.size() * 3 / 4 + 3 * (Cuts.size() + 2));
  TBase64DecodeState State;
  std::size_t Written = 0;
  std::size_t From = 0;
  for (std::size_t Cut : Cuts) {
    // Cuts are offsets into Text in ascending order, so {2, 5} on 8 characters makes pieces of 2,
    // 3 and 3. A smaller offset after a larger one would wrap the unsigned difference.
    Written += Base64DecodeBlock(Text.data() + From, Cut - From, Out.data() + Written, State);
    From = Cut;
  }
  Written += Base64DecodeBlock(Text.data() + From, Text.size() - From, Out.data() + Written, State);
  // Bytes of an incomplete last group come out only here: for "YWI" the blocks yield nothing and
  // this call adds "ab".
  Written += Base64DecodeFinish(Out.data() + Written, State);
  Out.resize(Written);
  return Out;
}

struct TVector {
  // A view rather than a C string, as plain data may hold NUL bytes; such rows need the sv suffix,
  // or the length would stop at the first NUL.
  std::string_view Plain;
  std::string_view Encoded;
};

// RFC 4648 test vectors, plus bytes that reach both ends of the alphabet.
const TVector Vectors[] = {
    {"", ""},
    {"a", "YQ=="},
    {"ab", "YWI="},
    {"abc", "YWJj"},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\0\0\0"sv, "AAAA"},
    {"\0"sv, "AA=="},
    {"\xFF\xFF\xFF", "////"},
    {"\xFB\xFF", "+/8="},
    {"\xFF", "/w=="},
    {"\x00\x10\x83\x10\x51\x87\x20\x92\x8B\x30\xD3\x8F\x41\x14\x93\x51\x55\x97\x61\x96\x9B\x71"
     "\xD7\x9F\x82\x18\xA3\x92\x59\xA7\xA2\x9A\xAB\xB2\xDB\xAF\xC3\x1C\xB3\xD3\x5D\xB7\xE3\x9E"
     "\xBB\xF3\xDF\xBF"sv,
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
};

TEST(Base64Encode, KnownVectors) {
  for (const TVector& V : Vectors) {
    SCOPED_TRACE(std::string(V.Encoded));
    // Rows are used in both directions, so Encoded must be exactly what the encoder writes,
    // padding included; text that merely decodes belongs in LenientText.
    EXPECT_EQ(EncodeBytes(BytesOf(V.Plain)), V.Encoded);
    EXPECT_EQ(DecodeText(std::string(V.Encoded)), BytesOf(V.Plain));
  }
}

TEST(Base64Encode, EncodedLength) {
  // Each started group of three bytes costs four characters: 12289 bytes are 4096 groups and one
  // byte over, so 4097 * 4 = 16388.
  const std::pair<std::size_t, std::size_t> Cases[] = {
      {0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {5, 8}, {6, 8}, {12288, 16384}, {12289, 16388},
  };
  for (auto [N, Chars] : Cases) EXPECT_EQ(Base64EncodedLength(N), Chars) << N;
}

TEST(Base64Encode, BlockWritesExactlyItsLength) {
  const auto Data = RandomBytes(40, 1);
  for (std::size_t Len = 0; Len <= Data.size(); ++Len) {
    // Eight guard characters follow the expected text. '#' is outside the alphabet, so the first
    // one found at the expected length proves both that no character was left unwritten and that
    // none went past.
    std::string Out(Base64EncodedLength(Len) + 8, '#');
    Base64EncodeBlock(Data.data(), Len, Out.data());
    SCOPED_TRACE(Len);
    EXPECT_EQ(Out.substr(Base64EncodedLength(Len)), "########");
    EXPECT_EQ(Out.find('#'), Base64EncodedLength(Len));
  }
}

TEST(Base64Encode, StreamSizesAroundTheBlock) {
  // Padding may only appear at the end, and never a line break, whatever the block boundaries.
  const std::size_t Sizes[] = {1, 2, 3, 12286, 12287, 12288, 12289, 12290, 24576, 24577, 100001};
  for (std::size_t N : Sizes) {
    SCOPED_TRACE(N);
    const auto Data = RandomBytes(N, static_cast<unsigned>(N));
    const std::string Text = EncodeBytes(Data);
    ASSERT_EQ(Text.size(), Base64EncodedLength(N));
    // The outer remainder turns 3 into 0 for whole groups: 12288 gives 0, while 12289 leaves one
    // byte over and gives 2.
    const std::size_t Pad = (3 - N % 3) % 3;
    EXPECT_EQ(Text.find_first_not_of(Base64Alphabet), Pad == 0 ? Text.npos : Text.size() - Pad);
    EXPECT_EQ(Text.substr(Text.size() - Pad), std::string(Pad, '='));
    // The stream encoder and a single block agree.
    std::string Whole(Base64EncodedLength(N), '\0');
    // One call over all the data has no inner boundary, so it is the reference for the text the
    // stream encoder put together from blocks.
    Base64EncodeBlock(Data.data(), N, Whole.data());
    EXPECT_EQ(Text, Whole);
    EXPECT_EQ(DecodeText(Text), Data);
  }
}

TEST(Base64Encode, StreamStartsAtSourcePositionAndAppends) {
  TMemoryStream Source;
  Source.Write("--abc", 5);
  // Skips the two dashes; had the encoder started at 0, they would be in the text.
  Source.SetPosition(2);
  TStringStream Dest("YQ==");
  Base64EncodeStream(Source, Dest);
  EXPECT_EQ(Dest.DataString(), "YQ==YWJj");
  EXPECT_EQ(Dest.Position(), Dest.Size());
  EXPECT_EQ(Source.Position(), Source.Size());

  // A source already at its end adds nothing.
  Base64EncodeStream(Source, Dest);
  EXPECT_EQ(Dest.DataString(), "YQ==YWJj");
}

TEST(Base64Decode, LenientText) {
  // One character left over holds six bits, less than a byte, and yields nothing. With its padding
  // skipped, "YQ==YQ==" reads as YQYQ, the values 24, 16, 24, 16, whose 24 bits regroup to 61 06
  // 10.
  const TVector Cases[] = {
      {"ab", "YWI"},
      {"a", "YQ"},
      {"", "Y"},
      {"", "="},
      {"", "===="},
      {"abc", "YW Jj\r\n"},
      {"abc", "\tY\nW\rJ j "},
      {"a", "Y=Q="},                   // misplaced padding is just skipped
      {"abc", "YWJj===="},             // extra padding too
      {"abc", "\x80YW\xFFJj\xC3\xA9"}, // bytes of 0x80 and above are not characters
      {"abc", "Y-W_J.j"},              // nor the URL-safe letters or punctuation
      {"\x61\x06\x10", "YQ==YQ=="},    // text after padding continues the same bit stream
      {"foobar", "Zm9v\r\nYmFy\r\n"},  // wrapped lines
  };
  for (const TVector& V : Cases) {
    SCOPED_TRACE(std::string(V.Encoded));
    EXPECT_EQ(DecodeText(std::string(V.Encoded)), BytesOf(V.Plain));
    EXPECT_EQ(DecodeInPieces(V.Encoded, {}), BytesOf(V.Plain));
  }
}

TEST(Base64Decode, TableSkipsEveryByteOutsideTheAlphabet) {
  for (int B = 0; B < 256; ++B) {
    const auto Pos = Base64Alphabet.find(static_cast<char>(B));
    // The table holds a character's place in the alphabet, 0 to 63, so 255 can mark a byte to skip
    // without clashing with a value; '=' is marked too.
    const std::uint8_t Expected =
        Pos == std::string_view::npos ? 255 : static_cast<std::uint8_t>(Pos);
    EXPECT_EQ(Base64DecodeTable[static_cast<std::size_t>(B)], Expected) << "byte " << B;
  }
}

TEST(Base64Decode, NoiseBetweenEveryCharacterIsIgnored) {
  const auto Data = RandomBytes(50, 7);
  const std::string Clean = EncodeBytes(Data);
  std::string Noise;
  for (int B = 0; B < 256; ++B)
    if (Base64Alphabet.find(static_cast<char>(B)) == std::string_view::npos)
      Noise += static_cast<char>(B);
  // 256 byte values less the 64 of the alphabet; '=' counts as noise.
  ASSERT_EQ(Noise.size(), 192u);
  std::string Noisy;
  for (std::size_t I = 0; I < Clean.size(); ++I) {
    Noisy += Clean[I];
    Noisy += Noise[I % Noise.size()];
    // The first index takes noise bytes in order and reaches only the first 68; the stride of 37
    // spreads over the whole range. The two indexes never meet, as 36 * I + 11 is odd and 192 is
    // even.
    Noisy += Noise[(I * 37 + 11) % Noise.size()];
  }
  EXPECT_EQ(DecodeText(Noisy), Data);
}

// Runs of alphabet characters are decoded many at a time; one byte of any value at any place of
// such a run must be skipped, or taken as its value, exactly as when decoded one by one.
TEST(Base64Decode, AnyByteAnywhereInARun) {
  const std::string Clean = EncodeBytes(RandomBytes(36, 11)); // 48 characters, no padding
  ASSERT_EQ(Clean.size(), 48u);
  for (int B = 0; B < 256; ++B)
    for (std::size_t At = 0; At <= 32; ++At) {
      std::string Text = Clean;
      Text.insert(At, 1, static_cast<char>(B));
      // What one-by-one decoding makes of it: the alphabet characters alone, four to a group.
      std::string Kept;
      for (char C : Text)
        if (Base64DecodeTable[static_cast<unsigned char>(C)] != 255) Kept += C;
      std::vector<std::uint8_t> Expected;
      for (std::size_t G = 0; G + 4 <= Kept.size(); G += 4) {
        std::uint32_t Bits = 0;
        for (std::size_t K = 0; K < 4; ++K)
          Bits = Bits << 6 | Base64DecodeTable[static_cast<unsigned char>(Kept[G + K])];
        Expected.push_back(static_cast<std::uint8_t>(Bits >> 16));
        Expected.push_back(static_cast<std::uint8_t>(Bits >> 8));
        Expected.push_back(static_cast<std::uint8_t>(Bits));
      }
      // An inserted alphabet character makes 49, twelve groups and one over. That one adds no
      // byte, but it shifts the grouping of all that follows it.
      if (Kept.size() % 4 >= 2) {
        std::uint32_t Bits = 0;
        for (std::size_t K = Kept.size() / 4 * 4; K < Kept.size(); ++K)
          Bits = Bits << 6 | Base64DecodeTable[static_cast<unsigned char>(Kept[K])];
        const std::size_t Rest = Kept.size() % 4;
        Bits <<= 6 * (4 - Rest);
        Expected.push_back(static_cast<std::uint8_t>(Bits >> 16));
        if (Rest == 3) Expected.push_back(static_cast<std::uint8_t>(Bits >> 8));
      }
      ASSERT_EQ(DecodeText(Text), Expected) << "byte " << B << " at " << At;
    }
}

TEST(Base64Decode, GroupsSplitAcrossBlocks) {
  const auto Data = RandomBytes(31, 3);
  // The line break lets cuts fall after the padding as well; the first and last cut make an empty
  // block.
  const std::string Text = EncodeBytes(Data) + "\r\n";
  for (std::size_t Cut = 0; Cut <= Text.size(); ++Cut) {
    SCOPED_TRACE(Cut);
    EXPECT_EQ(DecodeInPieces(Text, {Cut}), Data);
  }
  // Blocks of a single character: each group is then built up entirely through the state.
  std::vector<std::size_t> EveryChar;
  for (std::size_t I = 1; I < Text.size(); ++I) EveryChar.push_back(I);
  EXPECT_EQ(DecodeInPieces(Text, EveryChar), Data);
}

TEST(Base64Decode, BlockStaysWithinItsDocumentedRoom) {
  // Three characters pending from before, then a block whose length is one short of whole groups.
  const std::string Text = EncodeBytes(RandomBytes(300, 5));
  for (std::size_t Len : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{297}}) {
    SCOPED_TRACE(Len);
    TBase64DecodeState State;
    std::uint8_t Scratch[3];
    ASSERT_EQ(Base64DecodeBlock(Text.data(), 3, Scratch, State), 0u);
    // The extra three bytes are for a group completed by pending characters. With Len 5, 15 / 4 +
    // 3 = 6, and the 3 + 5 characters make two groups, so the room is filled exactly.
    const std::size_t Room = Len * 3 / 4 + 3;
    std::vector<std::uint8_t> Out(Room + 4, 0xEE);
    const std::size_t Written = Base64DecodeBlock(Text.data() + 3, Len, Out.data(), State);
    EXPECT_LE(Written, Room);
    EXPECT_EQ(Written, (3 + Len) / 4 * 3);
    // Everything past the returned count must be untouched, both unused room and the four guard
    // bytes, so the decoder may not write ahead even inside the room.
    EXPECT_TRUE(std::all_of(Out.begin() + static_cast<std::ptrdiff_t>(Written), Out.end(),
                            [](std::uint8_t B) { return B == 0xEE; }));
  }
}

TEST(Base64Decode, FinishYieldsThePartialGroup) {
  struct TCase {
    std::string_view Text;
    std::string_view Plain;
    // Characters still missing from the open group; 4 means that none is open.
    int Needed;
  };
  const TCase Cases[] = {
      {"", "", 4}, {"Y", "", 3}, {"YQ", "a", 2}, {"YWI", "ab", 1}, {"YWJj", "abc", 4},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Text));
    TBase64DecodeState State;
    std::uint8_t Out[8];
    std::size_t Written = Base64DecodeBlock(C.Text.data(), C.Text.size(), Out, State);
    EXPECT_EQ(State.Needed, C.Needed);
    Written += Base64DecodeFinish(Out + Written, State);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(Out), Written), C.Plain);
    // The state is ready for another text afterwards.
    EXPECT_EQ(State.Needed, 4);
    // Leftover bits would otherwise run into the first group of the next text.
    EXPECT_EQ(State.Bits, 0u);
  }
}

TEST(Base64Decode, StreamSplitsGroupsAtItsBlockBoundary) {
  // One leading blank shifts every group so that one straddles each 12288-character block.
  for (std::size_t Lead : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    SCOPED_TRACE(Lead);
    // 9216 bytes fill 12288 characters, so the text runs just past three blocks. Leads of 1, 2 and
    // 3 leave 3, 2 and 1 characters of a group at the end of the first block; the two extra bytes
    // add a padded last group.
    const auto Data = RandomBytes(9216 * 3 + 2, static_cast<unsigned>(Lead));
    EXPECT_EQ(DecodeText(std::string(Lead, ' ') + EncodeBytes(Data)), Data);
  }
}

TEST(Base64Decode, WrappedTextDecodesLikeOneLine) {
  const auto Data = RandomBytes(40000, 11);
  const std::string Line = EncodeBytes(Data);
  std::string Wrapped;
  // A line takes 78 characters with its break, so a block of 12288 ends 42 characters into a line,
  // in the middle of a group.
  for (std::size_t I = 0; I < Line.size(); I += 76) Wrapped += Line.substr(I, 76) + "\r\n";
  EXPECT_EQ(DecodeText(Wrapped), Data);
}

TEST(Base64Decode, StreamReadsFromSourcePositionAndWritesAtDestPosition) {
  TStringStream Source("ignored YWJj");
  // The letters before this position are alphabet characters and would be decoded as data if the
  // position were not kept to.
  Source.SetPosition(8);
  TMemoryStream Dest;
  Dest.Write("0123456789", 10);
  Dest.SetPosition(4);
  Base64DecodeStream(Source, Dest);
  // Decoded bytes overwrite in place: three replace "456" and the tail "789" is not cut off.
  EXPECT_EQ(Dest.View(), "0123abc789");
  EXPECT_EQ(Dest.Position(), 7u);
  EXPECT_EQ(Source.Position(), Source.Size());

  // Text that decodes to nothing leaves the destination as it was.
  TStringStream Blank(" \r\n=Y");
  Base64DecodeStream(Blank, Dest);
  EXPECT_EQ(Dest.View(), "0123abc789");
  EXPECT_EQ(Dest.Position(), 7u);
}

} // namespace
} // namespace quorel
