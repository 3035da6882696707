// One pass over a document's text with a handful of states; text runs are skipped 16 bytes at a
// time, so that the check costs a small part of what parsing does.
#include "WellFormed.h"

#include "Quorel.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorel::detail {

namespace {

bool IsSpace(char C) {
  return C == ' ' || C == '\n' || C == '\r' || C == '\t';
}

// Names as XML reads them in ASCII; every byte of a multi-byte character counts as a name
// character, as the parser takes them.
constexpr std::array<std::uint8_t, 256> NameClasses = [] {
  std::array<std::uint8_t, 256> Classes{};
  for (int C = 0; C < 256; ++C) {
    const bool Start =
        (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '_' || C == ':' || C >= 0x80;
    const bool Other = (C >= '0' && C <= '9') || C == '-' || C == '.';
    Classes[static_cast<std::size_t>(C)] = Start ? 3 : Other ? 1 : 0;
  }
  return Classes;
}();

bool IsNameStart(char C) {
  return NameClasses[static_cast<unsigned char>(C)] == 3;
}
bool IsNameChar(char C) {
  return NameClasses[static_cast<unsigned char>(C)] != 0;
}

// The first of A, B and C from P on, or End.
const char* FindAny(const char* P, const char* End, char A, char B, char C) {
#if defined(__SSE2__)
  const __m128i VA = _mm_set1_epi8(A), VB = _mm_set1_epi8(B), VC = _mm_set1_epi8(C);
  for (; End - P >= 16; P += 16) {
    const __m128i X = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
    const __m128i Hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(X, VA), _mm_cmpeq_epi8(X, VB)),
                                      _mm_cmpeq_epi8(X, VC));
    if (const auto Mask = static_cast<unsigned>(_mm_movemask_epi8(Hits)))
      return P + std::countr_zero(Mask);
  }
#endif
  for (; P < End; ++P)
    if (*P == A || *P == B || *P == C) return P;
  return End;
}

bool IsAllowedCharacter(std::uint32_t Code) {
  return Code != 0 && (Code < 0xD800 || Code > 0xDFFF) && Code != 0xFFFE && Code != 0xFFFF &&
         Code <= 0x10FFFF;
}

class TChecker {
public:
  TChecker(std::string_view Text, const std::function<std::string(std::size_t)>& Where)
      : FText(Text), FSize(Text.size()), FWhere(Where) {}

  std::optional<TXmlFault> Run(std::size_t I) {
    if (I > 0) FDepth = 1;
    for (;;) {
      if (FDepth == 0) {
        while (I < FSize && IsSpace(FText[I])) ++I;
        if (I == FSize) return std::nullopt;
        if (FText[I] != '<')
          return Fault(
              I, FAfterRoot ? "text after the root element" : "text before the root element", true);
      } else {
        I = static_cast<std::size_t>(
            FindAny(FText.data() + I, FText.data() + FSize, '<', '&', ']') - FText.data());
        if (I == FSize)
          return Fault(I, "the document ends before its root element is closed", false);
        if (FText[I] == '&') {
          if (!Reference(I)) return FFault;
          continue;
        }
        if (FText[I] == ']') {
          if (FText.substr(I, 3) == "]]>")
            return Fault(I, "\"]]>\" in text (it must be written as ]]&gt;)", true);
          ++I;
          continue;
        }
      }
      if (!Markup(I)) return FFault;
    }
  }

private:
  // Records the fault; false, to stop the reading.
  bool Note(std::size_t At, std::string_view What, bool ParserAccepts) {
    FFault =
        TXmlFault{"not a store document: XML error at " + FWhere(At) + ": " + std::string(What),
                  ParserAccepts};
    return false;
  }
  std::optional<TXmlFault> Fault(std::size_t At, std::string_view What, bool ParserAccepts) {
    Note(At, What, ParserAccepts);
    return FFault;
  }

  std::size_t NameEnd(std::size_t I) const {
    while (I < FSize && IsNameChar(FText[I])) ++I;
    return I;
  }
  std::size_t SpacesEnd(std::size_t I) const {
    while (I < FSize && IsSpace(FText[I])) ++I;
    return I;
  }

