// Reading a plain store document without a parser: a handful of literal matches per element, and
// runs of names and text skipped 16 bytes at a time.
#include "PlainDocument.h"

#include "Blanks.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorel::detail {

namespace {

const char* SkipBlanks(const char* P, const char* End) {
  while (P < End && IsXmlBlank(*P)) ++P;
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

// Writes the UTF-8 form of Code at Out; returns its length.
std::size_t Utf8Of(std::uint32_t Code, char* Out) {
  const auto Byte = [](std::uint32_t Bits) { return static_cast<char>(Bits); };
  if (Code < 0x80) {
    Out[0] = Byte(Code);
    return 1;
  }
  if (Code < 0x800) {
    Out[0] = Byte(0xC0 | (Code >> 6));
    Out[1] = Byte(0x80 | (Code & 0x3F));
    return 2;
  }
  if (Code < 0x10000) {
    Out[0] = Byte(0xE0 | (Code >> 12));
    Out[1] = Byte(0x80 | ((Code >> 6) & 0x3F));
    Out[2] = Byte(0x80 | (Code & 0x3F));
    return 3;
  }
  Out[0] = Byte(0xF0 | (Code >> 18));
  Out[1] = Byte(0x80 | ((Code >> 12) & 0x3F));
  Out[2] = Byte(0x80 | ((Code >> 6) & 0x3F));
  Out[3] = Byte(0x80 | (Code & 0x3F));
  return 4;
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
  const std::size_t Left = static_cast<std::size_t>(End - P);
  const auto Put = [&](char C, std::size_t Length) {
    *Room(1) = C;
    ++FScratchSize;
    return P + Length;
  };
  switch (Left >= 2 ? P[1] : '\0') {
  case 'a':
    if (Left >= 5 && std::memcmp(P + 2, "mp;", 3) == 0) {
      FAmpersand = true;
      return Put('&', 5);
    }
    if (Left >= 6 && std::memcmp(P + 2, "pos;", 4) == 0) return Put('\'', 6);
    return nullptr;
  case 'l':
    return Left >= 4 && P[2] == 't' && P[3] == ';' ? Put('<', 4) : nullptr;
  case 'g':
    return Left >= 4 && P[2] == 't' && P[3] == ';' ? Put('>', 4) : nullptr;
  case 'q':
    return Left >= 6 && std::memcmp(P + 2, "uot;", 4) == 0 ? Put('"', 6) : nullptr;
  case '#':
    break;
  default:
    return nullptr;
  }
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
  FAmpersand = FAmpersand || Code == '&';
  FScratchSize += Utf8Of(Code, Room(4));
  return Q + 1;
}

char* TPlainReader::Grow(std::size_t Bytes) {
  const std::size_t Capacity = std::max(2 * FScratchCapacity, FScratchSize + Bytes + 256);
  auto Grown = std::make_unique_for_overwrite<char[]>(Capacity);
  if (FScratchSize) std::memcpy(Grown.get(), FScratch.get(), FScratchSize);
  const char* const Old = FScratch.get();
  const auto Moved = [&](std::string_view View) {
    return std::string_view(Grown.get() + (View.data() - Old), View.size());
  };
  if (FNameInScratch) FSection->Name = Moved(FSection->Name);
  for (TPlainKey& Key : FSection->Keys) {
    if (Key.Flags & NameInScratch) Key.Name = Moved(Key.Name);
    if (Key.Flags & ValueInScratch) Key.Value = Moved(Key.Value);
  }
  FScratch = std::move(Grown);
  FScratchCapacity = Capacity;
  return FScratch.get() + FScratchSize;
}

void TPlainReader::Append(const char* From, std::size_t Bytes) {
#if defined(__SSE2__)
  // The runs between references are short: sixteen bytes copied at once where the text and the
  // scratch both have them, the ones past the run overwritten later or never read.
  if (Bytes <= 16 && FText + FSize - From >= 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Room(16)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(From)));
    FScratchSize += Bytes;
    return;
  }
#endif
  if (Bytes == 0) return;
  std::memcpy(Room(Bytes), From, Bytes);
  FScratchSize += Bytes;
}

