// Finding the section elements of a plain store document without parsing it.
#include "SectionSpans.h"

#include "Blanks.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorel::detail {

namespace {

class TScanner {
public:
  explicit TScanner(std::string_view Text) : FText(Text) {}

  std::size_t At() const { return FAt; }
  void MoveTo(std::size_t At) { FAt = At; }
  bool AtEnd() const { return FAt >= FText.size(); }

  void SkipBlanks() {
    while (FAt < FText.size() && IsXmlBlank(FText[FAt])) ++FAt;
  }

  // Steps over Word when the text goes on with it.
  bool Take(std::string_view Word) {
    if (FText.substr(FAt).starts_with(Word)) {
      FAt += Word.size();
      return true;
    }
    return false;
  }

  bool Next(char C) const { return FAt < FText.size() && FText[FAt] == C; }

  // Steps past the next Close; false when there is none.
  bool SkipPast(std::string_view Close) {
    const std::size_t Found = FText.find(Close, FAt);
    if (Found == std::string_view::npos) return false;
    FAt = Found + Close.size();
    return true;
  }

private:
  std::string_view FText;
  std::size_t FAt = 0;
};

// Which of the 64 bytes from Base on are "<", ">" and quotes: bit K for the byte at Base + K.
// Past the text's end the bytes count as blanks.
struct TMarks {
  std::uint64_t Open = 0, Close = 0, Quote = 0;

  TMarks(const char* P, std::size_t Base, std::size_t N) {
    char Tail[64];
    const char* Block = P + Base;
    if (N - Base < 64) {
      std::memset(Tail, ' ', sizeof Tail);
      std::memcpy(Tail, Block, N - Base);
      Block = Tail;
    }
#if defined(__SSE2__)
    for (int Part = 0; Part < 4; ++Part) {
      const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Block + 16 * Part));
      const auto Mask = [&](__m128i Hits) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(Hits)))
               << (16 * Part);
      };
      Open |= Mask(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8('<')));
      Close |= Mask(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8('>')));
      Quote |= Mask(_mm_or_si128(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8('"')),
                                 _mm_cmpeq_epi8(Bytes, _mm_set1_epi8('\''))));
    }
#else
    for (int K = 0; K < 64; ++K) {
      const std::uint64_t Bit = std::uint64_t{1} << K;
      Open |= Block[K] == '<' ? Bit : 0;
      Close |= Block[K] == '>' ? Bit : 0;
      Quote |= Block[K] == '"' || Block[K] == '\'' ? Bit : 0;
    }
#endif
  }
};

// From the "<" of an element at At, the offset just past its end; 0 for markup this reading does
// not pass over (a DOCTYPE or other "<!" declaration, a "<" inside a tag) and when the text ends
// first. Only the "<", ">" and quotes of the text are looked at, 64 bytes at a time.
std::size_t EndOfElement(std::string_view Text, std::size_t At) {
  const char* P = Text.data();
  const std::size_t N = Text.size();
  enum class TState { Text, Tag, Quoted } State = TState::Text;
  char Quote = 0;
  bool Opening = false;
  int Depth = 0;
  std::size_t From = At; // the first byte of the block not yet read
  while (From < N) {
    const std::size_t Base = From & ~std::size_t{63};
    const TMarks Marks(P, Base, N);
    std::uint64_t Events =
        (Marks.Open | Marks.Close | Marks.Quote) & (~std::uint64_t{0} << (From - Base));
    From = Base + 64;
    while (Events) {
      const std::size_t J = Base + static_cast<std::size_t>(__builtin_ctzll(Events));
      Events &= Events - 1;
      if (J >= N) return 0;
      const char C = P[J];
      if (State == TState::Quoted) {
        if (C == Quote) State = TState::Tag;
      } else if (State == TState::Tag) {
        if (C == '>') {
          State = TState::Text;
          if (!Opening)
            --Depth;
          else if (P[J - 1] != '/')
            ++Depth;
          if (Depth == 0) return J + 1;
        } else if (C == '<') {
          return 0;
        } else {
          Quote = C;
          State = TState::Quoted;
        }
      } else if (C == '<') {
        const char Next = J + 1 < N ? P[J + 1] : '\0';
        if (Next == '!' || Next == '?') {
          // Passed over whole, the reading goes on after it.
          const std::string_view Rest = Text.substr(J);
          std::string_view Close;
          if (Next == '?')
            Close = "?>";
          else if (Rest.starts_with("<!--"))
            Close = "-->";
          else if (Rest.starts_with("<![CDATA["))
            Close = "]]>";
          else
            return 0;
          const std::size_t End = Text.find(Close, J + 2);
          if (End == std::string_view::npos) return 0;
          From = End + Close.size();
          break;
        }
        Opening = Next != '/';
        State = TState::Tag;
      }
    }
  }
  return 0;
}

// "<Name" followed by what may follow an element's name.
bool AtElement(TScanner& Scan, std::string_view Open) {
  TScanner Ahead = Scan;
  if (!Ahead.Take(Open)) return false;
  return !Ahead.AtEnd() && (Ahead.Next('>') || Ahead.Next('/') || Ahead.Next(' ') ||
                            Ahead.Next('\t') || Ahead.Next('\r') || Ahead.Next('\n'));
}

} // namespace

bool FindSectionSpans(std::string_view Text, bool Declared, std::vector<TSectionSpan>& Spans) {
  Spans.clear();
  TScanner Scan(Text);
  if (Declared) {
    // It ends at its first "?>", where no quoted value may still be open: the parser would read
    // the value on past it.
    const std::size_t End = Text.find("?>");
    if (End == std::string_view::npos) return false;
    char Quote = 0;
    for (std::size_t I = 1; I < End; ++I) {
      const char C = Text[I];
      if (Quote ? C == Quote : C == '"' || C == '\'')
        Quote = Quote ? 0 : C;
      else if (!Quote && (C == '<' || C == '>'))
        return false;
    }
    if (Quote) return false;
    Scan.MoveTo(End + 2);
  }
  Scan.SkipBlanks();
  if (!Scan.Take("<quorel")) return false;
  Scan.SkipBlanks();
  if (!Scan.Take(">")) return false;
  return FindSectionSpansInRoot(Text, Scan.At(), Spans);
}

bool FindSectionSpansInRoot(std::string_view Text, std::size_t From,
                            std::vector<TSectionSpan>& Spans) {
  Spans.clear();
  TScanner Scan(Text);
  Scan.MoveTo(From);
  for (;;) {
    Scan.SkipBlanks();
    if (Scan.Take("</quorel")) {
      Scan.SkipBlanks();
      if (!Scan.Take(">")) return false;
      Scan.SkipBlanks();
      return Scan.AtEnd();
    }
    if (!AtElement(Scan, "<section")) return false;
    const std::size_t Begin = Scan.At();
    const std::size_t End = EndOfElement(Text, Begin);
    if (End == 0) return false;
    Spans.push_back({Begin, End});
    Scan.MoveTo(End);
  }
}

} // namespace quorel::detail
