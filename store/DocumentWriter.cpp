// The store written as an XML document straight from the model. The bytes are those an XML
// serializer writes for the document built element by element (pugixml's, escaping as it
// escapes), without building that document: it would copy every name and value once more and
// allocate a node for each, which cost more than the writing itself.
#include "Document.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <memory>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorel {

namespace {

// Indentation of the written document: CR LF and two spaces a level.
constexpr std::string_view SectionIndent = "\r\n  ";
constexpr std::string_view KeyIndent = "\r\n    ";
constexpr std::string_view LineEnd = "\r\n";

// A name or value written into the document must come back the same from the reader.
void CheckWritable(std::string_view Text, std::string_view What, const TQuorelSection& Section,
                   const TQuorelKey* Key) {
  const auto Bad = detail::FindUnwritableUtf8(Text);
  if (Bad == std::string_view::npos) return;
  std::string Where = "section " + QuoteName(Section.Name());
  if (Key) Where += ", key " + QuoteName(Key->Name());
  if (detail::FindInvalidUtf8(Text.substr(Bad, 3)) == std::string_view::npos)
    throw std::runtime_error(Where + ": the " + std::string(What) + " holds the character U+" +
                             (Text[Bad + 2] == '\xBE' ? "FFFE" : "FFFF") + " (at offset " +
                             std::to_string(Bad) + "), which XML does not allow");
  const auto Byte = static_cast<unsigned char>(Text[Bad]);
  char Hex[8];
  std::snprintf(Hex, sizeof Hex, "0x%02X", Byte);
  throw std::runtime_error(Where + ": the " + std::string(What) +
                           (Byte == 0 ? " holds a NUL character, which XML cannot carry"
                                      : " is not valid UTF-8 (byte " + std::string(Hex) +
                                            " at offset " + std::to_string(Bad) + ")"));
}

// Where text stands decides what is escaped, exactly as the serializer does it: in element text
// '&', '<', '>' and the control characters but tab, CR and LF; in an attribute value '&', '<',
// '"' and every control character.
enum class TPlace { ElementText, Attribute };

// Writes markup and escaped text as UTF-8 or UTF-16 LE units through a buffer into the stream.
template <class TUnit> class TDocumentWriter {
public:
  explicit TDocumentWriter(TStream& Stream)
      : FStream(Stream), FBuffer(std::make_unique_for_overwrite<TUnit[]>(Capacity)) {}
  TDocumentWriter(const TDocumentWriter&) = delete;
  TDocumentWriter& operator=(const TDocumentWriter&) = delete;

  // Short ASCII that needs no escaping.
  void Markup(std::string_view Ascii) {
    Room(Ascii.size());
    for (const char C : Ascii) FBuffer[FUsed++] = static_cast<TUnit>(C);
  }

  void ByteOrderMark() {
    Room(1);
    FBuffer[FUsed++] = static_cast<TUnit>(0xFEFF);
  }

  // Valid UTF-8 text (the store checks it before anything is written), escaped for its place.
  // CR and LF go out as their line-break escapes, themselves escaped as text: the bytes of
  // EncodeLineBreaks(Text) written as text, without making that copy.
  void Text(std::string_view Utf8, TPlace Place) {
    const auto* P = reinterpret_cast<const unsigned char*>(Utf8.data());
    const auto* const End = P + Utf8.size();
    while (P < End) {
      P = PlainRun(P, End, Place);
      if (P == End) break;
      Room(MaxUnitsPerByte);
      const unsigned char C = *P;
      if (C >= 0x80) {
        P = Character(P);
        continue;
      }
      ++P;
      switch (C) {
      case '&':
        Put("&amp;");
        break;
      case '<':
        Put("&lt;");
        break;
      case '>': // stops a run in element text only
        Put("&gt;");
        break;
      case '"': // stops a run in an attribute only
        Put("&quot;");
        break;
      case LineBreakChars[0]:
        Put("&amp;");
        Put(LineBreakEscapes[0].substr(1));
        break;
      case LineBreakChars[1]:
        Put("&amp;");
        Put(LineBreakEscapes[1].substr(1));
        break;
      default:
        if (C >= 0x20 || (Place == TPlace::ElementText && C == '\t')) {
          FBuffer[FUsed++] = static_cast<TUnit>(C);
        } else {
          const char Reference[] = {'&', '#', static_cast<char>('0' + C / 10),
                                    static_cast<char>('0' + C % 10), ';'};
          Put({Reference, sizeof Reference});
        }
      }
    }
  }

  void Flush() {
    FLimit = std::min(FLimit * 2, Capacity);
    if (FUsed == 0) return;
    if constexpr (sizeof(TUnit) > 1 && std::endian::native == std::endian::big)
      for (std::size_t I = 0; I < FUsed; ++I)
        FBuffer[I] = static_cast<TUnit>((FBuffer[I] >> 8) | (FBuffer[I] << 8));
    FStream.Write(FBuffer.get(), FUsed * sizeof(TUnit));
    FUsed = 0;
  }

private:
  // Large enough that a file stream writes each piece straight through instead of copying it
  // into a buffer of its own; only the pages a small store touches are ever mapped.
  static constexpr std::size_t Capacity = (2u << 20) / sizeof(TUnit);
  // The first pieces are small and grow to the capacity: the disk starts on a file early,
  // while the rest of it is made.
  static constexpr std::size_t FirstPiece = (128u << 10) / sizeof(TUnit);
  // A line break is the longest thing one byte of text becomes.
  static constexpr std::size_t MaxUnitsPerByte =
      std::string_view("&amp;").size() - 1 +
      std::max(LineBreakEscapes[0].size(), LineBreakEscapes[1].size());

  void Room(std::size_t Units) {
    if (FUsed + Units > FLimit) Flush();
  }

  // Escapes and control characters are short ASCII.
  void Put(std::string_view Ascii) {
    for (const char C : Ascii) FBuffer[FUsed++] = static_cast<TUnit>(C);
  }

  static bool IsPlain(unsigned char C, TPlace Place) {
    if (C < 0x20 || C >= 0x80 || C == '&' || C == '<') return false;
    return Place == TPlace::ElementText ? C != '>' : C != '"';
  }

  // Copies the characters that go out as they are, up to the first that does not (or End).
  const unsigned char* PlainRun(const unsigned char* P, const unsigned char* End, TPlace Place) {
    while (P < End) {
      std::size_t Free = FLimit - FUsed;
      if (Free < 16) {
        Flush();
        Free = FLimit - FUsed;
      }
      const std::size_t Count = std::min<std::size_t>(static_cast<std::size_t>(End - P), Free);
      TUnit* Out = FBuffer.get() + FUsed;
      std::size_t I = 0;
#if defined(__SSE2__)
      I = PlainPrefix(P, Count, Out, Place);
#endif
      for (; I < Count && IsPlain(P[I], Place); ++I) Out[I] = static_cast<TUnit>(P[I]);
      FUsed += I;
      P += I;
      if (I < Count) return P;
    }
    return P;
  }

#if defined(__SSE2__)
  // Copies whole blocks of plain bytes from the start of P[0, Count) and returns how many; stops
  // at the block that holds the first byte that is not plain. Names are short, so the tail goes
  // eight bytes at a time too, the last eight overlapping what was copied before them.
  static std::size_t PlainPrefix(const unsigned char* P, std::size_t Count, TUnit* Out,
                                 TPlace Place) {
    // A signed compare with 0x20 also catches every byte from 0x80.
    const __m128i Space = _mm_set1_epi8(0x20);
    const __m128i Amp = _mm_set1_epi8('&');
    const __m128i Less = _mm_set1_epi8('<');
    const __m128i Third = _mm_set1_epi8(Place == TPlace::ElementText ? '>' : '"');
    const __m128i Zero = _mm_setzero_si128();
    auto Special = [&](__m128i V) {
      return _mm_movemask_epi8(
          _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(V, Space), _mm_cmpeq_epi8(V, Amp)),
                       _mm_or_si128(_mm_cmpeq_epi8(V, Less), _mm_cmpeq_epi8(V, Third))));
    };
    auto Store8 = [&](std::size_t At, __m128i V) {
      if constexpr (sizeof(TUnit) == 1)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + At), V);
      else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + At), _mm_unpacklo_epi8(V, Zero));
    };
    std::size_t I = 0;
    for (; I + 16 <= Count; I += 16) {
      const __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + I));
      if (Special(V) != 0) return I;
      if constexpr (sizeof(TUnit) == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + I), V);
      } else {
        Store8(I, V);
        Store8(I + 8, _mm_unpackhi_epi64(V, V));
      }
    }
    if (I + 8 <= Count) {
      const __m128i V = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(P + I));
      if ((Special(V) & 0xFF) != 0) return I;
      Store8(I, V);
      I += 8;
    }
    if (I < Count && Count >= 8) {
      const __m128i V = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(P + Count - 8));
      if ((Special(V) & 0xFF) != 0) return I;
      Store8(Count - 8, V);
      return Count;
    }
    return I;
  }
