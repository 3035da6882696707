// The parser's allocations counted against a budget, and the least a text's markup costs it.
#include "ParserMemory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <pugixml.hpp>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorel::detail {

namespace {

thread_local TParserBudget* ParserBudget = nullptr;

void* AllocateForParser(std::size_t Size) {
  TParserBudget* Budget = ParserBudget;
  if (Budget && Size > Budget->Left) {
    Budget->Exceeded = true;
    return nullptr;
  }
  void* Block = std::malloc(Size);
  if (Block && Budget) Budget->Left -= std::min(Budget->Left, ::malloc_usable_size(Block));
  return Block;
}

void FreeForParser(void* Block) {
  if (Block && ParserBudget) ParserBudget->Left += ::malloc_usable_size(Block);
  std::free(Block);
}

// What the parser takes for one node and for one attribute, measured once by parsing two small
// documents that differ only in them (so the figures hold for whatever build of it is here).
struct TNodeCosts {
  std::size_t Node;
  std::size_t Attribute;
};

std::size_t ParserMemoryFor(std::string Text) {
  TParserBudgetScope Budget(~std::size_t{0});
  pugi::xml_document Document;
  Document.load_buffer_inplace(Text.data(), Text.size(), pugi::parse_default, pugi::encoding_utf8);
  return Budget.Used();
}

const TNodeCosts& NodeCosts() {
  static const TNodeCosts Costs = [] {
    constexpr std::size_t Count = 8192;
    auto Repeat = [](std::string_view Part, std::size_t Times) {
      std::string Out;
      for (std::size_t I = 0; I < Times; ++I) Out += Part;
      return "<r>" + Out + "</r>";
    };
    const std::size_t Few = ParserMemoryFor(Repeat("<a/>", Count / 2));
    const std::size_t Many = ParserMemoryFor(Repeat("<a/>", Count));
    const std::size_t Attributed = ParserMemoryFor(Repeat("<a b=''/>", Count));
    // Rounded down: the least a node and an attribute cost (a node's own size, and its share of
    // the page it is in, no less in a larger document).
    return TNodeCosts{Many > Few ? (Many - Few) / (Count / 2) : 0,
                      Attributed > Many ? (Attributed - Many) / Count : 0};
  }();
  return Costs;
}

// Counts what the markup of Text makes the parser allocate for, at least, while that stays within
// Limit: each element, comment, instruction and CDATA section a node, each attribute (an "="
// outside quotes in a tag) an attribute. Text nodes, which need no markup of their own, go
// uncounted. A DOCTYPE, which the load refuses anyway, ends the count.
bool CountedMarkupFits(std::string_view Text, std::size_t Limit, const TNodeCosts& Cost) {
  std::size_t Taken = 0;
  const std::size_t N = Text.size();
  auto Skip = [&](std::size_t From, std::string_view Close) {
    const std::size_t At = Text.find(Close, From);
    return At == std::string_view::npos ? N : At + Close.size();
  };
  for (std::size_t I = 0; I < N;) {
    if (Text[I] != '<') {
      ++I;
      continue;
    }
    const char Next = I + 1 < N ? Text[I + 1] : '\0';
    if (Next == '!' || Next == '?') {
      const std::string_view Rest = Text.substr(I);
      if (Rest.starts_with("<!--"))
        I = Skip(I + 4, "-->");
      else if (Rest.starts_with("<![CDATA["))
        I = Skip(I + 9, "]]>");
      else if (Next == '?')
        I = Skip(I + 2, "?>");
      else
        return true;
      Taken += Cost.Node;
    } else {
      // A tag: an element unless it closes one, with its attributes.
      const bool Opening = Next != '/';
      if (Opening) Taken += Cost.Node;
      char Quote = 0;
      for (++I; I < N; ++I) {
        const char C = Text[I];
        if (Quote) {
          if (C == Quote) Quote = 0;
        } else if (C == '>') {
          ++I;
          break;
        } else if (C == '"' || C == '\'') {
          Quote = C;
        } else if (C == '=' && Opening) {
          Taken += Cost.Attribute;
        }
      }
    }
    if (Taken > Limit) return false;
  }
  return true;
}

// How many bytes of Text are A and how many are B: sixteen at a time where the processor can.
void CountTwoBytes(std::string_view Text, char A, char B, std::size_t& CountA,
                   std::size_t& CountB) {
  std::size_t I = 0;
#if defined(__SSE2__)
  const __m128i WantA = _mm_set1_epi8(A);
  const __m128i WantB = _mm_set1_epi8(B);
  while (I + 16 <= Text.size()) {
    // Each byte lane counts to 255 at most before the lanes are added up.
    __m128i LanesA = _mm_setzero_si128();
    __m128i LanesB = _mm_setzero_si128();
    for (int Round = 0; Round < 255 && I + 16 <= Text.size(); ++Round, I += 16) {
      const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text.data() + I));
      LanesA = _mm_sub_epi8(LanesA, _mm_cmpeq_epi8(Bytes, WantA));
      LanesB = _mm_sub_epi8(LanesB, _mm_cmpeq_epi8(Bytes, WantB));
    }
    const auto Sum = [](__m128i Lanes) {
      const __m128i Halves = _mm_sad_epu8(Lanes, _mm_setzero_si128());
      return static_cast<std::size_t>(_mm_cvtsi128_si64(Halves)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(Halves, Halves)));
    };
    CountA += Sum(LanesA);
    CountB += Sum(LanesB);
  }
#endif
  for (; I < Text.size(); ++I) {
    CountA += Text[I] == A;
    CountB += Text[I] == B;
  }
}

} // namespace

TParserBudgetScope::TParserBudgetScope(std::size_t Limit)
    : FBudget{Limit, Limit}, FOuter(ParserBudget) {
  // The functions go to the parser once, for the whole process.
  static const bool Installed = [] {
    pugi::set_memory_management_functions(AllocateForParser, FreeForParser);
    return true;
  }();
  (void)Installed;
  ParserBudget = &FBudget;
}

TParserBudgetScope::~TParserBudgetScope() {
  ParserBudget = FOuter;
}

bool MarkupMayFit(std::string_view Text, std::size_t Limit) {
  // Every node but a text node starts at a "<", and a text node ends at one or at the end; an
  // attribute needs an "=". A count of those, at more than a node or an attribute of any build
  // of the parser takes (eight and five pointers), bounds its memory from above; the markup is
  // read only when that bound leaves the question open.
  std::size_t Brackets = 0;
  std::size_t Equals = 0;
  CountTwoBytes(Text, '<', '=', Brackets, Equals);
  constexpr std::size_t MostForNode = 12 * sizeof(void*);
  constexpr std::size_t MostForAttribute = 8 * sizeof(void*);
  if ((2 * Brackets + 2) * MostForNode + Equals * MostForAttribute <= Limit) return true;
  return CountedMarkupFits(Text, Limit, NodeCosts());
}

} // namespace quorel::detail
