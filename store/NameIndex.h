// The name index of sections and keys: lookups by name without scanning the list.
#pragma once

#include "PagesTogether.h"
#include "SipHash.h"
#include "StoreArena.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace quorel {
class TQuorelSection;
}

namespace quorel::detail {

// Upper-cases "a" to "z" only; every other byte, those of 0x80 and above included, stays.
inline char FoldAscii(char C) {
  return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C;
}

bool SameNameIgnoringCase(std::string_view A, std::string_view B);
// A seed drawn at random: the first for the process, different ones after it.
std::uint64_t RandomNameSeed();

// The hash of a name's case-folded form under Key.
QUOREL_INLINE std::uint64_t HashNameIgnoringCase(std::string_view Name, TSipKey Key) {
  return SipHash13Folded(Name, Key);
}

// A hint that the line at Address is read soon; nothing where the compiler has no such hint.
QUOREL_INLINE void PrefetchForReading(const void* Address) {
#if defined(__GNUC__)
  __builtin_prefetch(Address, 0, 3);
#else
  (void)Address;
#endif
}

QUOREL_INLINE bool SameBytes(const char* A, const char* B, std::size_t N) {
  if (N > 16) return std::memcmp(A, B, N) == 0;
  if (N >= 8) return LoadWord(A) == LoadWord(B) && LoadWord(A + N - 8) == LoadWord(B + N - 8);
  return LoadShort(A, N) == LoadShort(B, N);
}

// Whether two names of N bytes differ under either case rule for sure: some byte differs in
// more than its case bit. False says only that they may be the same.
QUOREL_INLINE bool SurelyDifferent(const char* A, const char* B, std::size_t N) {
  constexpr std::uint64_t CaseBits = 0x2020202020202020;
  if (N > 16) return false;
  if (N >= 8)
    return ((LoadWord(A) ^ LoadWord(B)) | (LoadWord(A + N - 8) ^ LoadWord(B + N - 8))) & ~CaseBits;
  return (LoadShort(A, N) ^ LoadShort(B, N)) & ~CaseBits;
}

// Orders names by their case-folded bytes.
inline int CompareFolded(std::string_view A, std::string_view B) {
  const std::size_t N = std::min(A.size(), B.size());
  for (std::size_t I = 0; I < N; ++I) {
    const auto X = static_cast<unsigned char>(FoldAscii(A[I]));
    const auto Y = static_cast<unsigned char>(FoldAscii(B[I]));
    if (X != Y) return X < Y ? -1 : 1;
  }
  return A.size() < B.size() ? -1 : A.size() > B.size() ? 1 : 0;
}

// Entries are grouped by their case-folded name. The groups live in one open-addressed table
// (linear probing, backward-shift removal) of 8-byte slots, eight to a cache line (16-byte ones
// for a store's sections), so that a large table stays small enough to be cached: a random
// lookup's first read is the slot, and a table half the size is found in the caches more often.
// A slot holds its group's first entry and bits of its hash, so a lookup costs one probe into the
// table and the entry it finds, and a store of distinct names allocates nothing per name here. A
// table is sized for the groups it is to hold: a section of a few keys has a table of a few slots.
//
// Nothing a document can name makes the work more than O(log n) per name. Names are hashed with
// SipHash-1-3 under a key drawn at random for each table, which no document can be made to
// collide under without knowing it. Probing never goes further than Reach() slots (a small
// multiple of the table's bits); a group that finds no free slot within reach goes to the
// overflow, a tree ordered by hash and folded name. The first time at a table size that probing
// grows long (a group overflows, or the groups' distances from home add up to several times what
// chance gives), the table is hashed again under a new key; never twice at one size, so that
// names that collide under every key (which SipHash makes as hard as finding its key) cost no
// more than the tree.
//
// An index of narrow slots that is read far more than it is changed (a lookup for every entry
// since the last change), or that a load has just filled, turns compact at a lookup: each slot
// becomes a byte of the name's hash and a 16-bit (or 32-bit) offset from the lowest entry, in two
// arrays an eighth and a quarter (or half) the table's size, laid out as the slots were. A random
// lookup's first read then falls in memory small enough to stay in the caches, and the entry is the
// one read that goes further. Only an index of distinct names with nothing in the overflow turns
// compact; the first change turns it back, at the cost of one pass over its entries, which the
// reads or the load before it have paid for.
//
// A group of several names that differ in case alone, or of one name added several times, keeps
// its entries aside in two chains in list order (the lists only ever append, and removal keeps
// the order): all of the group's entries, and those of each exact name, found in a tree of the
// exact names; every addition and removal in a group costs O(log n) whatever its size.
// Where an owner's reads in the order of its list stand: the position the next such read looks
// at, and whether the last read was one. Kept with the index for the owner; the index reads it not.
struct TReadOrder {
  std::uint32_t Next = 0;
  bool Following = true;
};

// A slot of 8 bytes: the address of its group's first entry (entries lie at multiples of 16
// bytes below 2^48, as every 64-bit system places them) and, above it, the low TagBits of the
// name's hash, which tell most other names apart without reading their entries and, in a table of
// up to 2^TagBits slots, say where the name's home is, so that the table grows without reading
// its entries. Zero: the slot is free. Whether the group has several entries is kept aside.
template <class TEntry> struct TNarrowSlot {
  static constexpr unsigned AddressBits = 44;
  static constexpr unsigned TagBits = 64 - AddressBits;
  static constexpr std::uint64_t AddressMask = (std::uint64_t{1} << AddressBits) - 1;
  // Entries from the heap are aligned so; those of the store's arena are too.
  static_assert(sizeof(void*) <= 8 && __STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16);

  std::uint64_t Bits = 0;

  TNarrowSlot() = default;
  TNarrowSlot(std::uint32_t Hash, TEntry* Entry) : Bits(std::uint64_t{TagOf(Hash)} << AddressBits) {
    SetFirst(Entry);
  }
  static QUOREL_INLINE std::uint32_t TagOf(std::uint32_t Hash) {
    return Hash & ((std::uint32_t{1} << TagBits) - 1);
  }
  QUOREL_INLINE TEntry* First() const {
    return reinterpret_cast<TEntry*>(static_cast<std::uintptr_t>((Bits & AddressMask) << 4));
  }
  QUOREL_INLINE std::uint32_t Tag() const {
    return static_cast<std::uint32_t>(Bits >> AddressBits);
  }
  QUOREL_INLINE bool Free() const { return Bits == 0; }
  void SetFirst(TEntry* Entry) {
    const auto Address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(Entry));
    Bits = (Bits & ~AddressMask) | (Address >> 4);
  }
};

