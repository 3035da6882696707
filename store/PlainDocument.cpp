// Reading a plain store document without a parser: a handful of literal matches per element, and
// runs of names and text skipped 16 bytes at a time.
#include "PlainDocument.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorel::detail {

namespace {

bool IsBlank(char C) {
  return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

const char* SkipBlanks(const char* P, const char* End) {
  while (P < End && IsBlank(*P)) ++P;
  return P;
}

bool Follows(const char* P, const char* End, std::string_view Word) {
  return static_cast<std::size_t>(End - P) >= Word.size() &&
         std::memcmp(P, Word.data(), Word.size()) == 0;
}

bool IsControl(char C) {
  return static_cast<unsigned char>(C) < 0x20;
}

// The first byte from P on that is A, B, C or a control character; End when there is none.
const char* FindStop(const char* P, const char* End, char A, char B, char C) {
#if defined(__SSE2__)
  const __m128i VA = _mm_set1_epi8(A), VB = _mm_set1_epi8(B), VC = _mm_set1_epi8(C);
  const __m128i LastControl = _mm_set1_epi8(0x1F);
  for (; End - P >= 16; P += 16) {
    const __m128i X = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
    const __m128i Hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(X, VA), _mm_cmpeq_epi8(X, VB)),
        _mm_or_si128(_mm_cmpeq_epi8(X, VC), _mm_cmpeq_epi8(_mm_min_epu8(X, LastControl), X)));
    if (const auto Mask = static_cast<unsigned>(_mm_movemask_epi8(Hits)))
      return P + std::countr_zero(Mask);
  }
#endif
  for (; P < End; ++P)
    if (*P == A || *P == B || *P == C || IsControl(*P)) return P;
  return End;
}

bool IsAllowedCharacter(std::uint32_t Code) {
  return Code != 0 && (Code < 0xD800 || Code > 0xDFFF) && Code != 0xFFFE && Code != 0xFFFF &&
         Code <= 0x10FFFF;
}

