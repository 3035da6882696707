// The name index under names made to collide: names computed against the index's own seed to
// share one home slot (the low bits of their hash) are placed, looked up and removed with a
// number of probes linear in their count, because the index hashes itself again under a new seed
// once probing grows long; and names colliding under a seed it must keep go to its overflow.
#include "NameIndex.h"
#include "Document.h"
#include "StoreArena.h"

#include <quorel/Quorel.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorel::detail {
namespace {

struct TNamed {
  std::string Text;
  std::string_view Name() const { return Text; }
};

// Count names that all hash to the same low HomeBits under Seed, as the index hashes them.
std::vector<std::unique_ptr<TNamed>> SharingAHome(std::uint64_t Seed, std::size_t Count) {
  constexpr std::uint32_t HomeBits = (1u << 13) - 1; // wider than the table grows for Count
  std::vector<std::unique_ptr<TNamed>> Out;
  std::uint32_t Home = 0;
  for (std::uint64_t I = 0; Out.size() < Count; ++I) {
    std::string Name = "n" + std::to_string(I);
    const auto Hash = static_cast<std::uint32_t>(HashNameIgnoringCase(Name, SipKeyFromSeed(Seed)));
    if (Out.empty()) Home = Hash & HomeBits;
    if ((Hash & HomeBits) == Home) Out.push_back(std::make_unique<TNamed>(TNamed{std::move(Name)}));
  }
  return Out;
}

// The index's bound on probing before it hashes again, with room for the growth in between.
std::size_t LinearProbes(std::size_t Count) {
  return 16 * Count + 2048;
}

enum class TAdd { Add, FindFirstOrAdd };

class CollidingNames : public ::testing::TestWithParam<TAdd> {};

TEST_P(CollidingNames, CostProbesLinearInTheirCount) {
  constexpr std::size_t Count = 1000;
  TNameIndex<TNamed> Index;
  const std::uint64_t Seed = Index.Seed();
  const auto Names = SharingAHome(Seed, Count);
  std::size_t MostProbes = 0;
  for (const auto& Name : Names) {
    if (GetParam() == TAdd::Add)
      Index.Add(Name.get());
    else
      EXPECT_EQ(Index.FindFirstOrAdd(Name->Name(), false, [&] { return Name.get(); }), Name.get());
    MostProbes = std::max(MostProbes, Index.Probes());
  }
  // Placed under their seed, the names would take Count * Count / 2 probes.
  EXPECT_NE(Index.Seed(), Seed) << "the index never hashed itself again";
  EXPECT_LE(MostProbes, LinearProbes(Count));
  for (const auto& Name : Names) {
    EXPECT_EQ(Index.FindFirst(Name->Name(), true), Name.get());
    EXPECT_EQ(Index.FindLast(Name->Name(), false), Name.get());
  }
  for (const auto& Name : Names) Index.Remove(Name.get());
  for (const auto& Name : Names) EXPECT_EQ(Index.FindFirst(Name->Name(), true), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ways, CollidingNames, ::testing::Values(TAdd::Add, TAdd::FindFirstOrAdd),
                         [](const ::testing::TestParamInfo<TAdd>& Info) {
                           return Info.param == TAdd::Add ? "Add" : "FindFirstOrAdd";
                         });

// Names that all probe from a window of a few slots under a seed the test knows and the index
// keeps: most find no free slot within reach and go to the overflow tree, where every way in
// still finds them, in the right order of their entries, at O(log n) each.
TEST(CollidingNamesUnderAKnownSeed, GoToTheOverflowAndStayFindable) {
  constexpr std::size_t Count = 3000;
  constexpr std::uint64_t Seed = 0x5EED5EED5EED5EEDull;
  TNameIndex<TNamed> Index;
  Index.FixSeed(Seed);
  Index.Reserve(2 * Count);
  const std::size_t Mask = Index.Slots() - 1;
  std::vector<std::unique_ptr<TNamed>> Names;
  for (std::uint64_t I = 0; Names.size() < Count; ++I) {
    std::string Name = "crowd" + std::to_string(I);
    if ((HashNameIgnoringCase(Name, SipKeyFromSeed(Seed)) & Mask) < 32)
      Names.push_back(std::make_unique<TNamed>(TNamed{std::move(Name)}));
  }
  // Each name once as it is and once upper-cased: with the case rule off, two entries of a group.
  std::vector<std::unique_ptr<TNamed>> Upper;
  for (const auto& Name : Names) {
    std::string Text = Name->Text;
    for (char& C : Text) C = FoldAscii(C);
    Upper.push_back(std::make_unique<TNamed>(TNamed{std::move(Text)}));
  }
  for (std::size_t I = 0; I < Count; ++I) {
    ASSERT_EQ(Index.FindFirstOrAdd(Names[I]->Name(), false, [&] { return Names[I].get(); }),
              Names[I].get());
    Index.Add(Upper[I].get());
  }
  EXPECT_EQ(Index.Seed(), Seed);
  EXPECT_GT(Index.Overflowing(), Count / 2);
  EXPECT_LE(Index.Probes(), Index.Reach() * (Count - Index.Overflowing()));
  for (std::size_t I = 0; I < Count; ++I) {
    EXPECT_EQ(Index.FindFirst(Upper[I]->Name(), true), Names[I].get());
    EXPECT_EQ(Index.FindFirst(Upper[I]->Name(), false), Upper[I].get());
    EXPECT_EQ(Index.FindLast(Names[I]->Name(), true), Upper[I].get());
    EXPECT_EQ(Index.FindFirstOrAdd(Names[I]->Name(), false, [] { return nullptr; }),
              Names[I].get());
  }
  EXPECT_EQ(Index.FindFirst("crowd", true), nullptr);
  // Removing every other name leaves its upper-case twin; removing the rest empties the index.
  for (std::size_t I = 0; I < Count; I += 2) Index.Remove(Names[I].get());
  for (std::size_t I = 0; I < Count; ++I) {
    EXPECT_EQ(Index.FindFirst(Names[I]->Name(), true), I % 2 ? Names[I].get() : Upper[I].get());
    EXPECT_EQ(Index.FindFirst(Names[I]->Name(), false), I % 2 ? Names[I].get() : nullptr);
  }
  for (std::size_t I = 0; I < Count; ++I) {
    if (I % 2) Index.Remove(Names[I].get());
    Index.Remove(Upper[I].get());
  }
  EXPECT_EQ(Index.Overflowing(), 0u);
  for (std::size_t I = 0; I < Count; ++I)
    EXPECT_EQ(Index.FindFirst(Names[I]->Name(), true), nullptr);
}

// Names one, two and three slots from a home at the table's last slot (so that their probe
// wraps to its start), beside a name whose home they take: every way in finds each of them, in
// either case, before and after removals move them back towards home, and a name that is absent
// but shares their home is not found.
TEST(NamesNearTheirHome, AreFoundAcrossTheTablesEnd) {
  constexpr std::uint64_t Seed = 0x0DDBA11CAFEF00Dull;
  TNameIndex<TNamed> Index;
  Index.FixSeed(Seed);
  Index.Reserve(40);
  const std::size_t Mask = Index.Slots() - 1;
  const auto HomeOf = [&](const std::string& Name) {
    return HashNameIgnoringCase(Name, SipKeyFromSeed(Seed)) & Mask;
  };
  std::vector<std::unique_ptr<TNamed>> AtEnd; // home: the last slot
  std::unique_ptr<TNamed> AtStart;            // home: the first slot
  std::string Absent;
  for (std::uint64_t I = 0; AtEnd.size() < 3 || !AtStart || Absent.empty(); ++I) {
    std::string Name = "near" + std::to_string(I);
    const std::size_t Home = HomeOf(Name);
    if (Home == Mask && AtEnd.size() < 3)
      AtEnd.push_back(std::make_unique<TNamed>(TNamed{std::move(Name)}));
    else if (Home == Mask && Absent.empty())
      Absent = std::move(Name);
    else if (Home == 0 && !AtStart)
      AtStart = std::make_unique<TNamed>(TNamed{std::move(Name)});
  }
  for (const auto& Name : AtEnd) Index.Add(Name.get());
  Index.Add(AtStart.get());
  // At the last slot, the first, the second; the name of the first slot home at the third.
  ASSERT_EQ(Index.Probes(), 0u + 1u + 2u + 2u) << "the names are not where the test means them";
  const auto Upper = [](std::string Text) {
    for (char& C : Text) C = FoldAscii(C);
    return Text;
  };
  const auto ExpectFound = [&](const std::vector<const TNamed*>& Present) {
    for (const TNamed* Name : Present) {
      EXPECT_EQ(Index.FindFirst(Name->Name(), false), Name) << Name->Text;
      EXPECT_EQ(Index.FindFirst(Upper(Name->Text), true), Name) << Name->Text;
      EXPECT_EQ(Index.FindFirst(Upper(Name->Text), false), nullptr) << Name->Text;
      EXPECT_EQ(Index.FindLast(Name->Name(), true), Name) << Name->Text;
      EXPECT_EQ(Index.FindFirstOrAdd(Name->Name(), false, [] { return nullptr; }), Name);
    }
    EXPECT_EQ(Index.FindFirst(Absent, true), nullptr);
    EXPECT_EQ(Index.FindLast(Absent, false), nullptr);
  };
  ExpectFound({AtEnd[0].get(), AtEnd[1].get(), AtEnd[2].get(), AtStart.get()});
  Index.Remove(AtEnd[0].get());
  ExpectFound({AtEnd[1].get(), AtEnd[2].get(), AtStart.get()});
  EXPECT_EQ(Index.FindFirst(AtEnd[0]->Name(), true), nullptr);
  Index.Remove(AtEnd[2].get());
  ExpectFound({AtEnd[1].get(), AtStart.get()});
}

// Names found by their hash under Seed: the first Count names "Prefix<i>" whose hash has Bits
// low bits equal to Low.
std::vector<std::unique_ptr<TNamed>> WithLowBits(std::uint64_t Seed, const std::string& Prefix,
                                                 unsigned Bits, std::uint32_t Low,
                                                 std::size_t Count) {
  const std::uint32_t Mask = (std::uint32_t{1} << Bits) - 1;
  const TSipKey Key = SipKeyFromSeed(Seed);
  std::vector<std::unique_ptr<TNamed>> Out;
  for (std::uint64_t I = 0; Out.size() < Count; ++I) {
    std::string Name = Prefix + std::to_string(I);
    if ((static_cast<std::uint32_t>(HashNameIgnoringCase(Name, Key)) & Mask) == Low)
      Out.push_back(std::make_unique<TNamed>(TNamed{std::move(Name)}));
  }
  return Out;
}

constexpr unsigned TagBits = TNarrowSlot<TNamed>::TagBits;

// A slot keeps only some bits of a name's hash: names whose kept bits are all the same, and so
// share one home, are still told apart by their names, before and after one of them goes, and a
// name that is absent but shares those bits is not found.
TEST(NamesSharingTheBitsASlotKeeps, AreToldApartByTheirNames) {
  constexpr std::uint64_t Seed = 0xB17B17B17B17ull;
  TNameIndex<TNamed> Index;
  Index.FixSeed(Seed);
  Index.Reserve(40);
  auto Names = WithLowBits(Seed, "tag", TagBits, 0x5A5A5, 4);
  const std::unique_ptr<TNamed> Absent = std::move(Names.back());
  Names.pop_back();
  for (const auto& Name : Names) Index.Add(Name.get());
  ASSERT_EQ(Index.Probes(), 0u + 1u + 2u);
  for (const auto& Name : Names) {
    EXPECT_EQ(Index.FindFirst(Name->Name(), false), Name.get()) << Name->Text;
    EXPECT_EQ(Index.FindLast(Name->Name(), true), Name.get()) << Name->Text;
  }
  EXPECT_EQ(Index.FindFirst(Absent->Name(), true), nullptr);
  EXPECT_EQ(Index.FindFirstOrAdd(Absent->Name(), false, [&] { return Absent.get(); }),
            Absent.get());
  Index.Remove(Names[1].get());
  EXPECT_EQ(Index.FindFirst(Names[1]->Name(), true), nullptr);
  for (const TNamed* Name : {Names[0].get(), Names[2].get(), Absent.get()})
    EXPECT_EQ(Index.FindFirst(Name->Name(), false), Name) << Name->Text;
}

// A table of more slots than a slot's hash bits can place: its homes come from the names, when it
// grows into that size and when a removal moves names back towards home. The homes chosen have
// the bit above those kept set, so that a home taken from the kept bits alone would be another.
TEST(NamesInATableLargerThanTheHashBitsKept, StayWhereTheirNamesSay) {
  constexpr std::uint64_t Seed = 0x7AB1E5EEDull;
  constexpr std::uint32_t Home = (std::uint32_t{1} << TagBits) + 12345;
  TNameIndex<TNamed> Index;
  Index.FixSeed(Seed);
  const auto AtHome = WithLowBits(Seed, "big", TagBits + 1, Home, 1);
  const auto AtNext = WithLowBits(Seed, "big", TagBits + 1, Home + 1, 2);
  Index.Add(AtHome[0].get());
  for (const auto& Name : AtNext) Index.Add(Name.get());
  Index.Reserve(std::size_t{1} << TagBits);
  ASSERT_EQ(Index.Slots(), std::size_t{2} << TagBits);
  // At its home, at its home, one past its home.
  EXPECT_EQ(Index.Probes(), 1u);
  const auto ExpectFound = [&](const std::vector<const TNamed*>& Present) {
    for (const TNamed* Name : Present) {
      EXPECT_EQ(Index.FindFirst(Name->Name(), false), Name) << Name->Text;
      EXPECT_EQ(Index.FindLast(Name->Name(), true), Name) << Name->Text;
    }
  };
  ExpectFound({AtHome[0].get(), AtNext[0].get(), AtNext[1].get()});
  // Both names of the next home stay where they are: the hole is before their home.
  Index.Remove(AtHome[0].get());
  EXPECT_EQ(Index.Probes(), 1u);
  ExpectFound({AtNext[0].get(), AtNext[1].get()});
  EXPECT_EQ(Index.FindFirst(AtHome[0]->Name(), true), nullptr);
  Index.Remove(AtNext[0].get());
  EXPECT_EQ(Index.Probes(), 0u);
  ExpectFound({AtNext[1].get()});
}

// An entry of an index that remembers the hash of the name it prefetched last, as a store's
// index of sections does.
struct TRecalled {
  std::string Text;
  std::string_view Name() const { return Text; }
};

} // namespace

template <> inline constexpr bool RemembersHash<TRecalled> = true;

namespace {

using TRecalledNames = std::vector<std::unique_ptr<TRecalled>>;

// The entries Prefix + From .. Prefix + (To - 1), added to Index.
TRecalledNames AddNumbered(TNameIndex<TRecalled>& Index, const std::string& Prefix, int From,
                           int To) {
  TRecalledNames Entries;
  for (int I = From; I < To; ++I)
    Entries.push_back(std::make_unique<TRecalled>(TRecalled{Prefix + std::to_string(I)}));
  for (const auto& Entry : Entries) Index.Add(Entry.get());
  return Entries;
}

// Makes the entries an index adds for names it should have found, so that it stays whole.
struct TStrays {
  TRecalledNames Made;
  auto Maker(std::string_view Name) {
    return [this, Name] {
      Made.push_back(std::make_unique<TRecalled>(TRecalled{std::string(Name)}));
      return Made.back().get();
    };
  }
};

// Every name of every length up to a few past what is remembered, and for each of its bytes the
// name with only that byte changed: a hash remembered for one of a pair must never serve the
// other, wherever in the name they differ.
TEST(ARememberedHash, ServesOnlyTheBytesItWasMadeOf) {
  TNameIndex<TRecalled> Index;
  TRecalledNames Entries;
  const auto Add = [&](std::string Text) {
    Entries.push_back(std::make_unique<TRecalled>(TRecalled{std::move(Text)}));
    TRecalled* Entry = Entries.back().get();
    ASSERT_EQ(Index.FindLastOrAdd(Entry->Name(), false, [&] { return Entry; }), Entry);
  };
  constexpr std::size_t Longest = TRememberedHash::MaxSize + 4;
  for (std::size_t Size = 0; Size <= Longest; ++Size) {
    std::string Base;
    for (std::size_t I = 0; I < Size; ++I) Base.push_back(static_cast<char>('a' + (I * 7) % 26));
    Add(Base);
    for (std::size_t At = 0; At < Size; ++At) {
      std::string Other = Base;
      Other[At] = '#';
      Add(Other);
    }
  }
  // Each name prefetched, then asked for in a buffer of its own; then a neighbour of it.
  for (std::size_t I = 0; I < Entries.size(); ++I) {
    for (const std::size_t J : {I, I + 1 < Entries.size() ? I + 1 : 0}) {
      const std::string Prefetched = Entries[I]->Text;
      Index.Prefetch(Prefetched);
      const std::string Asked = Entries[J]->Text;
      EXPECT_EQ(Index.FindLast(Asked, false), Entries[J].get())
          << '"' << Asked << "\" after \"" << Prefetched << '"';
    }
  }
}

// The text a name was prefetched from changes in place before the lookup: the same address and
// size now hold another name, which is found as itself.
TEST(ARememberedHash, IsNotTakenForOtherTextAtTheSameAddress) {
  TNameIndex<TRecalled> Index;
  const TRecalledNames Entries = AddNumbered(Index, "name", 100, 400);
  char Text[] = "name000";
  const std::string_view InText(Text, 7);
  TStrays Strays;
  for (std::size_t I = 0; I + 1 < Entries.size(); ++I) {
    std::memcpy(Text, Entries[I]->Text.data(), 7);
    Index.Prefetch(InText);
    std::memcpy(Text, Entries[I + 1]->Text.data(), 7);
    EXPECT_EQ(Index.FindLastOrAdd(InText, true, Strays.Maker(InText)), Entries[I + 1].get())
        << Entries[I + 1]->Text << " after " << Entries[I]->Text;
  }
}

// Between the prefetch and the lookup the table is hashed again under another seed, or grows:
// the name is found where it is now.
TEST(ARememberedHash, IsForgottenByANewSeedAndSurvivesGrowth) {
  TNameIndex<TRecalled> Index;
  const TRecalledNames Entries = AddNumbered(Index, "seeded", 0, 200);
  std::uint64_t Seed = 0x5EED;
  TStrays Strays;
  for (const auto& Entry : Entries) {
    Index.Prefetch(Entry->Name());
    Index.FixSeed(++Seed);
    EXPECT_EQ(Index.FindLastOrAdd(Entry->Name(), false, Strays.Maker(Entry->Name())), Entry.get())
        << Entry->Text;
  }
  const std::size_t SlotsBefore = Index.Slots();
  for (std::size_t I = 0; I < 10; ++I) {
    const TRecalled* Entry = Entries[I].get();
    Index.Prefetch(Entry->Name());
    Index.Reserve(Index.Slots()); // three quarters of twice the slots: the table doubles
    EXPECT_EQ(Index.FindLast(Entry->Name(), true), Entry) << Entry->Text;
  }
  EXPECT_EQ(Index.Slots(), SlotsBefore << 10);
}

// The load's way with a store: the next section's name prefetched from the text, then the text
// of that place read as another name (a section of it already exists), which finds its section
// rather than making a second one.
TEST(ARememberedHash, FindsAStoresSectionsAsTheTextNowNamesThem) {
  TQuorel Store;
  for (int I = 0; I < 1000; ++I)
    Store.Section("S" + std::to_string(1000 + I)).WriteString("k", "v");
  char Text[] = "S0000";
  const std::string_view InText(Text, 5);
  for (int I = 1000; I + 1 < 2000; ++I) {
    std::memcpy(Text, std::to_string(I).insert(0, "S").data(), 5);
    TKeyAccess::PrefetchSection(Store, InText);
    std::memcpy(Text, std::to_string(I + 1).insert(0, "S").data(), 5);
    EXPECT_EQ(Store.Section(InText).ReadString("k", ""), "v") << InText;
  }
  EXPECT_EQ(Store.SectionCount(), 1000);
}

// A table comes zeroed from an arena's pieces, as free slots, without being written slot by slot:
// the piece an index of the same size gave back, full of its slots, is all free again for the
// next index, which finds none of the names it never held.
TEST(ATableOfReusedMemory, HoldsNoneOfTheNamesBefore) {
  constexpr std::uint64_t Seed = 0xF00D; // both indexes: old slots would sit at the same homes
  constexpr std::size_t Count = 5000;    // a table the arena keeps pieces of
  TStoreArena Arena(64, 64);
  void* Hold = Arena.Allocate(); // keeps the arena's blocks while the indexes come and go
  TRecalledNames Before;
  TRecalledNames After;
  for (std::size_t I = 0; I < Count; ++I) {
    Before.push_back(std::make_unique<TRecalled>(TRecalled{"before" + std::to_string(I)}));
    After.push_back(std::make_unique<TRecalled>(TRecalled{"after" + std::to_string(I)}));
  }
  std::size_t Slots = 0;
  {
    TNameIndex<TRecalled> Index(&Arena);
    Index.FixSeed(Seed);
    Index.Reserve(Count);
    for (const auto& Entry : Before) Index.Add(Entry.get());
    Slots = Index.Slots();
  }
  TNameIndex<TRecalled> Index(&Arena);
  Index.FixSeed(Seed);
  Index.Reserve(Count);
  ASSERT_EQ(Index.Slots(), Slots);
  for (std::size_t I = 0; I < 10; ++I) Index.Add(After[I].get());
  for (const auto& Entry : Before)
    ASSERT_EQ(Index.FindFirst(Entry->Name(), true), nullptr) << Entry->Text;
  for (std::size_t I = 0; I < Count; ++I)
    EXPECT_EQ(Index.FindFirst(After[I]->Name(), true), I < 10 ? After[I].get() : nullptr);
  Arena.Release(Hold);
}

} // namespace
} // namespace quorel::detail
