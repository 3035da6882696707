// The name index of sections and keys: lookups by name without scanning the list.
#pragma once

#include "StoreArena.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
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
// A seed drawn at random: the first for the process, different ones after it.
std::uint64_t RandomNameSeed();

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

inline constexpr std::uint64_t OnesInEveryByte = 0x0101010101010101ull;

// Eight bytes at once: upper-case the bytes "a" to "z", leave all others.
inline std::uint64_t FoldWord(std::uint64_t W) {
  const std::uint64_t Low7 = W & (0x7F * OnesInEveryByte);
  const std::uint64_t AtLeastA = Low7 + (0x80 - 'a') * OnesInEveryByte;
  const std::uint64_t AboveZ = Low7 + (0x80 - 'z' - 1) * OnesInEveryByte;
  const std::uint64_t IsLower = (AtLeastA ^ AboveZ) & ~W & (0x80 * OnesInEveryByte);
  return W ^ (IsLower >> 2);
}

#if defined(__GNUC__)
#define QUOREL_INLINE inline __attribute__((always_inline))
#else
#define QUOREL_INLINE inline
#endif

// Eight bytes at a time, each word folded first or not; the seed enters before the first word and
// again at the end. A name of more than eight bytes ends on the word of its last eight bytes,
// overlapping the word before it (the length, mixed in first, tells the overlaps apart). Inline,
// as every lookup hashes a name or two of a few bytes.
template <bool Fold> QUOREL_INLINE std::size_t HashName(std::string_view Name, std::uint64_t Seed) {
  const auto Word = [](std::uint64_t W) { return Fold ? FoldWord(W) : W; };
  const auto Mix = [](std::uint64_t H, std::uint64_t W) {
    H = (H ^ W) * 0xFF51AFD7ED558CCDull;
    return H ^ (H >> 32);
  };
  const char* P = Name.data();
  const std::size_t N = Name.size();
  std::uint64_t H = (0x9E3779B97F4A7C15ull ^ Seed) + N;
  if (N <= 8) {
    H = Mix(H, Word(N == 8 ? LoadWord(P) : LoadShort(P, N)));
  } else {
    for (std::size_t I = 0; I + 8 < N; I += 8) H = Mix(H, Word(LoadWord(P + I)));
    H = Mix(H, Word(LoadWord(P + N - 8)));
  }
  H = (H ^ (Seed >> 17)) * 0xC4CEB9FE1A85EC53ull;
  return static_cast<std::size_t>(H ^ (H >> 29));
}

// The hash of a name under Seed, of its case-folded form or of its bytes as they are.
QUOREL_INLINE std::size_t HashNameIgnoringCase(std::string_view Name, std::uint64_t Seed) {
  return HashName<true>(Name, Seed);
}
QUOREL_INLINE std::size_t HashNameExactly(std::string_view Name, std::uint64_t Seed) {
  return HashName<false>(Name, Seed);
}

inline bool SameBytes(const char* A, const char* B, std::size_t N) {
  if (N > 16) return std::memcmp(A, B, N) == 0;
  if (N >= 8) return LoadWord(A) == LoadWord(B) && LoadWord(A + N - 8) == LoadWord(B + N - 8);
  return LoadShort(A, N) == LoadShort(B, N);
}