void AppendUtf8(std::string& Out, std::uint32_t Code) {
  if (Code < 0x80) {
    Out.push_back(static_cast<char>(Code));
  } else if (Code < 0x800) {
    Out.push_back(static_cast<char>(0xC0 | (Code >> 6)));
    Out.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
  } else if (Code < 0x10000) {
    Out.push_back(static_cast<char>(0xE0 | (Code >> 12)));
    Out.push_back(static_cast<char>(0x80 | ((Code >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
  } else {
    Out.push_back(static_cast<char>(0xF0 | (Code >> 18)));
    Out.push_back(static_cast<char>(0x80 | ((Code >> 12) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | ((Code >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
  }
}

} // namespace

// Past the XML declaration at P, when the parser takes it as it stands: "<?xml", then attributes
// each of an ASCII name, "=" and a quoted value without markup or references, apart by blanks,
// then "?>". Null for any other declaration, which the parser is left to judge.
const char* TPlainReader::Declaration(const char* P, const char* End) {
  const auto IsNameStart = [](char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '_' || C == ':';
  };
  const auto IsNameChar = [&](char C) {
    return IsNameStart(C) || (C >= '0' && C <= '9') || C == '-' || C == '.';
  };
  if (!Follows(P, End, "<?xml")) return nullptr;
  P += 5;
  for (;;) {
    const char* const Before = P;
    P = SkipBlanks(P, End);
    if (Follows(P, End, "?>")) return P + 2;
    if (P == Before || P == End || !IsNameStart(*P)) return nullptr;
    while (P < End && IsNameChar(*P)) ++P;
    P = SkipBlanks(P, End);
    if (P == End || *P != '=') return nullptr;
    P = SkipBlanks(P + 1, End);
    if (P == End || (*P != '"' && *P != '\'')) return nullptr;
    const char Quote = *P++;
    while (P < End && *P != Quote && *P != '<' && *P != '>' && *P != '&' && *P != '?') ++P;
    if (P == End || *P != Quote) return nullptr;
    ++P;
  }
}

bool TPlainReader::Start() {
  const char* const End = FText + FSize;
  const char* P = FText;
  if (FDeclared) {
    P = Declaration(P, End);
    if (!P) return false;
  }
  P = SkipBlanks(P, End);
  if (!Follows(P, End, "<quorel")) return false;
  P = SkipBlanks(P + 7, End);
  if (P == End || *P != '>') return false;
  FAt = static_cast<std::size_t>(P + 1 - FText);
  return true;
}

const char* TPlainReader::Reference(const char* P) {
  const char* const End = FText + FSize;
  if (End - P >= 2 && P[1] == '#') {
    const char* Q = P + 2;
    const bool Hex = Q < End && *Q == 'x';
    if (Hex) ++Q;
    const char* const First = Q;
    // Held just past the largest character, so that no number of digits can wrap it.
    std::uint32_t Code = 0;
    for (; Q < End; ++Q) {
      const unsigned Lower = static_cast<unsigned char>(*Q) | 0x20u;
      std::uint32_t Digit;
      if (*Q >= '0' && *Q <= '9')
        Digit = static_cast<std::uint32_t>(*Q - '0');
      else if (Hex && Lower >= 'a' && Lower <= 'f')
        Digit = Lower - 'a' + 10;
      else
        break;
      Code = std::min<std::uint32_t>(Code * (Hex ? 16 : 10) + Digit, 0x110000);
    }
    if (Q == First || Q == End || *Q != ';' || !IsAllowedCharacter(Code)) return nullptr;
    AppendUtf8(FScratch, Code);
    return Q + 1;
  }
  struct TEntity {
    std::string_view Name;
    char Character;
  };
  static constexpr TEntity Entities[] = {
      {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
  for (const TEntity& Entity : Entities)
    if (Follows(P + 1, End, Entity.Name)) {
      FScratch.push_back(Entity.Character);
      return P + 1 + Entity.Name.size();
    }
  return nullptr;
}

void TPlainReader::MakeRoom(std::size_t Bytes) {
  if (FScratch.size() + Bytes <= FScratch.capacity()) return;
  const char* const Old = FScratch.data();
  FScratch.reserve(std::max(2 * FScratch.capacity(), FScratch.size() + Bytes));
  const auto Moved = [&](std::string_view View) {
    return std::string_view(FScratch.data() + (View.data() - Old), View.size());
  };
  if (FNameInScratch) FSection->Name = Moved(FSection->Name);
  for (TPlainKey& Key : FSection->Keys) {
    if (Key.InScratch & NameBit) Key.Name = Moved(Key.Name);
    if (Key.InScratch & ValueBit) Key.Value = Moved(Key.Value);
  }
}

const char* TPlainReader::Field(const char* P, char Quote, std::string_view& Out, bool& InScratch) {
  const char* const End = FText + FSize;
  const char* const Begin = P;
  const bool Text = Quote == '<';
  // Tab, CR and LF inside an attribute value become blanks for the parser, and CR inside text
  // a line break: left to it. Other control characters stand as they are; so does "]" but in
  // "]]>", which text may not hold.
  const auto Refused = [&](const char* At) {
    if (*At == '\r' || *At == '<') return true;
    if (Text) return *At == ']' && Follows(At, End, "]]>");
    return *At == '\t' || *At == '\n';
  };
  const char Third = Text ? ']' : '<';
  const char* Stop = FindStop(P, End, Quote, '&', Third);
  while (Stop < End && *Stop != Quote && *Stop != '&') {
    if (Refused(Stop)) return nullptr;
    Stop = FindStop(Stop + 1, End, Quote, '&', Third);
  }
  if (Stop == End) return nullptr;
  if (*Stop == Quote) {
    Out = std::string_view(Begin, static_cast<std::size_t>(Stop - Begin));
    InScratch = false;
    return Text ? Stop : Stop + 1;
  }
  // A reference: the field is decoded into the scratch, which is never longer than the raw
  // field, so room for that keeps the scratch from moving while it is written.
  const void* const FieldEnd = std::memchr(Stop, Quote, static_cast<std::size_t>(End - Stop));
  if (!FieldEnd) return nullptr;
  MakeRoom(static_cast<std::size_t>(static_cast<const char*>(FieldEnd) - Begin));
  const std::size_t From = FScratch.size();
  FScratch.append(Begin, static_cast<std::size_t>(Stop - Begin));
  for (;;) {
    if (*Stop == '&') {
      P = Reference(Stop);
      if (!P) return nullptr;
    } else {
      if (Refused(Stop)) return nullptr;
      FScratch.push_back(*Stop);
      P = Stop + 1;
    }
    Stop = FindStop(P, End, Quote, '&', Third);
    if (Stop == End) return nullptr;
    FScratch.append(P, static_cast<std::size_t>(Stop - P));
    if (*Stop == Quote) break;
  }
  Out = std::string_view(FScratch.data() + From, FScratch.size() - From);
  InScratch = true;
  return Text ? Stop : Stop + 1;
}

const char* TPlainReader::NameAttribute(const char* P, std::string_view& Name, bool& InScratch) {
  const char* const End = FText + FSize;
  if (P == End || !IsBlank(*P)) return nullptr;
  P = SkipBlanks(P, End);
  if (!Follows(P, End, "name")) return nullptr;
  P = SkipBlanks(P + 4, End);
  if (P == End || *P != '=') return nullptr;
  P = SkipBlanks(P + 1, End);
  if (P == End || (*P != '"' && *P != '\'')) return nullptr;
  P = Field(P + 1, *P, Name, InScratch);
  if (!P) return nullptr;
  P = SkipBlanks(P, End);
  if (Follows(P, End, "/>") || (P < End && *P == '>')) return P;
  return nullptr;
}

TPlainReader::TStep TPlainReader::Next(TPlainSection& Section) {
  const char* const End = FText + FSize;
  const char* P = SkipBlanks(FText + FAt, End);
  FScratch.clear();
  FSection = &Section;
  FNameInScratch = false;
  Section.Keys.clear();
  if (Follows(P, End, "</quorel")) {
    P = SkipBlanks(P + 8, End);
    if (P == End || *P != '>') return TStep::Other;
    if (SkipBlanks(P + 1, End) != End) return TStep::Other;
    FAt = FSize;
    return TStep::End;
  }
  if (!Follows(P, End, "<section")) return TStep::Other;
  Section.Begin = static_cast<std::size_t>(P - FText);
  P = NameAttribute(P + 8, Section.Name, FNameInScratch);
  if (!P) return TStep::Other;
  if (*P == '/') {
    FAt = static_cast<std::size_t>(P + 2 - FText);
    return TStep::Section;
  }
  ++P;
  for (;;) {
    P = SkipBlanks(P, End);
    if (Follows(P, End, "</section>")) break;
    if (!Follows(P, End, "<key")) return TStep::Other;
    TPlainKey& Key = Section.Keys.emplace_back();
    bool InScratch = false;
    P = NameAttribute(P + 4, Key.Name, InScratch);
    if (!P) return TStep::Other;
    Key.InScratch = InScratch ? NameBit : 0;
    if (*P == '/') {
      P += 2;
      continue;
    }
    P = Field(P + 1, '<', Key.Value, InScratch);
    if (!P || !Follows(P, End, "</key>")) return TStep::Other;
    if (InScratch) Key.InScratch |= ValueBit;
    P += 6;
  }
  FAt = static_cast<std::size_t>(P + 10 - FText);
  return TStep::Section;
}

} // namespace quorel::detail
