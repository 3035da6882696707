// Files larger than the pieces a load reads at a time: characters and errors across the seams.
#include "Encoding.h"
#include "TestSupport.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace quorel::test {
namespace {

constexpr std::size_t Piece = 1 << 20; // what a load reads at a time

// UTF-16 LE with a byte-order mark, of UTF-8 text with characters up to U+10FFFF.
std::string ToUtf16Le(std::string_view Utf8) {
  std::string Out = "\xFF\xFE";
  auto Unit = [&](std::uint32_t U) {
    Out.push_back(static_cast<char>(U & 0xFF));
    Out.push_back(static_cast<char>(U >> 8));
  };
  for (std::size_t I = 0; I < Utf8.size();) {
    const auto B = static_cast<unsigned char>(Utf8[I]);
    const std::size_t Length = B < 0x80 ? 1 : B < 0xE0 ? 2 : B < 0xF0 ? 3 : 4;
    std::uint32_t C = Length == 1 ? B : B & (0xFF >> (Length + 1));
    for (std::size_t K = 1; K < Length; ++K) C = (C << 6) | (Utf8[I + K] & 0x3F);
    I += Length;
    if (C < 0x10000) {
      Unit(C);
    } else {
      Unit(0xD800 + ((C - 0x10000) >> 10));
      Unit(0xDC00 + ((C - 0x10000) & 0x3FF));
    }
  }
  return Out;
}

const std::string Before = "<quorel><section name=\"S\"><key name=\"K\">";

// A document whose value puts Middle at byte At of its UTF-16 form.
std::string Utf16With(std::string_view Middle, std::size_t At, std::string_view After = "") {
  const std::size_t Fill = (At - 2) / 2 - Before.size();
  return ToUtf16Le(Before + std::string(Fill, 'a') + std::string(Middle) + "b</key>" +
                   std::string(After) + "</section></quorel>");
}

// Bytes handed out in the pieces asked for, as a load reads a file.
class TPieces {
public:
  explicit TPieces(const std::string& Bytes) : FBytes(Bytes) {}
  std::size_t operator()(std::uint8_t* Buffer, std::size_t Count) {
    const std::size_t N = std::min(Count, FBytes.size() - FAt);
    std::memcpy(Buffer, FBytes.data() + FAt, N);
    FAt += N;
    return N;
  }
  // The first piece, as a load reads the head before the rest.
  std::vector<std::uint8_t> First() {
    std::vector<std::uint8_t> Head(Piece);
    Head.resize((*this)(Head.data(), Head.size()));
    return Head;
  }

private:
  const std::string& FBytes;
  std::size_t FAt = 0;
};

// The same document in the compressed container, which a load inflates piece by piece.
std::string Packed(std::string_view Document) {
  TMemoryStream Plain;
  Plain.Write(Document.data(), Document.size());
  Plain.SetPosition(0);
  TMemoryStream Container;
  CompressStream(Plain, Container);
  return std::string(Container.View());
}

TEST(LargeFile, CharactersAcrossTheSeamsLoad) {
  TTempDir Dir;
  const std::string Emoji = "\xF0\x9F\x98\x80"; // a surrogate pair in UTF-16
  const std::string Han = "\xE4\xB8\xAD";
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::string Value;
  } Cases[] = {
      {"surrogate pair split by the seam", Utf16With(Emoji, Piece - 2),
       std::string((Piece - 4) / 2 - Before.size(), 'a') + Emoji + "b"},
      {"pair just after the seam", Utf16With(Emoji, Piece),
       std::string((Piece - 2) / 2 - Before.size(), 'a') + Emoji + "b"},
      {"two seams", Utf16With(Han + Emoji, 2 * Piece - 4),
       std::string((2 * Piece - 6) / 2 - Before.size(), 'a') + Han + Emoji + "b"},
  };
  for (const TCase& Case : Cases)
    for (const bool Compressed : {false, true}) {
      SCOPED_TRACE(std::string(Case.Name) + (Compressed ? ", compressed" : ""));
      const std::string File = Dir.File("big.quorel");
      WriteBytes(File, Compressed ? Packed(Case.Bytes) : Case.Bytes);
      TQuorel Store(File);
      Store.SetAutoSave(false);
      ASSERT_EQ(Store.LastError(), "");
      EXPECT_EQ(Store.Compress(), Compressed);
      EXPECT_TRUE(Store.Section("S").ReadString("K") == Case.Value);
    }