// A slot of 16 bytes: the whole hash and the first entry's address. In a table of millions of
// slots a narrow slot's tag is all home bits, which every name of that home shares, so each
// probe past a name would read its entry.
template <class TEntry> struct TWideSlot {
  static constexpr unsigned TagBits = 32;

  std::uint32_t Hash = 0;
  TEntry* Entry = nullptr;

  TWideSlot() = default;
  TWideSlot(std::uint32_t Hash, TEntry* First) : Hash(Hash), Entry(First) {}
  static QUOREL_INLINE std::uint32_t TagOf(std::uint32_t Hash) { return Hash; }
  QUOREL_INLINE TEntry* First() const { return Entry; }
  QUOREL_INLINE std::uint32_t Tag() const { return Hash; }
  QUOREL_INLINE bool Free() const { return !Entry; }
  void SetFirst(TEntry* First) { Entry = First; }
};

// Which slots an index of TEntry has: wide for a store's sections, of which there may be
// millions in one index; narrow for the keys of a section and anything else.
template <class TEntry> inline constexpr bool WideSlots = std::is_same_v<TEntry, TQuorelSection>;
template <class TEntry>
using TSlotOf = std::conditional_t<WideSlots<TEntry>, TWideSlot<TEntry>, TNarrowSlot<TEntry>>;
// Whether an index of TEntry remembers the hash of the name it prefetched last: a store's
// sections, whose next name a load prefetches; not the keys of a section, which keep their size.
template <class TEntry> inline constexpr bool RemembersHash = WideSlots<TEntry>;

// The last name an index's Prefetch hashed, the seed it hashed under and the hash: the lookup
// that usually follows for the same name takes the hash instead of computing it again. Known by
// the name's bytes (of names up to MaxSize), not by where they lie, so that text changed in place
// never passes for the name it held; and by the seed, so that a table hashed again never takes a
// hash of the old key.
class TRememberedHash {
public:
  static constexpr std::size_t MaxSize = 24;

  QUOREL_INLINE void Remember(std::string_view Name, std::uint64_t Seed, std::uint32_t Hash) {
    if (Name.size() > MaxSize) {
      FSize = None;
      return;
    }
    FSize = Name.size();
    WordsOf(Name, FWords);
    FSeed = Seed;
    FHash = Hash;
  }
  // The hash remembered for Name under Seed, if it is Name's.
  QUOREL_INLINE bool Recall(std::string_view Name, std::uint64_t Seed, std::uint32_t& Hash) const {
    if (Name.size() != FSize || Seed != FSeed) return false;
    std::uint64_t Words[3];
    WordsOf(Name, Words);
    if (((Words[0] ^ FWords[0]) | (Words[1] ^ FWords[1]) | (Words[2] ^ FWords[2])) != 0)
      return false;
    Hash = FHash;
    return true;
  }

private:
  static constexpr std::size_t None = ~std::size_t{0}; // no name is this long
  // Words that, with the size, are the name's bytes, each read whole: a name of up to 8 bytes
  // padded with zeros, up to 16 its first and last 8 (overlapping), up to 24 its first 16 and
  // its last 8.
  static QUOREL_INLINE void WordsOf(std::string_view Name, std::uint64_t (&Words)[3]) {
    const char* P = Name.data();
    const std::size_t N = Name.size();
    if (N < 8) {
      Words[0] = LoadShort(P, N);
      Words[1] = Words[2] = 0;
    } else {
      Words[0] = LoadWord(P);
      Words[1] = N > 16 ? LoadWord(P + 8) : 0;
      Words[2] = LoadWord(P + N - 8);
    }
  }

  std::uint64_t FWords[3] = {};
  std::uint64_t FSeed = 0;
  std::size_t FSize = None;
  std::uint32_t FHash = 0;
};

// Nothing remembered.
struct TNoRememberedHash {
  void Remember(std::string_view, std::uint64_t, std::uint32_t) {}
  bool Recall(std::string_view, std::uint64_t, std::uint32_t&) const { return false; }
};

