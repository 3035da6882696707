// A load builds exactly the store that find-or-add of every section and key in document order,
// then a purge, would build: the same sections and keys, under the same names (the first of each
// name), in the same places, under either case rule, though the load makes no sections it would
// purge and sizes each section's index once.
#include "TestSupport.h"

#include <random>

namespace quorel {
namespace {

struct TElement {
  std::string Name; // as stored
  std::string Text; // as written in the document
  std::vector<std::pair<std::string, std::string>> Keys;
};

TEST(LoadWalk, BuildsWhatFindOrAddThenPackBuilds) {
  // Names that meet under the case rule or not, one with a line break (written as an escape).
  const std::pair<std::string, std::string> SectionNames[] = {
      {"a", "a"}, {"A", "A"},        {"b", "b"},       {"B", "B"},
      {"c", "c"}, {"a\n", "a&#xA;"}, {"A\n", "A&#xA;"}};
  const char* KeyNames[] = {"k", "K", "j"};
  const char* Values[] = {"", "1", "2"};
  std::mt19937 Random(20261225);
  int Moved = 0;
  for (int Round = 0; Round < 3000; ++Round) {
    std::vector<TElement> Document;
    const int Count = 1 + static_cast<int>(Random() % 12);
    for (int I = 0; I < Count; ++I) {
      const auto& [Name, Text] = SectionNames[Random() % std::size(SectionNames)];
      TElement Element{Name, Text, {}};
      const int Keys = Random() % 3 == 0 ? 0 : static_cast<int>(Random() % 3);
      for (int K = 0; K < Keys; ++K)
        Element.Keys.emplace_back(KeyNames[Random() % std::size(KeyNames)],
                                  Values[Random() % std::size(Values)]);
      Document.push_back(std::move(Element));
    }
    std::string Xml = "<quorel>";
    for (const TElement& Element : Document) {
      Xml += "<section name=\"" + Element.Text + "\">";
      for (const auto& [Key, Value] : Element.Keys)
        Xml += "<key name=\"" + Key + "\">" + Value + "</key>";
      Xml += "</section>";
    }
    Xml += "</quorel>";
    for (const bool IgnoreCase : {true, false}) {
      TQuorel Expected;
      Expected.SetAutoSave(false);
      Expected.SetIgnoreCase(IgnoreCase);
      for (const TElement& Element : Document) {
        TQuorelSection& Section = Expected.Section(Element.Name);
        for (const auto& [Key, Value] : Element.Keys) Section.Key(Key).SetAsString(Value);
      }
      Expected.Pack();
      TQuorel Loaded;
      Loaded.SetAutoSave(false);
      Loaded.SetIgnoreCase(IgnoreCase);
      ASSERT_TRUE(Loaded.LoadFromString(Xml)) << Loaded.LastError();
      ASSERT_EQ(test::Entries(Loaded), test::Entries(Expected))
          << Xml << (IgnoreCase ? "" : " (case-sensitive)");
      // Whether a section without keys came first and a later one of its name made it.
      if (!Document.front().Keys.empty() || Loaded.SectionCount() == 0) continue;
      const TQuorelSection* First = Loaded.FindSection(Document.front().Name);
      Moved += First == &Loaded.Sections(0) && Loaded.SectionCount() > 1;
    }
  }
  EXPECT_GT(Moved, 100) << "too few documents where the order depends on a section without keys";
}

} // namespace
} // namespace quorel
