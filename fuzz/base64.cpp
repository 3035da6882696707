// The Base64 codec against a plain one-character-at-a-time model: decoding of any text, in one
// block or split anywhere, through a stream and through a key; encoding and its round trip.
#include "FuzzCheck.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorel;
using namespace quorel::fuzz;

using TBytes = std::vector<std::uint8_t>;

// Characters outside the alphabet are skipped wherever they stand, "=" included, so padding does
// not end the text. Each four digits that remain make 24 bits, which come out as three bytes,
// highest first.
TBytes ModelDecode(std::string_view Text) {
  TBytes Out;
  std::uint32_t Bits = 0;
  int Count = 0;
  for (const char C : Text) {
    const auto At = Base64Alphabet.find(C);
    if (At == std::string_view::npos) continue;
    Bits = Bits << 6 | static_cast<std::uint32_t>(At);
    if (++Count == 4) {
      Out.push_back(static_cast<std::uint8_t>(Bits >> 16));
      Out.push_back(static_cast<std::uint8_t>(Bits >> 8));
      Out.push_back(static_cast<std::uint8_t>(Bits));
      Bits = 0;
      Count = 0;
    }
  }
  // An unfinished group gives its whole bytes and drops the spare bits: three digits hold 18 bits
  // and make two bytes, so "TWE" becomes "Ma". Two digits make one byte, and a single digit, with
  // only 6 bits, makes none.
  if (Count == 3) {
    Out.push_back(static_cast<std::uint8_t>(Bits >> 10));
    Out.push_back(static_cast<std::uint8_t>(Bits >> 2));
  } else if (Count == 2) {
    Out.push_back(static_cast<std::uint8_t>(Bits >> 4));
  }
  return Out;
}

std::string ModelEncode(const TBytes& Data) {
  std::string Out;
  std::size_t I = 0;
  for (; I + 3 <= Data.size(); I += 3) {
    const std::uint32_t G = Data[I] << 16 | Data[I + 1] << 8 | Data[I + 2];
    for (const int Shift : {18, 12, 6, 0}) Out += Base64Alphabet[(G >> Shift) & 63];
  }
  // One byte left over is spread over two digits, the second filled up with four zero bits: 77
  // gives 19 and 16, so "TQ==".
  if (Data.size() - I == 1) {
    Out += Base64Alphabet[Data[I] >> 2];
    Out += Base64Alphabet[(Data[I] & 3) << 4];
    Out += "==";
  } else if (Data.size() - I == 2) {
    // Two bytes are 16 bits; shifting by 2 fills them up to the 18 that three digits need.
    const std::uint32_t G = (Data[I] << 8 | Data[I + 1]) << 2;
    for (const int Shift : {12, 6, 0}) Out += Base64Alphabet[(G >> Shift) & 63];
    Out += "=";
  }
  return Out;
}

// Decodes Text in pieces whose lengths come from Cuts, carrying the state across them.
TBytes DecodeInPieces(std::string_view Text, std::string_view Cuts) {
  // N characters decode to at most 3 * (N / 4) + 2 bytes, so there is always room to spare: 7
  // characters make at most 5 bytes and get 11.
  TBytes Out(Text.size() / 4 * 3 + 8);
  TBase64DecodeState State;
  std::size_t Made = 0, At = 0, Cut = 0;
  while (At < Text.size()) {
    // Each cut is a length from 0 to 255. A cut of 0 passes an empty block, which must change
    // nothing, and still uses up its entry, so the loop ends. Once the cuts run out, or if there
    // are none, the rest goes as one block.
    std::size_t Len = Text.size() - At;
    if (Cut < Cuts.size())
      Len = std::min<std::size_t>(Len, static_cast<unsigned char>(Cuts[Cut++]));
    Made += Base64DecodeBlock(Text.data() + At, Len, Out.data() + Made, State);
    At += Len;
  }
  // A group left unfinished by the last block is only written out here, so its bytes must be
  // counted before Out is trimmed.
  Made += Base64DecodeFinish(Out.data() + Made, State);
  Out.resize(Made);
  return Out;
}

TBytes BytesOf(std::string_view S) {
  return {S.begin(), S.end()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  // The first byte says how many of the following bytes describe where to cut the text.
  const std::size_t CutCount = Size > 0 ? std::min<std::size_t>(Data[0] % 16, Size - 1) : 0;
  const std::string_view Cuts(reinterpret_cast<const char*>(Data) + (Size > 0 ? 1 : 0), CutCount);
  // For five bytes starting with 18, 18 % 16 = 2 bytes are cuts and the last two are text. If the
  // first byte is 15, the count is held to the four bytes that follow and the text is empty.
  const std::size_t Skip = Size > 0 ? 1 + CutCount : 0;
  const std::string_view Text(reinterpret_cast<const char*>(Data) + Skip, Size - Skip);

  const TBytes Expected = ModelDecode(Text);
  Require(DecodeInPieces(Text, {}) == Expected, "one-block decoding differs from the model");
  Require(DecodeInPieces(Text, Cuts) == Expected, "decoding split across blocks differs");

  TStringStream Source{std::string(Text)};
  TMemoryStream Decoded;
  Base64DecodeStream(Source, Decoded);
  Require(BytesOf(Decoded.View()) == Expected, "Base64DecodeStream differs from the model");

  // A key's binary content: the prefix, then the text (blanks around it are trimmed anyway).
  TQuorel Store;
  Store.SetAutoSave(false);
  TQuorelKey& Key = Store.Section("s").Key("k");
  Key.SetAsString(std::string(BinaryValuePrefix) + std::string(Text));
  Require(BytesOf(Key.AsStream().View()) == Expected, "a key decodes its value differently");

  // Encoding the input as bytes, and back.
  const TBytes Raw = BytesOf(Text);
  const std::string Encoded = ModelEncode(Raw);
  // The whole string is compared, so a wrong Base64EncodedLength shows up too, as a different
  // length or as zero bytes left at the end.
  std::string Block(Base64EncodedLength(Raw.size()), '\0');
  Base64EncodeBlock(Raw.data(), Raw.size(), Block.data());
  Require(Block == Encoded, "Base64EncodeBlock differs from the model");
  TMemoryStream RawStream;
  RawStream.Write(Raw.data(), Raw.size());
  RawStream.SetPosition(0);
  TStringStream EncodedStream;
  Base64EncodeStream(RawStream, EncodedStream);
  Require(EncodedStream.DataString() == Encoded, "Base64EncodeStream differs from the model");
  // The cuts made for the input text serve again here, now splitting its encoding, padding
  // included.
  Require(ModelDecode(Encoded) == Raw && DecodeInPieces(Encoded, Cuts) == Raw,
          "decoding the encoding does not give the bytes back");

  TQuorelKey& Binary = Store.Section("s").Key("b");
  // A second key, so that the text stored in "k" plays no part. Empty content must read as an
  // empty string, without the prefix.
  Binary.AsStream().Write(Raw.data(), Raw.size());
  Require(Binary.AsString() ==
              (Raw.empty() ? std::string() : std::string(BinaryValuePrefix) + Encoded),
          "a key folds its binary content differently");
  return 0;
}
