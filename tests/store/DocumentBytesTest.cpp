// The saved document byte for byte against the same document built element by element and
// written by pugixml's serializer: every character in every place, text longer than any buffer,
// and random stores.
#include "TestSupport.h"

#include <pugixml.hpp>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quorel {
namespace {

// The document as an XML library builds it: indentation text between the elements, the
// declaration set after the elements exist.
std::string Serialized(TQuorel& Store, bool Utf8Text) {
  pugi::xml_document Document;
  pugi::xml_node Root = Document.append_child("quorel");
  for (int S = 0; S < Store.SectionCount(); ++S) {
    TQuorelSection& Section = Store.Sections(S);
    Root.append_child(pugi::node_pcdata).set_value("\r\n  ");
    pugi::xml_node SectionNode = Root.append_child("section");
    SectionNode.append_attribute("name").set_value(EncodeLineBreaks(Section.Name()).c_str());
    for (int K = 0; K < Section.KeyCount(); ++K) {
      TQuorelKey& Key = Section.Keys(K);
      SectionNode.append_child(pugi::node_pcdata).set_value("\r\n    ");
      pugi::xml_node KeyNode = SectionNode.append_child("key");
      KeyNode.append_attribute("name").set_value(EncodeLineBreaks(Key.Name()).c_str());
      const std::string Value = Key.AsString();
      if (!Value.empty())
        KeyNode.append_child(pugi::node_pcdata).set_value(EncodeLineBreaks(Value).c_str());
    }
    if (Section.KeyCount() > 0) SectionNode.append_child(pugi::node_pcdata).set_value("\r\n  ");
  }
  if (Store.SectionCount() > 0) Root.append_child(pugi::node_pcdata).set_value("\r\n");
  pugi::xml_node Declaration = Document.prepend_child(pugi::node_declaration);
  Declaration.append_attribute("version").set_value("1.0");
  Declaration.append_attribute("encoding").set_value(Utf8Text ? "UTF-8" : "UTF-16");
  Declaration.append_attribute("standalone").set_value("yes");
  Document.insert_child_after(pugi::node_pcdata, Declaration).set_value("\r\n");
  if (Utf8Text) Document.append_child(pugi::node_pcdata).set_value("\r\n");
  std::ostringstream Out;
  if (Utf8Text)
    Document.save(Out, "", pugi::format_raw, pugi::encoding_utf8);
  else
    Document.save(Out, "", pugi::format_raw | pugi::format_write_bom, pugi::encoding_utf16_le);
  return Out.str();
}

void ExpectSerializerBytes(TQuorel& Store) {
  TMemoryStream Bytes;
  Store.SaveToStream(Bytes);
  const std::string Expected = Serialized(Store, false);
  // On a mismatch, say where instead of printing megabytes.
  const std::string_view Got = Bytes.View();
  const auto Diverge = std::mismatch(Got.begin(), Got.end(), Expected.begin(), Expected.end());
  EXPECT_TRUE(Got == Expected) << "UTF-16 differs at byte " << (Diverge.first - Got.begin())
                               << " of " << Got.size() << " (expected " << Expected.size() << ")";

  TStringStream Text;
  Store.SaveToStream(Text);
  const std::string ExpectedText = Serialized(Store, true);
  const auto TextDiverge = std::mismatch(Text.DataString().begin(), Text.DataString().end(),
                                         ExpectedText.begin(), ExpectedText.end());
  EXPECT_TRUE(Text.DataString() == ExpectedText)
      << "UTF-8 differs at byte " << (TextDiverge.first - Text.DataString().begin());
}

TEST(DocumentBytes, EveryCharacterInEveryPlace) {
  std::vector<std::string> Texts;
  for (int C = 1; C < 128; ++C) Texts.push_back("a" + std::string(1, static_cast<char>(C)) + "b");
  // Two, three and four bytes of UTF-8 (the last of three XML allows is U+FFFD), the last a
  // surrogate pair in UTF-16.
  for (const char* Wide :
       {"\xC3\xA9", "\xE2\x82\xAC", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
    Texts.push_back(std::string("x") + Wide + "y");
  Texts.push_back("");
  Texts.push_back("\r\n\t&amp;#xD;");
  for (const std::string& Text : Texts) {
    SCOPED_TRACE(testing::PrintToString(Text));
    TQuorel Store;
    Store.Section(Text).WriteString("k", "v");
    Store.Section("S").WriteString(Text, "v");
    Store.Section("T").WriteString("k", Text);
    Store.Section("T").WriteString("empty", "");
    ExpectSerializerBytes(Store);
  }
}

TEST(DocumentBytes, SpecialCharacterAtEveryOffsetOfShortText) {
  // Names and values are written in blocks of sixteen and eight bytes, the last block overlapping.
  for (std::size_t Length = 1; Length <= 40; ++Length)
    for (std::size_t At = 0; At < Length; ++At)
      for (const char* Special : {"&", "\"", ">", "\x01", "\xC3\xA9"}) {
        SCOPED_TRACE(testing::Message() << Length << " " << At << " " << Special);
        std::string Text(Length, 'q');
        Text.replace(At, 1, Special);
        TQuorel Store;
        Store.Section("S").WriteString(Text, Text);
        ExpectSerializerBytes(Store);
        if (testing::Test::HasFailure()) return;
      }
}

TEST(DocumentBytes, SpecialCharactersAtEveryOffsetOfLongText) {
  // Runs that cross every alignment and the writer's buffer, with a character to escape or widen
  // at the start, in the middle and at the end.
  for (const std::size_t Length : {15u, 16u, 17u, 31u, 32u, 33u, 70001u, 2200000u}) {
    for (const char* Special :
         {"&", "<", ">", "\"", "\t", "\x01", "\xC3\xA9", "\xF0\x9F\x98\x80"}) {
      SCOPED_TRACE(testing::Message() << Length << " " << testing::PrintToString(Special));
      std::string Text(Length, 'q');
      Text.insert(0, Special);
      Text.insert(Text.size() / 2, Special);
      Text.append(Special);
      TQuorel Store;
      Store.Section("S").WriteString(Text, Text);
      ExpectSerializerBytes(Store);
    }
  }
}

TEST(DocumentBytes, RandomStores) {
  std::mt19937 Random(20261222);
  const std::string Ascii = "abcXYZ09 _-.&<>\"'\t\r\n\x01\x1F";
  const char* const Wide[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  auto RandomText = [&](std::size_t Max) {
    std::string Text;
    const std::size_t Length = Random() % (Max + 1);
    for (std::size_t I = 0; I < Length; ++I) {
      const std::size_t Pick = Random() % (Ascii.size() + 3);
      if (Pick < Ascii.size())
        Text += Ascii[Pick];
      else
        Text += Wide[Pick - Ascii.size()];
    }
    return Text;
  };
  for (int Round = 0; Round < 20; ++Round) {
    TQuorel Store;
    const int Sections = static_cast<int>(Random() % 6);
    for (int S = 0; S < Sections; ++S) {
      TQuorelSection& Section = Store.Section(RandomText(12));
      const int Keys = static_cast<int>(Random() % 30);
      for (int K = 0; K < Keys; ++K) Section.WriteString(RandomText(12), RandomText(200));
    }
    ExpectSerializerBytes(Store);
  }
}

TEST(DocumentBytes, BinaryContentGoesOutAsItsText) {
  std::mt19937 Random(7);
  std::string Blob(200000, '\0');
  for (char& C : Blob) C = static_cast<char>(Random());
  TQuorel Store;
  Store.Section("Files").Key("blob").AsStream().Write(Blob.data(), Blob.size());
  Store.Section("Files").WriteString("name", "blob.bin");
  ExpectSerializerBytes(Store);
}

} // namespace
} // namespace quorel
