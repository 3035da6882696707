// Sections, the store's list of them, and the name matching both levels share.
#include "Document.h"
#include "HugePages.h"
#include "NameIndex.h"
#include "PagesTogether.h"
#include "Quorel.h"
#include "Sharing.h"
#include "StoreArena.h"
#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>

namespace quorel {

namespace detail {

bool SameNameIgnoringCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  if (std::memcmp(A.data(), B.data(), A.size()) == 0) return true;
  for (std::size_t I = 0; I < A.size(); ++I)
    if (FoldAscii(A[I]) != FoldAscii(B[I])) return false;
  return true;
}

namespace {

std::uint64_t SplitMix(std::uint64_t X) {
  X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
  X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
  return X ^ (X >> 31);
}

} // namespace

std::uint64_t RandomNameSeed() {
  // Drawn once for the process, so that no file can be made to collide in every process; the
  // seeds after it follow from it.
  static const std::uint64_t ProcessSeed = [] {
    std::uint64_t Seed = 0;
    platform::RandomBytes(&Seed, sizeof Seed);
    return Seed;
  }();
  static std::atomic<std::uint64_t> Drawn{0};
  return SplitMix(ProcessSeed + Drawn.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed));
}

} // namespace detail

namespace {

[[noreturn]] void ThrowIndexOutOfBounds(int Index) {
  throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
}

// The entry a list holds, by pointer or owned.
template <class TEntry> TEntry* EntryOf(TEntry* Entry) {
  return Entry;
}
template <class TEntry, class TDelete>
TEntry* EntryOf(const std::unique_ptr<TEntry, TDelete>& Entry) {
  return Entry.get();
}

// Removes the entries of a list (Count of them at Entries, pointers or owners) for which Drop
// holds, destroying each with Destroy and keeping the order of the rest; returns how many are
// kept, at the front. When many go (as the empty entries a load leaves, often most of them), the
// index is made afresh from those kept, which costs less than finding each one that goes; should
// memory run out for it, each is removed from the index as it stands.
template <class THandle, class TEntry, class TDrop, class TDestroy>
std::size_t RemoveWhere(THandle* Entries, std::size_t Count, detail::TNameIndex<TEntry>* Index,
                        TDrop Drop, TDestroy Destroy) {
  std::vector<bool> Drops(Count);
  std::size_t Dropped = 0;
  for (std::size_t I = 0; I < Count; ++I)
    if (Drop(*EntryOf(Entries[I]))) {
      Drops[I] = true;
      ++Dropped;
    }
  if (Dropped == 0) return Count;
  std::unique_ptr<detail::TNameIndex<TEntry>> Fresh;
  if (Index && Dropped * 4 >= Count) {
    try {
      Fresh = std::make_unique<detail::TNameIndex<TEntry>>(Index->Memory());
      Fresh->Reserve(Count - Dropped);
      for (std::size_t I = 0; I < Count; ++I)
        if (!Drops[I]) Fresh->Add(EntryOf(Entries[I]));
    } catch (const std::bad_alloc&) {
      Fresh.reset();
    }
  }
  std::size_t Kept = 0;
  for (std::size_t I = 0; I < Count; ++I) {
    if (Drops[I]) {
      if (Index && !Fresh) Index->Remove(EntryOf(Entries[I]));
      Destroy(Entries[I]);
    } else {
      Entries[Kept++] = std::move(Entries[I]);
    }
  }
  if (Fresh) Index->Swap(*Fresh);
  return Kept;
}

// Destroys every entry, the last first.
template <class TEntry, class TDelete>
void RemoveAll(std::vector<std::unique_ptr<TEntry, TDelete>>& List,
               detail::TNameIndex<TEntry>* Index) {
  if (Index) Index->Clear();
  while (!List.empty()) List.pop_back();
}

bool SameName(std::string_view Candidate, std::string_view Name, bool IgnoreCase) {
  if (Candidate.size() != Name.size()) return false;
  if (detail::SameBytes(Candidate.data(), Name.data(), Name.size())) return true;
  return IgnoreCase && detail::SameNameIgnoringCase(Candidate, Name);
}

// A key list's room, as pieces of the store's memory (four keys at least).
constexpr std::size_t ListBytes(std::uint32_t Capacity) {
  return Capacity * sizeof(TQuorelKey*);
}

// The piece a section takes: its size rounded up to a power of two, as the store's memory hands
// out pieces of tables.
constexpr std::size_t SectionBytes = std::bit_ceil(sizeof(TQuorelSection));
static_assert(SectionBytes >= detail::TStoreArena::MinTable);
constexpr std::size_t KeyIndexBytes = std::bit_ceil(sizeof(detail::TNameIndex<TQuorelKey>));
static_assert(alignof(detail::TNameIndex<TQuorelKey>) <= 16); // as the pieces are aligned

} // namespace

