// The name index of sections and keys: lookups by name without scanning the list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorel::detail {

// Upper-cases "a" to "z" only; every other byte, those of 0x80 and above included, stays.
inline char FoldAscii(char C) {
  return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C;
}

bool SameNameIgnoringCase(std::string_view A, std::string_view B);
std::size_t HashNameIgnoringCase(std::string_view Name);

// Names are short: they are read a word at a time, without calls into the C library.
inline std::uint64_t LoadWord(const char* P) {
  std::uint64_t W;
  std::memcpy(&W, P, 8);
  return W;
}

// The N bytes at P (N below 8) in the low end of a word, as memcpy into a zero word puts them.
inline std::uint64_t LoadShort(const char* P, std::size_t N) {
  if (N >= 4) {
    std::uint32_t Low;
    std::uint32_t High;
    std::memcpy(&Low, P, 4);
    std::memcpy(&High, P + N - 4, 4); // overlaps Low by 8 - N bytes of the same values
    return Low | static_cast<std::uint64_t>(High) << ((N - 4) * 8);
  }
  if (N == 0) return 0;
  const auto Byte = [&](std::size_t I) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(P[I])) << (I * 8);
  };
  return Byte(0) | Byte(N / 2) | Byte(N - 1);
}

inline bool SameBytes(const char* A, const char* B, std::size_t N) {
  if (N > 16) return std::memcmp(A, B, N) == 0;
  if (N >= 8) return LoadWord(A) == LoadWord(B) && LoadWord(A + N - 8) == LoadWord(B + N - 8);
  return LoadShort(A, N) == LoadShort(B, N);
}