  // UTF-8 across the seam, and the same store saved and loaded back.
  const std::string Value = std::string(Piece - 100, 'x') + Han + Emoji + std::string(300, 'y');
  const std::string Utf8File = Dir.File("utf8.quorel");
  WriteBytes(Utf8File, Before + Value + "</key></section></quorel>");
  TQuorel Utf8(Utf8File);
  Utf8.SetAutoSave(false);
  EXPECT_TRUE(Utf8.Section("S").ReadString("K") == Value) << Utf8.LastError();
  ASSERT_TRUE(Utf8.SaveToFile(Dir.File("saved.quorel")));
  TQuorel Saved(Dir.File("saved.quorel"));
  Saved.SetAutoSave(false);
  EXPECT_TRUE(Saved.Section("S").ReadString("K") == Value) << Saved.LastError();
}

TEST(LargeFile, ErrorsPastTheFirstPieceSayWhere) {
  TTempDir Dir;
  const std::size_t At = 3 * Piece + 1000;
  // A lone high surrogate, and a key without a name, each at byte At.
  std::string Lone = Utf16With("", At);
  Lone[At] = '\x00';
  Lone[At + 1] = '\xD8';
  const std::string Unnamed = Utf16With("", At - 2 * std::strlen("b</key><"), "<key>c</key>");
  const std::size_t UnnamedAt = Unnamed.size() - 2 * std::strlen("key>c</key></section></quorel>");
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::string Message;
  } Cases[] = {
      {"lone surrogate", Lone, "at byte " + std::to_string(At)},
      {"key without a name", Unnamed, "at byte " + std::to_string(UnnamedAt)},
  };
  for (const TCase& Case : Cases)
    for (const bool Compressed : {false, true}) {
      SCOPED_TRACE(std::string(Case.Name) + (Compressed ? ", compressed" : ""));
      const std::string File = Dir.File("bad.quorel");
      WriteBytes(File, Compressed ? Packed(Case.Bytes) : Case.Bytes);
      TQuorel Store(File);
      Store.SetAutoSave(false);
      EXPECT_NE(Store.LastError().find(Case.Message), std::string::npos) << Store.LastError();
    }

  // A container cut short several pieces into its content says so, not that the text is bad.
  const std::string Whole = Packed(Utf16With("", At));
  const std::string File = Dir.File("cut.quorel");
  WriteBytes(File, Whole.substr(0, Whole.size() * 3 / 4));
  TQuorel Store(File);
  Store.SetAutoSave(false);
  EXPECT_NE(Store.LastError().find("the compressed container is truncated"), std::string::npos)
      << Store.LastError();
}

// A document of many sections over many pieces is read a section at a time, the text of the
// sections read given back as it goes: values, a long one among them, and the places of failures
// late in the document come out as when the document is read whole.
TEST(LargeFile, ManySectionsOverManyPieces) {
  TTempDir Dir;
  constexpr int Sections = 5000, Keys = 30, Broken = 4000;
  const std::string Han = "\xE4\xB8\xAD\xE6\x96\x87"; // three UTF-8 bytes, one UTF-16 unit each
  const auto Document = [&](std::string_view Fault, int Long) {
    std::string Text = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<quorel>";
    for (int S = 0; S < Sections; ++S) {
      Text += "\r\n  <section name=\"s" + std::to_string(S) + "\">";
      for (int K = 0; K < Keys; ++K)
        Text += "\r\n    <key name=\"k" + std::to_string(K) + "\">" + Han + std::to_string(S * K) +
                "</key>";
      if (S == Long) Text += "<key name=\"long\">" + std::string(100000, 'x') + "</key>";
      if (S == Broken) Text += Fault;
      Text += "\r\n  </section>";
    }
    return Text + "\r\n</quorel>\r\n";
  };
  const struct {
    const char* Name;
    std::string_view Fault;
    int Long; // the section holding the long value
    bool Loads;
  } Cases[] = {
      // A long value shares the text, which must stay from there on.
      {"long value early", "", 200, true},
      {"long value late", "", 4500, true},
      {"key without a name", "<key>v</key>", -1, false},
      {"mismatched end tag", "<key name=\"x\">v</section></key>", -1, false},
  };
  for (const auto& Case : Cases)
    for (const bool Compressed : {false, true}) {
      SCOPED_TRACE(std::string(Case.Name) + (Compressed ? ", compressed" : ""));
      const std::string Text = Document(Case.Fault, Case.Long);
      // A comment after the root: the same document, read whole.
      std::string Loaded[2], Errors[2];
      for (const int Whole : {0, 1}) {
        const std::string Bytes = ToUtf16Le(Text + (Whole ? "<!-- -->" : ""));
        const std::string File = Dir.File("many.quorel");
        WriteBytes(File, Compressed ? Packed(Bytes) : Bytes);
        TQuorel Store(File);
        Store.SetAutoSave(false);
        Errors[Whole] = Store.LastError();
        EXPECT_EQ(Errors[Whole].empty(), Case.Loads) << Errors[Whole];
        for (int S = 0; S < Store.SectionCount(); ++S)
          for (int K = 0; K < Store.Sections(S).KeyCount(); ++K)
            Loaded[Whole] += Store.Sections(S).Keys(K).AsString() + "\n";
      }
      EXPECT_EQ(Errors[0], Errors[1]);
      EXPECT_TRUE(Loaded[0] == Loaded[1]) << Loaded[0].size() << " against " << Loaded[1].size();
      if (Case.Loads) {
        EXPECT_NE(Loaded[0].find(std::string(100000, 'x')), std::string::npos);
        EXPECT_NE(Loaded[0].find(Han + std::to_string((Sections - 1) * (Keys - 1))),
                  std::string::npos);
      }
    }
}

