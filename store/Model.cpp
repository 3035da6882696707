// Sections, the store's list of them, and the name matching both levels share.
#include "NameIndex.h"
#include "Quorel.h"

#include <stdexcept>

namespace quorel {

namespace detail {

namespace {

constexpr std::uint64_t Ones = 0x0101010101010101ull;

// Eight bytes at once: upper-case the bytes "a" to "z", leave all others.
std::uint64_t FoldWord(std::uint64_t W) {
  const std::uint64_t Low7 = W & (0x7F * Ones);
  const std::uint64_t AtLeastA = Low7 + (0x80 - 'a') * Ones;
  const std::uint64_t AboveZ = Low7 + (0x80 - 'z' - 1) * Ones;
  const std::uint64_t IsLower = (AtLeastA ^ AboveZ) & ~W & (0x80 * Ones);
  return W ^ (IsLower >> 2);
}

} // namespace

bool SameNameIgnoringCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  if (std::memcmp(A.data(), B.data(), A.size()) == 0) return true;
  for (std::size_t I = 0; I < A.size(); ++I)
    if (FoldAscii(A[I]) != FoldAscii(B[I])) return false;
  return true;
}

std::size_t HashNameIgnoringCase(std::string_view Name) {
  std::uint64_t H = 0x9E3779B97F4A7C15ull ^ Name.size();
  std::size_t I = 0;
  for (; I + 8 <= Name.size(); I += 8) {
    H = (H ^ FoldWord(LoadWord(Name.data() + I))) * 0xFF51AFD7ED558CCDull;
    H ^= H >> 32;
  }
  if (I < Name.size()) {
    H = (H ^ FoldWord(LoadShort(Name.data() + I, Name.size() - I))) * 0xFF51AFD7ED558CCDull;
    H ^= H >> 32;
  }
  H *= 0xC4CEB9FE1A85EC53ull;
  return static_cast<std::size_t>(H ^ (H >> 29));
}

} // namespace detail

namespace {

[[noreturn]] void ThrowIndexOutOfBounds(int Index) {
  throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
}

// Removes the entries for which Drop holds, keeping the order of the rest, in one pass.
template <class TEntry, class TDrop>
void RemoveWhere(std::vector<std::unique_ptr<TEntry>>& List, detail::TNameIndex<TEntry>& Index,
                 TDrop Drop) {
  auto Kept = List.begin();
  for (auto& Entry : List) {
    if (Drop(*Entry)) {
      Index.Remove(Entry.get());
      Entry.reset();
    } else {
      *Kept++ = std::move(Entry);
    }
  }
  List.erase(Kept, List.end());
}

// Destroys every entry, the last first.
template <class TEntry>
void RemoveAll(std::vector<std::unique_ptr<TEntry>>& List, detail::TNameIndex<TEntry>& Index) {
  Index.Clear();
  while (!List.empty()) List.pop_back();
}

} // namespace

// ----- TQuorelSection

TQuorelSection::TQuorelSection(TQuorel& Owner, std::string Name)
    : FOwner(&Owner), FName(std::move(Name)),
      FIndex(std::make_unique<detail::TNameIndex<TQuorelKey>>()) {}

TQuorelSection::~TQuorelSection() {
  Clear();
}

TQuorelKey& TQuorelSection::Keys(int Index) {
  if (Index < 0 || Index >= KeyCount()) ThrowIndexOutOfBounds(Index);
  return *FKeys[static_cast<std::size_t>(Index)];
}

TQuorelKey* TQuorelSection::FindKey(std::string_view Name) {
  return FIndex->FindFirst(Name, FOwner->IgnoreCase());
}

TQuorelKey& TQuorelSection::AddKey(std::string_view Name) {
  FKeys.push_back(std::unique_ptr<TQuorelKey>(new TQuorelKey(*this, std::string(Name))));
  FIndex->Add(FKeys.back().get());
  return *FKeys.back();
}

TQuorelKey& TQuorelSection::Key(std::string_view Name) {
  return *FIndex->FindFirstOrAdd(Name, FOwner->IgnoreCase(), [&] {
    FKeys.push_back(std::unique_ptr<TQuorelKey>(new TQuorelKey(*this, std::string(Name))));
    return FKeys.back().get();
  });
}

std::string TQuorelSection::ReadString(std::string_view Name) {
  return Key(Name).AsString();
}

void TQuorelSection::WriteString(std::string_view Name, std::string Value) {
  Key(Name).SetAsString(std::move(Value));
}

void TQuorelSection::Pack() {
  RemoveWhere(FKeys, *FIndex, [](const TQuorelKey& Key) { return Key.IsEmpty(); });
}

void TQuorelSection::Clear() {
  RemoveAll(FKeys, *FIndex);
}

// ----- TQuorel: the list of sections

TQuorel::TQuorel(const std::string& FileName)
    : FIndex(std::make_unique<detail::TNameIndex<TQuorelSection>>()) {
  LoadFromFile(FileName);
}

TQuorel::~TQuorel() {
  if (FAutoSave && !FProtected) SaveToFile("");
  Clear();
}

TQuorelSection& TQuorel::Sections(int Index) {
  if (Index < 0 || Index >= SectionCount()) ThrowIndexOutOfBounds(Index);
  return *FSections[static_cast<std::size_t>(Index)];
}

TQuorelSection* TQuorel::FindSection(std::string_view Name) {
  return FIndex->FindLast(Name, FIgnoreCase);
}

TQuorelSection& TQuorel::AddSection(std::string_view Name) {
  FSections.push_back(
      std::unique_ptr<TQuorelSection>(new TQuorelSection(*this, std::string(Name))));
  FIndex->Add(FSections.back().get());
  return *FSections.back();
}

TQuorelSection& TQuorel::Section(std::string_view Name) {
  if (TQuorelSection* Found = FindSection(Name)) return *Found;
  return AddSection(Name);
}

void TQuorel::Clear() {
  RemoveAll(FSections, *FIndex);
}

void TQuorel::Pack() {
  RemoveWhere(FSections, *FIndex, [](TQuorelSection& Section) {
    Section.Pack();
    return Section.KeyCount() == 0;
  });
}

} // namespace quorel