// Entries are grouped by their case-folded name. Within a group they stay in list order (the
// lists only ever append, and removal keeps the order), so the first and last match in list order
// are found in the group alone, whichever case rule applies at the moment of the lookup.
//
// The groups live in one open-addressed table (linear probing, backward-shift removal) of 16-byte
// slots, four to a cache line, so that a large table stays small enough to be cached. A slot holds
// its group's first entry; only a group of several names that differ in case alone keeps the
// others, aside, so a lookup costs one probe into the table and the entry it finds, and a store of
// distinct names allocates nothing per name here.
template <class TEntry> class TNameIndex {
public:
  TNameIndex() = default;
  TNameIndex(const TNameIndex&) = delete;
  TNameIndex& operator=(const TNameIndex&) = delete;

  void Add(TEntry* Entry) {
    if ((FCount + 1) * 4 > FSlots.size() * 3) Grow(FCount + 1);
    const std::string_view Name = Entry->Name();
    const auto Hash = static_cast<std::uint32_t>(HashNameIgnoringCase(Name));
    std::size_t At = Hash & Mask();
    for (; FSlots[At].First; At = (At + 1) & Mask()) {
      TSlot& Slot = FSlots[At];
      if (Slot.Hash == Hash && SameNameIgnoringCase(Slot.First->Name(), Name)) {
        FMore[Slot.First].push_back(Entry);
        Slot.HasMore = true;
        return;
      }
    }
    FSlots[At] = TSlot{Hash, false, Entry};
    ++FCount;
  }

  void Remove(TEntry* Entry) {
    TSlot* Slot = Find(Entry->Name());
    if (!Slot) return;
    if (!Slot->HasMore) {
      if (Slot->First == Entry) Vacate(static_cast<std::size_t>(Slot - FSlots.data()));
      return;
    }
    auto Group = FMore.find(Slot->First);
    std::vector<TEntry*>& More = Group->second;
    if (Slot->First == Entry) {
      // The next entry leads the group now; the list aside is filed under the leader.
      std::vector<TEntry*> Rest(More.begin() + 1, More.end());
      Slot->First = More.front();
      FMore.erase(Group);
      Slot->HasMore = !Rest.empty();
      if (Slot->HasMore) FMore.emplace(Slot->First, std::move(Rest));
      return;
    }
    More.erase(std::find(More.begin(), More.end(), Entry));
    if (More.empty()) {
      FMore.erase(Group);
      Slot->HasMore = false;
    }
  }

  void Clear() {
    std::vector<TSlot>().swap(FSlots);
    FMore.clear();
    FCount = 0;
  }

  // FindFirst, or else the entry Make appends to the list, added; one probe either way.
  template <class TMake>
  TEntry* FindFirstOrAdd(std::string_view Name, bool IgnoreCase, TMake Make) {
    if ((FCount + 1) * 4 > FSlots.size() * 3) Grow(FCount + 1);
    const auto Hash = static_cast<std::uint32_t>(HashNameIgnoringCase(Name));
    std::size_t At = Hash & Mask();
    for (; FSlots[At].First; At = (At + 1) & Mask()) {
      TSlot& Slot = FSlots[At];
      if (Slot.Hash != Hash) continue;
      const TMatch Match = Compare(Slot.First->Name(), Name);
      if (Match == TMatch::None) continue;
      if (IgnoreCase || Match == TMatch::Exact) return Slot.First;
      if (Slot.HasMore)
        for (TEntry* Entry : FMore.at(Slot.First))
          if (Entry->Name() == Name) return Entry;
      TEntry* Entry = Make();
      FMore[Slot.First].push_back(Entry);
      Slot.HasMore = true;
      return Entry;
    }
    TEntry* Entry = Make();
    FSlots[At] = TSlot{Hash, false, Entry};
    ++FCount;
    return Entry;
  }

  TEntry* FindFirst(std::string_view Name, bool IgnoreCase) const {
    TMatch Match;
    const TSlot* Slot = Find(Name, Match);
    if (!Slot) return nullptr;
    if (IgnoreCase || Match == TMatch::Exact) return Slot->First;
    if (Slot->HasMore)
      for (TEntry* Entry : FMore.at(Slot->First))
        if (Entry->Name() == Name) return Entry;
    return nullptr;
  }

  TEntry* FindLast(std::string_view Name, bool IgnoreCase) const {
    TMatch Match;
    const TSlot* Slot = Find(Name, Match);
    if (!Slot) return nullptr;
    if (Slot->HasMore) {
      const std::vector<TEntry*>& More = FMore.at(Slot->First);
      if (IgnoreCase) return More.back();
      for (auto It = More.rbegin(); It != More.rend(); ++It)
        if ((*It)->Name() == Name) return *It;
    }
    if (IgnoreCase || Match == TMatch::Exact) return Slot->First;
    return nullptr;
  }

private:
  // How a group's first name compares with the name looked for; exact is tried first, as it is
  // what a match almost always is.
  enum class TMatch { None, Exact, CaseOnly };
  static TMatch Compare(std::string_view Candidate, std::string_view Name) {
    if (Candidate.size() != Name.size()) return TMatch::None;
    if (SameBytes(Candidate.data(), Name.data(), Name.size())) return TMatch::Exact;
    return SameNameIgnoringCase(Candidate, Name) ? TMatch::CaseOnly : TMatch::None;
  }

  struct TSlot {
    std::uint32_t Hash = 0;
    bool HasMore = false;    // FMore holds the group's other entries, in list order
    TEntry* First = nullptr; // null: the slot is free
  };

  std::size_t Mask() const { return FSlots.size() - 1; }

  TSlot* Find(std::string_view Name) {
    TMatch Match;
    return const_cast<TSlot*>(static_cast<const TNameIndex*>(this)->Find(Name, Match));
  }

  const TSlot* Find(std::string_view Name, TMatch& Match) const {
    if (FCount == 0) return nullptr;
    const auto Hash = static_cast<std::uint32_t>(HashNameIgnoringCase(Name));
    for (std::size_t At = Hash & Mask();; At = (At + 1) & Mask()) {
      const TSlot& Slot = FSlots[At];
      if (!Slot.First) return nullptr;
      if (Slot.Hash == Hash && (Match = Compare(Slot.First->Name(), Name)) != TMatch::None)
        return &Slot;
    }
  }

  // Frees a slot, moving later slots of the same probe run back so that no lookup stops early.
  void Vacate(std::size_t Hole) {
    for (std::size_t At = (Hole + 1) & Mask(); FSlots[At].First; At = (At + 1) & Mask()) {
      const std::size_t Home = FSlots[At].Hash & Mask();
      // The entry may fill the hole when its home lies cyclically outside (Hole, At].
      if (((At - Home) & Mask()) >= ((At - Hole) & Mask())) {
        FSlots[Hole] = FSlots[At];
        Hole = At;
      }
    }
    FSlots[Hole] = TSlot{};
    --FCount;
  }

  // Makes room for Count groups at most three quarters full.
  void Grow(std::size_t Count) {
    std::size_t Size = 16;
    while (Size * 3 < Count * 4) Size *= 2;
    if (Size <= FSlots.size()) return;
    std::vector<TSlot> Old(Size);
    Old.swap(FSlots);
    for (const TSlot& Slot : Old) {
      if (!Slot.First) continue;
      std::size_t At = Slot.Hash & Mask();
      while (FSlots[At].First) At = (At + 1) & Mask();
      FSlots[At] = Slot;
    }
  }

  std::vector<TSlot> FSlots;                                     // a power of two in size, or empty
  std::unordered_map<const TEntry*, std::vector<TEntry*>> FMore; // by the group's first entry
  std::size_t FCount = 0;                                        // groups
};

} // namespace quorel::detail