// Entries are grouped by their case-folded name. The groups live in one open-addressed table
// (linear probing, backward-shift removal) of 16-byte slots, four to a cache line, so that a large
// table stays small enough to be cached. A slot holds its group's first entry, so a lookup costs
// one probe into the table and the entry it finds, and a store of distinct names allocates nothing
// per name here.
//
// Nothing a document can name makes the work more than linear. The hash is seeded at random, and
// when probing grows long all the same (names that share a hash under this seed) the table is
// hashed again under a new seed. A group of several names that differ in case alone, or of one
// name added several times, keeps its entries aside in two chains in list order (the lists only
// ever append, and removal keeps the order): all of the group's entries, and those of each exact
// name, found by a hash of the exact name; every lookup, addition and removal in a group is
// constant time whatever its size.
template <class TEntry> class TNameIndex {
public:
  // The tables come from Memory when given (it outlives the index), else from the heap.
  explicit TNameIndex(TStoreArena* Memory = nullptr) : FMemory(Memory) {}
  TNameIndex(const TNameIndex&) = delete;
  TNameIndex& operator=(const TNameIndex&) = delete;

  void Add(TEntry* Entry) {
    if ((FCount + 1) * 4 > FSlots.size() * 3) Grow(FCount + 1);
    const std::string_view Name = Entry->Name();
    const std::uint32_t Hash = HashOf(Name);
    std::size_t At = Hash & Mask();
    for (; FSlots[At].First; At = (At + 1) & Mask()) {
      TSlot& Slot = FSlots[At];
      if (Slot.Hash == Hash && SameNameIgnoringCase(Slot.First->Name(), Name)) {
        Append(Slot, Entry);
        return;
      }
    }
    Place(At, Hash, Entry);
  }

  void Remove(TEntry* Entry) {
    FLastFound = nullptr;
    TSlot* Slot = Find(Entry->Name());
    if (!Slot) return;
    if (Slot->Group == NoGroup) {
      if (Slot->First == Entry) Vacate(static_cast<std::size_t>(Slot - FSlots.data()));
      return;
    }
    TGroup& Group = FMore->Groups[Slot->Group];
    const auto Found = FMore->Links.find(Entry);
    if (Found == FMore->Links.end()) return;
    const TLinks Links = Found->second;
    FMore->Links.erase(Found);
    (Links.Prev ? FMore->Links.at(Links.Prev).Next : Slot->First) = Links.Next;
    (Links.Next ? FMore->Links.at(Links.Next).Prev : Group.Last) = Links.Prev;
    const auto Chain = Group.Exact.find(Entry->Name());
    if (Links.PrevSame) FMore->Links.at(Links.PrevSame).NextSame = Links.NextSame;
    if (Links.NextSame) FMore->Links.at(Links.NextSame).PrevSame = Links.PrevSame;
    if (!Links.PrevSame && !Links.NextSame) {
      Group.Exact.erase(Chain);
    } else {
      if (!Links.NextSame) Chain->second.Last = Links.PrevSame;
      if (!Links.PrevSame) {
        // The chain is filed under its first entry's name, which goes with that entry.
        auto Node = Group.Exact.extract(Chain);
        Node.key() = Links.NextSame->Name();
        Node.mapped().First = Links.NextSame;
        Group.Exact.insert(std::move(Node));
      }
    }
    if (Slot->First == Group.Last) {
      FMore->Links.erase(Slot->First);
      Group = TGroup{};
      FMore->Free.push_back(Slot->Group);
      Slot->Group = NoGroup;
    }
  }

  void Clear() {
    FLastFound = nullptr;
    TSlotTable().swap(FSlots);
    FMore.reset();
    FCount = 0;
    FDisplaced = 0;
  }

  // FindFirst, or else the entry Make appends to the list, added; one probe either way.
  template <class TMake>
  TEntry* FindFirstOrAdd(std::string_view Name, bool IgnoreCase, TMake Make) {
    if ((FCount + 1) * 4 > FSlots.size() * 3) Grow(FCount + 1);
    const std::uint32_t Hash = HashOf(Name);
    std::size_t At = Hash & Mask();
    for (; FSlots[At].First; At = (At + 1) & Mask()) {
      TSlot& Slot = FSlots[At];
      if (Slot.Hash != Hash) continue;
      const TMatch Match = Compare(Slot.First->Name(), Name);
      if (Match == TMatch::None) continue;
      if (IgnoreCase || Match == TMatch::Exact) return Slot.First;
      if (const TChain* Chain = ChainOf(Slot, Name)) return Chain->First;
      TEntry* Entry = Make();
      Append(Slot, Entry);
      return Entry;
    }
    TEntry* Entry = Make();
    Place(At, Hash, Entry);
    return Entry;
  }

  TEntry* FindFirst(std::string_view Name, bool IgnoreCase) const {
    TMatch Match;
    const TSlot* Slot = Find(Name, Match);
    if (!Slot) return nullptr;
    if (IgnoreCase || Match == TMatch::Exact) return Slot->First;
    const TChain* Chain = ChainOf(*Slot, Name);
    return Chain ? Chain->First : nullptr;
  }

  // Callers tend to ask for the same section many times over: the last entry found answers again,
  // without hashing, for a name of exactly its bytes under the same case rule. The answer for
  // that name is the same entry for as long as nothing is added or removed.
  TEntry* FindLast(std::string_view Name, bool IgnoreCase) const {
    if (FLastFound && FLastIgnoreCase == IgnoreCase) {
      const std::string_view Last = FLastFound->Name();
      if (Last.size() == Name.size() && SameBytes(Last.data(), Name.data(), Name.size()))
        return FLastFound;
    }
    TEntry* Found = FindLastAfresh(Name, IgnoreCase);
    if (Found) {
      FLastFound = Found;
      FLastIgnoreCase = IgnoreCase;
    }
    return Found;
  }

  // For tests: the seed the table is hashed under now, and the probes that finding every group
  // once takes (the sum of their distances from home, or more).
  std::uint64_t Seed() const { return FSeed; }
  std::size_t Probes() const { return FDisplaced; }

private:
  // How a group's first name compares with the name looked for; exact is tried first, as it is
  // what a match almost always is.
  enum class TMatch { None, Exact, CaseOnly };
  static TMatch Compare(std::string_view Candidate, std::string_view Name) {
    if (Candidate.size() != Name.size()) return TMatch::None;
    if (SameBytes(Candidate.data(), Name.data(), Name.size())) return TMatch::Exact;
    return SameNameIgnoringCase(Candidate, Name) ? TMatch::CaseOnly : TMatch::None;
  }

  static constexpr std::uint32_t NoGroup = ~std::uint32_t{0};

  struct TSlot {
    std::uint32_t Hash = 0;
    std::uint32_t Group = NoGroup; // FMore->Groups holds the group's other entries
    TEntry* First = nullptr;       // null: the slot is free
  };

  // The entries of one exact name in a group, first and last in list order.
  struct TChain {
    TEntry* First;
    TEntry* Last;
  };
  struct TExactHash {
    std::uint64_t Seed;
    std::size_t operator()(std::string_view Name) const { return HashNameExactly(Name, Seed); }
  };
  struct TGroup {
    TEntry* Last = nullptr;
    std::unordered_map<std::string_view, TChain, TExactHash> Exact{0, TExactHash{RandomNameSeed()}};
  };
  // An entry's neighbours in list order in its group, and among the entries of its exact name.
  struct TLinks {
    TEntry* Prev = nullptr;
    TEntry* Next = nullptr;
    TEntry* PrevSame = nullptr;
    TEntry* NextSame = nullptr;
  };

  std::size_t Mask() const { return FSlots.size() - 1; }
  std::uint32_t HashOf(std::string_view Name) const {
    return static_cast<std::uint32_t>(HashNameIgnoringCase(Name, FSeed));
  }

  TEntry* FindLastAfresh(std::string_view Name, bool IgnoreCase) const {
    TMatch Match;
    const TSlot* Slot = Find(Name, Match);
    if (!Slot) return nullptr;
    if (Slot->Group == NoGroup) return IgnoreCase || Match == TMatch::Exact ? Slot->First : nullptr;
    if (IgnoreCase) return FMore->Groups[Slot->Group].Last;
    const TChain* Chain = ChainOf(*Slot, Name);
    return Chain ? Chain->Last : nullptr;
  }

  const TChain* ChainOf(const TSlot& Slot, std::string_view Name) const {
    if (Slot.Group == NoGroup) return nullptr;
    const auto& Exact = FMore->Groups[Slot.Group].Exact;
    const auto Found = Exact.find(Name);
    return Found == Exact.end() ? nullptr : &Found->second;
  }

  // Appends Entry, the list's newest, to the group of the slot.
  void Append(TSlot& Slot, TEntry* Entry) {
    FLastFound = nullptr;
    if (Slot.Group == NoGroup) {
      if (!FMore) FMore = std::make_unique<TMore>();
      if (FMore->Free.empty()) {
        Slot.Group = static_cast<std::uint32_t>(FMore->Groups.size());
        FMore->Groups.emplace_back();
      } else {
        Slot.Group = FMore->Free.back();
        FMore->Free.pop_back();
      }
      TGroup& Group = FMore->Groups[Slot.Group];
      Group.Last = Slot.First;
      Group.Exact.emplace(Slot.First->Name(), TChain{Slot.First, Slot.First});
      FMore->Links.emplace(Slot.First, TLinks{});
    }
    TGroup& Group = FMore->Groups[Slot.Group];
    TLinks Links;
    Links.Prev = Group.Last;
    FMore->Links.at(Group.Last).Next = Entry;
    Group.Last = Entry;
    const auto [Chain, New] = Group.Exact.emplace(Entry->Name(), TChain{Entry, Entry});
    if (!New) {
      Links.PrevSame = Chain->second.Last;
      FMore->Links.at(Chain->second.Last).NextSame = Entry;
      Chain->second.Last = Entry;
    }
    FMore->Links.emplace(Entry, Links);
  }

  // Puts a new group of one in the free slot At; hashes the table again under a new seed when
  // probing has grown long.
  void Place(std::size_t At, std::uint32_t Hash, TEntry* Entry) {
    FLastFound = nullptr;
    FSlots[At] = TSlot{Hash, NoGroup, Entry};
    ++FCount;
    FDisplaced += (At - Hash) & Mask();
    if (FDisplaced > LongProbing()) {
      FDisplaced = Displacement();
      if (FDisplaced > LongProbing()) {
        FSeed = RandomNameSeed();
        for (TSlot& Slot : FSlots)
          if (Slot.First) Slot.Hash = HashOf(Slot.First->Name());
        Rebuild(FSlots.size());
      }
    }
  }

  // Several times what linear probing in a table at most three quarters full comes to.
  std::size_t LongProbing() const { return 8 * FCount + 1024; }

  std::size_t Displacement() const {
    std::size_t Sum = 0;
    for (std::size_t At = 0; At < FSlots.size(); ++At)
      if (FSlots[At].First) Sum += (At - FSlots[At].Hash) & Mask();
    return Sum;
  }

  TSlot* Find(std::string_view Name) {
    TMatch Match;
    return const_cast<TSlot*>(static_cast<const TNameIndex*>(this)->Find(Name, Match));
  }

  const TSlot* Find(std::string_view Name, TMatch& Match) const {
    if (FCount == 0) return nullptr;
    const std::uint32_t Hash = HashOf(Name);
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
    if (Size > FSlots.size()) Rebuild(Size);
  }

  // Places every group afresh in a table of Size slots.
  void Rebuild(std::size_t Size) {
    TSlotTable Old(Size, FMemory);
    Old.swap(FSlots);
    FDisplaced = 0;
    for (const TSlot& Slot : Old) {
      if (!Slot.First) continue;
      std::size_t At = Slot.Hash & Mask();
      while (FSlots[At].First) At = (At + 1) & Mask();
      FSlots[At] = Slot;
      FDisplaced += (At - Slot.Hash) & Mask();
    }
  }

  // What only groups of several entries need, made for the first of them.
  struct TMore {
    std::vector<TGroup> Groups;
    std::vector<std::uint32_t> Free;                 // of Groups
    std::unordered_map<const TEntry*, TLinks> Links; // of the entries of groups of several
  };

  // The slots, a power of two of them or none, all free when made.
  class TSlotTable {
  public:
    TSlotTable() = default;
    TSlotTable(std::size_t Size, TStoreArena* Memory) : FSize(Size), FMemory(Memory) {
      const std::size_t Bytes = std::max(Size * sizeof(TSlot), TStoreArena::MinTable);
      FData = static_cast<TSlot*>(Memory ? Memory->AllocateTable(Bytes) : ::operator new(Bytes));
      std::uninitialized_fill_n(FData, Size, TSlot{});
    }
    ~TSlotTable() {
      if (!FData) return;
      if (FMemory)
        FMemory->ReleaseTable(FData, std::max(FSize * sizeof(TSlot), TStoreArena::MinTable));
      else
        ::operator delete(FData);
    }
    TSlotTable(const TSlotTable&) = delete;
    TSlotTable& operator=(const TSlotTable&) = delete;
    void swap(TSlotTable& Other) noexcept {
      std::swap(FData, Other.FData);
      std::swap(FSize, Other.FSize);
      std::swap(FMemory, Other.FMemory);
    }
    std::size_t size() const { return FSize; }
    TSlot* data() const { return FData; }
    TSlot& operator[](std::size_t At) const { return FData[At]; }
    TSlot* begin() const { return FData; }
    TSlot* end() const { return FData + FSize; }

  private:
    TSlot* FData = nullptr;
    std::size_t FSize = 0;
    TStoreArena* FMemory = nullptr;
  };

  TStoreArena* FMemory;
  TSlotTable FSlots;
  std::unique_ptr<TMore> FMore;
  std::size_t FCount = 0;     // groups
  std::size_t FDisplaced = 0; // the sum of the groups' distances from home, or more
  std::uint64_t FSeed = RandomNameSeed();
  // What FindLast found last, and under which case rule; reset by every addition and removal.
  mutable TEntry* FLastFound = nullptr;
  mutable bool FLastIgnoreCase = false;
};

} // namespace quorel::detail
