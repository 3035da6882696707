// The whole store as UTF-8 XML text or Base64 text, and the loaders that tell the two apart.
#include "TestSupport.h"

namespace quorel::test {
namespace {

// A store holding the values most likely to break a text form.
void FillTricky(TQuorel& Store) {
  Store.Section("Main").WriteString("Width", "640");
  // A CR LF pair, a lone LF and a lone CR share one value. An XML parser turns raw CR LF and CR
  // into LF, so a saver that writes them unescaped gets a different text back.
  Store.Section("Main").WriteString("Note", "a\r\nb\nc\rd");
  Store.Section("Main").WriteString("Tabs", "\tx\t");
  Store.Section("Main").WriteString("Blank", " ");
  // Holds the characters that XML reserves, both kinds of quote and the "]]>" that may not stand
  // raw in character data.
  Store.Section("Main").WriteString("Markup", "<&>\"' ]]>");
  Store.Section("中文").WriteString("名稱", "值 ü €");
  // Names travel as XML attributes, where a parser turns raw line breaks into blanks, so a section
  // name and a key name carry some too.
  Store.Section("Line\r\nBreak").WriteString("K\ney", "v");
}

TEST(TextForms, RoundTripsWithEitherForm) {
  for (const bool Compress : {false, true}) {
    for (const bool ViaBase64 : {false, true}) {
      SCOPED_TRACE(testing::Message() << "compress " << Compress << ", base64 " << ViaBase64);
      TQuorel Source;
      Source.SetAutoSave(false);
      FillTricky(Source);
      Source.SetCompress(Compress);
      // With Compress on, SaveToString gives Base64 as well, so that round hands Base64 to
      // LoadFromString and the loader has to notice.
      const std::string Text = ViaBase64 ? Source.SaveToBase64() : Source.SaveToString();

      TQuorel Copy;
      Copy.SetAutoSave(false);
      // The copy starts with the opposite setting, so the check at the end of the round shows that
      // the load set it. With Compress true, the copy begins at false and must end at true,
      // through either form.
      Copy.SetCompress(!Compress);
      ASSERT_TRUE(ViaBase64 ? Copy.LoadFromBase64(Text) : Copy.LoadFromString(Text))
          << Copy.LastError();
      EXPECT_EQ(Entries(Copy), Entries(Source));
      // Only the byte forms carry the container; the XML text is always plain.
      EXPECT_EQ(Copy.Compress(), Compress && (ViaBase64 || Compress));
    }
  }
}

TEST(TextForms, XmlTextIsUtf8WithCrLfLines) {
  TQuorel Store;
  Store.SetAutoSave(false);
  FillTricky(Store);
  const std::string Text = Store.SaveToString();
  // Compress has not been touched here, and a new store has it off, so SaveToString gives XML and
  // not Base64.
  EXPECT_TRUE(Text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                               "<quorel>\r\n  <section name=\"Main\">\r\n"))
      << Text;
  EXPECT_TRUE(Text.ends_with("</quorel>\r\n"));
  // Together with the check above: the text ends in exactly one line break.
  EXPECT_FALSE(Text.ends_with("\r\n\r\n"));
  // The scan covers values and names too, so the lone LF inside "Note" and "K\ney" must not stand
  // raw in the text either.
  for (std::size_t I = 0; I < Text.size(); ++I)
    if (Text[I] == '\n') {
      EXPECT_EQ(Text[I - 1], '\r') << "bare LF at " << I;
    }
  EXPECT_NE(Text.find("值 ü €"), std::string::npos) << "UTF-8 written as is";

