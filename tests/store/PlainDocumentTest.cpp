// The direct reading of documents of the store's own shape against the XML parser's: for every
// text, both must fill the store alike and fail alike, with the same message at the same place.
#include "PlainDocument.h"
#include "Document.h"
#include "TestSupport.h"

namespace quorel::test {

namespace {

struct TOutcome {
  bool Loaded = false;
  std::string Error;
  TEntries Entries;
  bool operator==(const TOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const TOutcome& O) {
  Out << (O.Loaded ? "loaded" : "failed: " + O.Error);
  for (const std::string& Entry : O.Entries) Out << "\n" << Entry;
  return Out;
}

TOutcome Read(std::string_view Text, detail::TReading Reading) {
  TQuorel Store;
  Store.SetAutoSave(false);
  TOutcome Out;
  try {
    detail::ReadDocument({reinterpret_cast<const std::uint8_t*>(Text.data()), Text.size()}, Store,
                         Reading);
    Out.Loaded = true;
  } catch (const std::exception& Error) {
    Out.Error = Error.what();
  }
  Out.Entries = Entries(Store);
  return Out;
}

// Both readings of Text; a mismatch fails the test with the text that shows it.
void ExpectSameReading(std::string_view Text) {
  const TOutcome Direct = Read(Text, detail::TReading::Direct);
  const TOutcome Parsed = Read(Text, detail::TReading::ParserOnly);
  EXPECT_EQ(Direct, Parsed) << "text: " << QuoteName(Text);
}

// Every construct the direct reading takes: both quote kinds, blanks around "=" and before the
// tag's end, every predefined entity and character references of one to four UTF-8 bytes in
// names and values, line-break escapes, raw tabs, line breaks and control characters in text,
// "]" and ">" in text, empty keys and sections (the purge drops them), a section emptied and met
// again, repeated sections and keys (merged, overwritten), names that differ in case alone.
const std::string RichDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<quorel>\r\n"
    "  <section name=\"Main\">\r\n"
    "    <key name=\"Plain\">value</key>\r\n"
    "    <key name='Single'>it's</key>\r\n"
    "    <key  name = \"Spaced\"  >a b</key>\r\n"
    "    <key name=\"Entities &amp;&lt;&gt;&quot;&apos;\">&amp;&lt;&gt;&quot;&apos;</key>\r\n"
    "    <key name=\"&#65;&#x42;&#xe9;&#x20AC;&#x1F600;\">&#97;&#xE9;&#8364;&#128512;</key>\r\n"
    "    <key name=\"Lines&amp;#xD;&amp;#xA;\">one&amp;#xD;&amp;#xA;two&amp;#xa;</key>\r\n"
    "    <key name=\"Raw\">tab\there\nline\x01 ] ]] > end</key>\r\n"
    "    <key name=\"Blanks\">   </key>\r\n"
    "    <key name=\"Empty\"></key>\r\n"
    "    <key name=\"Closed\"/>\r\n"
    "    <key name=\"plain\">second of its name in another case</key>\r\n"
    "    <key name=\"Plain\">overwritten</key>\r\n"
    "  </section>\r\n"
    "  <section name=\"Gone\"/>\r\n"
    "  <section name=\"Later\" />\r\n"
    "  <section name=\"Main\"><key name=\"Merged\">in</key></section>\r\n"
    "  <section name=\"LATER\"><key name=\"k\">placed where Later stood</key></section>\r\n"
    "  <section name=\"\xE4\xB8\xAD\xE6\x96\x87\"><key name=\"\xC3\xA9\">\xF0\x9F\x98\x80</key>"
    "</section>\r\n"
    "</quorel>\r\n";

} // namespace

TEST(PlainDocument, ReadsTheStoresOwnShapeWhole) {
  detail::TPlainReader Reader(RichDocument.data(), RichDocument.size(), true);
  ASSERT_TRUE(Reader.Start());
  detail::TPlainSection Section;
  std::vector<std::string> Found;
  detail::TPlainReader::TStep Step;
  while ((Step = Reader.Next(Section)) == detail::TPlainReader::TStep::Section) {
    Found.push_back("[" + std::string(Section.Name) + "]");
    for (const detail::TPlainKey& Key : Section.Keys)
      Found.push_back(std::string(Key.Name) + "=" + std::string(Key.Value));
  }
  ASSERT_EQ(Step, detail::TPlainReader::TStep::End) << "stopped at byte " << Reader.At();
  const std::vector<std::string> Expected = {
      "[Main]",
      "Plain=value",
      "Single=it's",
      "Spaced=a b",
      "Entities &<>\"'=&<>\"'",
      "AB\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80=a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
      "Lines&#xD;&#xA;=one&#xD;&#xA;two&#xa;",
      "Raw=tab\there\nline\x01 ] ]] > end",
      "Blanks=   ",
      "Empty=",
      "Closed=",
      "plain=second of its name in another case",
      "Plain=overwritten",
      "[Gone]",
      "[Later]",
      "[Main]",
      "Merged=in",
      "[LATER]",
      "k=placed where Later stood",
      "[\xE4\xB8\xAD\xE6\x96\x87]",
      "\xC3\xA9=\xF0\x9F\x98\x80",
  };
  EXPECT_EQ(Found, Expected);
  ExpectSameReading(RichDocument);
  // The store made of it, under either case rule.
  const TOutcome Direct = Read(RichDocument, detail::TReading::Direct);
  EXPECT_TRUE(Direct.Loaded) << Direct.Error;
  // The section emptied and met again stands where and as it was first named.
  const auto Later = std::find(Direct.Entries.begin(), Direct.Entries.end(), "[Later]");
  ASSERT_NE(Later, Direct.Entries.end()) << Direct;
  EXPECT_EQ(Later[1], "k=placed where Later stood") << Direct;
}

// Cut anywhere, the text fails alike both ways; a byte replaced anywhere by one that means
// something in markup gives the same store or the same failure both ways, whether the direct
// reading takes the result or leaves it, or the rest of it, to the parser.
TEST(PlainDocument, EveryCutAndEveryChangedByteReadsAsTheParserReadsIt) {
  for (std::size_t Size = 0; Size < RichDocument.size(); ++Size)
    ExpectSameReading(std::string_view(RichDocument).substr(0, Size));
  const std::string_view Bytes[] = {"<",  ">",  "&", "\"", "'", "/", "]", "=", " ",    "\r",
                                    "\t", "\n", "#", "x",  ";", "!", "?", "-", "\x01", "K"};
  for (std::size_t At = 0; At < RichDocument.size(); ++At)
    for (const std::string_view Byte : Bytes) {
      std::string Changed = RichDocument;
      Changed.replace(At, 1, Byte);
      ExpectSameReading(Changed);
      if (::testing::Test::HasFailure()) return;
    }
}

// What the direct reading leaves to the parser, anywhere in the text: the first section, a later
// one, after the root; and what the parser then finds wrong.
TEST(PlainDocument, WhatItDoesNotTakeGoesToTheParser) {
  const std::string Good = "<section name=\"a\"><key name=\"k\">v</key></section>";
  const std::string_view Others[] = {
      "<!-- c -->",
      "<?pi x?>",
      "text",
      "<section name=\"c\"><![CDATA[x]]></section>",
      "<section name=\"c\"><key name=\"k\"><![CDATA[<v>]]></key></section>",
      "<section name=\"c\"><key name=\"k\">v<!--c--></key></section>",
      "<section name=\"c\"><key name=\"k\">&nbsp;</key></section>",
      "<section name=\"c\" extra=\"1\"><key name=\"k\">v</key></section>",
      "<section name=\"c\"><key id=\"1\" name=\"k\">v</key></section>",
      "<section name=\"c\"><key name=\"k\">v</key ></section>",
      "<section name=\"c\"><key name=\"a\tb\">v</key></section>",
      "<section name=\"c\"><key name=\"k\">a\r\nb\rc</key></section>",
      "<section name=\"c\"><group/><key name=\"k\">v</key></section>",
      "<section name=\"c\">x<key name=\"k\">v</key></section>",
      "<section name=\"c\"><key name=\"k\">]]></key></section>",
      "<section name=\"c\"><key name=\"k\">&#0;</key></section>",
      "<section name=\"c\"><key name=\"k\">&#x110000;</key></section>",
      "<section name=\"c\"><key name=\"k\">&#65</key></section>",
      "<section name=\"c\"><key name=\"k\">a & b</key></section>",
      "<section name=\"c&lt<\"><key name=\"k\">v</key></section>",
      "<section name=\"c\"><key name=\"k\" name=\"j\">v</key></section>",
      "<section name=\"c\"><key name=\"k\">v</section></key>",
      "<section name=\"c\"><key name=\"k\">v</key></section></quorel>x",
      "</quorel><quorel>",
      "</quorel><?xml version=\"1.0\"?>",
      "<section name=\"c\"><!DOCTYPE x></section>",
  };
  for (const std::string_view Other : Others)
    for (const std::string& Text :
         {"<quorel>" + std::string(Other) + Good + "</quorel>",
          "<quorel>" + Good + "\r\n  " + Good + std::string(Other) + Good + "\r\n</quorel>",
          "<quorel>" + Good + "</quorel>" + std::string(Other)}) {
      SCOPED_TRACE(Text);
      ExpectSameReading(Text);
    }
}

} // namespace quorel::test

namespace quorel::test {

// Past the first megabytes the text read is given back as the store fills; what the parser reads
// of the rest, and where what it finds wrong stands, is as in a reading of the whole text.
TEST(PlainDocument, TheRestOfALargeDocumentReadsAsTheParserReadsIt) {
  std::string Body;
  for (int S = 0; Body.size() < (9u << 20); ++S) {
    Body += "\r\n  <section name=\"S" + std::to_string(S) + "\">";
    for (int K = 0; K < 100; ++K)
      Body += "\r\n    <key name=\"K" + std::to_string(K) + "\">value &amp; more</key>";
    Body += "\r\n  </section>";
  }
  const std::string Head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<quorel>";
  const std::string Last = "<section name=\"last\"><key name=\"k\">v</key></section>";
  for (const std::string& Tail :
       std::vector<std::string>{"<!-- a comment -->" + Last, "<?pi?>" + Last,
                                "<section name=\"c\"><key>v</key></section>",
                                "<section name=\"c\"><key name=\"k\">a & b</key></section>",
                                "<section name=\"c\"><key name=\"k\">v</section></key>",
                                Last + "</quorel>x", "<section name=\"c\" a=\"1\" a=\"2\"/>"}) {
    SCOPED_TRACE(Tail);
    ExpectSameReading(Head + Body + Tail + "\r\n</quorel>\r\n");
  }
}

} // namespace quorel::test