  // The markup at I ('<'); moves I past it.
  bool Markup(std::size_t& I) {
    // Tags first: nearly all markup is.
    if (I + 1 < FSize && IsNameStart(FText[I + 1])) return StartTag(I);
    if (I + 1 < FSize && FText[I + 1] == '/') return EndTag(I);
    const std::string_view Rest = FText.substr(I);
    if (Rest.starts_with("<!--")) {
      const std::size_t Dashes = FText.find("--", I + 4);
      if (Dashes == std::string_view::npos) return Note(I, "a comment that is never closed", false);
      if (Dashes + 2 >= FSize || FText[Dashes + 2] != '>')
        return Note(Dashes, "\"--\" inside a comment", true);
      I = Dashes + 3;
      return true;
    }
    if (Rest.starts_with("<![CDATA[")) {
      if (FDepth == 0)
        return Note(I,
                    FAfterRoot ? "a CDATA section after the root element"
                               : "a CDATA section before the root element",
                    true);
      const std::size_t End = FText.find("]]>", I + 9);
      if (End == std::string_view::npos)
        return Note(I, "a CDATA section that is never closed", false);
      I = End + 3;
      return true;
    }
    // The store refuses a DOCTYPE whatever follows; its subset is not read here.
    if (Rest.starts_with("<!DOCTYPE")) return false;
    if (Rest.starts_with("<!")) return Note(I, "markup that XML does not allow here", false);
    if (Rest.starts_with("<?")) {
      const std::size_t End = FText.find("?>", I + 2);
      if (End == std::string_view::npos)
        return Note(I, "a processing instruction that is never closed", false);
      I = End + 2;
      return true;
    }
    return Note(I, "a '<' that starts no markup (it must be written as &lt;)", false);
  }

  bool At(std::size_t I, std::string_view Expected) const {
    return FText.substr(I, Expected.size()) == Expected;
  }

  bool EndTag(std::size_t& I) {
    // The store's own end tags are met far more often than any other.
    if (FDepth > 1 && (At(I, "</key>") || At(I, "</section>"))) {
      --FDepth;
      I += FText[I + 2] == 'k' ? 6 : 10;
      return true;
    }
    if (I + 2 >= FSize || !IsNameStart(FText[I + 2]))
      return Note(I, "an end tag without a name", false);
    const std::size_t J = SpacesEnd(NameEnd(I + 2));
    if (J >= FSize || FText[J] != '>') return Note(J, "an end tag not closed by '>'", false);
    if (FDepth == 0) return Note(I, "an end tag without its start tag", false);
    if (--FDepth == 0) FAfterRoot = true;
    I = J + 1;
    return true;
  }

  bool StartTag(std::size_t& I) {
    FAttributes.clear();
    std::size_t J;
    // The store's own tags start with their name attribute: read from inside its value on.
    if (At(I, "<key name=\"") || At(I, "<section name=\"")) {
      J = I + (FText[I + 1] == 'k' ? 11 : 15);
      FAttributes.push_back(FText.substr(J - 6, 4));
      if (!Value(J, '"')) return false;
    } else {
      J = NameEnd(I + 1);
    }
    bool Empty = false;
    for (;;) {
      const std::size_t Before = J;
      J = SpacesEnd(J);
      if (J >= FSize) return Note(I, "a tag that is never closed", false);
      if (FText[J] == '>') {
        ++J;
        break;
      }
      if (FText[J] == '/') {
        if (J + 1 < FSize && FText[J + 1] == '>') {
          J += 2;
          Empty = true;
          break;
        }
        return Note(J, "a '/' inside a tag", false);
      }
      if (J == Before) return Note(J, "attributes not separated by white space", false);
      if (!IsNameStart(FText[J])) return Note(J, "an attribute without a name", false);
      const std::size_t NameBegin = J;
      J = NameEnd(J);
      FAttributes.push_back(FText.substr(NameBegin, J - NameBegin));
      J = SpacesEnd(J);
      if (J >= FSize || FText[J] != '=') return Note(J, "an attribute without a value", false);
      J = SpacesEnd(J + 1);
      if (J >= FSize || (FText[J] != '"' && FText[J] != '\''))
        return Note(J, "an attribute value not in quotes", false);
      const char Quote = FText[J++];
      if (!Value(J, Quote)) return false;
    }
    if (!Distinct()) return false;
    if (!Empty)
      ++FDepth;
    else if (FDepth == 0)
      FAfterRoot = true;
    I = J;
    return true;
  }

