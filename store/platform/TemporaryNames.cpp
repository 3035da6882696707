// Names of the temporary files of a replacement.
#include "TemporaryNames.h"

#include "Platform.h"

#include <algorithm>
#include <cstdint>

namespace quorel::platform {

namespace {

constexpr std::string_view Suffix = ".tmp";
constexpr std::size_t TagSize = 8, RandomSize = 10;
// The two dots, tag, dash, random part and suffix: 1 + 1 + 8 + 1 + 10 + 4 = 25 bytes, so a limit
// of 255 leaves 230 for the target's name.
constexpr std::size_t Extra = 1 + 1 + TagSize + 1 + RandomSize + Suffix.size();
constexpr std::string_view RandomChars = "0123456789abcdefghijklmnopqrstuvwxyz";

} // namespace

TTemporaryNames::TTemporaryNames(const std::string& Base, std::size_t NameMax) {
  // The comparison keeps the unsigned subtraction from wrapping around.
  std::size_t Keep = NameMax > Extra ? NameMax - Extra : 0;
  Keep = std::min(Keep, Base.size());
  // Never cut a UTF-8 sequence in two.
  while (Keep > 0 && Keep < Base.size() && (static_cast<unsigned char>(Base[Keep]) & 0xC0) == 0x80)
    --Keep;
  std::uint32_t Hash = 2166136261u; // FNV-1a
  for (const char C : Base) Hash = (Hash ^ static_cast<unsigned char>(C)) * 16777619u;
  static constexpr char Hex[] = "0123456789abcdef";
  std::string Tag(TagSize, '0');
  // Lowest four bits first, so the tag is the hash's hex digits reversed: 0x811c9dc5 gives
  // "5cd9c118".
  for (std::size_t I = 0; I < TagSize; ++I) Tag[I] = Hex[(Hash >> (4 * I)) & 15];
  // Appended piece by piece: g++ 12 sees an overlap that is not there in "." + ... (-Wrestrict).
  FPrefix.reserve(Keep + TagSize + 3);
  FPrefix += '.';
  FPrefix.append(Base, 0, Keep);
  FPrefix += '.';
  FPrefix += Tag;
  FPrefix += '-';
}

std::string TTemporaryNames::Fresh() const {
  std::uint8_t Bytes[RandomSize];
  RandomBytes(Bytes, sizeof Bytes);
  std::string Name = FPrefix;
  // Maps a byte onto the 36 characters: 40 gives index 4, the character '4'.
  for (const std::uint8_t B : Bytes) Name += RandomChars[B % RandomChars.size()];
  Name += Suffix;
  return Name;
}

bool TTemporaryNames::Matches(std::string_view Name) const {
  // The exact length goes first, so prefix and suffix cannot overlap and the substr below stays in
  // range. A lock file's name, which ends in "lock", fails here.
  if (Name.size() != FPrefix.size() + RandomSize + Suffix.size() || !Name.starts_with(FPrefix) ||
      !Name.ends_with(Suffix))
    return false;
  return Name.substr(FPrefix.size(), RandomSize).find_first_not_of(RandomChars) ==
         std::string_view::npos;
}

} // namespace quorel::platform
