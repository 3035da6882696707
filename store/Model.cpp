// Sections, the store's list of them, and the name matching both levels share.
#include "Document.h"
#include "NameIndex.h"
#include "Quorel.h"
#include "Sharing.h"
#include "StoreArena.h"
#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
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

// Removes the entries for which Drop holds, keeping the order of the rest. When many go (as the
// empty entries a load leaves, often most of them), the index is made afresh from those kept,
// which costs less than finding each one that goes; should memory run out for it, each is
// removed from the index as it stands.
template <class TEntry, class TDelete, class TDrop>
void RemoveWhere(std::vector<std::unique_ptr<TEntry, TDelete>>& List,
                 detail::TNameIndex<TEntry>* Index, TDrop Drop) {
  std::vector<bool> Drops(List.size());
  std::size_t Dropped = 0;
  for (std::size_t I = 0; I < List.size(); ++I)
    if (Drop(*List[I])) {
      Drops[I] = true;
      ++Dropped;
    }
  if (Dropped == 0) return;
  std::unique_ptr<detail::TNameIndex<TEntry>> Fresh;
  if (Index && Dropped * 4 >= List.size()) {
    try {
      Fresh = std::make_unique<detail::TNameIndex<TEntry>>(Index->Memory());
      Fresh->Reserve(List.size() - Dropped);
      for (std::size_t I = 0; I < List.size(); ++I)
        if (!Drops[I]) Fresh->Add(List[I].get());
    } catch (const std::bad_alloc&) {
      Fresh.reset();
    }
  }
  auto Kept = List.begin();
  for (std::size_t I = 0; I < List.size(); ++I) {
    auto& Entry = List[I];
    if (Drops[I]) {
      if (Index && !Fresh) Index->Remove(Entry.get());
      Entry.reset();
    } else {
      *Kept++ = std::move(Entry);
    }
  }
  List.erase(Kept, List.end());
  if (Fresh) Index->Swap(*Fresh);
}

// Destroys every entry, the last first.
template <class TEntry, class TDelete>
void RemoveAll(std::vector<std::unique_ptr<TEntry, TDelete>>& List,
               detail::TNameIndex<TEntry>* Index) {
  if (Index) Index->Clear();
  while (!List.empty()) List.pop_back();
}

} // namespace

void detail::TKeyDelete::operator()(TQuorelKey* Key) const noexcept {
  TStoreArena& Arena = *Key->Section().Owner().FKeyArena;
  Key->~TQuorelKey();
  Arena.Release(Key);
}

// ----- TQuorelSection

TQuorelSection::TQuorelSection(TQuorel& Owner, std::string Name)
    : FOwner(&Owner), FName(std::move(Name)) {
  static_assert(sizeof(detail::TNameIndex<TQuorelKey>) <= sizeof(FKeyIndex));
  static_assert(alignof(detail::TNameIndex<TQuorelKey>) <= 8); // FKeyIndex is aligned so
  new (FKeyIndex) detail::TNameIndex<TQuorelKey>(Owner.FKeyArena.get());
}

TQuorelSection::~TQuorelSection() {
  RemoveAll(FKeys, &Index());
  Index().~TNameIndex();
}

QUOREL_INLINE detail::TNameIndex<TQuorelKey>& TQuorelSection::Index() {
  return *std::launder(reinterpret_cast<detail::TNameIndex<TQuorelKey>*>(FKeyIndex));
}

TQuorelKey& TQuorelSection::Keys(int Index) {
  if (Index < 0 || Index >= KeyCount()) ThrowIndexOutOfBounds(Index);
  return *FKeys[static_cast<std::size_t>(Index)];
}

TQuorelKey* TQuorelSection::FindKey(std::string_view Name) {
  return Index().FindFirst(Name, FOwner->IgnoreCase());
}

TQuorelKey* TQuorelSection::AppendKey(std::string_view Name) {
  // Whatever can fail comes before the key exists: making it cannot.
  std::string Owned(Name);
  FKeys.emplace_back();
  void* Cell;
  try {
    Cell = FOwner->FKeyArena->Allocate();
  } catch (...) {
    FKeys.pop_back();
    throw;
  }
  FKeys.back().reset(new (Cell) TQuorelKey(*this, std::move(Owned)));
  return FKeys.back().get();
}

TQuorelKey& TQuorelSection::AddKey(std::string_view Name) {
  TQuorelKey* Key = AppendKey(Name);
  Index().Add(Key);
  return *Key;
}

TQuorelKey& TQuorelSection::Key(std::string_view Name) {
  return *Index().FindFirstOrAdd(Name, FOwner->IgnoreCase(), [&] { return AppendKey(Name); });
}

std::string TQuorelSection::ReadString(std::string_view Name) {
  // A key that is there is found inline; only a missing one takes the way that adds.
  TQuorelKey* Found = Index().FindFirst(Name, FOwner->IgnoreCase());
  if (!Found) Found = &Key(Name);
  return Found->AsString();
}

void TQuorelSection::WriteString(std::string_view Name, std::string Value) {
  Key(Name).SetAsString(std::move(Value));
}

void TQuorelSection::Pack() {
  // Emptiness is read through the value's getter, which folds binary content into the text (and
  // leaves its stream at the end); an unchanged stream is not encoded again.
  RemoveWhere(FKeys, &Index(), [this](TQuorelKey& Key) {
    if (!Key.Value().empty()) return false;
    if (detail::TKeyAccess::Changed(Key)) FOwner->NoteRemovedKey(*this, Key);
    return true;
  });
}

void TQuorelSection::Clear() {
  FOwner->NoteClearedSection(*this);
  RemoveAll(FKeys, &Index());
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
  FSections.push_back(
      std::unique_ptr<TQuorelSection>(new TQuorelSection(*this, std::string(Name))));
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
  RemoveWhere(FSections, FIndex.get(), [](TQuorelSection& Section) {
    Section.Pack();
    return Section.KeyCount() == 0;
  });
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
  std::vector<std::unique_ptr<TQuorelSection>> Sorted;
  Sorted.reserve(Sections.size());
  for (const std::size_t At : Positions) Sorted.push_back(std::move(Sections[At]));
  Sections.swap(Sorted);
}

void TKeyAccess::ReserveKeys(TQuorelSection& Section, std::size_t Count) {
  const std::size_t Keys = static_cast<std::size_t>(Section.KeyCount()) + Count;
  Section.Index().Reserve(Keys);
  Section.FKeys.reserve(Keys);
}

std::size_t TKeyAccess::Footprint(const TQuorelSection& Section) {
  return HeapBytes(sizeof(TQuorelSection)) + HeapBytes(Section.FName) +
         HeapBytes(Section.FKeys.capacity() * sizeof(Section.FKeys[0]));
}

std::size_t TKeyAccess::Footprint(const TQuorel& Store) {
  return Store.FKeyArena->Bytes() + HeapBytes(Store.FIndex->TableBytes()) +
         HeapBytes(Store.FSections.capacity() * sizeof(Store.FSections[0]));
}

} // namespace detail

} // namespace quorel