  // The attribute value from J, inside its quotes, on; moves J past its closing quote.
  bool Value(std::size_t& J, char Quote) {
    const std::size_t Begin = J;
    for (;;) {
      while (J < FSize && FText[J] != Quote && FText[J] != '<' && FText[J] != '&') ++J;
      if (J >= FSize) return Note(Begin - 1, "an attribute value that is never closed", false);
      if (FText[J] == Quote) break;
      if (FText[J] == '<')
        return Note(J, "'<' inside an attribute value (it must be written as &lt;)", true);
      if (!Reference(J)) return false;
    }
    ++J;
    return true;
  }

  // No attribute name twice in the tag just read. Sorting keeps a tag of many attributes
  // O(n log n) whatever the names.
  bool Distinct() {
    const std::size_t Count = FAttributes.size();
    if (Count < 2) return true;
    const std::string_view* Twice = nullptr; // the later of a pair, the first such in the text
    if (Count <= 8) {
      for (std::size_t A = 1; A < Count && !Twice; ++A)
        for (std::size_t B = 0; B < A; ++B)
          if (FAttributes[A] == FAttributes[B]) {
            Twice = &FAttributes[A];
            break;
          }
    } else {
      std::stable_sort(FAttributes.begin(), FAttributes.end());
      for (std::size_t A = 1; A < Count; ++A)
        if (FAttributes[A] == FAttributes[A - 1] &&
            (!Twice || FAttributes[A].data() < Twice->data()))
          Twice = &FAttributes[A];
    }
    if (!Twice) return true;
    return Note(static_cast<std::size_t>(Twice->data() - FText.data()),
                "the attribute " + QuoteName(*Twice) + " appears twice in one element", true);
  }

  // The reference at I ('&'); moves I past it.
  bool Reference(std::size_t& I) {
    std::size_t J = I + 1;
    if (J < FSize && FText[J] == '#') {
      const bool Hex = ++J < FSize && FText[J] == 'x';
      if (Hex) ++J;
      const std::size_t First = J;
      // Held just past the largest character, so that no number of digits can wrap it.
      std::uint32_t Code = 0;
      for (; J < FSize; ++J) {
        const char C = FText[J];
        const unsigned Lower = static_cast<unsigned char>(C) | 0x20u;
        std::uint32_t Digit;
        if (C >= '0' && C <= '9')
          Digit = static_cast<std::uint32_t>(C - '0');
        else if (Hex && Lower >= 'a' && Lower <= 'f')
          Digit = Lower - 'a' + 10;
        else
          break;
        Code = std::min<std::uint32_t>(Code * (Hex ? 16 : 10) + Digit, 0x110000);
      }
      if (J == First)
        return Note(I,
                    "a malformed character reference (it must read &#digits; or "
                    "&#xhexadecimal-digits;)",
                    true);
      if (J >= FSize || FText[J] != ';')
        return Note(I, "a character reference that does not end in ';'", true);
      if (!IsAllowedCharacter(Code)) {
        FFault = TXmlFault{"not a store document: the character reference at " + FWhere(I) +
                               " names a character that XML does not allow",
                           true};
        return false;
      }
      I = J + 1;
      return true;
    }
    // An entity reference; undeclared ones stay text.
    if (J < FSize && IsNameStart(FText[J])) {
      J = NameEnd(J);
      if (J < FSize && FText[J] == ';') {
        I = J + 1;
        return true;
      }
    }
    return Note(I, "an '&' that starts no reference (a literal '&' must be written as &amp;)",
                true);
  }

  std::string_view FText;
  std::size_t FSize;
  const std::function<std::string(std::size_t)>& FWhere;
  std::size_t FDepth = 0;
  bool FAfterRoot = false;
  std::vector<std::string_view> FAttributes; // of the tag being read
  std::optional<TXmlFault> FFault;
};

} // namespace

std::optional<TXmlFault> FindXmlFault(std::string_view Text,
                                      const std::function<std::string(std::size_t)>& Where,
                                      std::size_t InRootFrom) {
  return TChecker(Text, Where).Run(InRootFrom);
}

} // namespace quorel::detail