// Text given back before an offset leaves every place from that offset on where it was, however
// the pieces the text was converted in fall.
TEST(LargeFile, TextGivenBackLeavesLaterPlacesExact) {
  const std::string Han = "\xE4\xB8\xAD"; // three UTF-8 bytes for one UTF-16 unit
  std::string Utf8 = "<quorel>";
  while (Utf8.size() < (std::size_t{12} << 20)) Utf8 += "<a>" + Han + Han + "bc</a>";
  Utf8 += "</quorel>";
  const std::string Bytes = ToUtf16Le(Utf8);
  TPieces Read(Bytes);
  detail::TDocumentText Text(Read.First(), std::ref(Read), {}, Bytes.size());
  std::vector<std::pair<std::size_t, std::string>> Places;
  for (std::size_t Offset = 0; Offset < Text.Size(); Offset += 99991)
    Places.emplace_back(Offset, Text.Where(Offset));
  char* Buffer = Text.Release();
  for (std::size_t Forget = 0; Forget < Text.Size(); Forget += 300007) {
    Text.Forget(Forget);
    for (const auto& [Offset, Where] : Places)
      if (Offset >= Forget) {
        ASSERT_EQ(Text.Where(Offset), Where) << Offset << " after " << Forget;
      }
  }
  std::free(Buffer);
}

