// Keys carrying bytes: the stream and the "?BASE64?" text as two views of one value.
#include "TestSupport.h"

namespace quorel::test {
namespace {

// Checks how a key keeps its text and its stream in step. AsStream decodes prefixed text into a
// stream, AsString folds a stream that has content back into text, an empty stream leaves the last
// text standing, and SetAsString replaces both. The tests change one view and read the other, then
// take the same values through Pack, loading and saving. Stream contents are compared whole,
// whatever the position.
std::string Contents(TMemoryStream& Stream) {
  return std::string(Stream.View());
}

// Takes the low eight bits of each number straight from the engine, whose sequence the standard
// fixes, so a size and seed give the same bytes everywhere.
std::string RandomBytes(std::size_t Size, unsigned Seed) {
  std::mt19937 Random(Seed);
  std::string Bytes(Size, '\0');
  for (char& B : Bytes) B = static_cast<char>(Random());
  return Bytes;
}

// The key belongs to Store, so the reference is good only while the store lives and keeps that
// key.
TQuorelKey& NewKey(TQuorel& Store) {
  Store.SetAutoSave(false);
  return Store.Section("S").Key("K");
}

TEST(BinaryValue, StreamFoldsIntoText) {
  TQuorel Store;
  TQuorelKey& Key = NewKey(Store);
  Fill(Key.AsStream(), "abc");
  EXPECT_EQ(Key.AsString(), "?BASE64?YWJj");
  EXPECT_EQ(Key.AsStream().Position(), 3u) << "left at its end";
  // A change made through the reference after the text was read shows in the next read.
  Key.AsStream().SetPosition(3);
  // The text read above must not be taken as final: the stream now holds "abcd", and the next read
  // folds it afresh.
  Key.AsStream().Write("d", 1);
  EXPECT_EQ(Key.AsString(), "?BASE64?YWJjZA==");
  Key.AsStream().SetSize(2);
  EXPECT_EQ(Key.AsString(), "?BASE64?YWI=");
}

TEST(BinaryValue, TextDecodesIntoStream) {
  struct TCase {
    const char* Value;
    const char* Bytes;
  } Cases[] = {
      {"?BASE64?YWJj", "abc"},
      {"  ?BASE64?YWJj  ", "abc"},
      {"\r\n?BASE64?YW\r\nJj\r\n", "abc"},
      {"?base64?YWJj", ""},
      {"plain text", ""},
      {"?BASE64?", ""},
      {"", ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Value);
    TQuorel Store;
    TQuorelKey& Key = NewKey(Store);
    Key.SetAsString(Case.Value);
    TMemoryStream& Stream = Key.AsStream();
    EXPECT_EQ(Contents(Stream), Case.Bytes);
    EXPECT_EQ(Stream.Position(), Stream.Size());
    // Rows without bytes must keep their text to the letter, even though a stream now exists; the
    // prefix is matched by case, so "?base64?" is plain text.
    if (*Case.Bytes == '\0') {
      EXPECT_EQ(Key.AsString(), Case.Value) << "text stays as it was";
    }
    EXPECT_EQ(&Key.AsStream(), &Stream) << "the same stream, not decoded again";
  }
}

TEST(BinaryValue, EmptyingTheStreamGivesTheLastTextBack) {
  TQuorel Store;
  TQuorelKey& Key = NewKey(Store);
  Key.SetAsString("?BASE64?YWJj");
  Key.AsStream().SetSize(0);
  EXPECT_EQ(Key.AsString(), "?BASE64?YWJj");

  Key.SetAsString("old text");
  Fill(Key.AsStream(), "xyz");
  // This read is what replaces "old text" with the folded form, and so decides which text comes
  // back after Clear.
  EXPECT_EQ(Key.AsString(), "?BASE64?eHl6");
  Key.AsStream().Clear();
  EXPECT_EQ(Key.AsString(), "?BASE64?eHl6") << "the last folded text, not the older one";
}

TEST(BinaryValue, SetAsStringDropsTheContent) {
  TQuorel Store;
  TQuorelKey& Key = NewKey(Store);
  Fill(Key.AsStream(), "abc");
  // The text has no prefix, so nothing of the earlier bytes may show in either view.
  Key.SetAsString("text");
  EXPECT_EQ(Key.AsString(), "text");
  EXPECT_EQ(Key.AsStream().Size(), 0u) << "a new, empty stream";
  EXPECT_EQ(Key.AsString(), "text");
}

TEST(BinaryValue, PackKeepsKeysWithContentOnly) {
  TQuorel Store;
  Store.SetAutoSave(false);
  TQuorelSection& Section = Store.Section("S");
  Fill(Section.Key("Bytes").AsStream(), "\x01\x02");
  // Asking for the stream creates the key but gives it neither bytes nor text, so Pack removes it.
  Section.Key("EmptyStream").AsStream();
  Section.Key("Emptied").SetAsString("?BASE64?AQI=");
  Section.Key("Emptied").AsStream().SetSize(0);
  Store.Pack();
  ASSERT_EQ(Section.KeyCount(), 2);
  EXPECT_EQ(Section.Keys(0).Name(), "Bytes");
  EXPECT_EQ(Section.Keys(1).Name(), "Emptied") << "its text is still there";
}

// Pack reads each value as AsString does, with the same effect on a key holding bytes: the
// text becomes their folded form and the stream is left at its end.
TEST(BinaryValue, PackReadsValuesThroughTheGetter) {
  for (const bool HadText : {true, false}) {
    SCOPED_TRACE(HadText ? "key with text before" : "key without text");
    TQuorel Store;
    TQuorelKey& Key = NewKey(Store);
    if (HadText) Key.SetAsString("old");
    Fill(Key.AsStream(), "abc");
    // Moved to the start so that finding it at 3 afterwards can only come from Pack reading the
    // value.
    Key.AsStream().SetPosition(0);
    Store.Pack();
    EXPECT_EQ(Key.AsStream().Position(), 3u) << "left at its end by the fold";
    // With the bytes gone, the second Pack can keep the key only for the text the first one
    // folded; for the key without text before, there is no other.
    Key.AsStream().SetSize(0);
    Store.Pack();
    ASSERT_EQ(Store.SectionCount(), 1) << "the folded text keeps the key";
    ASSERT_EQ(Store.Sections(0).KeyCount(), 1);
    EXPECT_EQ(Key.AsString(), "?BASE64?YWJj");
  }
}

// A store loaded from the stream of one of its own keys reads it before clearing anything.
TEST(BinaryValue, StoreLoadsFromOneOfItsOwnStreams) {
  TQuorel Other;
  Other.SetAutoSave(false);
  Other.Section("Loaded").WriteString("k", "v");
  for (const bool Compress : {false, true}) {
    SCOPED_TRACE(Compress ? "container" : "plain document");
    Other.SetCompress(Compress);
    TQuorel Store;
    TQuorelKey& Key = NewKey(Store);
    Fill(Key.AsStream(), SavedBytes(Other));
    // Loading replaces all sections, the one with Key included, so Key is not used after this.
    EXPECT_TRUE(Store.LoadFromStream(Key.AsStream())) << Store.LastError();
    EXPECT_EQ(Entries(Store), (TEntries{"[Loaded]", "k=v"}));
  }
}

TEST(BinaryValue, BytesSurviveEverySavedForm) {
  TTempDir Dir;
  // Sizes 1, 2 and 3 give two, one and no padding characters; 12288 and 12289 lie on and just past
  // the encoder's block.
  for (const std::size_t Size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{12288},
                                 std::size_t{12289}, std::size_t{1} << 20}) {
    const std::string Bytes = RandomBytes(Size, static_cast<unsigned>(Size));
    for (const bool Compress : {false, true}) {
      SCOPED_TRACE(testing::Message() << Size << " bytes, compress " << Compress);
      // The name depends on the size alone, so the compressed round opens the plain file of the
      // round before and must rewrite it in the other form.
      const std::string File = Dir.File("b" + std::to_string(Size) + ".quorel");
      {
        // Automatic saving stays on here: the file is written when the store leaves this scope,
        // which must happen before Reopened reads it.
        TQuorel Store(File);
        Store.SetCompress(Compress);
        Fill(Store.Section("Files").Key("Blob").AsStream(), Bytes);
        Store.Section("Files").WriteString("Name", "blob.bin");
      }
      TQuorel Reopened(File);
      Reopened.SetAutoSave(false);
      EXPECT_EQ(Reopened.Compress(), Compress);
      TQuorelKey* Key = Reopened.Section("Files").FindKey("Blob");
      ASSERT_NE(Key, nullptr);
      EXPECT_TRUE(Contents(Key->AsStream()) == Bytes) << "file";

      TQuorel FromText;
      FromText.SetAutoSave(false);
      // The blob's stream was already opened above, so this text also shows that reading the bytes
      // does not change what is saved.
      ASSERT_TRUE(FromText.LoadFromString(Reopened.SaveToString()));
      EXPECT_TRUE(Contents(FromText.Section("Files").Key("Blob").AsStream()) == Bytes) << "text";
    }
  }
}

TEST(BinaryValue, EditedTextStillYieldsTheBytes) {
  // Showing a value in an editor and writing it back adds a final CR LF; the bytes stay.
  TQuorel Store;
  TQuorelKey& Key = NewKey(Store);
  const std::string Bytes = RandomBytes(1000, 7);
  Fill(Key.AsStream(), Bytes);
  // Setting the text drops the stream, so the bytes compared next are decoded again from the
  // edited text, with the line break skipped.
  Key.SetAsString(Key.AsString() + "\r\n");
  EXPECT_TRUE(Contents(Key.AsStream()) == Bytes);
}

} // namespace
} // namespace quorel::test
