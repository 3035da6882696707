// Names of the temporary files of a replacement, and how leftovers of killed ones are known.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorel::platform {

// Temporary names: "." + the target's name (shortened to fit) + "." + a tag of the whole name +
// "-" + a random part + ".tmp". The tag tells leftovers of this target from those of another
// whose shortened name is the same.
class TTemporaryNames {
public:
  // For the target named Base in a folder whose names are at most NameMax bytes long.
  TTemporaryNames(const std::string& Base, std::size_t NameMax);
  // A fresh name nobody can guess.
  std::string Fresh() const;
  // Whether Name is one Fresh could have given.
  bool Matches(std::string_view Name) const;
  // What every name starts with.
  const std::string& Prefix() const { return FPrefix; }

private:
  std::string FPrefix;
};

} // namespace quorel::platform