// Text of tens of megabytes converted into a room faulted in ahead of it on another thread comes
// out whole: when the room fits, when the text outgrows it and moves, when it is far larger than
// the text, and when the text turns out broken near its end.
TEST(LargeFile, TextConvertedIntoARoomFaultedInAheadComesOutWhole) {
  const std::string Han = "\xE4\xB8\xAD"; // three UTF-8 bytes for one UTF-16 unit
  const auto Document = [](const std::string& Unit, std::size_t Bytes) {
    std::string Utf8 = "<quorel>";
    while (Utf8.size() < Bytes) Utf8 += "<a>" + Unit + "</a>";
    return Utf8 + "</quorel>";
  };
  struct TCase {
    const char* Name;
    std::string Utf8;
    std::size_t Hint; // 0: the size of the UTF-16 form
    bool Broken;      // a lone surrogate near the end
  };
  const TCase Cases[] = {
      {"the room fits", Document("abcdefgh", 24u << 20), 0, false},
      {"the text outgrows the room", Document(Han + Han + "b", 24u << 20), 0, false},
      {"the room is far larger", Document("abcdefgh", 20u << 20), 400u << 20, false},
      {"broken near the end", Document("abcdefgh", 24u << 20), 0, true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::string Bytes = ToUtf16Le(Case.Utf8);
    const std::size_t BrokenAt = Bytes.size() - 40;
    if (Case.Broken) Bytes.replace(BrokenAt, 2, std::string("\x00\xDC", 2));
    TPieces Read(Bytes);
    const std::size_t Hint = Case.Hint ? Case.Hint : Bytes.size();
    if (Case.Broken) {
      try {
        detail::TDocumentText Text(Read.First(), std::ref(Read), {}, Hint);
        ADD_FAILURE() << "broken text converted";
      } catch (const std::runtime_error& Error) {
        EXPECT_NE(std::string(Error.what()).find("at byte " + std::to_string(BrokenAt)),
                  std::string::npos)
            << Error.what();
      }
      continue;
    }
    detail::TDocumentText Text(Read.First(), std::ref(Read), {}, Hint);
    ASSERT_EQ(Text.Size(), Case.Utf8.size());
    EXPECT_TRUE(std::string_view(Text.Data(), Text.Size()) == Case.Utf8);
  }
}

// A compressed document of megabytes is read while it is still being inflated and converted.
// Whatever its shape and wherever it fails, the load ends as a reading of the whole text does:
// the same document read plain from memory gives the same store, the same error, and nothing of
// a text whose conversion failed.
TEST(LargeFile, ReadWhileConvertedEndsAsReadWhole) {
  const std::string Han = "\xE4\xB8\xAD", Emoji = "\xF0\x9F\x98\x80";
  // Sections of three keys, some names repeated, Middle after section 30000 and End before the
  // root's end tag: ten megabytes and more, compressed to a few hundred kilobytes.
  const auto Document = [&](std::string_view Middle, std::string_view End, std::string Unit = "v") {
    std::string Text = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<quorel>";
    for (int S = 0; S < 60000; ++S) {
      Text += "\r\n  <section name=\"S" + std::to_string(S % 59000) + "\">";
      for (int K = 0; K < 3; ++K)
        Text += "<key name=\"k" + std::to_string(K) + "\">" + Unit + std::to_string(S) + "</key>";
      Text += "</section>";
      if (S == 30000) Text += Middle;
    }
    return Text + std::string(End) + "\r\n</quorel>\r\n";
  };
  const std::string Long =
      "<section name=\"long\"><key name=\"v\">" + std::string(200000, 'x') + "</key></section>";
  std::string LoneSurrogate = ToUtf16Le(Document(Long, ""));
  LoneSurrogate.replace(LoneSurrogate.size() - 30, 2, std::string("\x00\xDC", 2));
  struct TCase {
    const char* Name;
    std::string Bytes; // UTF-16 but where the name says otherwise
    bool Loads;
  };
  const TCase Cases[] = {
      {"plain sections, names repeated", ToUtf16Le(Document("", "")), true},
      {"long values sharing the text", ToUtf16Le(Document(Long, Long)), true},
      {"characters beyond ASCII", ToUtf16Le(Document("", "", Han + Emoji)), true},
      {"references in names and values",
       ToUtf16Le(Document("<section name=\"r&amp;1\"><key name=\"k&lt;&#x4E2D;\">v</key></section>"
                          "<section name=\"r&amp;2\"><key name=\"k&gt;\">w</key></section>",
                          "", "&lt;&amp;&#x4E2D;")),
       true},
      {"empty sections made later",
       ToUtf16Le(Document("<section name=\"late\"/><section name=\"S5\"/>",
                          "<section name=\"LATE\"><key name=\"k\">v</key></section>")),
       true},
      {"a comment midway, read by the parser",
       ToUtf16Le(Document("<!-- <section name=\"not\"> -->", "")), true},
      {"UTF-8", "\xEF\xBB\xBF" + Document(Long, "", std::string(60, 'u')), true},
      {"a long value most of the text",
       ToUtf16Le(Document("<section name=\"most\"><key name=\"v\">" + std::string(8 << 20, 'x') +
                              "</key></section>",
                          "")),
       true},
      {"a parse error near the end", ToUtf16Le(Document(Long, "<section name=\"x\"></key>")),
       false},
      {"text after the root", ToUtf16Le(Document("", "") + "after"), false},
      {"a lone surrogate near the end", LoneSurrogate, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TQuorel Whole, Converted;
    const bool WholeLoaded = LoadBytes(Whole, Case.Bytes);
    EXPECT_EQ(WholeLoaded, Case.Loads) << Whole.LastError();
    const TEntries Expected = Entries(Whole);
    // The length a container declares only caps what it holds: the text is read as it grows
    // under the limit of the longest it could be, and ends under its own.
    const std::string Container = Packed(Case.Bytes);
    const std::string Overstated = Container.substr(0, 2) +
                                   Int32Bytes(static_cast<std::int32_t>(4 * Case.Bytes.size())) +
                                   Container.substr(6);
    for (const std::string* Bytes : {&Container, &Overstated}) {
      SCOPED_TRACE(Bytes == &Container ? "its length declared" : "four times its length declared");
      const bool ConvertedLoaded = LoadBytes(Converted, *Bytes);
      EXPECT_EQ(ConvertedLoaded, WholeLoaded);
      EXPECT_EQ(Converted.LastError(), Whole.LastError());
      EXPECT_TRUE(Entries(Converted) == Expected)
          << Converted.SectionCount() << " sections against " << Whole.SectionCount();
    }
    if (Case.Loads) {
      EXPECT_GE(Whole.SectionCount(), 59000);
    }
  }
}

} // namespace
} // namespace quorel::test
