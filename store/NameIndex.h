// The name index of sections and keys: lookups by name without scanning the list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::detail {

// Upper-cases "a" to "z" only; every other byte, those of 0x80 and above included, stays.
inline char FoldAscii(char C) {
  return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C;
}

bool SameNameIgnoringCase(std::string_view A, std::string_view B);
std::size_t HashNameIgnoringCase(std::string_view Name);

// Entries are grouped by their case-folded name. Within a group they stay in list order (the
// lists only ever append, and removal keeps the order), so the first and last match in list order
// are found in the group alone, whichever case rule applies at the moment of the lookup.
//
// The groups live in one open-addressed table (linear probing, backward-shift removal). A group
// holds its first entry in the slot itself and only a group of several names that differ in case
// alone has a list for the others, so a lookup costs one probe into the table and the entry it
// finds, and a store of distinct names allocates nothing per name here.
template <class TEntry> class TNameIndex {
public:
  TNameIndex() = default;
  TNameIndex(const TNameIndex&) = delete;
  TNameIndex& operator=(const TNameIndex&) = delete;
  ~TNameIndex() { Clear(); }

  void Add(TEntry* Entry) {
    if ((FCount + 1) * 4 > FSlots.size() * 3) Grow(FCount + 1);
    const std::string_view Name = Entry->Name();
    const std::size_t Hash = HashNameIgnoringCase(Name);
    std::size_t At = Hash & Mask();
    for (; FSlots[At].First; At = (At + 1) & Mask()) {
      TSlot& Slot = FSlots[At];
      if (Slot.Hash == Hash && SameNameIgnoringCase(Slot.First->Name(), Name)) {
        if (!Slot.More) Slot.More = new std::vector<TEntry*>();
        Slot.More->push_back(Entry);
        return;
      }
    }
    FSlots[At] = TSlot{Hash, Entry, nullptr};
    ++FCount;
  }

  void Remove(TEntry* Entry) {
    TSlot* Slot = Find(Entry->Name());
    if (!Slot) return;
    if (Slot->First == Entry) {
      if (!Slot->More) {
        Vacate(static_cast<std::size_t>(Slot - FSlots.data()));
        return;
      }
      Slot->First = Slot->More->front();
      Slot->More->erase(Slot->More->begin());
    } else if (Slot->More) {
      Slot->More->erase(std::find(Slot->More->begin(), Slot->More->end(), Entry));
    }
    if (Slot->More && Slot->More->empty()) {
      delete Slot->More;
      Slot->More = nullptr;
    }
  }

  void Clear() {
    for (TSlot& Slot : FSlots) delete Slot.More;
    std::vector<TSlot>().swap(FSlots);
    FCount = 0;
  }

  TEntry* FindFirst(std::string_view Name, bool IgnoreCase) const {
    const TSlot* Slot = Find(Name);
    if (!Slot) return nullptr;
    if (IgnoreCase || Slot->First->Name() == Name) return Slot->First;
    if (Slot->More)
      for (TEntry* Entry : *Slot->More)
        if (Entry->Name() == Name) return Entry;
    return nullptr;
  }

  TEntry* FindLast(std::string_view Name, bool IgnoreCase) const {
    const TSlot* Slot = Find(Name);
    if (!Slot) return nullptr;
    if (Slot->More) {
      if (IgnoreCase) return Slot->More->back();
      for (auto It = Slot->More->rbegin(); It != Slot->More->rend(); ++It)
        if ((*It)->Name() == Name) return *It;
    }
    if (IgnoreCase || Slot->First->Name() == Name) return Slot->First;
    return nullptr;
  }

private:
  struct TSlot {
    std::size_t Hash = 0;
    TEntry* First = nullptr;              // null: the slot is free
    std::vector<TEntry*>* More = nullptr; // the group's other entries, in list order
  };

  std::size_t Mask() const { return FSlots.size() - 1; }

  TSlot* Find(std::string_view Name) {
    return const_cast<TSlot*>(static_cast<const TNameIndex*>(this)->Find(Name));
  }

  const TSlot* Find(std::string_view Name) const {
    if (FCount == 0) return nullptr;
    const std::size_t Hash = HashNameIgnoringCase(Name);
    for (std::size_t At = Hash & Mask();; At = (At + 1) & Mask()) {
      const TSlot& Slot = FSlots[At];
      if (!Slot.First) return nullptr;
      if (Slot.Hash == Hash && SameNameIgnoringCase(Slot.First->Name(), Name)) return &Slot;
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

  std::vector<TSlot> FSlots; // a power of two in size, or empty
  std::size_t FCount = 0;    // groups
};

} // namespace quorel::detail