#endif

  // One character of two to four UTF-8 bytes.
  const unsigned char* Character(const unsigned char* P) {
    if constexpr (sizeof(TUnit) == 1) {
      const std::size_t Length = P[0] >= 0xF0 ? 4 : P[0] >= 0xE0 ? 3 : 2;
      for (std::size_t K = 0; K < Length; ++K) FBuffer[FUsed++] = static_cast<TUnit>(P[K]);
      return P + Length;
    } else {
      std::uint32_t Code;
      std::size_t Length;
      if (P[0] >= 0xF0)
        Code = P[0] & 0x07u, Length = 4;
      else if (P[0] >= 0xE0)
        Code = P[0] & 0x0Fu, Length = 3;
      else
        Code = P[0] & 0x1Fu, Length = 2;
      for (std::size_t K = 1; K < Length; ++K) Code = (Code << 6) | (P[K] & 0x3Fu);
      if (Code >= 0x10000) {
        Code -= 0x10000;
        FBuffer[FUsed++] = static_cast<TUnit>(0xD800 + (Code >> 10));
        FBuffer[FUsed++] = static_cast<TUnit>(0xDC00 + (Code & 0x3FF));
      } else {
        FBuffer[FUsed++] = static_cast<TUnit>(Code);
      }
      return P + Length;
    }
  }

  TStream& FStream;
  std::unique_ptr<TUnit[]> FBuffer;
  std::size_t FUsed = 0;
  std::size_t FLimit = FirstPiece; // where the buffer is flushed for now
};