void detail::TKeyDelete::operator()(TQuorelKey* Key) const noexcept {
  TStoreArena& Arena = *Key->Section().Owner().FKeyArena;
  Key->~TQuorelKey();
  Arena.Release(Key);
}

void detail::TSectionDelete::operator()(TQuorelSection* Section) const noexcept {
  TStoreArena& Arena = *Section->Owner().FKeyArena;
  Section->~TQuorelSection();
  Arena.ReleaseTable(Section, SectionBytes);
}

// ----- TQuorelSection

TQuorelSection::TQuorelSection(TQuorel& Owner, std::string_view Name)
    : FOwner(&Owner), FName(Name) {}

TQuorelSection::~TQuorelSection() {
  if (FKeyIndex) {
    FKeyIndex->~TNameIndex();
    FOwner->FKeyArena->ReleaseTable(FKeyIndex, KeyIndexBytes);
  }
  while (FKeys.Size > 0) detail::TKeyDelete()(FKeys.Data()[--FKeys.Size]);
  if (FKeys.Capacity > 1) FOwner->FKeyArena->ReleaseTable(FKeys.Many, ListBytes(FKeys.Capacity));
}

QUOREL_INLINE detail::TNameIndex<TQuorelKey>& TQuorelSection::Index() {
  return *FKeyIndex;
}

void TQuorelSection::MakeIndex() {
  if (FKeyIndex) return;
  detail::TStoreArena& Arena = *FOwner->FKeyArena;
  void* Cell = Arena.AllocateTable(KeyIndexBytes);
  auto* Made = new (Cell) detail::TNameIndex<TQuorelKey>(&Arena);
  try {
    for (std::uint32_t I = 0; I < FKeys.Size; ++I) Made->Add(FKeys.Data()[I]);
  } catch (...) {
    Made->~TNameIndex();
    Arena.ReleaseTable(Cell, KeyIndexBytes);
    throw;
  }
  FKeyIndex = Made;
}

void TQuorelSection::ReserveList(std::size_t Count) {
  if (Count <= FKeys.Capacity) return;
  if (Count > 0x7FFFFFFF) throw std::bad_alloc();
  const auto Capacity = static_cast<std::uint32_t>(
      std::max<std::size_t>(std::bit_ceil(Count), detail::TStoreArena::MinTable / sizeof(void*)));
  detail::TStoreArena& Arena = *FOwner->FKeyArena;
  auto** Grown = static_cast<TQuorelKey**>(Arena.AllocateTable(ListBytes(Capacity)));
  if (FKeys.Size) std::memcpy(Grown, FKeys.Data(), FKeys.Size * sizeof(TQuorelKey*));
  if (FKeys.Capacity > 1) Arena.ReleaseTable(FKeys.Many, ListBytes(FKeys.Capacity));
  FKeys.Many = Grown;
  FKeys.Capacity = Capacity;
}

TQuorelKey& TQuorelSection::Keys(int Index) {
  if (Index < 0 || Index >= KeyCount()) ThrowIndexOutOfBounds(Index);
  return *FKeys.Data()[static_cast<std::size_t>(Index)];
}

TQuorelKey* TQuorelSection::NextInOrder(std::string_view Name) {
  if (!FKeyIndex) return nullptr; // one key at most, compared at once anyway
  detail::TReadOrder& Order = FKeyIndex->ReadOrder();
  if (!Order.Following) return nullptr;
  Order.Following = false;
  if (Order.Next >= FKeys.Size || !FKeyIndex->NamesDistinct()) return nullptr;
  TQuorelKey* Next = FKeys.Data()[Order.Next];
  const std::string& Known = Next->Name();
  if (Known.size() != Name.size() ||
      detail::SurelyDifferent(Known.data(), Name.data(), Name.size()) ||
      !SameName(Known, Name, FOwner->IgnoreCase()))
    return nullptr;
  ++Order.Next;
  Order.Following = true;
  return Next;
}

