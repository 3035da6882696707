// The compressed container: its layout, the Compress option on load and save, damaged containers,
// and CompressStream / DecompressStream on their own.
#include "../helpers/Sanitizers.h"
#include "TestSupport.h"

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace quorel {
namespace {

namespace fs = std::filesystem;
using test::Entries;
using test::Int32At;
using test::Int32Bytes;
using test::TEntries;

// Packs Plain with CompressStream alone, without a store, so tests can wrap bytes that are no
// store document at all.
std::string Compressed(std::string_view Plain) {
  TMemoryStream Source;
  test::Fill(Source, Plain);
  TMemoryStream Dest;
  CompressStream(Source, Dest);
  return std::string(Dest.View());
}

// DecompressStream of Bytes; Out keeps its content when it returns false.
bool Decompressed(std::string_view Bytes, std::string& Out) {
  TMemoryStream Source;
  test::Fill(Source, Bytes);
  TMemoryStream Dest;
  // The destination starts with the caller's text, so a refusal that touched it would show up in
  // Out. When DecompressStream throws, the assignment below is not reached and Out keeps its value
  // too.
  test::Fill(Dest, Out);
  const bool Result = DecompressStream(Source, Dest);
  Out = std::string(Dest.View());
  return Result;
}

// Replaces only the four length bytes after the two-byte magic, leaving the zlib data as it was.
// The literals written as "ZL...." use four dots to hold the place these bytes take. A container
// shorter than two bytes makes replace throw.
std::string WithLength(std::string Container, std::int32_t Length) {
  return Container.replace(2, 4, Int32Bytes(Length));
}

// Covers a plain value, one with a line break, and 200 nearly alike entries that give deflate
// plenty to shorten.
void FillSample(TQuorel& Store) {
  Store.Section("Main").WriteString("Width", "640");
  Store.Section("Main").WriteString("Note", "a\r\nb");
  for (int I = 0; I < 200; ++I)
    Store.Section("Many").WriteString("key" + std::to_string(I), "value " + std::to_string(I));
  Store.Section("Main").ReadString("empty"); // purged by the save, in both forms
}

// What a store holding the sample must contain after a save and a load. Pack() drops the empty
// entry just as the save does, so the result compares equal to a loaded store. It is built on the
// first call and the reference stays good for the rest of the run.
const TEntries& SampleEntries() {
  static const TEntries Entries = [] {
    TQuorel Store;
    FillSample(Store);
    Store.Pack();
    return test::Entries(Store);
  }();
  return Entries;
}

TEST(Container, Layout) {
  TQuorel Store;
  FillSample(Store);
  const std::string Plain = test::SavedBytes(Store);
  // The save above purged the empty entry, so the sample is filled in again: both saves then start
  // from the same content and their sizes can be compared.
  FillSample(Store);
  Store.SetCompress(true);
  const std::string Packed = test::SavedBytes(Store);

  // Two magic bytes, four length bytes and the two-byte zlib header make 8; the checks below index
  // up to byte 7, so a shorter result has to end the test here.
  ASSERT_GT(Packed.size(), 8u);
  EXPECT_EQ(Packed.substr(0, 2), "ZL");
  EXPECT_EQ(Packed.substr(0, 2), ContainerMagic);
  EXPECT_EQ(Int32At(Packed, 2), static_cast<std::int32_t>(Plain.size()));
  // A zlib header with a 32 KiB window and the level-9 flag.
  EXPECT_EQ(static_cast<unsigned char>(Packed[6]), 0x78);
  // The top two bits of 0xDA are 11, the highest of the four compression levels a zlib header can
  // name.
  EXPECT_EQ(static_cast<unsigned char>(Packed[7]), 0xDA);
  EXPECT_LT(Packed.size(), Plain.size());

  std::string Inflated;
  ASSERT_TRUE(Decompressed(Packed, Inflated));
  EXPECT_EQ(Inflated, Plain);
}

TEST(Container, LoadSetsCompressFromWhatItFound) {
  TQuorel Store;
  FillSample(Store);
  const std::string Plain = test::SavedBytes(Store);
  const std::string Packed = Compressed(Plain);

  // One store takes all three loads, so the option has to go on, off and on again; a load that
  // left it alone would fail one of the checks.
  TQuorel Loaded;
  EXPECT_TRUE(test::LoadBytes(Loaded, Packed)) << Loaded.LastError();
  EXPECT_TRUE(Loaded.Compress());
  EXPECT_EQ(Entries(Loaded), SampleEntries());
  EXPECT_TRUE(test::LoadBytes(Loaded, Plain));
  EXPECT_FALSE(Loaded.Compress());
  EXPECT_EQ(Entries(Loaded), SampleEntries());

  // Not a store inside a good container: the flag still follows the container.
  const std::string Other = Compressed("<?xml version=\"1.0\"?><config/>");
  EXPECT_FALSE(test::LoadBytes(Loaded, Other));
  EXPECT_TRUE(Loaded.Compress());
  // The entries of the load before are gone: a failed load leaves the store empty, not with its
  // former content.
  EXPECT_EQ(Loaded.SectionCount(), 0);
}

// The container comes from a fixture and not from CompressStream, so a mistake shared by writer
// and reader cannot cancel itself out. The entries cover a line break, markup characters in a key
// and a value, and text outside ASCII, with one character that takes two UTF-16 units.
TEST(Container, IndependentlyWrittenContainerLoads) {
  TQuorel Store;
  EXPECT_TRUE(test::LoadBytes(Store, test::Fixture("compressed.quorel"))) << Store.LastError();
  EXPECT_TRUE(Store.Compress());
  EXPECT_EQ(Entries(Store),
            (TEntries{"[Main]", "Width=640", "Note=a\r\nb", "Q\"&<>=<tag> & \"quoted\"",
                      "[Ünïcödé 設定]", "名前=Café € 𝄞 – ok"}));
}

TEST(Container, SetCompressRewritesTheFileAtOnce) {
  test::TTempDir Dir;
  const std::string File = Dir.File("a.quorel");
  {
    TQuorel Store;
    FillSample(Store);
    Store.SetAutoSave(false);
    ASSERT_TRUE(Store.SaveToFile(File));
  }
  // Auto-save stays at its default here, and the immediate rewriting below depends on it.
  TQuorel Store(File);
  ASSERT_FALSE(Store.Compress());
  Store.SetCompress(true);
  const std::string Packed = test::ReadBytes(File);
  EXPECT_EQ(Packed.substr(0, 2), "ZL");

  // This change is still unsaved when the option is set again. If setting the same value wrote the
  // file, the new width would alter its bytes and the comparison below would fail.
  Store.Section("Main").WriteString("Width", "changed");
  Store.SetCompress(true); // the same value writes nothing
  EXPECT_EQ(test::ReadBytes(File), Packed);

  // A real change of the option saves the whole store, so the pending width goes into the file
  // with it; the reload at the end finds "changed" there.
  Store.SetCompress(false);
  EXPECT_EQ(test::ReadBytes(File).substr(0, 2), test::Utf16LeBom);

  Store.SetAutoSave(false);
  Store.SetCompress(true); // without auto-save, only the option changes
  EXPECT_EQ(test::ReadBytes(File).substr(0, 2), test::Utf16LeBom);
  EXPECT_TRUE(Store.Compress());

  // The file still holds the plain form written before auto-save was turned off, so the reload
  // reports no compression although Store itself now has the option on.
  TQuorel Reloaded(File);
  Reloaded.SetAutoSave(false);
  EXPECT_FALSE(Reloaded.Compress());
  EXPECT_EQ(Reloaded.Section("Main").ReadString("Width"), "changed");
}

TEST(Container, DamagedContainersFailCleanly) {
  TQuorel Sample;
  FillSample(Sample);
  const std::string Plain = test::SavedBytes(Sample);
  const std::string Good = Compressed(Plain);
  const auto Size = static_cast<std::int32_t>(Plain.size());

  // Declared lengths are kept positive where the zlib data is what must fail, as with 16 for the
  // rubbish; otherwise the length check would refuse the container first. The five-byte case needs
  // an explicit count because its literal contains zero bytes. The corrupt case overwrites bytes
  // 20 to 69 and keeps the total size. With Size - 10 the stream inflates well, but the document
  // stops five UTF-16 units early and the store refuses it.
  const std::pair<const char*, std::string> Cases[] = {
      {"rubbish", WithLength("ZL.... this is not zlib data at all", 16)},
      {"magic only", "ZL"},
      {"five bytes", std::string("ZL\x10\0\0", 5)},
      {"header only", WithLength("ZL....", Size)},
      {"length 0", WithLength(Good, 0)},
      {"length negative", WithLength(Good, -1)},
      {"length most negative", WithLength(Good, INT32_MIN)},
      {"truncated zlib data", Good.substr(0, Good.size() / 2)},
      {"corrupt zlib data", Good.substr(0, 20) + std::string(50, '\x55') + Good.substr(70)},
      {"length cuts the document short", WithLength(Good, Size - 10)},
      {"huge length, rubbish data", WithLength("ZL....rubbish rubbish rubbish", INT32_MAX)},
  };
  for (const auto& [Name, Bytes] : Cases) {
    SCOPED_TRACE(Name);
    TQuorel Store;
    // Something to lose: the count of 0 below then shows that a failed load clears the store.
    Store.Section("before").WriteString("k", "v");
    EXPECT_FALSE(test::LoadBytes(Store, Bytes));
    EXPECT_NE(Store.LastError(), "");
    // Even "ZL" by itself sets the option, so the magic decides it and not the success of the
    // load.
    EXPECT_TRUE(Store.Compress());
    EXPECT_EQ(Store.SectionCount(), 0);
  }
}

// Every container is inflated to the end of its zlib stream and its checksum compared: a change
// anywhere in the compressed bytes, or a container missing any of its last bytes, is refused.
TEST(Container, EveryFlippedBitIsRefused) {
  TQuorel Sample;
  FillSample(Sample);
  const std::string Good = Compressed(test::SavedBytes(Sample));
  // The high bits of the last byte of deflate data may be padding, which nothing reads.
  const std::size_t LastDeflateByte = Good.size() - 5;
  // Starts after the magic and the length. A changed length is not always an error, since one that
  // is too large still loads.
  for (std::size_t At = 6; At < Good.size(); ++At) {
    for (const unsigned char Bit : {0x01, 0x80}) {
      // The last four bytes are the checksum, so the deflate data ends at size - 5: in a container
      // of 100 bytes the checksum takes 96 to 99 and byte 95 is the one excepted.
      if (At == LastDeflateByte && Bit == 0x80) continue;
      std::string Bytes = Good;
      Bytes[At] = static_cast<char>(Bytes[At] ^ Bit);
      TQuorel Store;
      const bool Loaded = test::LoadBytes(Store, Bytes);
      EXPECT_FALSE(Loaded) << "bit " << int{Bit} << " of byte " << At << " of " << Good.size();
      if (!Loaded) {
        // The message has to name the compressed container, so the damage must be noticed there
        // and not reported as a fault of the document.
        EXPECT_NE(Store.LastError().find("the compressed"), std::string::npos)
            << "byte " << At << ": " << Store.LastError();
      }
      EXPECT_EQ(Store.SectionCount(), 0);
    }
  }
}

TEST(Container, ChecksumAndTruncationSayWhatIsWrong) {
  TQuorel Sample;
  FillSample(Sample);
  const std::string Good = Compressed(test::SavedBytes(Sample));
  std::string WrongChecksum = Good;
  // The third of the four checksum bytes. The deflate data stays whole, so only the comparison of
  // checksums can find this.
  WrongChecksum[Good.size() - 2] = static_cast<char>(WrongChecksum[Good.size() - 2] ^ 0x10);
  struct TCase {
    std::string Name;
    std::string Bytes;
    const char* Says;
  };
  // With bytes after the stream, the checksum has to be looked for where the deflate data ends,
  // not in the last four bytes of the container.
  std::vector<TCase> Cases = {
      {"a wrong checksum", WrongChecksum,
       "the compressed container is damaged: its checksum does not match"},
      {"a wrong checksum before trailing bytes", WrongChecksum + "trailing",
       "the compressed container is damaged: its checksum does not match"},
  };
  // Cuts of 1 to 4 bytes remove only checksum bytes, those of 5 to 12 reach into the deflate data;
  // both must be reported as truncation.
  for (std::size_t Cut = 1; Cut <= 12; ++Cut)
    Cases.push_back({"the last " + std::to_string(Cut) + " bytes cut",
                     Good.substr(0, Good.size() - Cut), "the compressed container is truncated"});
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TQuorel Store;
    EXPECT_FALSE(test::LoadBytes(Store, Case.Bytes));
    EXPECT_NE(Store.LastError().find(Case.Says), std::string::npos) << Store.LastError();
    EXPECT_TRUE(Store.Compress());
    EXPECT_EQ(Store.SectionCount(), 0);
  }
}

// A container of megabytes is inflated ahead of the reading, on a thread of its own: it loads
// whole, from a stream and from a file, and damage anywhere in it fails the load with the same
// message as in a small one, however far the inflating had gone ahead.
TEST(Container, LargeContainersLoadOrSayWhatIsWrong) {
  TQuorel Sample;
  Sample.SetAutoSave(false);
  // The values alone come to 60000 times 80 bytes in UTF-16, about 4.8 million; section names and
  // markup have to bring the rest of the 8 MiB checked below.
  for (int I = 0; I < 60000; ++I)
    Sample.Section("S" + std::to_string(I)).WriteString("k", std::string(40, 'a' + I % 26));
  Sample.SetCompress(true);
  const std::string Good = test::SavedBytes(Sample);
  ASSERT_GE(Int32At(Good, 2), 8 << 20) << "not large enough to be inflated ahead";
  const TEntries Whole = Entries(Sample);
  std::string WrongChecksum = Good;
  WrongChecksum[Good.size() - 2] = static_cast<char>(WrongChecksum[Good.size() - 2] ^ 0x10);
  const std::size_t Middle = Good.size() / 2;
  struct TCase {
    const char* Name;
    std::string Bytes;
    const char* Says; // empty: loads whole
  };
  // The rubbish replaces 64 bytes and keeps the size, the tail and the checksum, so nothing but
  // the inflated data can give it away.
  const TCase Cases[] = {
      {"whole", Good, ""},
      {"a wrong checksum", WrongChecksum,
       "the compressed container is damaged: its checksum does not match"},
      {"cut in the middle", Good.substr(0, Middle), "the compressed container is truncated"},
      {"the last byte cut", Good.substr(0, Good.size() - 1),
       "the compressed container is truncated"},
      {"rubbish in the middle",
       Good.substr(0, Middle) + std::string(64, '\xFF') + Good.substr(Middle + 64),
       // What the rubbish inflates to is read before zlib finds it wrong, as it arrives.
       "the document is not valid UTF-16LE text (at byte "},
  };
  test::TTempDir Dir;
  for (const TCase& Case : Cases)
    for (const bool FromFile : {false, true}) {
      SCOPED_TRACE(std::string(Case.Name) + (FromFile ? " from a file" : " from a stream"));
      TQuorel Store;
      Store.SetAutoSave(false);
      bool Loaded;
      if (FromFile) {
        test::WriteBytes(Dir.File("large.quorel"), Case.Bytes);
        Loaded = Store.LoadFromFile(Dir.File("large.quorel"));
      } else {
        Loaded = test::LoadBytes(Store, Case.Bytes);
      }
      EXPECT_TRUE(Store.Compress());
      if (*Case.Says == '\0') {
        EXPECT_TRUE(Loaded) << Store.LastError();
        EXPECT_EQ(Entries(Store), Whole);
      } else {
        EXPECT_FALSE(Loaded);
        // The text for the rubbish stops before the byte position, so the test does not depend on
        // where exactly the bad text is noticed.
        EXPECT_NE(Store.LastError().find(Case.Says), std::string::npos) << Store.LastError();
      }
    }
}

TEST(Container, TolerableContainersLoad) {
  TQuorel Sample;
  FillSample(Sample);
  const std::string Plain = test::SavedBytes(Sample);
  const std::string Good = Compressed(Plain);
  const auto Size = static_cast<std::int32_t>(Plain.size());

  // The counterpart of the damaged cases: a length 10 bytes too small fails the load, one 1000
  // bytes too large does not.
  const std::pair<const char*, std::string> Cases[] = {
      {"as written", Good},
      {"trailing bytes after the zlib stream", Good + "trailing bytes"},
      // The zlib stream ends, whole, before the declared length: the length only caps.
      {"length beyond the data", WithLength(Good, Size + 1000)},
      {"huge length, small data", WithLength(Good, INT32_MAX)},
  };
  for (const auto& [Name, Bytes] : Cases) {
    SCOPED_TRACE(Name);
    TQuorel Store;
    EXPECT_TRUE(test::LoadBytes(Store, Bytes)) << Store.LastError();
    EXPECT_TRUE(Store.Compress());
    EXPECT_EQ(Entries(Store), SampleEntries());
  }
}

// The declared length is not allocated: with the address space capped well below 2 GiB, a
// container declaring that much still loads.
TEST(Container, DeclaredLengthIsNotAllocated) {
#if defined(QUOREL_TEST_SHADOW_MEMORY)
  GTEST_SKIP() << QUOREL_TEST_SHADOW_MEMORY " needs an unlimited address space";
#elif defined(_WIN32)
  GTEST_SKIP() << "Windows has no cap on a process's address space to load under";
#else
  std::ifstream Statm("/proc/self/statm");
  std::size_t Pages = 0;
  if (!(Statm >> Pages)) GTEST_SKIP() << "no /proc/self/statm";
  TQuorel Sample;
  FillSample(Sample);
  // Deflate shrinks data by about 1032 to 1 at best, so this small container cannot hold the
  // 2147483647 bytes it declares. With 3 MiB added, 3145728 times 1032 is above that number and
  // the declared length becomes believable.
  const std::string Huge = WithLength(Compressed(test::SavedBytes(Sample)), INT32_MAX);
  // Trailing bytes make the container large enough to hold what it declares: the room the text
  // is then offered cannot be had, and it grows as it arrives instead.
  const std::string Plausible = Huge + std::string(3u << 20, 'x');

  rlimit Old{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &Old), 0);
  // Only the soft limit is changed. The hard limit is copied as it is, which is what allows the
  // old soft limit to be restored afterwards.
  rlimit Capped = Old;
  // The first number in statm is the size of the address space in pages. The cap allows 512 MiB on
  // top of it, a quarter of the declared length.
  Capped.rlim_cur = Pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (512u << 20);
  if (Old.rlim_cur != RLIM_INFINITY && Old.rlim_cur < Capped.rlim_cur)
    GTEST_SKIP() << "address space already limited";
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &Capped), 0);
  // Results are collected under the cap and checked after it is lifted. An ASSERT inside the loop
  // would return from the test with the limit still in force.
  bool Loaded[2] = {};
  std::string Error[2];
  TEntries Got[2];
  for (int I = 0; I < 2; ++I) {
    TQuorel Store;
    Loaded[I] = test::LoadBytes(Store, I == 0 ? Huge : Plausible);
    Error[I] = Store.LastError();
    Got[I] = Entries(Store);
  }
  ::setrlimit(RLIMIT_AS, &Old);
  for (int I = 0; I < 2; ++I) {
    SCOPED_TRACE(I == 0 ? "small container" : "container large enough");
    EXPECT_TRUE(Loaded[I]) << Error[I];
    EXPECT_EQ(Got[I], SampleEntries());
  }
