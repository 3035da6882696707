// Blanks (space and every control character) around text, and Base64 text held in a string.
#pragma once

#include "Quorel.h"

#include <string_view>

namespace quorel::detail {

inline bool IsBlank(char C) {
  return static_cast<unsigned char>(C) <= 0x20;
}

// The blanks of XML: space, tab, CR and LF.
inline bool IsXmlBlank(char C) {
  return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

inline std::string_view TrimBlanks(std::string_view S) {
  while (!S.empty() && IsBlank(S.front())) S.remove_prefix(1);
  while (!S.empty() && IsBlank(S.back())) S.remove_suffix(1);
  return S;
}

// Appends the bytes of Base64 Text to Dest, decoding straight from the text without copying it.
void DecodeBase64Text(std::string_view Text, TMemoryStream& Dest);

} // namespace quorel::detail
