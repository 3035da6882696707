// Names as messages show them.
#include "Quorel.h"

#include <cstdint>

namespace quorel {

namespace {

// The length of the UTF-8 character at the start of S (shortest form, no surrogate, at most
// U+10FFFF), or 0 when S does not start with one.
std::size_t CharacterLength(std::string_view S) {
  const auto Byte = [&](std::size_t I) { return static_cast<unsigned char>(S[I]); };
  const unsigned char Lead = Byte(0);
  std::size_t Length;
  unsigned char Low = 0x80, High = 0xBF; // the range of the second byte
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3;
    if (Lead == 0xE0) Low = 0xA0;
    if (Lead == 0xED) High = 0x9F;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4;
    if (Lead == 0xF0) Low = 0x90;
    if (Lead == 0xF4) High = 0x8F;
  } else {
    return 0;
  }
  if (S.size() < Length || Byte(1) < Low || Byte(1) > High) return 0;
  for (std::size_t I = 2; I < Length; ++I)
    if (Byte(I) < 0x80 || Byte(I) > 0xBF) return 0;
  return Length;
}

void AppendHex(std::string& Out, unsigned char Byte) {
  constexpr std::string_view Digits = "0123456789abcdef";
  Out += "\\x";
  Out += Digits[Byte >> 4];
  Out += Digits[Byte & 0xF];
}

} // namespace

std::string QuoteName(std::string_view Name) {
  std::string Out;
  Out.reserve(Name.size() + 2);
  Out += '"';
  for (std::size_t I = 0; I < Name.size();) {
    const auto C = static_cast<unsigned char>(Name[I]);
    if (C >= 0x80) {
      const std::size_t Length = CharacterLength(Name.substr(I));
      // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
      if (Length == 0 || (C == 0xC2 && static_cast<unsigned char>(Name[I + 1]) < 0xA0)) {
        for (std::size_t K = 0; K < (Length ? Length : 1); ++K)
          AppendHex(Out, static_cast<unsigned char>(Name[I + K]));
        I += Length ? Length : 1;
      } else {
        Out.append(Name, I, Length);
        I += Length;
      }
      continue;
    }
    switch (C) {
    case '"':
      Out += "\\\"";
      break;
    case '\\':
      Out += "\\\\";
      break;
    case '\0':
      Out += "\\0";
      break;
    case '\t':
      Out += "\\t";
      break;
    case '\n':
      Out += "\\n";
      break;
    case '\r':
      Out += "\\r";
      break;
    default:
      if (C < 0x20 || C == 0x7F)
        AppendHex(Out, C);
      else
        Out += static_cast<char>(C);
    }
    ++I;
  }
  Out += '"';
  return Out;
}

} // namespace quorel
