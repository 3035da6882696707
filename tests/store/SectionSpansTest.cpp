// A document of the plain shape is parsed one section element at a time; any other is parsed
// whole. Both must load the same store and fail with the same message at the same place, however
// the markup inside a section hides its end tags.
#include "SectionSpans.h"
#include "TestSupport.h"

namespace quorel::test {

namespace {

struct TLoad {
  bool Loaded;
  std::string Error;
  std::string Entries; // "[section]" and "name=value" lines, in store order
};

TLoad Load(const std::string& Text) {
  TQuorel Store;
  Store.SetAutoSave(false);
  TLoad Out{Store.LoadFromString(Text), Store.LastError(), {}};
  for (int S = 0; S < Store.SectionCount(); ++S) {
    TQuorelSection& Section = Store.Sections(S);
    Out.Entries += "[" + Section.Name() + "]\n";
    for (int K = 0; K < Section.KeyCount(); ++K)
      Out.Entries += Section.Keys(K).Name() + "=" + Section.Keys(K).AsString() + "\n";
  }
  return Out;
}

std::string Document(std::string_view Body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<quorel>" +
         std::string(Body) + "\r\n</quorel>\r\n";
}

struct TCase {
  const char* Name;
  std::string_view Body;
  bool Loads;
};

// Markup inside sections that a reading of tags alone could take for a section's end, values
// and names of every kind, and failures of the parse and of the walk, early and late.
const TCase Cases[] = {
    {"Plain",
     "<section name=\"a\"><key name=\"k\">v</key></section>\r\n  <section name=\"b\">"
     "<key name=\"k\">w</key><key name=\"j\">x</key></section>",
     true},
    {"RepeatedSectionsMerge",
     "<section name=\"a\"><key name=\"k\">1</key></section><section "
     "name=\"a\"><key name=\"j\">2</key><key name=\"k\">3</key></section>",
     true},
    {"GreaterThanAndEndTagInAttributes",
     "<section name=\"a>b\"><key name=\"x&lt;/section&gt;y\">v</key><key name='z>'>w</key>"
     "</section>",
     true},
    {"QuotesOfTheOtherKind", "<section name='a\"b'><key name=\"c'd\">v\"w'</key></section>", true},
    {"CommentHidingAnEndTag",
     "<section name=\"a\"><!-- </section> <section name=\"no\"> --><key name=\"k\">v</key>"
     "</section>",
     true},
    {"CdataHidingAnEndTag",
     "<section name=\"a\"><key name=\"k\"><![CDATA[</key></section><x>]]></key></section>", true},
    {"InstructionHidingAnEndTag",
     "<section name=\"a\"><?pi </section> ?><key name=\"k\">v</key></section>", true},
    {"EmptyElements",
     "<section name=\"e\"/><section name=\"a\"><key name=\"k\"/><key name=\"j\">v</key>"
     "<key name=\"s\" />"
     "</section><section name=\"f\" />",
     true},
    {"OtherElementsInASection",
     "<section name=\"a\"><group><key name=\"in\">v</key><section name=\"x\"/></group>"
     "<key name=\"k\">w</key>text<other a=\"1\"/></section>",
     true},
    {"EscapesAndBlanks",
     "<section name=\"a&#xA;b\"><key name=\"k\">x &amp; y &lt; z &gt; &quot;</key>"
     "<key name=\"b\">   </key><key name=\"c\">a&amp;#xD;&amp;#xA;b</key></section>",
     true},
    {"BlanksAroundEndTags", "<section name=\"a\" ><key name=\"k\" >v</key ></section\r\n>", true},
    {"MismatchedEndTag",
     "<section name=\"a\"><key name=\"k\">v</key></section><section name=\"b\"><key "
     "name=\"k\">v</section></key>",
     false},
    {"EndTagOfTheRootInASection", "<section name=\"a\"><key name=\"k\">v</key></quorel>", false},
    {"BadAttributeInALaterSection",
     "<section name=\"a\"><key name=\"k\">v</key></section><section name=\"b\"><key "
     "name=k>v</key></section>",
     false},
    {"UnknownEntity", "<section name=\"a\"><key name=\"k\">&nope;</key></section>", true},
    {"KeyHoldingAComment",
     "<section name=\"a\"><key name=\"k\">v</key></section><section name=\"b\"><key "
     "name=\"c\"><!--x--></key></section>",
     false},
    {"KeyWithoutName", "<section name=\"a\"><key>v</key></section>", false},
    {"SectionWithoutName", "<section><key name=\"k\">v</key></section>", false},
    // The walk's failure in the first section counts only if the rest parses: here it does not.
    {"WalkFailureBeforeAParseFailure",
     "<section name=\"a\"><key name=\"k\">v</key><key>v</key></section><section "
     "name=\"b\"><key name=\"k\">v</section></key>",
     false},
    {"WalkFailureBeforeWellFormedSections",
     "<section name=\"a\"><key name=\"k\">v</key><key>v</key></section><section "
     "name=\"b\"><key name=\"k\">v</key></section>",
     false},
};

} // namespace

TEST(SectionSpans, SectionBySectionLoadsAndFailsAsTheWholeDocument) {
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Plain = Document(Case.Body);
    // A comment after the root leaves the meaning alone but not the plain shape.
    const std::string Whole = Plain + "<!-- -->";
    std::vector<detail::TSectionSpan> Spans;
    ASSERT_TRUE(detail::FindSectionSpans(Plain, true, Spans)) << "not taken section by section";
    ASSERT_FALSE(detail::FindSectionSpans(Whole, true, Spans));
    const TLoad BySection = Load(Plain);
    const TLoad ByWhole = Load(Whole);
    EXPECT_EQ(BySection.Loaded, Case.Loads) << BySection.Error;
    EXPECT_EQ(BySection.Loaded, ByWhole.Loaded);
    EXPECT_EQ(BySection.Error, ByWhole.Error);
    EXPECT_EQ(BySection.Entries, ByWhole.Entries);
  }
}

