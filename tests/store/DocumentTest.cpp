// The XML document: its exact layout, line-break escapes, what the reader accepts and refuses,
// text that must survive a save and a load, and the encodings the reader detects.
#include "TestSupport.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorel {
namespace {

using test::Entries;
using test::TEntries;

// A UTF-8 document around Body, the root's content.
std::string Doc(std::string_view Body) {
  // Body goes in as it is, without escaping, so a case can pass malformed markup on purpose, and a
  // case that wants a literal "&" must write the reference itself. The declaration has to start at
  // the first byte, because the reader refuses one with anything before it.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<quorel>" +
         std::string(Body) + "</quorel>";
}

// Saves Store into a memory stream and loads the bytes into a fresh store.
TEntries RoundTrip(TQuorel& Store) {
  // Saving goes first and works on the caller's store, which it may pack, so a key or section left
  // empty is already gone from Store when this returns.
  const std::string Bytes = test::SavedBytes(Store);
  TQuorel Loaded;
  // EXPECT rather than ASSERT, since GoogleTest's fatal assertions need a function returning void.
  // A failed load is reported here with its reason, and the caller's comparison of entries then
  // normally fails as well.
  EXPECT_TRUE(test::LoadBytes(Loaded, Bytes)) << Loaded.LastError();
  return Entries(Loaded);
}

// The encoding named here is UTF-16 because the expected text describes a store saved as bytes.
// The tests compare it after DocumentText has turned those bytes into a plain string.
constexpr std::string_view Declaration =
    "<?xml version=\"1.0\" encoding=\"UTF-16\" standalone=\"yes\"?>";

TEST(Document, SavedLayout) {
  TQuorel Store;
  Store.Section("Main").WriteString("Width", "640");
  // This value exercises both layers of escaping. EncodeLineBreaks first turns CR LF into
  // "&#xD;&#xA;", then the XML writer escapes each "&", which gives "&amp;#xD;&amp;#xA;" in the
  // document. Loading undoes the layers in reverse: the parser restores "&#xD;&#xA;" and
  // DecodeLineBreaks restores CR LF.
  Store.Section("Main").WriteString("Note", "a\r\nb");
  Store.Section("Second").WriteString("x", "<&>\"");

  const std::string Bytes = test::SavedBytes(Store);
  ASSERT_GE(Bytes.size(), 4u);
  // FF FE is the byte-order mark of little-endian UTF-16, followed by "<" as the two bytes 3C 00.
  // The explicit length of 4 matters: built from the bare literal, the string would stop at the
  // NUL and hold three bytes.
  EXPECT_EQ(Bytes.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  // In element text "<", ">" and "&" are escaped but the quotation mark stays as it is; inside a
  // name attribute it would have to be escaped. Indentation is two blanks per level and line
  // breaks between elements are a literal CR LF, unlike those inside a value.
  const std::string Expected = std::string(Declaration) +
                               "\r\n"
                               "<quorel>\r\n"
                               "  <section name=\"Main\">\r\n"
                               "    <key name=\"Width\">640</key>\r\n"
                               "    <key name=\"Note\">a&amp;#xD;&amp;#xA;b</key>\r\n"
                               "  </section>\r\n"
                               "  <section name=\"Second\">\r\n"
                               "    <key name=\"x\">&lt;&amp;&gt;\"</key>\r\n"
                               "  </section>\r\n"
                               "</quorel>";
  std::string Text = test::DocumentText(Bytes);
  // What follows the root's end tag is the serializer's; at most a line break.
  if (Text.size() == Expected.size() + 2 && Text.ends_with("\r\n")) Text.resize(Expected.size());
  EXPECT_EQ(Text, Expected);
}

TEST(Document, SavingPacksAndAnEmptyStoreIsAnEmptyRoot) {
  TQuorel Store;
  // Neither this call nor the next stores a value, so nothing here deserves a place in the
  // document.
  Store.Section("S").ReadString("empty");
  Store.Section("T");
  std::string Text = test::DocumentText(test::SavedBytes(Store));
  // The count is checked after SavedBytes, since it is the save that removes the empty entries
  // from the store itself and not just from the output.
  EXPECT_EQ(Store.SectionCount(), 0);
  // The prefix stops before the end of the tag, so both "<quorel/>" and "<quorel></quorel>" pass.
  ASSERT_TRUE(Text.starts_with(std::string(Declaration) + "\r\n<quorel")) << Text;
  EXPECT_EQ(Text.find("section"), std::string::npos) << Text;

  TQuorel Loaded;
  // An entry present before the load shows that loading an empty document replaces the contents
  // instead of merging into them.
  Loaded.Section("old").WriteString("k", "v");
  EXPECT_TRUE(test::LoadBytes(Loaded, test::SavedBytes(Store))) << Loaded.LastError();
  EXPECT_EQ(Loaded.SectionCount(), 0);
}

TEST(Document, EncodeLineBreaks) {
  // CR and LF are encoded one by one and in their order, not as a pair, so "\n\r" and "\r\r\n\n"
  // keep their exact sequence. Because a literal escape passes unchanged, two different inputs can
  // give the same output: both "\r" and "&#xD;" become "&#xD;".
  const std::pair<std::string_view, std::string_view> Cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\r\nb", "a&#xD;&#xA;b"},
      {"\n\r", "&#xA;&#xD;"},
      {"\r\r\n\n", "&#xD;&#xD;&#xA;&#xA;"},
      {"&#xD;", "&#xD;"}, // a literal escape is left alone
  };
  for (const auto& [In, Out] : Cases) EXPECT_EQ(EncodeLineBreaks(In), Out) << In;
}

TEST(Document, DecodeLineBreaksIgnoresCase) {
  // Case is ignored both in the "x" and in the hex digit, but the spelling is otherwise fixed: one
  // hex digit and a semicolon. In "&&#xA;;" the first "&" starts no escape and is copied, the next
  // five characters become LF, and the last ";" is copied. "&amp;" stays because XML references
  // are the parser's work, done before this step.
  const std::pair<std::string_view, std::string_view> Cases[] = {
      {"", ""},
      {"a&#xD;&#xA;b", "a\r\nb"},
      {"&#xd;&#xa;", "\r\n"},
      {"&#XD;&#XA;", "\r\n"},
      {"&#Xd;&#xA;&#xa;", "\r\n\n"},
      {"&&#xA;;", "&\n;"},
      {"&#xA", "&#xA"},     // incomplete
      {"&#x0A;", "&#x0A;"}, // another spelling of LF is not an escape
      {"&#10;", "&#10;"},
      {"&amp;#xA;", "&amp;#xA;"},
  };
  for (const auto& [In, Out] : Cases) EXPECT_EQ(DecodeLineBreaks(In), Out) << In;
}

// Text used at once as section name, key name and value must come back exactly.
TEST(Document, TextSurvivesSaveAndLoad) {
  // The cases aim at what XML processing tends to change: parsers normalize line breaks and
  // attribute blanks, and may drop text made of blanks alone. The last case is 140002 bytes long,
  // with a line break in the middle and a long run of trailing blanks.
  const std::string Cases[] = {
      "a\r\nb",
      "\r",
      "\n\n",
      "\r\n\r\n",
      " ",
      "   ",
      "\t",
      " \t \r\n ",
      "tab\there",
      "  leading and trailing  ",
      "\x01\x02\x08\x0B\x0C\x1B\x1F\x7F",
      "<tag attr=\"v\"> & 'q' ]]> &amp;",
      "& and &\r\n&", // a lone '&' before and after a line break
      "&#",
      "a&&#b",
      "\xC3\xA9\xE2\x82\xAC\xE8\xA8\xAD\xF0\x9D\x84\x9E", // é € 設 𝄞
      "\xEF\xBB\xBF",                                     // a byte-order mark inside text
      std::string(70000, 'x') + "\r\n" + std::string(70000, ' '),
  };
  for (const std::string& Text : Cases) {
    // Printing is cut to 40 bytes so that a failure in the longest case doesn't fill the log.
    SCOPED_TRACE(testing::PrintToString(Text.substr(0, 40)));
    TQuorel Store;
    // As a name the text passes through an attribute, as a value through element text, and the two
    // have different rules for escaping and normalizing. The second section repeats the value
    // under ordinary names, which helps to tell a damaged name from a damaged value.
    Store.Section(Text).WriteString(Text, Text);
    Store.Section("plain").WriteString("k", Text);
    EXPECT_EQ(RoundTrip(Store),
              (TEntries{"[" + Text + "]", Text + "=" + Text, "[plain]", "k=" + Text}));
  }
}

TEST(Document, EmptyNamesSurviveSaveAndLoad) {
  TQuorel Store;
  // An empty name is a name: it is saved as name="" and must load, whereas an element with no name
  // attribute at all ends the load with an error.
  Store.Section("").WriteString("", "v");
  EXPECT_EQ(RoundTrip(Store), (TEntries{"[]", "=v"}));
}

TEST(Document, LiteralEscapeTextComesBackAsLineBreak) {
  TQuorel Store;
  // Text that already looks like an escape does not survive as typed. The encoder leaves "&#xA;"
  // alone, so the loaded text can't be told from an encoded line break and is decoded to LF;
  // "&#xd;" becomes CR in the same way. The lone "&" in the next value is untouched.
  Store.Section("S").WriteString("k", "x&#xA;y&#xd;z");
  Store.Section("S").WriteString("later", "a & b&#xA;");
  EXPECT_EQ(RoundTrip(Store), (TEntries{"[S]", "k=x\ny\rz", "later=a & b\n"}));
}

// Body is the content of the root, to be wrapped by Doc. Expected lists the loaded store in order,
// a section as "[name]" followed by its keys as "name=value".
struct TLoadCase {
  const char* Name;
  std::string Body;
  TEntries Expected;
};

TEST(Document, LoadRules) {
  // Element names are matched with case, so "Section" and "Key" are skipped, but section and key
  // names are matched without it: "S" and "s" merge. The first occurrence fixes place and
  // spelling, the last one the value, so k=1 then K=2 gives "k=2" in the first place. Empty
  // entries can be purged only after all is read: the empty "b" between A and C is later filled by
  // "B" and comes out as "[b]" with x=2, still between them.
  const TLoadCase Cases[] = {
      {"repeated sections merge",
       "<section name=\"S\"><key name=\"a\">1</key></section>"
       "<section name=\"T\"><key name=\"t\">t</key></section>"
       "<section name=\"s\"><key name=\"b\">2</key></section>",
       {"[S]", "a=1", "b=2", "[T]", "t=t"}},
      {"repeated key overwrites",
       "<section name=\"S\"><key name=\"k\">1</key><key name=\"x\">x</key>"
       "<key name=\"K\">2</key></section>",
       {"[S]", "k=2", "x=x"}},
      {"other names, comments, instructions and blanks are skipped",
       "\r\n  <Section name=\"A\"><key name=\"a\">1</key></Section>\n"
       "<!-- comment --><?pi data?><other name=\"B\"/>"
       "<section name=\"S\">\n\t<Key name=\"a\">1</Key> <!-- c --><?pi?>"
       "<item name=\"b\">2</item>\n<key name=\"k\">v</key>\n</section>\n",
       {"[S]", "k=v"}},
      {"empty sections and keys are purged",
       "<section name=\"E\"/><section name=\"F\"><key name=\"e\"/><key name=\"f\"></key>"
       "</section><section name=\"S\"><key name=\"k\">v</key></section>",
       {"[S]", "k=v"}},
      {"an empty section holds the place and name of a later one it matches",
       "<section name=\"A\"><key name=\"a\">1</key></section><section name=\"b\"/>"
       "<section name=\"C\"><key name=\"c\">3</key></section>"
       "<section name=\"B\"><key name=\"x\">2</key></section>",
       {"[A]", "a=1", "[b]", "x=2", "[C]", "c=3"}},
      {"a key emptied by a later one is purged, and its section with it",
       "<section name=\"S\"><key name=\"k\">1</key><key name=\"K\"></key></section>"
       "<section name=\"T\"><key name=\"t\">t</key></section>",
       {"[T]", "t=t"}},
      {"the name need not be the first attribute",
       "<section id=\"1\" name=\"S\"><key nam=\"x\" name=\"k\">v</key></section>",
       {"[S]", "k=v"}},
      {"CDATA is the value",
       "<section name=\"S\"><key name=\"k\"><![CDATA[a <b> &amp; \"c\"]]></key></section>",
       {"[S]", "k=a <b> &amp; \"c\""}},
      {"blank-only value stays",
       "<section name=\"S\"><key name=\"one\"> </key><key name=\"more\"> \t \n </key>"
       "</section>",
       {"[S]", "one= ", "more= \t \n "}},
      // Outside element text and attribute values "&#0;" is plain characters, not a reference.
      {"a NUL reference in a comment, an instruction and CDATA is text",
       "<!-- &#0; --><?pi &#0;?><section name=\"S\"><!-- &#x0; --><?pi a=\"&#0;\"?>"
       "<key name=\"k\"><![CDATA[&#0;&#xD800;]]></key></section>",
       {"[S]", "k=&#0;&#xD800;"}},
      {"escapes in attributes and text",
       "<section name=\"a&amp;#xD;&amp;#xA;b&#9;&lt;\"><key name=\"&quot;\">&#x41;&#xA;"
       "&amp;#xA;</key></section>",
       {"[a\r\nb\t<]", "\"=A\n\n"}},
  };
  for (const TLoadCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TQuorel Store;
    // This entry appears in no expected list, so a load that added to the old contents would fail
    // in all cases.
    Store.Section("before").WriteString("k", "v");
    EXPECT_TRUE(test::LoadBytes(Store, Doc(C.Body))) << Store.LastError();
    EXPECT_EQ(Store.LastError(), "");
    EXPECT_EQ(Entries(Store), C.Expected);
  }
}

// A failing element ends the load: what came before stays, nothing after it is read.
TEST(Document, BrokenElementEndsTheLoad) {
  // Each fragment opens a section and leaves it open; the common tail below closes it. The
  // finished documents are therefore well-formed XML, and the load fails on the store's own rules:
  // a key holds a single run of text or a single CDATA block, and sections and keys need a name.
  const std::pair<const char*, const char*> Cases[] = {
      {"comment", "<section name=\"B\"><key name=\"b\"><!-- c --></key>"},
      {"comment after text", "<section name=\"B\"><key name=\"b\">text<!-- c --></key>"},
      {"child element", "<section name=\"B\"><key name=\"b\"><v>1</v></key>"},
      {"processing instruction", "<section name=\"B\"><key name=\"b\"><?pi x?></key>"},
      {"text and CDATA", "<section name=\"B\"><key name=\"b\">a<![CDATA[b]]></key>"},
      {"key without name", "<section name=\"B\"><key>1</key>"},
      {"section without name", "<section><key name=\"b\">1</key>"},
  };
  for (const auto& [Name, Broken] : Cases) {
    SCOPED_TRACE(Name);
    TQuorel Store;
    const std::string Body = std::string("<section name=\"A\"><key name=\"a\">1</key></section>") +
                             Broken +
                             "<key name=\"after\">x</key></section>"
                             "<section name=\"C\"><key name=\"c\">3</key></section>";
    EXPECT_FALSE(test::LoadBytes(Store, Doc(Body)));
    EXPECT_NE(Store.LastError(), "");
    // ASSERT, because the next line dereferences the result and a null pointer would end the whole
    // test program.
    ASSERT_NE(Store.FindSection("A"), nullptr);
    EXPECT_EQ(Store.FindSection("A")->ReadString("a"), "1");
    EXPECT_EQ(Store.FindSection("C"), nullptr);
    // What remains of the broken section is left open: it may be there or not, and the case
    // without a section name gives no "B" at all. What is fixed is that the key following the
    // broken element was not read.
    if (TQuorelSection* B = Store.FindSection("B")) {
      EXPECT_EQ(B->FindKey("after"), nullptr);
    }
  }
}

TEST(Document, RefusedDocumentsLeaveAnEmptyStore) {
  // A complete document without a declaration. Cases put something before or after it, so that the
  // addition alone is the cause of the refusal.
  const std::string Store1 =
      "<quorel><section name=\"S\"><key name=\"k\">v</key></section></quorel>";
  const std::string Decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // A DOCTYPE is refused even when it declares nothing. The declaration may stand only at the very
  // first byte, so a blank, a line break, a comment or the root itself before it refuses the
  // document, although all its sections are sound.
  const std::pair<const char*, std::string> Cases[] = {
      {"empty", ""},
      {"blanks only", " \r\n "},
      {"wrong root", Decl + "<settings><section name=\"S\"><key name=\"k\">v</key></section>"
                            "</settings>"},
      {"root in capitals", Decl + "<Quorel><section name=\"S\"><key name=\"k\">v</key>"
                                  "</section></Quorel>"},
      {"unclosed root", Decl + "<quorel><section name=\"S\"><key name=\"k\">v</key></section>"},
      {"not XML", "settings=1"},
      {"doctype", Decl + "<!DOCTYPE quorel>" + Store1},
      {"doctype with entity",
       Decl + "<!DOCTYPE quorel [<!ENTITY x \"boom\">]><quorel><section name=\"S\">"
              "<key name=\"k\">&x;</key></section></quorel>"},
      {"blank before declaration", " " + Decl + Store1},
      {"line break before declaration", "\r\n" + Decl + Store1},
      {"comment before declaration", "<!-- c -->" + Decl + Store1},
      {"declaration later on", Store1 + Decl},
  };
  for (const auto& [Name, Bytes] : Cases) {
    SCOPED_TRACE(Name);
    TQuorel Store;
    // Contents from before the load must be gone too. This differs from a broken element in a
    // well-formed document, where the sections already read are kept.
    Store.Section("before").WriteString("k", "v");
    EXPECT_FALSE(test::LoadBytes(Store, Bytes));
    EXPECT_NE(Store.LastError(), "");
    EXPECT_EQ(Entries(Store), TEntries{});
    EXPECT_FALSE(Store.Compress());
  }
}

TEST(Document, WrongRootSaysItIsNotAStore) {
  TQuorel Store;
  // The document is well-formed, so the message has to blame the root element and not the syntax.
  EXPECT_FALSE(test::LoadBytes(Store, "<?xml version=\"1.0\"?><config/>"));
  EXPECT_NE(Store.LastError().find("not a store document"), std::string::npos) << Store.LastError();
  // The next successful load clears the error.
  EXPECT_TRUE(test::LoadBytes(Store, Doc("")));
  EXPECT_EQ(Store.LastError(), "");
}

// Text XML cannot carry faithfully: the writer refuses it instead of writing a damaged document.
TEST(Document, UnwritableTextMakesSaveToStreamThrow) {
  // The NUL case needs its explicit length, or the string would end after "a" and be writable. In
  // the last case the literal is split before "b" because "b" is a hex digit and would otherwise
  // be read as part of the \xBF escape.
  const std::string Cases[] = {
      "\xFF",
      "ok\xC3",           // truncated sequence
      "\xC0\xAF",         // overlong "/"
      "\xED\xA0\x80",     // a surrogate
      "\xF4\x90\x80\x80", // above U+10FFFF
      "\x80",             // lone continuation byte
      std::string("a\0b", 3),
      "\xEF\xBF\xBE", // U+FFFE, a noncharacter XML does not allow
      "a\xEF\xBF\xBF"
      "b", // U+FFFF
  };
  for (const std::string& Bad : Cases) {
    SCOPED_TRACE(testing::PrintToString(Bad));
    // Where moves the bad text through the three places that reach the document: 0 is the section
    // name, 1 the key name and 2 the value. The other two get harmless text, so a refusal can come
    // from that place alone.
    for (int Where = 0; Where < 3; ++Where) {
      TQuorel Store;
      Store.Section(Where == 0 ? Bad : "S")
          .WriteString(Where == 1 ? Bad : "k", Where == 2 ? Bad : "v");
      TMemoryStream Stream;
      EXPECT_THROW(Store.SaveToStream(Stream), std::runtime_error) << "place " << Where;
    }
  }
  // Nothing is written before the whole store is found writable.
  TQuorel Store;
  // The good section comes first and is 100000 characters long, so a writer that checked text
  // while writing would already have put out a good part of it before reaching the bad value in
  // "Last".
  Store.Section("Good").WriteString("k", std::string(100000, 'v'));
  Store.Section("Last").WriteString("k", "\xFF");
  TMemoryStream Stream;
  // Bytes already in the stream must stay as they are, so the view is compared with exactly these
  // four.
  Stream.Write("kept", 4);
  EXPECT_THROW(Store.SaveToStream(Stream), std::runtime_error);
  EXPECT_EQ(Stream.View(), "kept");
}

// Section, Key and Value describe the second section of the fixture and are given in UTF-8,
// whatever the encoding of the file. The first section is the same in all fixtures and stands in
// the test below.
struct TEncodingCase {
  const char* File;
  const char* Section;
  const char* Key;
  const char* Value;
};

// Documents written by an independent writer (tests/fixtures/make_fixtures.py).
const TEncodingCase EncodingCases[] = {
    {"utf16le-bom.quorel", "Ünïcödé 設定", "名前", "Café € 𝄞 – ok"},
    {"utf16be-bom.quorel", "Ünïcödé 設定", "名前", "Café € 𝄞 – ok"},
    {"utf16le-nobom.quorel", "Ünïcödé 設定", "名前", "Café € 𝄞 – ok"},
    {"utf16be-nobom.quorel", "Ünïcödé 設定", "名前", "Café € 𝄞 – ok"},
    {"utf8-bom.xml", "Ünïcödé 設定", "名前", "Café € 𝄞 – ok"},
    {"utf8-nobom.xml", "Ünïcödé 設定", "名前", "Café € 𝄞 – ok"},
    {"utf8-nodecl.xml", "Ünïcödé 設定", "名前", "Café € 𝄞 – ok"},
    {"windows-1252.xml", "Größe", "Café", "€ 5 – “quoted”"},
    {"iso-8859-1.xml", "Größe", "Café", "½ kg · 90°"},
    {"big5.xml", "設定", "名稱", "中文測試"},
};

TEST(Document, EncodingsAreDetected) {
  for (const TEncodingCase& C : EncodingCases) {
    SCOPED_TRACE(C.File);
    // In the fourth entry the first "=" divides key and value: the key is Q"&<> and the value is
    // <tag> & "quoted". All five special characters thus occur in a name, in every encoding.
    const TEntries Expected = {"[Main]",
                               "Width=640",
                               "Note=a\r\nb",
                               "Q\"&<>=<tag> & \"quoted\"",
                               std::string("[") + C.Section + "]",
                               std::string(C.Key) + "=" + C.Value};
    TQuorel Store;
    EXPECT_TRUE(test::LoadBytes(Store, test::Fixture(C.File))) << Store.LastError();
    EXPECT_EQ(Entries(Store), Expected);
    EXPECT_FALSE(Store.Compress());
    // What was read from any encoding is written back in the store's own form.
    EXPECT_EQ(RoundTrip(Store), Expected);
  }
}

// The reader takes runs of ASCII several units at a time; a character outside ASCII at any place
// in such a run, in either byte order, must come through unchanged.
TEST(Document, NonAsciiAtEveryPlaceOfAnAsciiRun) {
  // These are the edges of the ranges: U+007F is the last character of ASCII, U+0080 the first
  // outside it, U+FFFD the last of three UTF-8 bytes that XML allows, and U+1D11E takes a
  // surrogate pair in UTF-16.
  const std::string Characters[] = {"\x7F", "\xC2\x80", "\xC3\xA9", "\xEF\xBF\xBD",
                                    "\xF0\x9D\x84\x9E"};
  for (const std::string& C : Characters)
    for (std::size_t At = 0; At <= 20; ++At) {
      // The ASCII around the character totals 20, and At shifts the character through it: At = 0
      // puts it first, At = 3 gives "aaa", the character and 17 times "b", and At = 20 puts it
      // last.
      const std::string Value = std::string(At, 'a') + C + std::string(20 - At, 'b');
      SCOPED_TRACE(testing::PrintToString(Value));
      TQuorel Store;
      Store.SetAutoSave(false);
      Store.Section("S").WriteString("k", Value);
      std::string Little = test::SavedBytes(Store);
      std::string Big = Little; // the byte-order mark swaps along with the text
      // Swapping the two bytes of each unit turns the mark FF FE into FE FF and the text into
      // big-endian order. The declaration stays valid, as it says just "UTF-16" and leaves the
      // order to the mark.
      for (std::size_t I = 0; I + 1 < Big.size(); I += 2) std::swap(Big[I], Big[I + 1]);
      for (const std::string* Bytes : {&Little, &Big}) {
        TQuorel Loaded;
        Loaded.SetAutoSave(false);
        ASSERT_TRUE(test::LoadBytes(Loaded, *Bytes)) << Loaded.LastError();
        EXPECT_EQ(Loaded.Section("S").ReadString("k"), Value);
      }
    }
}

// Long values may stay in the text they were read from, or be copied out of it when they are only
// a small part of it; either way each must read back whole after the load, and changing one must
// leave the others alone.
TEST(Document, LongValuesStayWholeAfterTheLoad) {
  const std::string Long(100000, 'x');
  const std::string WithBreaks = std::string(70000, 'y') + "\r\n" + std::string(70000, 'z');
  std::string Bytes(100000, '\0');
  // 251 is prime and does not divide 7919, so the pattern runs through all values from 0 to 250
  // before it repeats: 0, 138, 25 and so on. It includes NUL and bytes that are not valid UTF-8,
  // and a shifted or truncated copy won't compare equal.
  for (std::size_t I = 0; I < Bytes.size(); ++I) Bytes[I] = static_cast<char>(I * 7919 % 251);
  // With 0 the long values make up nearly the whole document. With 40000 small keys, at more than
  // 30 characters each once saved, over a million characters are added and the long values become
  // a small part of it.
  for (const int SmallKeys : {0, 40000}) {
    SCOPED_TRACE(SmallKeys);
    TQuorel Source;
    Source.SetAutoSave(false);
    TQuorelSection& S = Source.Section("S");
    S.WriteString("long", Long);
    S.WriteString("breaks", WithBreaks);
    test::Fill(S.Key("blob").AsStream(), Bytes);
    for (int K = 0; K < SmallKeys; ++K) S.WriteString("k" + std::to_string(K), "value");
    const TEntries Expected = Entries(Source);

    TQuorel Loaded;
    Loaded.SetAutoSave(false);
    {
      // The saved bytes live only in this block. Everything read from Loaded afterwards must stand
      // on memory the store itself holds, so a value still pointing into the caller's buffer would
      // show up as damage below.
      const std::string Saved = test::SavedBytes(Source);
      ASSERT_TRUE(test::LoadBytes(Loaded, Saved)) << Loaded.LastError();
    }
    EXPECT_EQ(Entries(Loaded), Expected);
    TQuorelSection& L = Loaded.Section("S");
    EXPECT_EQ(L.Key("blob").AsStream().View(), Bytes);
    // One value is shortened and another emptied, with a check of a neighbour after each step.
    // Pack then drops the emptied key, and the blob must come through that as well.
    L.WriteString("long", "short now");
    EXPECT_EQ(L.ReadString("breaks"), WithBreaks);
    L.WriteString("breaks", "");
    Loaded.Pack();
    EXPECT_EQ(L.Key("blob").AsStream().View(), Bytes);

    TQuorel Again;
    Again.SetAutoSave(false);
    ASSERT_TRUE(test::LoadBytes(Again, test::SavedBytes(Loaded))) << Again.LastError();
    // Compared with Loaded as it is now, not with Expected, since "long" was changed and "breaks"
    // removed in between.
    EXPECT_EQ(Entries(Again), Entries(Loaded));
  }
}

TEST(Document, TextInvalidInItsEncodingFailsWithItsOffset) {
  const std::pair<const char*, char> Cases[] = {
      {"bad-utf8.xml", '\xFF'},
      {"bad-windows-1252.xml", '\x81'},
  };
  for (const auto& [File, BadByte] : Cases) {
    SCOPED_TRACE(File);
    const std::string Bytes = test::Fixture(File);
    // The offset is searched in the fixture instead of written down, so the file may change as
    // long as the first such byte is the bad one. FF occurs nowhere in valid UTF-8, and 81 is
    // unassigned in windows-1252.
    const std::size_t Offset = Bytes.find(BadByte);
    ASSERT_NE(Offset, std::string::npos);
    TQuorel Store;
    EXPECT_FALSE(test::LoadBytes(Store, Bytes));
    const std::string& Error = Store.LastError();
    // Counted from 0 or from 1, the position of the bad byte is named.
    EXPECT_TRUE(Error.find(std::to_string(Offset)) != std::string::npos ||
                Error.find(std::to_string(Offset + 1)) != std::string::npos)
        << "offset " << Offset << " not in: " << Error;
    // Either the section is absent or it has no such key; both are accepted, so the test does not
    // fix how far the reader got.
    EXPECT_EQ(Store.FindSection("Main") ? Store.FindSection("Main")->FindKey("k") : nullptr,
              nullptr);
  }
}

// Well-formed or not as XML 1.0 has it, which xmllint, an independent parser, confirms: the store
// loads exactly the well-formed documents. The parser alone takes every one of them.
TEST(Document, LoadsTheWellFormedAndRefusesTheRest) {
  if (!test::HaveTool("xmllint")) GTEST_SKIP() << "xmllint not found";
  const std::string Key = "<section name=\"S\"><key name=\"k\">v</key></section>";
  std::string Many;
  // Twelve attributes a0 to a11, each with a leading blank so that the string can follow an
  // element name directly. One of the cases appends a second a3, to have a duplicate found in a
  // long list as well as in a short one.
  for (int I = 0; I < 12; ++I) Many += " a" + std::to_string(I) + "=\"\"";
  struct TCase {
    const char* Name;
    std::string Text;
    bool WellFormed;
  };
  // The two wrapping cases are numbers a 32-bit sum would get wrong: 4294967297 is 2^32 + 1 and
  // would become 1, and hex 100000041 would become 41, the letter A. Hex 110000 is one above the
  // last Unicode character.
  const TCase Cases[] = {
      {"plain", Doc(Key), true},
      {"comments", Doc("<!----><!-- - --><!-- <&> ]]> -->" + Key), true},
      {"instruction", Doc("<?pi & < ]]> -- ?>" + Key), true},
      {"text that is nearly a CDATA end",
       Doc("<section name=\"S\"><key name=\"k\">]] ]> > ]</key></section>"), true},
      {"CDATA ending in brackets",
       Doc("<section name=\"S\"><key name=\"k\"><![CDATA[]]]]></key></section>"), true},
      {"quotes and brackets in attributes", Doc("<skipped a='\"&gt;>' b=\"'\" c = \"1\"\t/>" + Key),
       true},
      {"references",
       Doc("<section name=\"&lt;&gt;&amp;&apos;&quot;\"><key name=\"k\">"
           "&#x41;&#65;&#x10FFFF;&#x00000041;&#00065;</key></section>"),
       true},
      {"the store's tags written otherwise",
       Doc("<section name='S' ><key\tname = \"k\" >v</key ><key name=\"e\"/></section\r\n>"), true},
      {"one name on several elements", Doc("<a name=\"1\"><b name=\"1\"/></a>" + Key), true},
      {"attributes differing in case", Doc("<a n=\"1\" N=\"2\"/>" + Key), true},
      {"many attributes", Doc("<a" + Many + "/>" + Key), true},
      {"comments and instructions after the root", Doc(Key) + "\r\n<!-- c -->\r\n<?pi x?>\r\n",
       true},

      {"text after the root", Doc(Key) + "x", false},
      {"CDATA after the root", Doc(Key) + "<![CDATA[x]]>", false},
      {"text before the root", "<?xml version=\"1.0\"?>x<quorel/>", false},
      {"an attribute twice", Doc("<a n=\"1\" n=\"2\"/>" + Key), false},
      {"an attribute twice among many", Doc("<a" + Many + " a3=\"\"/>" + Key), false},
      {"a bare & in text", Doc("<section name=\"S\"><key name=\"k\">a & b</key></section>"), false},
      {"an attribute twice in a key",
       Doc("<section name=\"S\"><key name=\"k\" name=\"j\">v</key>"
           "</section>"),
       false},
      {"a bare & in an attribute", Doc("<section name=\"a&b\"><key name=\"k\">v</key></section>"),
       false},
      {"an entity without ;", Doc("<section name=\"S\"><key name=\"k\">&amp</key></section>"),
       false},
      {"a character reference without ;",
       Doc("<section name=\"S\"><key name=\"k\">&#65</key></section>"), false},
      {"a capital X", Doc("<section name=\"S\"><key name=\"k\">&#X41;</key></section>"), false},
      {"no digits", Doc("<section name=\"S\"><key name=\"k\">&#;</key></section>"), false},
      {"beyond Unicode, wrapping to 1",
       Doc("<section name=\"S\"><key name=\"k\">&#4294967297;</key></section>"), false},
      {"beyond Unicode, wrapping to A",
       Doc("<section name=\"S\"><key name=\"k\">&#x100000041;</key></section>"), false},
      {"just beyond Unicode", Doc("<section name=\"&#x110000;\"><key name=\"k\">v</key></section>"),
       false},
      {"< in an attribute", Doc("<section name=\"a<b\"><key name=\"k\">v</key></section>"), false},
      {"]]> in text", Doc("<section name=\"S\"><key name=\"k\">a]]>b</key></section>"), false},
      {"-- in a comment", Doc("<!-- a -- b -->" + Key), false},
      {"a comment ending in ---", Doc("<!-- a --->" + Key), false},
      {"attributes without a blank between", Doc("<a x=\"1\"y=\"2\"/>" + Key), false},
  };
  test::TTempDir Dir;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string File = (Dir.Path() / "doc.xml").string();
    test::WriteBytes(File, Case.Text);
    std::string Output;
    // xmllint exits with 0 for a well-formed document. This checks the table itself: if it fails,
    // the expectation in the case is in doubt, while a failure of the load below points to the
    // store.
    EXPECT_EQ(test::RunShell("xmllint --noout " + test::ShellQuote(File), &Output) == 0,
              Case.WellFormed)
        << "xmllint: " << Output;
    TQuorel Store;
    Store.SetAutoSave(false);
    EXPECT_EQ(test::LoadBytes(Store, Case.Text), Case.WellFormed) << Store.LastError();
    if (!Case.WellFormed) {
      // Nothing is kept of a malformed document, even when the fault comes after the root and all
      // its sections could have been read.
      EXPECT_EQ(Entries(Store), TEntries{});
      EXPECT_NE(Store.LastError().find("at byte "), std::string::npos) << Store.LastError();
    }
  }
}