void TQuorelSection::NoteRead(const TQuorelKey* Key) {
  if (!FKeyIndex) return;
  // A reader who starts over, or skipped a key or two, is followed again.
  detail::TReadOrder& Order = FKeyIndex->ReadOrder();
  TQuorelKey* const* Keys = FKeys.Data();
  if (FKeys.Size && Keys[0] == Key) {
    Order = {1, true};
    return;
  }
  for (std::uint32_t At = Order.Next; At < FKeys.Size && At < Order.Next + 3; ++At)
    if (Keys[At] == Key) {
      Order = {At + 1, true};
      return;
    }
}

TQuorelKey* TQuorelSection::FindKey(std::string_view Name) {
  if (!FKeyIndex) {
    if (FKeys.Size == 0) return nullptr;
    TQuorelKey* Only = FKeys.Data()[0];
    return SameName(Only->Name(), Name, FOwner->IgnoreCase()) ? Only : nullptr;
  }
  if (TQuorelKey* Next = NextInOrder(Name)) return Next;
  TQuorelKey* Found = Index().FindFirst(Name, FOwner->IgnoreCase());
  NoteRead(Found);
  return Found;
}

TQuorelKey* TQuorelSection::AppendKey(std::string_view Name) {
  // The name is copied once, into the key; should that fail, the key's cell goes back.
  ReserveList(std::size_t{FKeys.Size} + 1);
  detail::TStoreArena& Arena = *FOwner->FKeyArena;
  void* Cell = Arena.Allocate();
  TQuorelKey* Key;
  try {
    Key = new (Cell) TQuorelKey(*this, Name);
  } catch (...) {
    Arena.Release(Cell);
    throw;
  }
  FKeys.Data()[FKeys.Size++] = Key;
  return Key;
}

TQuorelKey& TQuorelSection::AddKey(std::string_view Name) {
  if (!FKeyIndex && FKeys.Size == 0) return *AppendKey(Name);
  MakeIndex();
  // The key goes in the index first: should that fail, there is no key to undo.
  ReserveList(std::size_t{FKeys.Size} + 1);
  Index().Reserve(std::size_t{FKeys.Size} + 1);
  TQuorelKey* Key = AppendKey(Name);
  Index().Add(Key);
  return *Key;
}

TQuorelKey& TQuorelSection::Key(std::string_view Name) {
  if (!FKeyIndex) {
    if (FKeys.Size == 0) return *AppendKey(Name);
    TQuorelKey* Only = FKeys.Data()[0];
    if (SameName(Only->Name(), Name, FOwner->IgnoreCase())) return *Only;
    MakeIndex();
  }
  return *Index().FindFirstOrAdd(Name, FOwner->IgnoreCase(), [&] { return AppendKey(Name); });
}

std::string TQuorelSection::ReadString(std::string_view Name) {
  // A key that is there is found without the way that adds.
  TQuorelKey* Found = FindKey(Name);
  return (Found ? *Found : Key(Name)).AsString();
}

void TQuorelSection::WriteString(std::string_view Name, std::string Value) {
  Key(Name).SetAsString(std::move(Value));
}

void TQuorelSection::Pack() {
  // Emptiness is read through the value's getter, which folds binary content into the text (and
  // leaves its stream at the end); an unchanged stream is not encoded again.
  FKeys.Size = static_cast<std::uint32_t>(RemoveWhere(
      FKeys.Data(), FKeys.Size, FKeyIndex,
      [this](TQuorelKey& Key) {
        if (!Key.Value().empty()) return false;
        if (detail::TKeyAccess::Changed(Key)) FOwner->NoteRemovedKey(*this, Key);
        return true;
      },
      [](TQuorelKey* Key) { detail::TKeyDelete()(Key); }));
}

void TQuorelSection::Clear() {
  FOwner->NoteClearedSection(*this);
  if (FKeyIndex) FKeyIndex->Clear();
  while (FKeys.Size > 0) detail::TKeyDelete()(FKeys.Data()[--FKeys.Size]);
}

// ----- TQuorel: the list of sections

TQuorel::TQuorel(const std::string& FileName)
    : FKeyArena(std::make_unique<detail::TStoreArena>(sizeof(TQuorelKey), alignof(TQuorelKey))),
      FIndex(std::make_unique<detail::TNameIndex<TQuorelSection>>()) {
  LoadFromFile(FileName);
}

TQuorel::~TQuorel() {
  AutoSaveNow();
  Clear();
}

TQuorelSection& TQuorel::Sections(int Index) {
  if (Index < 0 || Index >= SectionCount()) ThrowIndexOutOfBounds(Index);
  return *FSections[static_cast<std::size_t>(Index)];
}