// Text of any other shape is left to the parse of the whole document.
TEST(SectionSpans, OtherShapesAreParsedWhole) {
  const std::string Section = "<section name=\"a\"><key name=\"k\">v</key></section>";
  const std::string Declaration = "<?xml version=\"1.0\"?>";
  const struct {
    const char* Name;
    std::string Text;
    bool Declared;
  } Shapes[] = {
      {"CommentBeforeTheRoot", "<!-- c --><quorel>" + Section + "</quorel>", false},
      {"RootWithAttributes", "<quorel a=\"1\">" + Section + "</quorel>", false},
      {"OtherRoot", "<settings>" + Section + "</settings>", false},
      {"EmptyRoot", "<quorel/>", false},
      {"CommentBetweenSections", "<quorel>" + Section + "<!-- c -->" + Section + "</quorel>",
       false},
      {"TextBetweenSections", "<quorel>" + Section + "x" + Section + "</quorel>", false},
      {"OtherElementInTheRoot", "<quorel><other/>" + Section + "</quorel>", false},
      {"DoctypeInASection", "<quorel><section name=\"a\"><!DOCTYPE x></section></quorel>", false},
      {"SectionNotClosed", "<quorel><section name=\"a\"><key name=\"k\">v</key>", false},
      {"TextAfterTheRoot", "<quorel>" + Section + "</quorel>x", false},
      {"SecondRoot", "<quorel>" + Section + "</quorel><quorel/>", false},
      // A quoted value of the declaration may hold "?>" and markup.
      {"DeclarationWithAQuotedEnd",
       "<?xml version=\"?><quorel><section name='a'>\" ?><quorel>" + Section + "</quorel>", true},
      {"DeclarationNotClosedByQuestionMark",
       "<?xml version=\"1.0\"><quorel>" + Section + "</quorel>", true},
      {"UnclosedQuoteInASection", "<quorel><section name=\"a></section></quorel>", false},
  };
  for (const auto& Shape : Shapes) {
    std::vector<detail::TSectionSpan> Spans;
    EXPECT_FALSE(detail::FindSectionSpans(Shape.Text, Shape.Declared, Spans)) << Shape.Name;
  }
  // The same sections in the plain shape are found, each from its "<" to its end tag's ">".
  const std::string Plain = Declaration + "\n<quorel>\n  " + Section + "\n  " + Section +
                            "<section name=\"e\"/></quorel>\n";
  std::vector<detail::TSectionSpan> Spans;
  ASSERT_TRUE(detail::FindSectionSpans(Plain, true, Spans));
  ASSERT_EQ(Spans.size(), 3u);
  for (std::size_t I = 0; I < 2; ++I)
    EXPECT_EQ(Plain.substr(Spans[I].Begin, Spans[I].End - Spans[I].Begin), Section);
  EXPECT_EQ(Plain.substr(Spans[2].Begin, Spans[2].End - Spans[2].Begin), "<section name=\"e\"/>");
}

} // namespace quorel::test