// A reference to an entity no DOCTYPE declares is kept as the text it is, and the save writes
// that text back so that it loads the same.
TEST(Document, UndeclaredEntityStaysTextThroughASave) {
  TQuorel Store;
  Store.SetAutoSave(false);
  ASSERT_TRUE(test::LoadBytes(
      Store, Doc("<section name=\"&nbsp;\"><key name=\"a&copy;b\">x&nbsp;y&lt;</key></section>")))
      << Store.LastError();
  // The predefined "&lt;" is resolved to "<", while the unknown references keep their "&", name
  // and semicolon, in names as well as in values.
  const TEntries Expected = {"[&nbsp;]", "a&copy;b=x&nbsp;y<"};
  ASSERT_EQ(Entries(Store), Expected);
  const std::string Text = Store.SaveToString();
  // The save escapes the "&" of the kept text, so "&copy;" is written as "&amp;copy;". The next
  // load resolves "&amp;" and finds plain text after it, which gives "&copy;" again instead of
  // another unknown reference.
  EXPECT_NE(Text.find("<key name=\"a&amp;copy;b\">x&amp;nbsp;y&lt;</key>"), std::string::npos)
      << Text;
  // Both forms of saving are read back, the string and the bytes, since each has its own encoding.
  for (const bool AsText : {false, true}) {
    TQuorel Again;
    Again.SetAutoSave(false);
    ASSERT_TRUE(AsText ? Again.LoadFromString(Text)
                       : test::LoadBytes(Again, test::SavedBytes(Store)))
        << Again.LastError();
    EXPECT_EQ(Entries(Again), Expected);
  }
}