  TQuorel Empty;
  Empty.SetAutoSave(false);
  // An empty store is still a whole document, declaration included, with the root written as a
  // self-closed element.
  EXPECT_EQ(Empty.SaveToString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<quorel/>\r\n");
}

TEST(TextForms, CompressedStringIsBase64OfTheContainer) {
  TQuorel Store;
  Store.SetAutoSave(false);
  FillTricky(Store);
  Store.SetCompress(true);
  const std::string Text = Store.SaveToString();
  // With Compress on both savers give the same text: the container is binary, so the string form
  // has to wrap it in Base64.
  EXPECT_EQ(Text, Store.SaveToBase64());
  TStringStream Encoded(Text);
  TMemoryStream Decoded;
  Base64DecodeStream(Encoded, Decoded);
  EXPECT_TRUE(Decoded.View().starts_with(ContainerMagic));
  EXPECT_EQ(Text.find_first_of("\r\n "), std::string::npos) << "one line";

  // With Compress off the two savers part: SaveToString gives UTF-8 XML, while SaveToBase64 wraps
  // the bytes that SaveToStream writes, which are UTF-16.
  Store.SetCompress(false);
  TMemoryStream Plain;
  Store.SaveToStream(Plain);
  TStringStream Expected;
  // Rewound after the save, as Fill does after its write, so that the encoder starts at the first
  // byte.
  Plain.SetPosition(0);
  Base64EncodeStream(Plain, Expected);
  EXPECT_EQ(Store.SaveToBase64(), Expected.DataString()) << "Base64 of the UTF-16 document";
}

TEST(TextForms, LoadersTellXmlAndBase64Apart) {
  TQuorel Source;
  Source.SetAutoSave(false);
  Source.Section("S").WriteString("K", "V");
  const std::string Xml = Source.SaveToString();
  const std::string Base64 = Source.SaveToBase64();
  // The bytes of the file form, beginning with the two-byte mark; the cases below that use
  // substr(2) drop just that mark.
  const std::string Utf16 = SavedBytes(Source);
  std::string Wrapped;
  // Cuts the one-line Base64 into lines of 76 characters. substr stops at the end of the text, so
  // the last line may be shorter: 200 characters give lines of 76, 76 and 48.
  for (std::size_t I = 0; I < Base64.size(); I += 76) Wrapped += Base64.substr(I, 76) + "\r\n";

  // Each form goes to the loader it was not made for, or arrives with blanks or a mark in front.
  // Blanks before the root are allowed, but XML wants a declaration at the very start, so the same
  // blanks before "<?xml" make the text refused by both loaders.
  struct TCase {
    const char* Name;
    bool Base64Loader;
    std::string Text;
    // Decides three checks below: the value returned, the content left in the store and whether
    // LastError is empty.
    bool Loads;
  } Cases[] = {
      {"xml through the Base64 loader", true, Xml, true},
      {"Base64 through the string loader", false, Base64, true},
      {"Base64 wrapped over lines", false, "\r\n  " + Wrapped, true},
      {"xml without declaration after blanks", false,
       " \r\n\t<quorel><section name=\"S\">"
       "<key name=\"K\">V</key></section></quorel>",
       true},
      {"blanks before the declaration", false, " \r\n" + Xml, false},
      {"blanks before the declaration, Base64 loader", true, "\r\n" + Xml, false},
      {"neither xml nor Base64", false, "hello, world", false},
      {"xml with a byte-order mark", false, "\xEF\xBB\xBF" + Xml, true},
      {"xml with a byte-order mark, Base64 loader", true, "\xEF\xBB\xBF" + Xml, true},
      {"the UTF-16 file form", false, Utf16, true},
      {"the UTF-16 file form, Base64 loader", true, Utf16, true},
      {"the UTF-16 file form without its mark", false, Utf16.substr(2), true},
      {"the UTF-16 file form without its mark, Base64 loader", true, Utf16.substr(2), true},
      {"Base64 of rubbish", true, "AAECAwQFBgcICQ==", false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TQuorel Store;
    Store.SetAutoSave(false);
    // Content from before the load: a good load must replace it, not add to it, and a refused one
    // must not leave it behind.
    Store.Section("Old").WriteString("K", "old");
    const bool Loaded =
        Case.Base64Loader ? Store.LoadFromBase64(Case.Text) : Store.LoadFromString(Case.Text);
    EXPECT_EQ(Loaded, Case.Loads) << Store.LastError();
    // A refused load leaves the store empty. For "hello, world" the section "Old" is gone and
    // nothing has taken its place.
    const TEntries Expected = Case.Loads ? TEntries{"[S]", "K=V"} : TEntries{};
    EXPECT_EQ(Entries(Store), Expected);
    EXPECT_EQ(Store.LastError().empty(), Case.Loads) << Store.LastError();
  }
}

// A refusal says what the text looked like.
TEST(TextForms, RefusalSaysWhatTheTextLookedLike) {
  // Gives the bytes for the case cut short. They are cut at 41, an odd number: after the two-byte
  // mark, 39 bytes remain, which is 19 whole UTF-16 units and half of another.
  TQuorel Other;
  Other.SetAutoSave(false);
  Other.Section("S").WriteString("K", "V");
  const struct {
    const char* Name;
    std::string Text;
    // Looked for inside LastError, so the message may say more around it.
    const char* Says;
  } Cases[] = {
      {"plain words", "these are plain words, not a store",
       "neither XML nor Base64 text of a store"},
      {"words without blanks", "settings=1", "neither XML nor Base64 text of a store"},
      {"Base64 of rubbish", "AAECAwQFBgcICQ==", "the Base64 text is not a store"},
      {"broken xml", "<quorel><section>", "the text is not a store: not a store document"},
      {"broken xml after a byte-order mark", "\xEF\xBB\xBF<quorel>",
       "the text is not a store: not a store document"},
      {"xml cut short in UTF-16", SavedBytes(Other).substr(0, 41),
       "the text is not a store: the document is not valid UTF-16LE text"},
  };
  for (const auto& Case : Cases) {
    // Both loaders must explain the same text in the same words: the message follows what the text
    // looks like, not which loader was called.
    for (const bool Base64Loader : {false, true}) {
      SCOPED_TRACE(std::string(Case.Name) + (Base64Loader ? ", Base64 loader" : ""));
      TQuorel Store;
      Store.SetAutoSave(false);
      EXPECT_FALSE(Base64Loader ? Store.LoadFromBase64(Case.Text)
                                : Store.LoadFromString(Case.Text));
      EXPECT_NE(Store.LastError().find(Case.Says), std::string::npos) << Store.LastError();
    }
  }
}

TEST(TextForms, BlankTextEmptiesTheStoreAndKeepsCompress) {
  // No text at all and nothing but blanks are taken alike: as an empty store, so the load returns
  // true and is no refusal.
  for (const char* Blank : {"", "   ", "\r\n\t "}) {
    for (const bool Base64Loader : {false, true}) {
      TQuorel Store;
      Store.SetAutoSave(false);
      // Compress is off in a new store, so it is turned on here; a load that reset it would show
      // in the last check. Blank text carries no form from which the setting could be taken.
      Store.SetCompress(true);
      Store.Section("S").WriteString("K", "V");
      EXPECT_TRUE(Base64Loader ? Store.LoadFromBase64(Blank) : Store.LoadFromString(Blank));
      EXPECT_EQ(Store.SectionCount(), 0);
      EXPECT_TRUE(Store.Compress());
    }
  }
}

TEST(TextForms, TextLoadsKeepTheFileAndNeverSaveByThemselves) {
  TTempDir Dir;
  const std::string File = Dir.File("s.quorel");
  {
    // Auto-save is left on, so the store writes the file when it is destroyed at the end of this
    // block; the bytes must be read after that.
    TQuorel Store(File);
    Store.Section("S").WriteString("K", "on disk");
  }
  const std::string OnDisk = ReadBytes(File);
  TQuorel Other;
  Other.SetAutoSave(false);
  Other.Section("T").WriteString("K", "from text");
  const std::string Text = Other.SaveToString();
  {
    TQuorel Store(File);
    ASSERT_TRUE(Store.LoadFromString(Text));
    // The load took its content from a text but must keep the file's name, since the destructor
    // saves under it.
    EXPECT_EQ(Store.FileName(), File);
    EXPECT_EQ(ReadBytes(File), OnDisk) << "a text load writes nothing";
  }
  // Destroyed with auto-save on: the text's content now is the file's.
  TQuorel Reopened(File);
  // Section "S" is gone from the file: the text replaced the content and was not merged into it.
  EXPECT_EQ(Entries(Reopened), (TEntries{"[T]", "K=from text"}));
}

TEST(TextForms, TextThatIsNotAStoreProtectsTheFile) {
  TTempDir Dir;
  const std::string File = Dir.File("s.quorel");
  {
    TQuorel Store(File);
    Store.Section("S").WriteString("K", "keep me");
  }
  const std::string OnDisk = ReadBytes(File);
  // One text is taken for XML and breaks off, the other is neither XML nor Base64; the file must
  // be protected after either refusal.
  for (const char* Rubbish : {"<quorel><section>", "not a store at all"}) {
    {
      TQuorel Store(File);
      EXPECT_FALSE(Store.LoadFromString(Rubbish));
      // Changing a setting and turning auto-save on are both tried before the store is destroyed.
      // The refused load has left the store empty, so an automatic save now would wipe out "keep
      // me".
      Store.SetCompress(true);
      Store.SetAutoSave(true);
    }
    EXPECT_EQ(ReadBytes(File), OnDisk) << Rubbish;
  }
  // An explicit save after such a text is the user's choice and is written.
  TQuorel Store(File);
  EXPECT_FALSE(Store.LoadFromBase64("####"));
  Store.Section("New").WriteString("K", "v");
  EXPECT_TRUE(Store.SaveToFile(""));
  TQuorel Reopened(File);
  // What the explicit save wrote is the emptied store plus "New"; the old "S" went with the
  // refused load and does not come back.
  EXPECT_EQ(Entries(Reopened), (TEntries{"[New]", "K=v"}));
}

TEST(TextForms, SaversThrowForTextXmlCannotCarry) {
  // XML has no way to write a zero byte, 0xFF occurs nowhere in UTF-8, and 0xC3 opens a two-byte
  // character whose second byte is absent. The first text is built with its length, 3, because a
  // plain C string would end at the zero.
  for (const std::string& Bad :
       {std::string("a\0b", 3), std::string("\xFF\xFE"), std::string("\xC3")}) {
    for (const bool Compress : {false, true}) {
      TQuorel Store;
      Store.SetAutoSave(false);
      Store.SetCompress(Compress);
      // Writing the value raises nothing; the text is refused when a saver has to turn it into
      // XML, with Compress on or off.
      Store.Section("S").WriteString("K", Bad);
      EXPECT_THROW(Store.SaveToString(), std::runtime_error);
      EXPECT_THROW(Store.SaveToBase64(), std::runtime_error);
      // EXPECT_THROW drops the exception it catches, so the save is run again to read the message,
      // which must tell the user which key is to blame.
      try {
        Store.SaveToString();
      } catch (const std::runtime_error& Error) {
        EXPECT_NE(std::string(Error.what()).find("key \"K\""), std::string::npos) << Error.what();
      }
    }
  }
}

// Text handed to a load may be one of the store's own names, which the load's Clear frees: the
// load reads it all the same (AddressSanitizer sees any read of the freed name).
TEST(TextForms, LoadsFromTheStoresOwnNames) {
  TQuorel Source;
  Source.SetAutoSave(false);
  Source.Section("Loaded").WriteString("k", std::string(200, 'v'));
  const std::string Xml = Source.SaveToString();
  // Taken before Compress is turned on, so it wraps the UTF-16 document; Packed, taken after,
  // wraps the container. The two differ although the entries are the same.
  const std::string Base64 = Source.SaveToBase64();
  Source.SetCompress(true);
  const std::string Packed = Source.SaveToBase64();
  const TEntries Expected = Entries(Source);

  enum TWay { FromString, FromBase64 };
  const struct {
    const char* Name;
    TWay Way;
    std::string Text;
    // Whether the section or its key is named by the text.
    bool InSection;
    // The setting expected after the load: on just for the text that wraps a container, as the
    // store starts with it off.
    bool Compress;
  } Cases[] = {
      {"XML text, a section's name", FromString, Xml, true, false},
      {"XML text, a key's name", FromString, Xml, false, false},
      {"XML text through the Base64 loader", FromBase64, Xml, true, false},
      {"Base64 text through the text loader", FromString, Base64, false, false},
      {"Base64 text, a key's name", FromBase64, Base64, false, false},
      {"Base64 of a container, a section's name", FromBase64, Packed, true, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TQuorel Store;
    Store.SetAutoSave(false);
    // Other entries around it, so that the name is not the only thing Clear frees.
    for (int I = 0; I < 50; ++I) Store.Section("before").WriteString(std::to_string(I), "v");
    TQuorelSection& Holder = Store.Section(Case.InSection ? Case.Text : "holder");
    // Either the section bears the text as its name and holds a key "k", or a section "holder" has
    // one key named by the text.
    Holder.WriteString(Case.InSection ? "k" : Case.Text, "v");
    // A reference, not a copy: the loader must be given the string that lives inside the store, or
    // the load would free nothing that it still reads.
    const std::string& Text = Case.InSection ? Holder.Name() : Holder.Keys(0).Name();
    // Makes sure of that. Had the conditional made a temporary, Text would have another address
    // and the loads below would prove nothing.
    ASSERT_EQ(&Text, Case.InSection ? &Holder.Name() : &Holder.Keys(0).Name());
    const bool Loaded =
        Case.Way == FromString ? Store.LoadFromString(Text) : Store.LoadFromBase64(Text);
    // From here on Text and Holder refer to what the load has freed, so the checks go through
    // Store alone.
    EXPECT_TRUE(Loaded) << Store.LastError();
    EXPECT_EQ(Entries(Store), Expected);
    EXPECT_EQ(Store.Compress(), Case.Compress);
  }
}

// A file named by one of the store's names loads too.
TEST(TextForms, LoadsTheFileAStoresOwnNameNames) {
  TTempDir Dir;
  const std::string File = (Dir.Path() / "named.quorel").string();
  {
    TQuorel Source(File);
    // Off, so that the explicit save is what writes the file.
    Source.SetAutoSave(false);
    Source.Section("Loaded").WriteString("k", "v");
    ASSERT_TRUE(Source.SaveToFile(""));
  }
  TQuorel Store;
  Store.SetAutoSave(false);
  Store.Section(File).WriteString("k", "v");
  // The file's name is handed over as the section's own string, which disappears when the load
  // replaces the content.
  EXPECT_TRUE(Store.LoadFromFile(Store.Sections(0).Name())) << Store.LastError();
  EXPECT_EQ(Entries(Store), (TEntries{"[Loaded]", "k=v"}));
  // The store had no file before; it takes the name it was loaded from, whole, although the
  // section that held it is gone.
  EXPECT_EQ(Store.FileName(), File);
}

} // namespace
} // namespace quorel::test