#endif
}

TEST(Container, CompressAndDecompressStreams) {
  std::mt19937 Random(7);
  std::string Noise(100000, '\0');
  for (char& C : Noise) C = static_cast<char>(Random());
  // The sizes step over 1024 by one each way; the noise can hardly be compressed, and the zeros
  // compress extremely well. The fixed seed gives the same noise in each run.
  const std::string Cases[] = {
      "x",   std::string(1023, 'a'),    std::string(1024, 'b'), std::string(1025, 'c'),
      Noise, std::string(300000, '\0'),
  };
  for (const std::string& Data : Cases) {
    SCOPED_TRACE(Data.size());
    TMemoryStream Source;
    test::Fill(Source, Data);
    Source.SetPosition(Data.size() / 2); // the whole content counts, wherever the position is
    TMemoryStream Dest;
    test::Fill(Dest, std::string(400000, 'J')); // replaced, not appended to
    CompressStream(Source, Dest);
    const std::string Packed(Dest.View());
    ASSERT_GE(Packed.size(), 8u);
    EXPECT_EQ(Packed.substr(0, 2), "ZL");
    EXPECT_EQ(Int32At(Packed, 2), static_cast<std::int32_t>(Data.size()));
    // Noise may grow a little through headers and block overhead, but not by 1000 bytes. Remains
    // of the 400000 bytes put in Dest would break this bound as well.
    EXPECT_LT(Packed.size(), Data.size() + 1000);

    TMemoryStream PackedStream;
    test::Fill(PackedStream, Packed);
    PackedStream.SetPosition(3); // read from the start, wherever the position is
    TMemoryStream Out;
    test::Fill(Out, "previous content that is longer than one byte");
    ASSERT_TRUE(DecompressStream(PackedStream, Out));
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 300000 bytes.
    EXPECT_TRUE(Out.View() == Data);
  }
}