// A caller's stream may throw anything from Read; the load still ends with a reason and an
// empty store, and nothing escapes.
class TThrowingStream : public TStream {
public:
  // The throw is passed in as a function because the tests throw values of unrelated types, among
  // them an int, which could not be held in one exception member.
  explicit TThrowingStream(std::function<void()> Throw) : FThrow(std::move(Throw)) {}
  std::size_t Read(void*, std::size_t) override {
    FThrow();
    return 0;
  }
  void Write(const void*, std::size_t) override {}
  // A size above zero promises content, so that the load has a reason to call Read, where the
  // throw happens.
  std::size_t Size() const override { return 100; }
  void SetSize(std::size_t) override {}

private:
  std::function<void()> FThrow;
};

// A class type outside the std::exception hierarchy. A handler for std::exception does not catch
// it, just as it does not catch the int.
struct TNotAnException {};

TEST(Document, AStreamThrowingAnythingFailsTheLoad) {
  const std::pair<std::function<void()>, std::string> Cases[] = {
      {[] { throw 42; }, "not a std::exception"},
      {[] { throw TNotAnException{}; }, "not a std::exception"},
      {[] { throw std::runtime_error("the disk went away"); }, "the disk went away"},
  };
  for (const auto& [Throw, Says] : Cases) {
    SCOPED_TRACE(Says);
    TQuorel Store;
    Store.SetAutoSave(false);
    Store.Section("before").WriteString("k", "v");
    TThrowingStream Stream(Throw);
    // Starts as true so that the check for false also fails if the assignment is never reached.
    bool Loaded = true;
    EXPECT_NO_THROW(Loaded = Store.LoadFromStream(Stream));
    EXPECT_FALSE(Loaded);
    EXPECT_NE(Store.LastError().find(Says), std::string::npos) << Store.LastError();
    EXPECT_EQ(Entries(Store), TEntries{});
  }
}