TQuorelSection* TQuorel::FindSection(std::string_view Name) {
  return FIndex->FindLast(Name, FIgnoreCase);
}

TQuorelSection* TQuorel::AppendSection(std::string_view Name) {
  // The name is copied once, into the section; should anything fail, the list is as it was.
  FSections.emplace_back();
  void* Cell = nullptr;
  try {
    Cell = FKeyArena->AllocateTable(SectionBytes);
    FSections.back().reset(new (Cell) TQuorelSection(*this, Name));
  } catch (...) {
    if (Cell) FKeyArena->ReleaseTable(Cell, SectionBytes);
    FSections.pop_back();
    throw;
  }
  return FSections.back().get();
}

TQuorelSection& TQuorel::AddSection(std::string_view Name) {
  TQuorelSection* Section = AppendSection(Name);
  FIndex->Add(Section);
  return *Section;
}

TQuorelSection& TQuorel::Section(std::string_view Name) {
  return *FIndex->FindLastOrAdd(Name, FIgnoreCase, [&] { return AppendSection(Name); });
}

void TQuorel::Clear() {
  if (FSharing) FSharing->Replaced = true;
  RemoveAll(FSections, FIndex.get());
}

void TQuorel::Pack() {
  const std::size_t Kept = RemoveWhere(
      FSections.data(), FSections.size(), FIndex.get(),
      [](TQuorelSection& Section) {
        Section.Pack();
        return Section.KeyCount() == 0;
      },
      [](auto& Section) { Section.reset(); });
  FSections.erase(FSections.begin() + static_cast<std::ptrdiff_t>(Kept), FSections.end());
}

namespace detail {

void TKeyAccess::RenameSection(TQuorelSection& Section, std::string_view Name) {
  Section.FName.assign(Name);
}

void TKeyAccess::OrderSections(TQuorel& Store, const std::vector<std::size_t>& Order) {
  auto& Sections = Store.FSections;
  if (Order.size() != Sections.size()) return;
  std::vector<std::size_t> Positions(Sections.size());
  for (std::size_t I = 0; I < Positions.size(); ++I) Positions[I] = I;
  std::sort(Positions.begin(), Positions.end(),
            [&](std::size_t A, std::size_t B) { return Order[A] < Order[B]; });
  std::vector<std::unique_ptr<TQuorelSection, TSectionDelete>> Sorted;
  Sorted.reserve(Sections.size());
  for (const std::size_t At : Positions) Sorted.push_back(std::move(Sections[At]));
  Sections.swap(Sorted);
}

void TKeyAccess::PrefetchSection(const TQuorel& Store, std::string_view Name) {
  Store.FIndex->Prefetch(Name);
}

void TKeyAccess::ReserveSections(TQuorel& Store, std::size_t Count) {
  Store.FIndex->Reserve(Count);
  auto& Sections = Store.FSections;
  if (Count <= Sections.capacity()) return;
  Sections.reserve(Count);
  // The list is written on from here, one fresh page after another: a long one is faulted in
  // first, together.
  const std::size_t Room = (Sections.capacity() - Sections.size()) * sizeof(Sections[0]);
  if (Room >= HugePageWorthy) {
    void* const Rest = Sections.data() + Sections.size();
    AdviseHugePages(Rest, Room);
    FaultInTogether(Rest, Room);
  }
}

void TKeyAccess::ReserveKeys(TQuorelSection& Section, std::size_t Count) {
  const std::size_t Keys = static_cast<std::size_t>(Section.KeyCount()) + Count;
  if (Keys < 2) return;
  Section.MakeIndex();
  Section.Index().Reserve(Keys);
  Section.Index().CompactAtNextRead();
  Section.ReserveList(Keys);
}

std::size_t TKeyAccess::Footprint(const TQuorelSection& Section) {
  // The section and its list live where its keys do, counted with the store.
  return HeapBytes(Section.FName);
}

bool TKeyAccess::KeysCompact(const TQuorelSection& Section) {
  return Section.FKeyIndex && Section.FKeyIndex->Compact();
}

TStoreArena& TKeyAccess::Arena(TQuorel& Store) {
  return *Store.FKeyArena;
}

std::size_t TKeyAccess::Footprint(const TQuorel& Store) {
  return Store.FKeyArena->Bytes() + HeapBytes(Store.FIndex->TableBytes()) +
         HeapBytes(Store.FSections.capacity() * sizeof(Store.FSections[0]));
}

} // namespace detail

} // namespace quorel
