// Sections and keys in memory: find-or-add, the case rule, lookup order, Pack, positional access.
#include "../helpers/Portable.h"
#include "TestSupport.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace quorel {
namespace {

TEST(Model, NewStoreHasDefaults) {
  TQuorel Store;
  EXPECT_EQ(Store.SectionCount(), 0);
  EXPECT_EQ(Store.FileName(), "");
  EXPECT_TRUE(Store.AutoSave());
  EXPECT_TRUE(Store.IgnoreCase());
  EXPECT_FALSE(Store.Compress());
  EXPECT_EQ(Store.LastError(), "");
}

struct TCaseRule {
  const char* First;
  const char* Second;
  bool IgnoreCase;
  bool Same;
};

// Only "a" to "z" fold; neighbours of the letter ranges and bytes of 0x80 and above never do.
const TCaseRule CaseRules[] = {
    {"Main", "MAIN", true, true},
    {"Main", "MAIN", false, false},
    {"Main", "Main", false, true},
    {"mixed_Case-1", "MIXED_case-1", true, true},
    {"[x]", "{X}", true, false},                   // 0x5B/0x7B differ only in bit 0x20
    {"@", "`", true, false},                       // 0x40/0x60 likewise
    {"\xC3\x84rger", "\xC3\xA4rger", true, false}, // Ärger / ärger in UTF-8
    {"caf\xC3\xA9", "CAF\xC3\x89", true, false},   // café / CAFÉ
    {"\xE1", "\xC1", true, false},                 // single bytes á / Á of Latin-1
    {"", "", true, true},
    {"", " ", true, false},
    {"key", "key ", true, false},
};

TEST(Model, CaseRuleForSections) {
  for (const auto& C : CaseRules) {
    SCOPED_TRACE(std::string(C.First) + " / " + C.Second);
    TQuorel Store;
    Store.SetIgnoreCase(C.IgnoreCase);
    TQuorelSection& A = Store.Section(C.First);
    TQuorelSection& B = Store.Section(C.Second);
    EXPECT_EQ(&A == &B, C.Same);
    EXPECT_EQ(Store.SectionCount(), C.Same ? 1 : 2);
    EXPECT_EQ(Store.Sections(0).Name(), C.First);
    EXPECT_EQ(Store.FindSection(C.Second), &B);
  }
}

TEST(Model, CaseRuleForKeys) {
  for (const auto& C : CaseRules) {
    SCOPED_TRACE(std::string(C.First) + " / " + C.Second);
    TQuorel Store;
    Store.SetIgnoreCase(C.IgnoreCase);
    TQuorelSection& S = Store.Section("S");
    S.WriteString(C.First, "1");
    S.WriteString(C.Second, "2");
    EXPECT_EQ(S.KeyCount(), C.Same ? 1 : 2);
    // A matching write updates the key found and keeps its original name.
    EXPECT_EQ(S.Keys(0).Name(), C.First);
    EXPECT_EQ(S.ReadString(C.First), C.Same ? "2" : "1");
  }
}

TEST(Model, SwitchingIgnoreCaseActsAtOnce) {
  TQuorel Store;
  Store.SetIgnoreCase(false);
  TQuorelSection& Main = Store.Section("Main");
  TQuorelKey& Width = Main.Key("Width");
  EXPECT_EQ(Store.FindSection("MAIN"), nullptr);
  EXPECT_EQ(Main.FindKey("WIDTH"), nullptr);

  Store.SetIgnoreCase(true);
  EXPECT_EQ(Store.FindSection("MAIN"), &Main);
  EXPECT_EQ(Main.FindKey("WIDTH"), &Width);

  Store.SetIgnoreCase(false);
  EXPECT_EQ(Store.FindSection("mAIN"), nullptr);
  EXPECT_EQ(Main.FindKey("width"), nullptr);
  EXPECT_EQ(Store.FindSection("Main"), &Main);
}

// Sections: the last match wins, an exact match elsewhere is not preferred; keys: the first.
TEST(Model, SectionLookupTakesLastMatchKeyLookupTakesFirst) {
  TQuorel Store;
  Store.SetIgnoreCase(false);
  TQuorelSection& Lower = Store.Section("a");
  TQuorelSection& Upper = Store.Section("A");
  ASSERT_NE(&Lower, &Upper);
  TQuorelKey& LowerKey = Lower.Key("a");
  TQuorelKey& UpperKey = Lower.Key("A");
  ASSERT_NE(&LowerKey, &UpperKey);

  Store.SetIgnoreCase(true);
  EXPECT_EQ(&Store.Section("a"), &Upper);
  EXPECT_EQ(Store.FindSection("A"), &Upper);
  EXPECT_EQ(&Lower.Key("A"), &LowerKey);
  EXPECT_EQ(Lower.FindKey("a"), &LowerKey);
  EXPECT_EQ(Store.SectionCount(), 2);
  EXPECT_EQ(Lower.KeyCount(), 2);
}

// A section of one key finds it without an index; from the second key on it has one. Either way
// lookups answer the same, through additions, a Pack down to one key and a Clear.
TEST(Model, ASectionOfOneKeyAnswersAsOneOfManyKeys) {
  for (const bool IgnoreCase : {true, false}) {
    SCOPED_TRACE(IgnoreCase ? "ignoring case" : "case-sensitive");
    TQuorel Store;
    Store.SetAutoSave(false);
    Store.SetIgnoreCase(IgnoreCase);
    TQuorelSection& Section = Store.Section("s");
    EXPECT_EQ(Section.FindKey("Name"), nullptr);
    TQuorelKey& Only = Section.Key("Name");
    EXPECT_EQ(Section.FindKey("Name"), &Only);
    EXPECT_EQ(Section.FindKey("NAME"), IgnoreCase ? &Only : nullptr);
    EXPECT_EQ(Section.FindKey("Nam"), nullptr);
    EXPECT_EQ(Section.FindKey("Namex"), nullptr);
    TQuorelKey& Upper = Section.Key("NAME");
    EXPECT_EQ(&Upper == &Only, IgnoreCase);
    EXPECT_EQ(Section.KeyCount(), IgnoreCase ? 1 : 2);
    TQuorelKey& Again = Section.AddKey("Name");
    EXPECT_EQ(Section.FindKey("Name"), &Only);
    EXPECT_EQ(&Section.Key("NAME"), &(IgnoreCase ? Only : Upper));
    Again.SetAsString("kept");
    Section.Pack();
    ASSERT_EQ(Section.KeyCount(), 1);
    EXPECT_EQ(Section.FindKey("Name"), &Again);
    EXPECT_EQ(Section.FindKey("NAME"), IgnoreCase ? &Again : nullptr);
    TQuorelKey& Other = Section.Key("other");
    EXPECT_EQ(&Section.Keys(1), &Other);
    Section.Clear();
    EXPECT_EQ(Section.KeyCount(), 0);
    EXPECT_EQ(Section.FindKey("Name"), nullptr);
    Section.WriteString("x", "1");
    EXPECT_EQ(Section.ReadString("x"), "1");
    EXPECT_EQ(Section.KeyCount(), 1);
  }
}

TEST(Model, AddAppendsDuplicatesAndLookupFollowsRemoval) {
  TQuorel Store;
  TQuorelSection& First = Store.AddSection("dup");
  TQuorelSection& Second = Store.AddSection("DUP");
  EXPECT_EQ(Store.SectionCount(), 2);
  EXPECT_EQ(Store.FindSection("dup"), &Second);

  First.AddKey("k");
  TQuorelKey& Later = First.AddKey("k");
  Later.SetAsString("kept");
  EXPECT_EQ(First.KeyCount(), 2);
  EXPECT_EQ(First.FindKey("K"), &First.Keys(0));

  // Pack removes the empty first key and the keyless second section; lookups see it at once.
  Store.Pack();
  ASSERT_EQ(Store.SectionCount(), 1);
  EXPECT_EQ(Store.FindSection("dup"), &First);
  ASSERT_EQ(First.KeyCount(), 1);
  EXPECT_EQ(First.FindKey("k"), &Later);
  EXPECT_EQ(First.ReadString("k"), "kept");

  First.Clear();
  EXPECT_EQ(First.FindKey("k"), nullptr);
  Store.Clear();
  EXPECT_EQ(Store.SectionCount(), 0);
  EXPECT_EQ(Store.FindSection("dup"), nullptr);
  EXPECT_EQ(Store.Section("dup").KeyCount(), 0);
  EXPECT_EQ(Store.SectionCount(), 1);
}

// One name asked for over and over, as callers do, with changes in between: every answer follows
// the change before it at once, whichever case rule was used for the answer before.
TEST(Model, RepeatedSectionLookupFollowsEveryChange) {
  TQuorel Store;
  TQuorelSection& Lower = Store.AddSection("dup");
  TQuorelSection* Upper = nullptr;
  struct TStep {
    std::function<void()> Change;
    bool IgnoreCase;
    const char* Name;
    std::function<TQuorelSection*()> Expected;
  };
  const std::vector<TStep> Steps = {
      {[] {}, true, "dup", [&] { return &Lower; }},
      {[&] { Upper = &Store.AddSection("DUP"); }, true, "dup", [&] { return Upper; }},
      {[] {}, false, "dup", [&] { return &Lower; }},
      {[] {}, false, "DUP", [&] { return Upper; }},
      {[] {}, false, "Dup", [] { return nullptr; }},
      {[] {}, true, "Dup", [&] { return Upper; }},
      {[&] { Lower.Key("k").SetAsString("v"); }, true, "DUP", [&] { return Upper; }},
      {[&] { Store.Pack(); }, true, "DUP", [&] { return &Lower; }},
      {[] {}, false, "DUP", [] { return nullptr; }},
      {[&] { Store.Clear(); }, false, "dup", [] { return nullptr; }},
  };
  for (std::size_t I = 0; I < Steps.size(); ++I) {
    const TStep& Step = Steps[I];
    Step.Change();
    Store.SetIgnoreCase(Step.IgnoreCase);
    for (int Again = 0; Again < 2; ++Again)
      EXPECT_EQ(Store.FindSection(Step.Name), Step.Expected()) << "step " << I << ", " << Again;
  }
}

// Reads that mostly follow the list's order, as programs make them, among changes that add
// repeated names, names differing in case, removals and case rule switches: every read answers
// what a scan of the list in order answers (the first key of the name, else a new empty one).
TEST(Model, ReadsInListOrderAnswerAsAScanDoes) {
  TQuorel Store;
  TQuorelSection& Section = Store.Section("S");
  const std::vector<std::string> Names = {"alpha", "Beta", "gamma", "d", "e", "ALPHA", "Gamma"};
  auto Upper = [](std::string Name) {
    for (char& C : Name)
      if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 32);
    return Name;
  };
  auto Scan = [&](const std::string& Name) -> TQuorelKey* {
    for (int I = 0; I < Section.KeyCount(); ++I) {
      const std::string& Known = Section.Keys(I).Name();
      if (Store.IgnoreCase() ? Upper(Known) == Upper(Name) : Known == Name) return &Section.Keys(I);
    }
    return nullptr;
  };
  std::uint64_t Random = 12345;
  auto Next = [&](std::uint64_t Bound) {
    Random = Random * 6364136223846793005ull + 1442695040888963407ull;
    return (Random >> 33) % Bound;
  };
  for (std::size_t I = 0; I < 5; ++I) Section.WriteString(Names[I], "v" + Names[I]);
  int Position = 0; // where the reads walk the list
  for (int Step = 0; Step < 20000; ++Step) {
    switch (Next(40)) {
    case 0:
      Section.AddKey(Names[Next(Names.size())]).SetAsString("dup" + std::to_string(Step));
      break;
    case 1:
      Store.SetIgnoreCase(!Store.IgnoreCase());
      break;
    case 2:
      Section.Keys(static_cast<int>(Next(Section.KeyCount()))).SetAsString("");
      break;
    case 3:
    case 4:
    case 5:
      Section.Pack();
      break;
    case 6:
      if (Section.KeyCount() > 20) Section.Clear();
      break;
    default:
      break;
    }
    if (Section.KeyCount() == 0) Section.WriteString("d", "again");
    // Mostly the next key's own name, sometimes in another case, sometimes any name at all.
    std::string Name = Section.Keys(Position % Section.KeyCount()).Name();
    if (Next(5) == 0) Name = Names[Next(Names.size())];
    if (Next(4) == 0) Name = Upper(Name);
    TQuorelKey* Expected = Scan(Name);
    const std::string ExpectedValue = Expected ? Expected->AsString() : "";
    const int Count = Section.KeyCount();
    TQuorelKey* Found = Section.FindKey(Name);
    ASSERT_EQ(Found, Expected) << "step " << Step << ", " << Name;
    ASSERT_EQ(Section.ReadString(Name), ExpectedValue) << "step " << Step << ", " << Name;
    ASSERT_EQ(Section.KeyCount(), Count + (Expected ? 0 : 1)) << "step " << Step;
    if (!Expected) {
      ASSERT_EQ(Scan(Name), &Section.Keys(Count));
    }
    // On from the key read, or now and then from anywhere.
    for (int I = 0; I < Section.KeyCount(); ++I)
      if (&Section.Keys(I) == Scan(Name)) Position = I + 1;
    if (Next(10) == 0) Position = static_cast<int>(Next(Section.KeyCount() + 1));
  }
}