// A name the document cannot carry is named whole in the refusal, its NUL and control characters
// escaped, so that the message neither stops at the NUL nor sends the ESC to a terminal.
TEST(Document, RefusalsShowTheNameWhole) {
  // The explicit length keeps all four bytes, the NUL included. In Esc it is the final FF that
  // makes the name unwritable: control characters such as ESC are saved and loaded without
  // trouble, so without it there would be no refusal to look at.
  const std::string Nul("a\0b\xFF", 4), Esc = "\x1b[31mred\xFF";
  const std::pair<std::string, std::string> Cases[] = {
      {Nul, "\"a\\0b\\xff\""},
      {Esc, "\"\\x1b[31mred\\xff\""},
  };
  test::TTempDir Dir;
  for (const auto& [Name, Shown] : Cases) {
    for (const bool InSection : {false, true}) {
      SCOPED_TRACE(Shown + (InSection ? " as a section" : " as a key"));
      TQuorel Store;
      Store.SetAutoSave(false);
      Store.Section(InSection ? Name : "S").WriteString(InSection ? "k" : Name, "v");
      // A bad key is reported together with its section, as in section "S", key "a\0b\xff", while
      // a bad section name stands alone.
      const std::string Says = (InSection ? "section " : "section \"S\", key ") + Shown;
      try {
        TMemoryStream Stream;
        Store.SaveToStream(Stream);
        ADD_FAILURE() << "the save did not refuse the name";
      } catch (const std::runtime_error& Error) {
        const std::string Message = Error.what();
        EXPECT_NE(Message.find(Says), std::string::npos) << Message;
        // The set to search for also has an explicit length, because its second character is the
        // NUL.
        EXPECT_EQ(Message.find_first_of(std::string("\x1b\0", 2)), std::string::npos) << Message;
      }
      // Saving to a file reports the same refusal in another way: it returns false and leaves the
      // text in LastError instead of throwing.
      EXPECT_FALSE(Store.SaveToFile((Dir.Path() / "s.quorel").string()));
      EXPECT_NE(Store.LastError().find(Says), std::string::npos) << Store.LastError();
    }
  }
}

} // namespace
} // namespace quorel