const char* TPlainReader::Field(const char* P, char Quote, std::string_view& Out, bool& InScratch,
                                bool& HasAmpersand) {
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
    InScratch = HasAmpersand = false;
    return Text ? Stop : Stop + 1;
  }
  // A reference: the field is decoded into the scratch.
  const std::size_t From = FScratchSize;
  FAmpersand = false;
  Append(Begin, static_cast<std::size_t>(Stop - Begin));
  for (;;) {
    if (*Stop == '&') {
      P = Reference(Stop);
      if (!P) return nullptr;
    } else {
      if (Refused(Stop)) return nullptr;
      Append(Stop, 1);
      P = Stop + 1;
    }
    Stop = FindStop(P, End, Quote, '&', Third);
    if (Stop == End) return nullptr;
    Append(P, static_cast<std::size_t>(Stop - P));
    if (*Stop == Quote) break;
  }
  Out = std::string_view(FScratch.get() + From, FScratchSize - From);
  InScratch = true;
  HasAmpersand = FAmpersand;
  return Text ? Stop : Stop + 1;
}

const char* TPlainReader::NameAttribute(const char* P, std::string_view& Name, bool& InScratch,
                                        bool& HasAmpersand) {
  const char* const End = FText + FSize;
  if (P == End || !IsXmlBlank(*P)) return nullptr;
  P = SkipBlanks(P, End);
  if (!Follows(P, End, "name")) return nullptr;
  P = SkipBlanks(P + 4, End);
  if (P == End || *P != '=') return nullptr;
  P = SkipBlanks(P + 1, End);
  if (P == End || (*P != '"' && *P != '\'')) return nullptr;
  P = Field(P + 1, *P, Name, InScratch, HasAmpersand);
  if (!P) return nullptr;
  P = SkipBlanks(P, End);
  if (Follows(P, End, "/>") || (P < End && *P == '>')) return P;
  return nullptr;
}

std::string_view TPlainReader::PeekName() const {
  constexpr std::string_view Start = "<section name=\"";
  constexpr std::size_t Longest = 256; // a look ahead, not a reading: longer names go unseen
  const char* const End = FText + FSize;
  const char* P = SkipBlanks(FText + FAt, End);
  if (!Follows(P, End, Start)) return {};
  P += Start.size();
  const char* const Stop = FindStop(P, std::min(End, P + Longest), '"', '&', '<');
  if (Stop == End || *Stop != '"') return {};
  return {P, static_cast<std::size_t>(Stop - P)};
}

TPlainReader::TStep TPlainReader::Next(TPlainSection& Section) {
  const char* const End = FText + FSize;
  const char* P = SkipBlanks(FText + FAt, End);
  FScratchSize = 0;
  FSection = &Section;
  FNameInScratch = false;
  Section.Keys.clear();
  if (Follows(P, End, "</quorel")) {
    P = SkipBlanks(P + 8, End);
    if (P == End || *P != '>') return TStep::Other;
    if (SkipBlanks(P + 1, End) != End) return TStep::Other;
    return TStep::End;
  }
  if (!Follows(P, End, "<section")) return TStep::Other;
  P = NameAttribute(P + 8, Section.Name, FNameInScratch, Section.NameHasAmpersand);
  if (!P) return TStep::Other;
  if (*P == '/') {
    FAt = static_cast<std::size_t>(P + 2 - FText);
    return TStep::Section;
  }
  ++P;
  for (;;) {
    P = SkipBlanks(P, End);
    if (!Follows(P, End, "<key")) {
      if (Follows(P, End, "</section>")) break;
      return TStep::Other;
    }
    TPlainKey& Key = Section.Keys.emplace_back();
    bool InScratch = false, HasAmpersand = false;
    P = NameAttribute(P + 4, Key.Name, InScratch, HasAmpersand);
    if (!P) return TStep::Other;
    Key.Flags = (InScratch ? NameInScratch : 0) | (HasAmpersand ? NameHasAmpersand : 0);
    if (*P == '/') {
      P += 2;
      continue;
    }
    P = Field(P + 1, '<', Key.Value, InScratch, HasAmpersand);
    if (!P || !Follows(P, End, "</key>")) return TStep::Other;
    Key.Flags |= (InScratch ? ValueInScratch : 0) | (HasAmpersand ? ValueHasAmpersand : 0);
    P += 6;
  }
  FAt = static_cast<std::size_t>(P + 10 - FText);
  return TStep::Section;
}

} // namespace quorel::detail
