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

// Entries are grouped by their case-folded name. Within a group they stay in list order (the
// lists only ever append, and removal keeps the order), so the first and last match in list order
// are found in the group alone, whichever case rule applies at the moment of the lookup.
template <class TEntry> class TNameIndex {
public:
  void Add(TEntry* Entry) { FGroups[Entry->Name()].push_back(Entry); }

  void Remove(TEntry* Entry) {
    auto Group = FGroups.find(std::string_view(Entry->Name()));
    if (Group == FGroups.end()) return;
    auto& Entries = Group->second;
    Entries.erase(std::find(Entries.begin(), Entries.end(), Entry));
    if (Entries.empty()) FGroups.erase(Group);
  }

  void Clear() { FGroups.clear(); }
  void Reserve(std::size_t Count) { FGroups.reserve(Count); }

  TEntry* FindFirst(std::string_view Name, bool IgnoreCase) const {
    const auto* Entries = GroupOf(Name);
    if (!Entries) return nullptr;
    if (IgnoreCase) return Entries->front();
    for (TEntry* Entry : *Entries)
      if (Entry->Name() == Name) return Entry;
    return nullptr;
  }

  TEntry* FindLast(std::string_view Name, bool IgnoreCase) const {
    const auto* Entries = GroupOf(Name);
    if (!Entries) return nullptr;
    if (IgnoreCase) return Entries->back();
    for (auto It = Entries->rbegin(); It != Entries->rend(); ++It)
      if ((*It)->Name() == Name) return *It;
    return nullptr;
  }

private:
  struct THash {
    using is_transparent = void;
    std::size_t operator()(std::string_view S) const { return HashNameIgnoringCase(S); }
  };
  struct TEqual {
    using is_transparent = void;
    bool operator()(std::string_view A, std::string_view B) const {
      return SameNameIgnoringCase(A, B);
    }
  };

  const std::vector<TEntry*>* GroupOf(std::string_view Name) const {
    auto Group = FGroups.find(Name);
    return Group == FGroups.end() ? nullptr : &Group->second;
  }

  std::unordered_map<std::string, std::vector<TEntry*>, THash, TEqual> FGroups;
};

} // namespace quorel::detail