template <class TUnit> void Write(TQuorel& Store, TStream& Stream, bool Utf8Text, bool Check) {
  TDocumentWriter<TUnit> Writer(Stream);
  if (!Utf8Text) Writer.ByteOrderMark();
  Writer.Markup(Utf8Text ? R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                         : R"(<?xml version="1.0" encoding="UTF-16" standalone="yes"?>)");
  Writer.Markup(LineEnd);
  if (Store.SectionCount() == 0) {
    Writer.Markup("<quorel/>");
  } else {
    Writer.Markup("<quorel>");
    for (int S = 0; S < Store.SectionCount(); ++S) {
      TQuorelSection& Section = Store.Sections(S);
      Writer.Markup(SectionIndent);
      if (Check) CheckWritable(Section.Name(), "section name", Section, nullptr);
      Writer.Markup("<section name=\"");
      Writer.Text(Section.Name(), TPlace::Attribute);
      if (Section.KeyCount() == 0) {
        Writer.Markup("\"/>");
        continue;
      }
      Writer.Markup("\">");
      for (int K = 0; K < Section.KeyCount(); ++K) {
        TQuorelKey& Key = Section.Keys(K);
        const std::string_view Value = detail::TKeyAccess::Value(Key);
        if (Check) {
          CheckWritable(Key.Name(), "key name", Section, &Key);
          CheckWritable(Value, "value", Section, &Key);
        }
        Writer.Markup(KeyIndent);
        Writer.Markup("<key name=\"");
        Writer.Text(Key.Name(), TPlace::Attribute);
        if (Value.empty()) {
          Writer.Markup("\"/>");
        } else {
          Writer.Markup("\">");
          Writer.Text(Value, TPlace::ElementText);
          Writer.Markup("</key>");
        }
      }
      Writer.Markup(SectionIndent);
      Writer.Markup("</section>");
    }
    Writer.Markup(LineEnd);
    Writer.Markup("</quorel>");
  }
  // The text form is read as lines, so it ends with a line end of its own.
  if (Utf8Text) Writer.Markup(LineEnd);
  Writer.Flush();
}

} // namespace

namespace detail {

void WriteDocument(TQuorel& Store, TStream& Stream, bool Utf8Text, TCheck Check) {
  for (int S = 0; Check == TCheck::First && S < Store.SectionCount(); ++S) {
    TQuorelSection& Section = Store.Sections(S);
    CheckWritable(Section.Name(), "section name", Section, nullptr);
    for (int K = 0; K < Section.KeyCount(); ++K) {
      TQuorelKey& Key = Section.Keys(K);
      CheckWritable(Key.Name(), "key name", Section, &Key);
      CheckWritable(TKeyAccess::Value(Key), "value", Section, &Key);
    }
  }
  const bool AsWritten = Check == TCheck::AsWritten;
  if (Utf8Text)
    Write<char>(Store, Stream, true, AsWritten);
  else
    Write<char16_t>(Store, Stream, false, AsWritten);
}

} // namespace detail

} // namespace quorel