template <class TEntry> class TNameIndex {
public:
  // The tables come from Memory when given (it outlives the index), else from the heap.
  explicit TNameIndex(TStoreArena* Memory = nullptr) : FMemory(Memory) {}
  ~TNameIndex() {
    FreeTable(FData, Size());
    FreeCompact();
  }
  TNameIndex(const TNameIndex&) = delete;
  TNameIndex& operator=(const TNameIndex&) = delete;

  TStoreArena* Memory() const { return FMemory; }

  // Trades contents with Other, which shares this index's memory.
  void Swap(TNameIndex& Other) noexcept {
    std::swap(FData, Other.FData);
    std::swap(FKey, Other.FKey);
    std::swap(FCount, Other.FCount);
    std::swap(FLogSize, Other.FLogSize);
    std::swap(FSeedFixed, Other.FSeedFixed);
    std::swap(FRehashed, Other.FRehashed);
    std::swap(FLastIgnoreCase, Other.FLastIgnoreCase);
    std::swap(FMore, Other.FMore);
    std::swap(FLastFound, Other.FLastFound);
    std::swap(FReadOrder, Other.FReadOrder);
    std::swap(FMemory, Other.FMemory);
    std::swap(FDisplaced, Other.FDisplaced);
    std::swap(FTags, Other.FTags);
    std::swap(FOffsets, Other.FOffsets);
    std::swap(FBase, Other.FBase);
    std::swap(FWideOffsets, Other.FWideOffsets);
    std::swap(FReads, Other.FReads);
  }

  TReadOrder& ReadOrder() { return FReadOrder; }

  // Whether no two entries share a name, case folded: a matching entry is then the only one of
  // its name under either case rule, and so the first and the last.
  QUOREL_INLINE bool NamesDistinct() const {
    return !FMore || FMore->Groups.size() == FMore->Free.size();
  }

  // Makes room for Count groups in all, so that adding that many grows the table no more.
  void Reserve(std::size_t Count) { Grow(Count); }

  void Add(TEntry* Entry) {
    Change();
    if (NeedsRoom()) Grow(FCount + 1);
    const std::string_view Name = Entry->Name();
    const std::uint32_t Hash = HashOf(Name);
    const TPlace Place = Seek(Name, Hash);
    if (Place.Slot)
      Append(*Place.Slot, Entry);
    else
      PlaceNew(Place.Free, Hash, Entry);
  }

  void Remove(TEntry* Entry) {
    Change();
    FLastFound = nullptr;
    const std::string_view Name = Entry->Name();
    const std::uint32_t Hash = HashOf(Name);
    TSlot* Slot = Seek(Name, Hash).Slot;
    if (!Slot) return;
    const std::uint32_t GroupId = GroupOf(*Slot);
    if (GroupId == NoGroup) {
      if (Slot->First() == Entry) Vacate(Slot, Hash);
      return;
    }
    TGroup& Group = FMore->Groups[GroupId];
    const auto Found = FMore->Links.find(Entry);
    if (Found == FMore->Links.end()) return;
    const TLinks Links = Found->second;
    FMore->Links.erase(Found);
    if (Links.Prev)
      FMore->Links.at(Links.Prev).Next = Links.Next;
    else
      Slot->SetFirst(Links.Next);
    (Links.Next ? FMore->Links.at(Links.Next).Prev : Group.Last) = Links.Prev;
    const auto Chain = Group.Exact.find(Name);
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
    if (Slot->First() == Group.Last) {
      FMore->Links.erase(Slot->First());
      Group = TGroup{};
      FMore->Free.push_back(GroupId);
    }
  }

  void Clear() {
    FLastFound = nullptr;
    FreeCompact();
    FReads = 0;
    FreeTable(FData, Size());
    FData = nullptr;
    FLogSize = 0;
    FMore.reset();
    FCount = 0;
    FDisplaced = 0;
    FRehashed = false;
  }

  // FindFirst, or else the entry Make appends to the list, added; one probe either way.
  template <class TMake>
  QUOREL_INLINE TEntry* FindFirstOrAdd(std::string_view Name, bool IgnoreCase, TMake Make) {
    if (FTags) {
      if (TEntry* Found = FindCompact(Name, IgnoreCase)) return Found;
      Change();
    }
    const std::uint32_t Hash = HashOf(Name);
    if (!NeedsRoom())
      if (TEntry* First = Near(FData, Hash); First && SameName(First, Name)) return First;
    return FindFirstOrAddFurther(Name, Hash, IgnoreCase, Make);
  }

  // The first entry whose name matches, or null. A name found in the slot it hashes to (or the
  // next), as the first of its group, is answered inline; the rest of the probe, groups and the
  // overflow out of line, so that a lookup is few enough instructions for the processor to run
  // the next one's while this one waits for memory.
  QUOREL_INLINE TEntry* FindFirst(std::string_view Name, bool IgnoreCase) const {
    if (FTags) return FindCompact(Name, IgnoreCase);
    if (!FData) return nullptr;
    if (CountRead()) return FindCompact(Name, IgnoreCase);
    const TSlot* Data = FData;
    const std::uint32_t Hash = HashOf(Name);
    if (TEntry* First = Near(Data, Hash); First && SameName(First, Name)) return First;
    return FindFirstFurther(Name, Hash, IgnoreCase);
  }

  // Starts reading the slot where a lookup of Name begins, for a lookup of it soon after. Inlined:
  // a function that only prefetches counts as pure to the compiler, which drops calls to it.
  // An index that remembers hashes keeps this one for that lookup.
  QUOREL_INLINE void Prefetch(std::string_view Name) const {
    if (!FData) return;
    const std::uint32_t Hash = HashOf(Name);
    FRemembered.Remember(Name, FKey.K0, Hash);
    PrefetchForReading(&FData[Hash & Mask()]);
  }

  // Callers tend to ask for the same section many times over: the last entry found answers again,
  // without hashing, for a name of exactly its bytes under the same case rule. The answer for
  // that name is the same entry for as long as nothing is added or removed.
  TEntry* FindLast(std::string_view Name, bool IgnoreCase) const {
    if (FLastFound && FLastIgnoreCase == IgnoreCase && SameName(FLastFound, Name))
      return FLastFound;
    if constexpr (!WideSlots<TEntry>)
      if (FTags) return FindCompact(Name, IgnoreCase); // distinct names: the first is the last
    const TSlot* Data = FData;
    if (!Data) return nullptr;
    const std::uint32_t Hash = RecalledHashOf(Name);
    TEntry* Found;
    // A group of one, of exactly the name: the last that matches under either rule.
    if (TEntry* First = Near(Data, Hash); First && SameName(First, Name) && NamesDistinct())
      Found = First;
    else
      Found = FindLastFurther(Name, Hash, IgnoreCase);
    if (Found) {
      FLastFound = Found;
      FLastIgnoreCase = IgnoreCase;
    }
    return Found;
  }

  // FindLast, or else the entry Make appends to the list, added; one probe either way.
  template <class TMake>
  QUOREL_INLINE TEntry* FindLastOrAdd(std::string_view Name, bool IgnoreCase, TMake Make) {
    if (FLastFound && FLastIgnoreCase == IgnoreCase && SameName(FLastFound, Name))
      return FLastFound;
    if constexpr (!WideSlots<TEntry>)
      if (FTags) {
        if (TEntry* Found = FindCompact(Name, IgnoreCase)) return Found;
        Change();
      }
    const std::uint32_t Hash = RecalledHashOf(Name);
    if (!NeedsRoom())
      if (TEntry* First = Near(FData, Hash); First && SameName(First, Name) && NamesDistinct()) {
        FLastFound = First;
        FLastIgnoreCase = IgnoreCase;
        return First;
      }
    return FindLastOrAddFurther(Name, Hash, IgnoreCase, Make);
  }

  // For tests: the seed the table is hashed under now; hashing it again under Seed from now on,
  // never under another; the sum of the groups' distances from home in the table; the
  // furthest any probe may go; the groups in the overflow; the slots of the table.
  std::uint64_t Seed() const { return FKey.K0; }
  void FixSeed(std::uint64_t Seed) {
    FSeedFixed = true;
    Rehash(Seed);
  }
  std::size_t Probes() const { return FDisplaced; }
  std::size_t Reach() const { return std::min(Size(), std::size_t{16} * (FLogSize + 1u)); }
  std::size_t Overflowing() const { return FMore ? FMore->Overflowing : 0; }
  std::size_t Slots() const { return Size(); }
  // The table's memory.
  std::size_t TableBytes() const {
    return FTags ? Size() * (1 + OffsetBytes()) : Size() * sizeof(TSlot);
  }
  // Whether the index is compact now; making it so now, if it can be; or at the next lookup
  // through the table, as an index just filled by a load is read next.
  bool Compact() const { return FTags != nullptr; }
  void MakeCompact() {
    if (!FTags) TryCompact();
  }
  void CompactAtNextRead() { FReads = ~std::uint32_t{0} >> 1; }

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
  static constexpr std::size_t NoSlot = ~std::size_t{0};

  using TSlot = TSlotOf<TEntry>;
  static QUOREL_INLINE std::uint32_t TagOf(std::uint32_t Hash) { return TSlot::TagOf(Hash); }

  // The entries of one exact name in a group, first and last in list order.
  struct TChain {
    TEntry* First;
    TEntry* Last;
  };
  struct TGroup {
    TEntry* Last = nullptr;
    std::map<std::string_view, TChain> Exact;
  };
  // An entry's group, its neighbours in list order there, and among the entries of its exact name.
  struct TLinks {
    std::uint32_t Group = NoGroup;
    TEntry* Prev = nullptr;
    TEntry* Next = nullptr;
    TEntry* PrevSame = nullptr;
    TEntry* NextSame = nullptr;
  };

  // The overflow's order: by hash, then by folded name; its keys are names of their groups.
  struct TOverflowKey {
    std::uint32_t Hash;
    std::string Name;
  };
  struct TOverflowProbe {
    std::uint32_t Hash;
    std::string_view Name;
  };
  struct TOverflowLess {
    using is_transparent = void;
    template <class A, class B> bool operator()(const A& X, const B& Y) const {
      if (X.Hash != Y.Hash) return X.Hash < Y.Hash;
      return CompareFolded(X.Name, Y.Name) < 0;
    }
  };
  using TOverflow = std::map<TOverflowKey, TSlot, TOverflowLess>;

  // What only groups of several entries, or overflowing ones, need; made for the first of them.
  struct TMore {
    std::vector<TGroup> Groups;
    std::vector<std::uint32_t> Free;                 // of Groups
    std::unordered_map<const TEntry*, TLinks> Links; // of the entries of groups of several
    TOverflow Overflow;
    std::size_t Overflowing = 0; // groups in Overflow
  };

  // Where a name's group is, how its first name matches, and else a free slot within reach for
  // a new group (NoSlot: none, the group goes to the overflow).
  struct TPlace {
    TSlot* Slot;
    TMatch Match;
    std::size_t Free;
  };

  std::size_t Size() const { return FLogSize ? std::size_t{1} << FLogSize : 0; }
  std::size_t Mask() const { return Size() - 1; }
  QUOREL_INLINE bool NeedsRoom() const { return (std::size_t{FCount} + 1) * 4 > Size() * 3; }
  QUOREL_INLINE std::uint32_t HashOf(std::string_view Name) const {
    return static_cast<std::uint32_t>(HashNameIgnoringCase(Name, FKey));
  }
  // HashOf, or the hash Prefetch remembered for Name under the key of now (a key is known by its
  // seed, its first word).
  QUOREL_INLINE std::uint32_t RecalledHashOf(std::string_view Name) const {
    std::uint32_t Hash;
    return FRemembered.Recall(Name, FKey.K0, Hash) ? Hash : HashOf(Name);
  }

  // ----- The compact form

  // Entries are placed at multiples of this many bytes, counted by the offsets.
  static constexpr std::size_t Unit = std::max<std::size_t>(alignof(TEntry), 16);
  // An index of fewer entries stays a table: it is read from the caches anyway.
  static constexpr std::size_t CompactFrom = 8;

  std::size_t OffsetBytes() const { return FWideOffsets ? 4 : 2; }

  // The byte of a hash a compact slot keeps, never 0: bits above those of the home, which in a
  // table of up to 2^12 slots its narrow slots kept.
  QUOREL_INLINE std::uint8_t CompactTag(std::uint32_t Hash) const {
    const auto Tag = static_cast<std::uint8_t>(Hash >> (FLogSize > 12 ? 24 : 12));
    return Tag ? Tag : 1;
  }

  QUOREL_INLINE TEntry* CompactEntry(std::size_t At) const {
    std::size_t Offset;
    if (FWideOffsets) {
      std::uint32_t Wide;
      std::memcpy(&Wide, static_cast<const char*>(FOffsets) + At * 4, 4);
      Offset = Wide;
    } else {
      std::uint16_t Narrow;
      std::memcpy(&Narrow, static_cast<const char*>(FOffsets) + At * 2, 2);
      Offset = Narrow;
    }
    return reinterpret_cast<TEntry*>(const_cast<char*>(FBase) + Offset * Unit);
  }

  // Probes as the table did: the entries lie in the slots they had there, within Reach() of home.
  QUOREL_INLINE TEntry* FindCompact(std::string_view Name, bool IgnoreCase) const {
    const std::uint32_t Hash = HashOf(Name);
    const std::size_t Mask = this->Mask();
    const std::uint8_t Tag = CompactTag(Hash);
    std::size_t At = Hash & Mask;
    for (std::size_t Step = Reach(); Step != 0 && FTags[At] != 0; --Step, At = (At + 1) & Mask) {
      if (FTags[At] != Tag) continue;
      TEntry* Entry = CompactEntry(At);
      const TMatch Match = Compare(Entry->Name(), Name);
      if (Match == TMatch::Exact) return Entry;
      if (Match == TMatch::CaseOnly) return IgnoreCase ? Entry : nullptr; // the one of its group
    }
    return nullptr;
  }

  // Counts a lookup through the table; the one that makes as many as there are entries since the
  // last change (or since the last try) turns the index compact, if it can be.
  QUOREL_INLINE bool CountRead() const {
    if constexpr (!WideSlots<TEntry>)
      if (++FReads >= std::size_t{FCount} + CompactFrom) {
        const_cast<TNameIndex*>(this)->TryCompact();
        if (FTags) return true;
        FReads = 0;
      }
    return false;
  }

  // Turns the index compact when its names are distinct, none overflowed and its entries lie
  // within reach of 32-bit offsets; else leaves it as it is. Memory running out leaves it too.
  QUOREL_OUT_OF_LINE void TryCompact() noexcept {
    if constexpr (!WideSlots<TEntry>) {
      if (!FData || FTags || FCount < CompactFrom || !NamesDistinct() || Overflowing() != 0) return;
      const std::size_t Size = this->Size();
      std::uintptr_t Low = ~std::uintptr_t{0};
      std::uintptr_t High = 0;
      for (std::size_t At = 0; At < Size; ++At)
        if (!FData[At].Free()) {
          const auto Address = reinterpret_cast<std::uintptr_t>(FData[At].First());
          if (Address % Unit != 0) return;
          Low = std::min(Low, Address);
          High = std::max(High, Address);
        }
      const std::uintptr_t Span = (High - Low) / Unit;
      if (Span > 0xFFFFFFFFu) return;
      const bool Wide = Span > 0xFFFFu;
      std::uint8_t* Tags = nullptr;
      void* Offsets = nullptr;
      try {
        Tags = static_cast<std::uint8_t*>(AllocateBytes(Size, true));
        Offsets = AllocateBytes(Size * (Wide ? 4 : 2), false);
      } catch (const std::bad_alloc&) {
        if (Tags) FreeBytes(Tags, Size);
        return;
      }
      // A table of up to 2^12 slots keeps the tag's bits in its slots; a larger one hashes again.
      const bool ReadNames = FLogSize > 12;
      for (std::size_t At = 0; At < Size; ++At) {
        if (FData[At].Free()) continue;
        TEntry* Entry = FData[At].First();
        const std::uint32_t Hash = ReadNames ? HashOf(Entry->Name()) : FData[At].Tag();
        Tags[At] = CompactTag(Hash);
        const std::uintptr_t Offset = (reinterpret_cast<std::uintptr_t>(Entry) - Low) / Unit;
        if (Wide) {
          const auto Value = static_cast<std::uint32_t>(Offset);
          std::memcpy(static_cast<char*>(Offsets) + At * 4, &Value, 4);
        } else {
          const auto Value = static_cast<std::uint16_t>(Offset);
          std::memcpy(static_cast<char*>(Offsets) + At * 2, &Value, 2);
        }
      }
      FreeTable(FData, Size);
      FData = nullptr;
      FTags = Tags;
      FOffsets = Offsets;
      FBase = reinterpret_cast<const char*>(Low);
      FWideOffsets = Wide;
    }
  }

  // Before any change: the table again, each entry in the slot it had, should the index be
  // compact; and the count of reads starts over.
  void Change() {
    FReads = 0;
    if (!FTags) return;
    const std::size_t Size = this->Size();
    TSlot* Data = AllocateTable(Size);
    for (std::size_t At = 0; At < Size; ++At)
      if (FTags[At] != 0) {
        TEntry* Entry = CompactEntry(At);
        Data[At] = TSlot(HashOf(Entry->Name()), Entry);
      }
    FreeCompact();
    FData = Data;
  }

  void FreeCompact() noexcept {
    if (!FTags) return;
    const std::size_t Size = this->Size();
    FreeBytes(FTags, Size);
    FreeBytes(FOffsets, Size * OffsetBytes());
    FTags = nullptr;
    FOffsets = nullptr;
    FBase = nullptr;
  }

  // Bytes (a power of two) from the index's memory, zeroed when asked; throws std::bad_alloc.
  void* AllocateBytes(std::size_t Bytes, bool Zeroed) {
    Bytes = std::max(Bytes, TStoreArena::MinTable);
    void* Data =
        FMemory ? (Zeroed ? FMemory->AllocateZeroedTable(Bytes) : FMemory->AllocateTable(Bytes))
                : (Zeroed ? std::calloc(1, Bytes) : std::malloc(Bytes));
    if (!Data) throw std::bad_alloc();
    return Data;
  }
  void FreeBytes(void* Data, std::size_t Bytes) noexcept {
    Bytes = std::max(Bytes, TStoreArena::MinTable);
    if (FMemory)
      FMemory->ReleaseTable(Data, Bytes);
    else
      std::free(Data);
  }

  // Most names are in their home slot or the one after it. The two are told apart by
  // arithmetic, not by a branch: a branch on a slot just read from memory is mispredicted for
  // every name one slot from home, and then waits for the read before anything after it runs.
  // The rest of the probe (and the overflow) is searched only when neither slot holds the name.
  QUOREL_INLINE TPlace Seek(std::string_view Name, std::uint32_t Hash) const {
    if (FData) {
      const std::size_t Mask = this->Mask();
      const std::size_t Home = Hash & Mask;
      const std::uint32_t Tag = TagOf(Hash);
      TSlot& Slot = FData[(Home + (FData[Home].Tag() != Tag)) & Mask];
      if (Slot.Tag() == Tag && !Slot.Free()) {
        const std::string_view Candidate = Slot.First()->Name();
        if (Candidate.size() == Name.size() &&
            SameBytes(Candidate.data(), Name.data(), Name.size()))
          return {&Slot, TMatch::Exact, NoSlot};
      }
    }
    return SeekFurther(Name, Hash);
  }

  TPlace SeekFurther(std::string_view Name, std::uint32_t Hash) const {
    std::size_t Free = NoSlot;
    if (!FData) return {nullptr, TMatch::None, Free};
    const std::size_t Mask = this->Mask();
    const std::size_t Reach = this->Reach();
    const std::uint32_t Tag = TagOf(Hash);
    std::size_t At = Hash & Mask;
    for (std::size_t Step = 0; Step < Reach; ++Step, At = (At + 1) & Mask) {
      TSlot& Slot = FData[At];
      if (Slot.Free()) {
        Free = At;
        break;
      }
      if (Slot.Tag() != Tag) continue;
      const TMatch Match = Compare(Slot.First()->Name(), Name);
      if (Match != TMatch::None) return {&Slot, Match, NoSlot};
    }
    // A group that overflowed may have a free slot within its reach since then.
    if (FMore && FMore->Overflowing) {
      const auto Found = FMore->Overflow.find(TOverflowProbe{Hash, Name});
      if (Found != FMore->Overflow.end()) {
        TSlot& Slot = Found->second;
        return {&Slot, Compare(Slot.First()->Name(), Name), NoSlot};
      }
    }
    return {nullptr, TMatch::None, Free};
  }

  QUOREL_INLINE static bool SameName(const TEntry* Entry, std::string_view Name) {
    const std::string_view Candidate = Entry->Name();
    return Candidate.size() == Name.size() && SameBytes(Candidate.data(), Name.data(), Name.size());
  }

  // The first entry of the slot of the name's home, or of the next when the home holds another
  // tag, when it holds the name's tag and an entry; else null. The two are told apart by
  // arithmetic, as in Seek. The next slot's line is asked for at once: when the home is the last
  // slot of its line, the read of the next would otherwise wait for the home's, two misses one
  // after the other.
  QUOREL_INLINE TEntry* Near(const TSlot* Data, std::uint32_t Hash) const {
    const std::size_t Mask = (std::size_t{1} << FLogSize) - 1;
    const std::size_t Home = Hash & Mask;
    PrefetchForReading(&Data[(Home + 1) & Mask]);
    const std::uint32_t Tag = TagOf(Hash);
    const TSlot Slot = Data[(Home + (Data[Home].Tag() != Tag)) & Mask];
    return Slot.Tag() == Tag ? Slot.First() : nullptr;
  }

  QUOREL_OUT_OF_LINE TEntry* FindFirstFurther(std::string_view Name, std::uint32_t Hash,
                                              bool IgnoreCase) const {
    if (FCount == 0) return nullptr;
    const TPlace Place = SeekFurther(Name, Hash);
    if (!Place.Slot) return nullptr;
    if (IgnoreCase || Place.Match == TMatch::Exact) return Place.Slot->First();
    const TChain* Chain = ChainOf(*Place.Slot, Name);
    return Chain ? Chain->First : nullptr;
  }

  QUOREL_OUT_OF_LINE TEntry* FindLastFurther(std::string_view Name, std::uint32_t Hash,
                                             bool IgnoreCase) const {
    if (FCount == 0) return nullptr;
    const TPlace Place = SeekFurther(Name, Hash);
    const TSlot* Slot = Place.Slot;
    if (!Slot) return nullptr;
    const std::uint32_t Group = GroupOf(*Slot);
    if (Group == NoGroup)
      return IgnoreCase || Place.Match == TMatch::Exact ? Slot->First() : nullptr;
    if (IgnoreCase) return FMore->Groups[Group].Last;
    const TChain* Chain = ChainOf(*Slot, Name);
    return Chain ? Chain->Last : nullptr;
  }

  // The table's growth (which keeps the hashes: only PlaceNew changes the key), the rest of the
  // probe, groups, the overflow, and additions.
  template <class TMake>
  QUOREL_OUT_OF_LINE TEntry* FindFirstOrAddFurther(std::string_view Name, std::uint32_t Hash,
                                                   bool IgnoreCase, TMake& Make) {
    if (NeedsRoom()) Grow(FCount + 1);
    const TPlace Place = SeekFurther(Name, Hash);
    if (Place.Slot) {
      TSlot& Slot = *Place.Slot;
      if (IgnoreCase || Place.Match == TMatch::Exact) return Slot.First();
      if (const TChain* Chain = ChainOf(Slot, Name)) return Chain->First;
      TEntry* Entry = Make();
      Append(Slot, Entry);
      return Entry;
    }
    TEntry* Entry = Make();
    PlaceNew(Place.Free, Hash, Entry);
    return Entry;
  }

  template <class TMake>
  QUOREL_OUT_OF_LINE TEntry* FindLastOrAddFurther(std::string_view Name, std::uint32_t Hash,
                                                  bool IgnoreCase, TMake& Make) {
    if (NeedsRoom()) Grow(FCount + 1);
    const TPlace Place = SeekFurther(Name, Hash);
    TEntry* Found = nullptr;
    if (Place.Slot) {
      TSlot& Slot = *Place.Slot;
      if (const std::uint32_t Group = GroupOf(Slot); Group == NoGroup) {
        if (IgnoreCase || Place.Match == TMatch::Exact) Found = Slot.First();
      } else if (IgnoreCase) {
        Found = FMore->Groups[Group].Last;
      } else if (const TChain* Chain = ChainOf(Slot, Name)) {
        Found = Chain->Last;
      }
      if (!Found) {
        TEntry* Entry = Make();
        Append(Slot, Entry);
        return Entry;
      }
    } else {
      Found = Make();
      PlaceNew(Place.Free, Hash, Found);
    }
    FLastFound = Found;
    FLastIgnoreCase = IgnoreCase;
    return Found;
  }

  // The group of the slot's entries in FMore->Groups, or NoGroup for a group of one.
  std::uint32_t GroupOf(const TSlot& Slot) const {
    if (NamesDistinct()) return NoGroup;
    const auto Found = FMore->Links.find(Slot.First());
    return Found == FMore->Links.end() ? NoGroup : Found->second.Group;
  }

  const TChain* ChainOf(const TSlot& Slot, std::string_view Name) const {
    const std::uint32_t Group = GroupOf(Slot);
    if (Group == NoGroup) return nullptr;
    const auto& Exact = FMore->Groups[Group].Exact;
    const auto Found = Exact.find(Name);
    return Found == Exact.end() ? nullptr : &Found->second;
  }

  TMore& More() {
    if (!FMore) FMore = std::make_unique<TMore>();
    return *FMore;
  }

  // Appends Entry, the list's newest, to the group of the slot.
  void Append(TSlot& Slot, TEntry* Entry) {
    FLastFound = nullptr;
    std::uint32_t GroupId = GroupOf(Slot);
    if (GroupId == NoGroup) {
      TMore& Aside = More();
      if (Aside.Free.empty()) {
        GroupId = static_cast<std::uint32_t>(Aside.Groups.size());
        Aside.Groups.emplace_back();
      } else {
        GroupId = Aside.Free.back();
        Aside.Free.pop_back();
      }
      TEntry* const First = Slot.First();
      TGroup& Group = Aside.Groups[GroupId];
      Group.Last = First;
      Group.Exact.emplace(First->Name(), TChain{First, First});
      TLinks Alone;
      Alone.Group = GroupId;
      Aside.Links.emplace(First, Alone);
    }
    TGroup& Group = FMore->Groups[GroupId];
    TLinks Links;
    Links.Group = GroupId;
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

  // Puts a new group of one in the free slot At, or in the overflow when there is none within
  // reach; hashes the table again under a new seed when probing has grown long, once a size.
  void PlaceNew(std::size_t At, std::uint32_t Hash, TEntry* Entry) {
    FLastFound = nullptr;
    ++FCount;
    const TSlot Slot{Hash, Entry};
    if (At == NoSlot) {
      Overflow(Slot, Hash);
    } else {
      FData[At] = Slot;
      FDisplaced += (At - Hash) & Mask();
    }
    if ((At == NoSlot || FDisplaced > LongProbing()) && !FSeedFixed && !FRehashed) {
      FRehashed = true;
      Rehash(RandomNameSeed());
    }
  }

  void Overflow(const TSlot& Slot, std::uint32_t Hash) {
    More().Overflow.emplace(TOverflowKey{Hash, std::string(Slot.First()->Name())}, Slot);
    ++FMore->Overflowing;
  }

  // The hash of a slot's names, as far as the table's size needs it: a table of more than
  // 2^TagBits slots needs more than the tag keeps, and so reads the entry.
  std::uint32_t HashOfSlot(const TSlot& Slot) const {
    return FLogSize > TSlot::TagBits ? HashOf(Slot.First()->Name()) : Slot.Tag();
  }

  // Several times what linear probing in a table at most three quarters full comes to.
  std::size_t LongProbing() const { return 8 * std::size_t{FCount} + 1024; }

  // Frees a group's slot; in the table, moving later slots of the same probe run back so that no
  // lookup stops early. Only a slot within reach of the hole can move into it.
  // Hash is that of the slot's names.
  void Vacate(TSlot* Slot, std::uint32_t Hash) {
    --FCount;
    if (Slot < FData || Slot >= FData + Size()) {
      auto& Overflow = FMore->Overflow;
      Overflow.erase(Overflow.find(TOverflowProbe{Hash, Slot->First()->Name()}));
      --FMore->Overflowing;
      return;
    }
    const std::size_t Mask = this->Mask();
    const std::size_t Reach = this->Reach();
    std::size_t Hole = static_cast<std::size_t>(Slot - FData);
    FDisplaced -= std::min(FDisplaced, (Hole - Hash) & Mask);
    for (std::size_t At = (Hole + 1) & Mask; !FData[At].Free() && ((At - Hole) & Mask) < Reach;
         At = (At + 1) & Mask) {
      const std::size_t Home = HashOfSlot(FData[At]) & Mask;
      // The entry may fill the hole when its home lies cyclically outside (Hole, At].
      if (((At - Home) & Mask) >= ((At - Hole) & Mask)) {
        FDisplaced -= std::min(FDisplaced, (At - Hole) & Mask);
        FData[Hole] = FData[At];
        Hole = At;
      }
    }
    FData[Hole] = TSlot{};
  }

  // Makes room for Count groups at most three quarters full.
  void Grow(std::size_t Count) {
    std::size_t Size = TStoreArena::MinTable / sizeof(TSlot);
    while (Size * 3 < Count * 4) Size *= 2;
    if (Size > this->Size()) Rebuild(Size);
  }

  void Rehash(std::uint64_t Seed) {
    const TSipKey Old = FKey;
    FKey = SipKeyFromSeed(Seed);
    try {
      Rebuild(Size(), true);
    } catch (...) {
      FKey = Old;
      throw;
    }
  }

  // Places every group afresh in a table of NewSize slots (hashing each name again when
  // Rehashing, or when the table outgrows what the tags say of a home), those of the overflow
  // too, as far as they fit within reach. Should memory run out for the overflow, the index is
  // left as it was.
  void Rebuild(std::size_t NewSize, bool Rehashing = false) {
    if (NewSize == 0) return;
    Change();
    TSlot* const Old = FData;
    const std::size_t OldSize = Size();
    const std::uint8_t OldLogSize = FLogSize;
    const std::size_t OldDisplaced = FDisplaced;
    const bool OldRehashed = FRehashed;
    FData = AllocateTable(NewSize);
    FLogSize = static_cast<std::uint8_t>(std::countr_zero(NewSize));
    if (NewSize != OldSize) FRehashed = false;
    FDisplaced = 0;
    TOverflow Overflowed;
    std::size_t OldOverflowing = 0;
    if (FMore) {
      Overflowed.swap(FMore->Overflow);
      OldOverflowing = FMore->Overflowing;
      FMore->Overflowing = 0;
    }
    const std::size_t Mask = this->Mask();
    const std::size_t Reach = this->Reach();
    const bool ReadNames = Rehashing || FLogSize > TSlot::TagBits;
    const auto Put = [&](TSlot Slot, std::uint32_t Hash) {
      if (ReadNames) Hash = HashOf(Slot.First()->Name());
      Slot = TSlot(Hash, Slot.First());
      std::size_t At = Hash & Mask;
      for (std::size_t Step = 0; Step < Reach; ++Step, At = (At + 1) & Mask)
        if (FData[At].Free()) {
          FData[At] = Slot;
          FDisplaced += Step;
          return;
        }
      Overflow(Slot, Hash);
    };
    try {
      for (std::size_t At = 0; At < OldSize; ++At)
        if (!Old[At].Free()) Put(Old[At], Old[At].Tag());
      for (auto& [Key, Slot] : Overflowed) Put(Slot, Key.Hash);
    } catch (...) {
      FreeTable(FData, NewSize);
      FData = Old;
      FLogSize = OldLogSize;
      FDisplaced = OldDisplaced;
      FRehashed = OldRehashed;
      FMore->Overflow.swap(Overflowed);
      FMore->Overflowing = OldOverflowing;
      throw;
    }
    FreeTable(Old, OldSize);
  }

  // Whether memory of zero bytes holds free slots, as it does wherever a null pointer is zero.
  static bool ZeroIsFree() {
    static const bool Zero = [] {
      unsigned char Bytes[sizeof(TSlot)] = {};
      TSlot Slot;
      std::memcpy(static_cast<void*>(&Slot), Bytes, sizeof Slot);
      return Slot.Free() && !Slot.First() && Slot.Tag() == 0;
    }();
    return Zero;
  }

  // A table of Size slots, all free. Zeroed memory is free slots without a write; a large table
  // is then faulted in by a few threads before it is filled at random.
  TSlot* AllocateTable(std::size_t Size) {
    const std::size_t Bytes = Size * sizeof(TSlot);
    if (ZeroIsFree()) {
      void* Data = FMemory ? FMemory->AllocateZeroedTable(Bytes) : std::calloc(1, Bytes);
      if (!Data) throw std::bad_alloc();
      if (Bytes >= HugePageWorthy) {
        AdviseHugePages(Data, Bytes); // a lookup reads a slot at random
        FaultInTogether(Data, Bytes);
      }
      return static_cast<TSlot*>(Data);
    }
    void* Data = FMemory ? FMemory->AllocateTable(Bytes) : std::malloc(Bytes);
    if (!Data) throw std::bad_alloc();
    AdviseHugePages(Data, Bytes);
    std::uninitialized_fill_n(static_cast<TSlot*>(Data), Size, TSlot{});
    return static_cast<TSlot*>(Data);
  }
  void FreeTable(TSlot* Data, std::size_t Size) noexcept {
    if (Data) FreeBytes(Data, Size * sizeof(TSlot));
  }

  // What a lookup reads comes first, within one cache line of the index.
  TSlot* FData = nullptr; // the table: Size() slots, or none
  TSipKey FKey = SipKeyFromSeed(RandomNameSeed());
  std::uint32_t FCount = 0;  // groups, in the table and the overflow
  std::uint8_t FLogSize = 0; // of the table's size; 0 without one
  bool FSeedFixed = false;
  bool FRehashed = false; // at this size of the table
  // What FindLast found last, and under which case rule; reset by every addition and removal.
  mutable bool FLastIgnoreCase = false;
  bool FWideOffsets = false;
  // The compact form, in place of FData when FTags is set: a byte of each slot's hash (0: free),
  // and each entry's offset from FBase in Unit-sized steps, 32-bit when FWideOffsets.
  std::uint8_t* FTags = nullptr;
  void* FOffsets = nullptr;
  const char* FBase = nullptr;
  mutable std::uint32_t FReads = 0; // lookups through the table since it last changed
  std::unique_ptr<TMore> FMore;
  mutable TEntry* FLastFound = nullptr;
  TReadOrder FReadOrder;
  TStoreArena* FMemory;
  std::size_t FDisplaced = 0; // the sum of the table's groups' distances from home
  [[no_unique_address]] mutable std::conditional_t<RemembersHash<TEntry>, TRememberedHash,
                                                   TNoRememberedHash>
      FRemembered;
};

} // namespace quorel::detail
