// The parser's memory is kept from one document for the next: documents parsed at the same time,
// on threads of their own, and one after another, never share a page.
#include "ParserMemory.h"
#include "TestSupport.h"

#include <algorithm>
#include <thread>

namespace quorel::test {

namespace {

// A document of Sections sections of Keys keys whose every name and value says which document,
// section and key it belongs to, so that a page shared by two documents shows in the values.
std::string Document(int Tag, int Sections, int Keys) {
  TQuorel Store;
  Store.SetAutoSave(false);
  for (int S = 0; S < Sections; ++S)
    for (int K = 0; K < Keys; ++K)
      Store.Section("s" + std::to_string(S))
          .WriteString("k" + std::to_string(K),
                       std::to_string(Tag) + "." + std::to_string(S) + "." + std::to_string(K));
  return Store.SaveToString();
}

// Empty when Store holds exactly the document Document(Tag, ...) wrote, else what differs first.
std::string Mismatch(TQuorel& Store, int Tag, int Sections, int Keys) {
  if (Store.SectionCount() != Sections) return "sections: " + std::to_string(Store.SectionCount());
  for (int S = 0; S < Sections; ++S) {
    TQuorelSection& Section = Store.Sections(S);
    if (Section.KeyCount() != Keys) return Section.Name() + " keys";
    for (int K = 0; K < Keys; ++K) {
      const std::string Want =
          std::to_string(Tag) + "." + std::to_string(S) + "." + std::to_string(K);
      if (Section.Keys(K).AsString() != Want) return Section.Keys(K).AsString() + " for " + Want;
    }
  }
  return {};
}

// The least limit MayFit passes Text at: what the meter takes the parser to need for it.
std::size_t MeteredCost(const std::string& Text) {
  std::size_t Low = 0, High = std::size_t{1} << 40;
  while (Low < High) {
    const std::size_t Mid = Low + (High - Low) / 2;
    if (detail::TMarkupMeter().MayFit(Text, Mid))
      High = Mid;
    else
      Low = Mid + 1;
  }
  return Low;
}

} // namespace

// The meter reads markup 64 bytes at a time where it can and a character at a time where it
// cannot (a single quote anywhere in a block sends it there): both come to the same count, with
// closing tags (ill-formed ones with an "=" too), attributes and "=" in text falling anywhere
// in a block.
TEST(MarkupMeter, CountsTheSameAByteAtATimeAndABlockAtATime) {
  const std::string Units[] = {
      "<section name=\"S\"><key name=\"k\">v</key></section>\r\n",
      "<s a=\"1\" b=\"2\"/><t c=\"x=y\">a=b</t>",
      "<key name=\"k\">==</key ><e/></e  >",
      "<a\r\n  b=\"1\"\r\n></a>x=",
      "<a b=\"1\"></a c=\"2\"><d e=\"3\">",
  };
  for (const std::string& Unit : Units)
    for (std::size_t Lead = 0; Lead < 64; Lead += 7) {
      std::string Text = "<quorel>" + std::string(Lead, ' ');
      for (int I = 0; I < 200; ++I) Text += Unit;
      Text += "</quorel>";
      std::string Single = Text;
      std::replace(Single.begin(), Single.end(), '"', '\'');
      EXPECT_EQ(MeteredCost(Text), MeteredCost(Single)) << Unit << " after " << Lead << " blanks";
    }
}

TEST(ParserMemory, DocumentsParsedAtOnceAndInTurnKeepTheirOwnContent) {
  // Of several sizes, so that pages kept from a larger document serve a smaller one and the
  // other way round, and more of them than the pages kept between loads.
  struct TShape {
    int Sections, Keys;
  };
  const TShape Shapes[] = {{1, 1}, {3, 200}, {40, 1000}, {7, 30}};
  constexpr int Threads = 4;
  std::vector<std::string> Texts;
  for (int T = 0; T < Threads; ++T)
    Texts.push_back(Document(T, Shapes[T].Sections, Shapes[T].Keys));
  std::vector<std::string> Failures(Threads);
  std::vector<std::thread> Running;
  for (int T = 0; T < Threads; ++T)
    Running.emplace_back([&, T] {
      for (int Round = 0; Round < 12 && Failures[T].empty(); ++Round) {
        // Each thread goes through every document in its own order.
        const int Tag = (T + Round) % Threads;
        TQuorel Store;
        Store.SetAutoSave(false);
        if (!Store.LoadFromString(Texts[Tag]))
          Failures[T] = Store.LastError();
        else
          Failures[T] = Mismatch(Store, Tag, Shapes[Tag].Sections, Shapes[Tag].Keys);
      }
    });
  for (std::thread& Thread : Running) Thread.join();
  for (int T = 0; T < Threads; ++T) EXPECT_EQ(Failures[T], "") << "thread " << T;
}

} // namespace quorel::test