// Many entries of one name, in either case, and removals among them: every lookup still finds the
// first or last in list order of the right case, and the whole stays linear. Run in a child with a
// hang guard, since that is what quadratic work here looks like.
TEST(Model, ManyEntriesOfOneNameStayLinear) {
  EXPECT_EXIT(
      {
        test::HangGuard(10);
        constexpr int Count = 400000;
        TQuorel Store;
        Store.SetIgnoreCase(false);
        TQuorelSection& Section = Store.Section("S");
        for (int I = 0; I < Count; ++I) {
          TQuorelKey& Key = Section.AddKey(I % 2 ? "dup" : "DUP");
          if (I % 1000 == 999) Key.SetAsString(std::to_string(I));
        }
        bool Right = Section.FindKey("dup")->AsString() == "" && Section.KeyCount() == Count;
        Store.Pack(); // leaves the keys 999, 1999, ...: all "dup", being odd
        Right = Right && Section.KeyCount() == Count / 1000 &&
                Section.FindKey("dup")->AsString() == "999" && Section.FindKey("DUP") == nullptr;
        Store.SetIgnoreCase(true);
        Right = Right && Section.FindKey("DUP")->AsString() == "999";
        for (int I = 0; I < Count; ++I) Store.AddSection(I % 2 ? "sec" : "SEC").AddKey("k");
        Right = Right && Store.FindSection("sec") == &Store.Sections(Count);
        Store.SetIgnoreCase(false);
        Right = Right && Store.FindSection("SEC") == &Store.Sections(Count - 1);
        Store.Pack();
        Right = Right && Store.SectionCount() == 1;
        std::exit(Right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Names are compared and hashed a word at a time: names of every length up to a few words that
// differ in one byte anywhere must stay apart, and still match their upper-case forms.
TEST(Model, NamesDifferingInOneByteStayApartAtEveryLength) {
  TQuorel Store;
  Store.SetAutoSave(false);
  TQuorelSection& S = Store.Section("S");
  std::vector<std::string> Names;
  for (std::size_t Length = 1; Length <= 40; ++Length)
    for (std::size_t At : {std::size_t{0}, Length / 2, Length - 1}) {
      std::string Name(Length, 'a');
      Name[At] = 'b';
      if (std::find(Names.begin(), Names.end(), Name) == Names.end()) Names.push_back(Name);
    }
  Names.push_back("");
  for (const std::string& Name : Names) S.WriteString(Name, "=" + Name);
  ASSERT_EQ(S.KeyCount(), static_cast<int>(Names.size()));
  for (const std::string& Name : Names) {
    std::string Upper = Name;
    for (char& C : Upper) C = static_cast<char>(C - 32);
    EXPECT_EQ(S.ReadString(Name), "=" + Name);
    EXPECT_EQ(S.ReadString(Upper), "=" + Name);
    Store.SetIgnoreCase(false);
    if (!Name.empty()) {
      EXPECT_EQ(S.FindKey(Upper), nullptr) << Upper;
    }
    Store.SetIgnoreCase(true);
  }
  EXPECT_EQ(S.KeyCount(), static_cast<int>(Names.size()));
}

// Short values are kept inside the key and longer ones beside it; a value that changes length
// across that line, either way, must read back whole, also after a save and a load.
TEST(Model, ValuesOfAnyLengthReadBackAfterEveryChange) {
  const std::size_t Lengths[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,  15,    16,
                                 17, 23, 24, 25, 29, 30, 31, 32, 64, 100000};
  // Every byte differs from its neighbours, so that a byte out of place shows.
  auto Text = [](std::size_t Length, char Fill) {
    std::string Out;
    for (std::size_t I = 0; I < Length; ++I) Out.push_back(static_cast<char>(Fill + I % 20));
    return Out;
  };
  TQuorel Store;
  Store.SetAutoSave(false);
  TQuorelSection& S = Store.Section("S");
  for (std::size_t Before : Lengths)
    for (std::size_t After : Lengths) {
      const std::string Name = std::to_string(Before) + "-" + std::to_string(After);
      S.WriteString(Name, Text(Before, 'b'));
      ASSERT_EQ(S.ReadString(Name), Text(Before, 'b')) << Name;
      S.WriteString(Name, Text(After, 'a'));
      ASSERT_EQ(S.ReadString(Name), Text(After, 'a')) << Name;
    }
  TQuorel Copy;
  Copy.SetAutoSave(false);
  ASSERT_TRUE(Copy.LoadFromString(Store.SaveToString())) << Copy.LastError();
  for (std::size_t Before : Lengths)
    for (std::size_t After : Lengths) {
      const std::string Name = std::to_string(Before) + "-" + std::to_string(After);
      if (After == 0) {
        EXPECT_EQ(Copy.Section("S").FindKey(Name), nullptr) << Name;
      } else {
        EXPECT_EQ(Copy.Section("S").ReadString(Name), Text(After, 'a')) << Name;
      }
    }
}

// A short text is kept inside the key with zero bytes after it: texts with zero bytes of their
// own, at the end above all, must read back whole, through every kind of change of the key.
TEST(Model, ValuesWithZeroBytesReadBackWhole) {
  using namespace std::string_literals;
  const std::string Values[] = {"\0"s,
                                "a\0"s,
                                "\0a"s,
                                "ab\0\0"s,
                                std::string(23, 'a') + "\0"s,
                                std::string(24, '\0'),
                                std::string(25, '\0'),
                                "a\0b"s,
                                std::string(24, 'z'),
                                ""};
  TQuorel Store;
  Store.SetAutoSave(false);
  TQuorelSection& S = Store.Section("S");
  for (const std::string& Before : Values)
    for (const std::string& After : Values) {
      TQuorelKey& Key = S.Key("k");
      Key.SetAsString(Before);
      ASSERT_EQ(Key.AsString(), Before);
      ASSERT_EQ(&Key.Section(), &S);
      // Binary content comes and goes; the text it leaves is the last one set.
      Key.AsStream().Write("xy", 2);
      ASSERT_EQ(Key.AsString().substr(0, BinaryValuePrefix.size()), BinaryValuePrefix);
      Key.SetAsString(After);
      ASSERT_EQ(S.ReadString("k"), After) << Before.size() << " then " << After.size();
      ASSERT_EQ(&Key.Section(), &S);
      ASSERT_EQ(Key.AsStream().Size(), 0u);
      ASSERT_EQ(Key.AsString(), After);
    }
}

TEST(Model, ReadingAMissingKeyCreatesItEmptyUntilPack) {
  TQuorel Store;
  TQuorelSection& S = Store.Section("S");
  EXPECT_EQ(S.FindKey("missing"), nullptr);
  EXPECT_EQ(S.ReadString("missing"), "");
  EXPECT_EQ(S.KeyCount(), 1);
  EXPECT_NE(S.FindKey("missing"), nullptr);
  Store.Pack();
  EXPECT_EQ(Store.SectionCount(), 0);
}

TEST(Model, PackRemovesEmptyKeysThenEmptySectionsKeepingOrder) {
  TQuorel Store;
  TQuorelSection& One = Store.Section("one");
  One.WriteString("a", "1");
  One.WriteString("b", "");
  One.WriteString("c", "3");
  One.WriteString("d", "4");
  One.WriteString("d", ""); // emptied later: deleted at the next Pack
  Store.Section("two").ReadString("x");
  Store.Section("three").WriteString("y", "y");
  Store.Section("four");
  Store.Section("five").WriteString("z", " ");

  Store.Pack();
  std::vector<std::string> Sections;
  for (int I = 0; I < Store.SectionCount(); ++I) Sections.push_back(Store.Sections(I).Name());
  EXPECT_EQ(Sections, (std::vector<std::string>{"one", "three", "five"}));
  std::vector<std::string> Keys;
  for (int I = 0; I < One.KeyCount(); ++I) Keys.push_back(One.Keys(I).Name());
  EXPECT_EQ(Keys, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Store.Section("five").ReadString("z"), " ");

  // Packing a store of empty sections only leaves nothing.
  TQuorel Empty;
  Empty.Section("a");
  Empty.Section("b").ReadString("k");
  Empty.Pack();
  EXPECT_EQ(Empty.SectionCount(), 0);
}

TEST(Model, PositionOutOfRangeThrowsWithTheIndex) {
  TQuorel Store;
  TQuorelSection& S = Store.Section("S");
  S.WriteString("k", "v");
  for (int Index : {-1, 1, 2, 1000, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(Index);
    const std::string Expected = "List index out of bounds (" + std::to_string(Index) + ")";
    try {
      Store.Sections(Index);
      ADD_FAILURE() << "Sections did not throw";
    } catch (const std::out_of_range& E) {
      EXPECT_EQ(std::string(E.what()), Expected);
    }
    try {
      S.Keys(Index);
      ADD_FAILURE() << "Keys did not throw";
    } catch (const std::out_of_range& E) {
      EXPECT_EQ(std::string(E.what()), Expected);
    }
  }
  EXPECT_EQ(Store.Sections(0).Name(), "S");
  EXPECT_EQ(S.Keys(0).Name(), "k");
  TQuorel Empty;
  EXPECT_THROW(Empty.Sections(0), std::out_of_range);
  EXPECT_THROW(Empty.Section("").Keys(0), std::out_of_range);
}

TEST(Model, EmptyNamesAreValid) {
  TQuorel Store;
  Store.Section("").WriteString("", "empty-empty");
  Store.Section("").WriteString(" ", "empty-blank");
  Store.Section(" ").WriteString("", "blank-empty");
  ASSERT_EQ(Store.SectionCount(), 2);
  ASSERT_NE(Store.FindSection(""), nullptr);
  EXPECT_EQ(Store.FindSection("")->KeyCount(), 2);
  EXPECT_EQ(Store.Section("").ReadString(""), "empty-empty");
  EXPECT_EQ(Store.Section(" ").ReadString(""), "blank-empty");
}

TEST(Model, ReferencesSurviveGrowthAndRemovalOfOthers) {
  TQuorel Store;
  TQuorelSection& Keep = Store.Section("keep");
  TQuorelKey& Key = Keep.Key("key");
  Key.SetAsString("value");
  for (int I = 0; I < 1000; ++I) {
    Store.Section("s" + std::to_string(I)).ReadString("empty");
    Keep.ReadString("k" + std::to_string(I));
  }
  Store.Pack();
  ASSERT_EQ(Store.SectionCount(), 1);
  EXPECT_EQ(&Store.Sections(0), &Keep);
  EXPECT_EQ(&Keep.Keys(0), &Key);
  EXPECT_EQ(Key.AsString(), "value");
  EXPECT_EQ(&Key.Section(), &Keep);
  EXPECT_EQ(&Keep.Owner(), &Store);
}

TEST(Model, LargeStoreBuildsAndLooksUp) {
  constexpr int KeysInOne = 100000;
  constexpr int SectionsCount = 10000;
  TQuorel Store;
  TQuorelSection& Big = Store.Section("big");
  for (int I = 0; I < KeysInOne; ++I)
    Big.WriteString("key" + std::to_string(I), "v" + std::to_string(I));
  for (int I = 0; I < SectionsCount; ++I)
    Store.Section("section" + std::to_string(I)).WriteString("k", std::to_string(I));
  ASSERT_EQ(Big.KeyCount(), KeysInOne);
  ASSERT_EQ(Store.SectionCount(), SectionsCount + 1);

  int Wrong = 0;
  for (int I = 0; I < KeysInOne; ++I) {
    const TQuorelKey* Key = Big.FindKey("KEY" + std::to_string(I));
    if (!Key || Key->Name() != "key" + std::to_string(I) ||
        Big.Keys(I).Name() != "key" + std::to_string(I))
      ++Wrong;
  }
  for (int I = 0; I < SectionsCount; ++I) {
    TQuorelSection* S = Store.FindSection("SECTION" + std::to_string(I));
    if (!S || S->ReadString("K") != std::to_string(I)) ++Wrong;
  }
  EXPECT_EQ(Wrong, 0);
  EXPECT_EQ(Big.FindKey("key100000"), nullptr);
  EXPECT_EQ(Big.ReadString("key99999"), "v99999");

  // Emptying every other key and packing keeps the rest findable.
  for (int I = 0; I < KeysInOne; I += 2) Big.WriteString("key" + std::to_string(I), "");
  Store.Pack();
  ASSERT_EQ(Big.KeyCount(), KeysInOne / 2);
  EXPECT_EQ(Big.FindKey("key4"), nullptr);
  ASSERT_NE(Big.FindKey("key5"), nullptr);
  EXPECT_EQ(Big.FindKey("key5"), &Big.Keys(2));
}

} // namespace
} // namespace quorel
