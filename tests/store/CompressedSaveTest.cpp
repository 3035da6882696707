// A compressed save is deflated while the document is being written: the bytes are exactly those
// of the whole document deflated in one go (small documents, or one usable core) or in primed
// 128 KiB blocks (larger documents on several cores), and a failing destination stops it cleanly.
#include "../helpers/Portable.h"
#include "TestSupport.h"

#include <random>
#include <stdexcept>
#include <string>
#include <zlib.h>

namespace quorel {
namespace {

constexpr std::size_t BlockSize = 128 * 1024;
constexpr std::size_t DictionarySize = 32 * 1024;
constexpr std::size_t MinBlocksSize = 4 * BlockSize;

// Text with repeats, so that deflate finds matches within and across blocks.
std::string Document(std::size_t Size, unsigned Seed) {
  std::mt19937 Random(Seed);
  std::string Out;
  Out.reserve(Size + 64);
  while (Out.size() < Size) {
    if (Out.size() > 100 && Random() % 3 == 0) {
      const std::size_t From = Random() % (Out.size() - 50);
      Out.append(Out, From, 20 + Random() % 30);
    } else {
      for (int I = 0; I < 16; ++I) Out += static_cast<char>('a' + Random() % 26);
    }
  }
  Out.resize(Size);
  return Out;
}

std::string Header(std::size_t Length) {
  std::string Out = "ZL";
  for (int I = 0; I < 4; ++I) Out += static_cast<char>((Length >> (8 * I)) & 0xFF);
  return Out;
}

// The container written by zlib alone, the way the store is meant to write it.
std::string ExpectedContainer(std::string_view Doc, bool Blocks) {
  std::string Out = Header(Doc.size());
  const auto* Bytes = reinterpret_cast<const Bytef*>(Doc.data());
  if (!Blocks) {
    std::string Packed(compressBound(Doc.size()), '\0');
    uLongf Size = Packed.size();
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(Packed.data()), &Size, Bytes, Doc.size(), 9),
              Z_OK);
    return Out + Packed.substr(0, Size);
  }
  Out += "\x78\xDA";
  uLong Adler = adler32(0, nullptr, 0);
  for (std::size_t Start = 0; Start < Doc.size(); Start += BlockSize) {
    const std::size_t Length = std::min(BlockSize, Doc.size() - Start);
    const bool Last = Start + Length == Doc.size();
    z_stream Z{};
    EXPECT_EQ(deflateInit2(&Z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const std::size_t DictionaryStart = Start > DictionarySize ? Start - DictionarySize : 0;
    if (Start > 0)
      deflateSetDictionary(&Z, Bytes + DictionaryStart, static_cast<uInt>(Start - DictionaryStart));
    std::string Block(deflateBound(&Z, Length) + 16, '\0');
    Z.next_in = const_cast<Bytef*>(Bytes + Start);
    Z.avail_in = static_cast<uInt>(Length);
    Z.next_out = reinterpret_cast<Bytef*>(Block.data());
    Z.avail_out = static_cast<uInt>(Block.size());
    deflate(&Z, Last ? Z_FINISH : Z_SYNC_FLUSH);
    Out.append(Block, 0, Block.size() - Z.avail_out);
    deflateEnd(&Z);
    Adler = adler32_combine(
        Adler, adler32(adler32(0, nullptr, 0), Bytes + Start, static_cast<uInt>(Length)),
        static_cast<z_off_t>(Length));
  }
  for (int Shift = 24; Shift >= 0; Shift -= 8) Out += static_cast<char>((Adler >> Shift) & 0xFF);
  return Out;
}

// Runs the test body on all usable cores, then on one.
class CompressedSave : public testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    if (GetParam()) FCores.UseOne();
  }
  bool Blocks(std::size_t Size) const {
    return !GetParam() && FCores.Count() > 1 && Size >= MinBlocksSize;
  }

  test::TCores FCores;
};

TEST_P(CompressedSave, CompressStreamWritesZlibsBytes) {
  const std::size_t Sizes[] = {0,
                               1,
                               100000,
                               MinBlocksSize - 1,
                               MinBlocksSize,
                               MinBlocksSize + 1,
                               7 * BlockSize + 5,
                               8 * BlockSize,
                               3u << 20};
  for (const std::size_t Size : Sizes) {
    SCOPED_TRACE(Size);
    const std::string Doc = Document(Size, static_cast<unsigned>(Size));
    TMemoryStream Source;
    test::Fill(Source, Doc);
    TMemoryStream Dest;
    CompressStream(Source, Dest);
    EXPECT_TRUE(Dest.View() == ExpectedContainer(Doc, Blocks(Size)));
  }
}

TEST_P(CompressedSave, StoreSaveIsTheContainerOfItsDocument) {
  // Many keys and one large binary value: the document reaches the compressor in pieces of every
  // size, across block boundaries.
  TQuorel Store;
  Store.SetAutoSave(false);
  for (int S = 0; S < 20; ++S)
    for (int K = 0; K < 200; ++K)
      Store.Section("Section" + std::to_string(S))
          .WriteString("Key" + std::to_string(K), Document(1 + (S * K) % 97, S * 1000 + K));
  const std::string Blob = Document(600000, 99);
  Store.Section("Files").Key("Blob").AsStream().Write(Blob.data(), Blob.size());

  TMemoryStream Plain;
  Store.SaveToStream(Plain);
  Store.SetCompress(true);
  TMemoryStream Packed;
  test::Fill(Packed, std::string(100, 'J')); // replaced, not written over
  Store.SaveToStream(Packed);
  EXPECT_TRUE(Packed.View() == ExpectedContainer(Plain.View(), Blocks(Plain.Size())));

  TQuorel Loaded;
  Loaded.SetAutoSave(false);
  ASSERT_TRUE(Loaded.LoadFromStream(Packed)) << Loaded.LastError();
  EXPECT_EQ(test::Entries(Loaded), test::Entries(Store));
}

// A destination that fails after a number of bytes.
class TFailingStream : public TStream {
public:
  explicit TFailingStream(std::size_t Limit) : FLimit(Limit) {}
  std::size_t Read(void*, std::size_t) override { return 0; }
  void Write(const void*, std::size_t Count) override {
    if (FSize + Count > FLimit) throw std::runtime_error("the disk is full");
    FSize += Count;
  }
  std::size_t Size() const override { return FSize; }
  void SetSize(std::size_t NewSize) override { FSize = NewSize; }

private:
  std::size_t FLimit;
  std::size_t FSize = 0;
};

TEST_P(CompressedSave, FailingDestinationEndsTheSaveWithItsReason) {
  TQuorel Store;
  Store.SetAutoSave(false);
  Store.SetCompress(true);
  const std::string Blob = Document(4u << 20, 5);
  Store.Section("Files").Key("Blob").AsStream().Write(Blob.data(), Blob.size());
  for (const std::size_t Limit : {std::size_t{0}, std::size_t{6}, std::size_t{100000}}) {
    SCOPED_TRACE(Limit);
    TFailingStream Dest(Limit);
    try {
      Store.SaveToStream(Dest);
      FAIL() << "the save succeeded";
    } catch (const std::runtime_error& Error) {
      EXPECT_STREQ(Error.what(), "the disk is full");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cores, CompressedSave, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "OneCore" : "AllCores";
                         });

} // namespace
} // namespace quorel
