// The compact form of a name index: an index read far more than it is changed keeps a byte of
// each name's hash and the entry's offset in place of its slots. It finds what the table found,
// under either case rule, turns back into a table at the first change, and is not taken where the
// names are not distinct or one of them overflowed.
#include "Document.h"
#include "NameIndex.h"
#include "StoreArena.h"

#include <quorel/Quorel.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace quorel::detail {
namespace {

struct TEntry {
  std::string Text;
  std::string_view Name() const { return Text; }
};
using TEntries = std::vector<std::unique_ptr<TEntry>>;

TEntries Numbered(const std::string& Prefix, std::size_t Count) {
  TEntries Out;
  for (std::size_t I = 0; I < Count; ++I)
    Out.push_back(std::make_unique<TEntry>(TEntry{Prefix + std::to_string(I)}));
  return Out;
}

std::string Upper(std::string Text) {
  for (char& C : Text) C = FoldAscii(C);
  return Text;
}

// Each present entry is found by its name, and by its name in capitals under IgnoreCase only;
// no absent name is found.
void ExpectFinds(const TNameIndex<TEntry>& Index, const std::vector<const TEntry*>& Present,
                 const TEntries& Absent) {
  for (const TEntry* Entry : Present) {
    ASSERT_EQ(Index.FindFirst(Entry->Name(), false), Entry) << Entry->Text;
    ASSERT_EQ(Index.FindFirst(Upper(Entry->Text), true), Entry) << Entry->Text;
    ASSERT_EQ(Index.FindFirst(Upper(Entry->Text), false), nullptr) << Entry->Text;
    ASSERT_EQ(Index.FindLast(Entry->Name(), true), Entry) << Entry->Text;
  }
  for (const auto& Entry : Absent) {
    ASSERT_EQ(Index.FindFirst(Entry->Name(), true), nullptr) << Entry->Text;
    ASSERT_EQ(Index.FindFirst(Entry->Name(), false), nullptr) << Entry->Text;
  }
}

std::vector<const TEntry*> Pointers(const TEntries& Entries) {
  std::vector<const TEntry*> Out;
  for (const auto& Entry : Entries) Out.push_back(Entry.get());
  return Out;
}

struct TCase {
  std::size_t Count;
  bool InArena;
};

class ACompactIndex : public ::testing::TestWithParam<TCase> {};

// From a table of a few slots, of some hundreds, and of more than its slots keep the tag bits of
// (whose names are hashed again); in the heap and in a store's arena. A name removed turns it
// back into a table, which finds all, adds and can turn compact again.
TEST_P(ACompactIndex, FindsWhatTheTableFoundAndTurnsBackAtAChange) {
  const TCase Case = GetParam();
  TStoreArena Arena(64, 64);
  TNameIndex<TEntry> Index(Case.InArena ? &Arena : nullptr);
  const TEntries Present = Numbered("key", Case.Count);
  const TEntries Absent = Numbered("none", Case.Count);
  Index.Reserve(Case.Count);
  for (const auto& Entry : Present) Index.Add(Entry.get());
  const std::size_t TableBytes = Index.TableBytes();
  Index.MakeCompact();
  ASSERT_TRUE(Index.Compact());
  EXPECT_LT(Index.TableBytes(), TableBytes);
  ExpectFinds(Index, Pointers(Present), Absent);
  EXPECT_EQ(Index.FindFirstOrAdd(Present[0]->Name(), true, [] { return nullptr; }),
            Present[0].get());
  EXPECT_TRUE(Index.Compact()) << "a name found is no change";

  Index.Remove(Present[1].get());
  EXPECT_FALSE(Index.Compact());
  EXPECT_EQ(Index.FindFirstOrAdd(Absent[0]->Name(), false, [&] { return Absent[0].get(); }),
            Absent[0].get());
  std::vector<const TEntry*> Now = Pointers(Present);
  Now.erase(Now.begin() + 1);
  Now.push_back(Absent[0].get());
  TEntries Gone;
  Gone.push_back(std::make_unique<TEntry>(TEntry{Present[1]->Text}));
  ExpectFinds(Index, Now, Gone);
  Index.MakeCompact();
  ASSERT_TRUE(Index.Compact());
  ExpectFinds(Index, Now, Gone);
  Index.Clear();
  EXPECT_FALSE(Index.Compact());
  EXPECT_EQ(Index.FindFirst(Present[0]->Name(), true), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ACompactIndex,
                         ::testing::Values(TCase{8, false}, TCase{300, true}, TCase{300, false},
                                           TCase{6000, true}));

// An index turns compact by being read, a lookup for each of its names; a change makes it a
// table again, and the reads count again from there.
TEST(AnIndexReadOften, TurnsCompactAndCountsAgainAfterAChange) {
  TNameIndex<TEntry> Index;
  const TEntries Entries = Numbered("often", 200);
  for (const auto& Entry : Entries) Index.Add(Entry.get());
  for (int Round = 0; Round < 2; ++Round)
    for (const auto& Entry : Entries) ASSERT_EQ(Index.FindFirst(Entry->Name(), true), Entry.get());
  ASSERT_TRUE(Index.Compact());
  const auto Extra = std::make_unique<TEntry>(TEntry{"extra"});
  Index.Add(Extra.get());
  EXPECT_FALSE(Index.Compact());
  for (std::size_t I = 0; I < Entries.size() / 2; ++I) Index.FindFirst(Entries[I]->Name(), true);
  EXPECT_FALSE(Index.Compact()) << "half the reads it takes, counted from the change";
  for (const auto& Entry : Entries) Index.FindFirst(Entry->Name(), true);
  EXPECT_TRUE(Index.Compact());
  EXPECT_EQ(Index.FindFirst("EXTRA", true), Extra.get());
}

// Entries further apart than 16-bit offsets reach, at either end of a block of 4 MiB.
TEST(CompactOffsets, ReachEntriesFarApart) {
  constexpr std::size_t Block = 4u << 20;
  constexpr std::size_t Count = 16;
  const auto Memory = std::make_unique<char[]>(Block + 64);
  char* const Aligned = Memory.get() + (64 - reinterpret_cast<std::uintptr_t>(Memory.get()) % 64);
  std::vector<TEntry*> Entries;
  for (std::size_t I = 0; I < Count; ++I) {
    const std::size_t At = I % 2 ? Block - (I + 1) * 64 : I * 64;
    Entries.push_back(new (Aligned + At) TEntry{"far" + std::to_string(I)});
  }
  {
    TNameIndex<TEntry> Index;
    for (TEntry* Entry : Entries) Index.Add(Entry);
    Index.MakeCompact();
    ASSERT_TRUE(Index.Compact());
    ExpectFinds(Index, {Entries.begin(), Entries.end()}, Numbered("near", Count));
  }
  for (TEntry* Entry : Entries) Entry->~TEntry();
}

// Names of one group (the same but for case) and a name in the overflow keep the table.
TEST(TheCompactForm, IsNotTakenForAGroupOrTheOverflow) {
  {
    TNameIndex<TEntry> Index;
    const TEntries Entries = Numbered("group", 20);
    const auto Capitals = std::make_unique<TEntry>(TEntry{"GROUP3"});
    for (const auto& Entry : Entries) Index.Add(Entry.get());
    Index.Add(Capitals.get());
    Index.MakeCompact();
    EXPECT_FALSE(Index.Compact());
    EXPECT_EQ(Index.FindFirst("Group3", true), Entries[3].get());
    EXPECT_EQ(Index.FindLast("Group3", true), Capitals.get());
    EXPECT_EQ(Index.FindFirst("GROUP3", false), Capitals.get());
  }
  {
    // Under a seed the index must keep, names sharing one home overflow past its reach.
    constexpr std::uint64_t Seed = 0x5EED5EEDull;
    const TSipKey Key = SipKeyFromSeed(Seed);
    TEntries Entries;
    std::uint32_t Home = 0;
    for (std::uint64_t I = 0; Entries.size() < 200; ++I) {
      std::string Name = "home" + std::to_string(I);
      const auto Hash = static_cast<std::uint32_t>(HashNameIgnoringCase(Name, Key)) & 0xFFF;
      if (Entries.empty()) Home = Hash;
      if (Hash == Home) Entries.push_back(std::make_unique<TEntry>(TEntry{std::move(Name)}));
    }
    TNameIndex<TEntry> Index;
    Index.FixSeed(Seed);
    for (const auto& Entry : Entries) Index.Add(Entry.get());
    ASSERT_GT(Index.Overflowing(), 0u);
    Index.MakeCompact();
    EXPECT_FALSE(Index.Compact());
    ExpectFinds(Index, Pointers(Entries), Numbered("away", 20));
  }
}

// A store just loaded reads from compact indexes; writes, removals and empty values packed away
// afterwards leave every key found with its value and none of those removed.
TEST(ALoadedStore, KeepsEveryKeyThroughChangesAfterItsIndexesTurnedCompact) {
  TQuorel Built;
  Built.SetAutoSave(false);
  for (int S = 0; S < 3; ++S)
    for (int K = 0; K < 500; ++K)
      Built.Section("s" + std::to_string(S))
          .WriteString("k" + std::to_string(K), "v" + std::to_string(S * 1000 + K));
  TQuorel Store;
  Store.SetAutoSave(false);
  ASSERT_TRUE(Store.LoadFromString(Built.SaveToString())) << Store.LastError();
  const auto Expect = [&](int S, int K, const std::string& Value) {
    TQuorelSection* Section = Store.FindSection("S" + std::to_string(S));
    ASSERT_NE(Section, nullptr);
    TQuorelKey* Key = Section->FindKey("K" + std::to_string(K));
    if (Value.empty()) {
      ASSERT_EQ(Key, nullptr) << S << " " << K;
    } else {
      ASSERT_NE(Key, nullptr) << S << " " << K;
      ASSERT_EQ(Key->AsString(), Value) << S << " " << K;
    }
  };
  // A loaded section turns compact at its first lookup, not after one for each of its keys.
  EXPECT_FALSE(TKeyAccess::KeysCompact(Store.Section("s1")));
  Expect(1, 499, "v1499");
  EXPECT_TRUE(TKeyAccess::KeysCompact(Store.Section("s1")));
  for (int K = 0; K < 500; ++K) Expect(1, K, "v" + std::to_string(1000 + K));
  TQuorelSection& Section = Store.Section("s1");
  EXPECT_TRUE(TKeyAccess::KeysCompact(Section));
  Section.WriteString("k7", "seven");
  Section.WriteString("k500", "new");
  for (int K = 0; K < 500; K += 3) Section.WriteString("k" + std::to_string(K), "");
  Section.Pack();
  Store.Section("s2").Clear();
  for (int K = 0; K < 501; ++K) {
    const std::string Value = K % 3 == 0 ? ""
                              : K == 7   ? "seven"
                              : K == 500 ? "new"
                                         : "v" + std::to_string(1000 + K);
    Expect(1, K, Value);
    Expect(2, K, "");
    if (K < 500) Expect(0, K, "v" + std::to_string(K));
  }
  EXPECT_EQ(Section.KeyCount(), 501 - 167);
}

} // namespace
} // namespace quorel::detail