TEST(Container, DecompressStreamRefusesWhatIsNotAContainer) {
  const std::string Good = Compressed("some document");
  // These fail on the header alone, which gives false and leaves the destination as it was; bad
  // zlib data behind a good header throws instead. The magic is case-sensitive, and -13 is the
  // true length of "some document" negated.
  const std::string Cases[] = {
      "",
      "Z",
      "ZL",
      std::string("ZL\x05\0\0", 5),
      "XL" + Good.substr(2),
      "zl" + Good.substr(2),
      WithLength(Good, 0),
      WithLength(Good, -13),
  };
  for (const std::string& Bytes : Cases) {
    SCOPED_TRACE(testing::PrintToString(Bytes.substr(0, 8)));
    std::string Out = "untouched";
    EXPECT_FALSE(Decompressed(Bytes, Out));
    EXPECT_EQ(Out, "untouched");
  }
}

TEST(Container, DecompressStreamCapsAtTheDeclaredLengthAndIgnoresTrailingBytes) {
  std::string Data;
  for (int I = 0; I < 5000; ++I) Data += std::to_string(I) + ",";
  const std::string Good = Compressed(Data);
  // A length of 10 yields "0,1,2,3,4," and still counts as success: cutting short is an error for
  // a store's document, not for DecompressStream.
  const std::pair<std::string, std::string> Cases[] = {
      {Good + "trailing", Data},
      {WithLength(Good, 10), Data.substr(0, 10)},
      {WithLength(Good, 1025), Data.substr(0, 1025)},
      {WithLength(Good, static_cast<std::int32_t>(Data.size()) + 5), Data},
  };
  for (const auto& [Bytes, Expected] : Cases) {
    std::string Out;
    EXPECT_TRUE(Decompressed(Bytes, Out));
    EXPECT_EQ(Out.size(), Expected.size());
    EXPECT_TRUE(Out == Expected);
  }
}

TEST(Container, DecompressStreamThrowsOnCorruptData) {
  const std::string Good = Compressed(std::string(5000, 'q') + "end");
  // Both headers pass, with positive lengths, so the fault lies in the zlib data. The first has no
  // valid zlib header. The second has one, but the 0xFF after it starts a block whose type bits
  // are 11, which deflate does not allow.
  const std::string Cases[] = {
      WithLength("ZL....not zlib at all", 100),
      Good.substr(0, 6) + "\x78\xDA" + std::string(40, '\xFF'),
  };
  for (const std::string& Bytes : Cases) {
    std::string Out;
    EXPECT_THROW(Decompressed(Bytes, Out), std::runtime_error);
  }
}

} // namespace
} // namespace quorel
