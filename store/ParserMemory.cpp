// The parser's allocations counted against a budget, and the least a text's markup costs it.
#include "ParserMemory.h"
#include "platform/Runtime.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pugixml.hpp>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorel::detail {

namespace {

thread_local TParserBudget* ParserBudget = nullptr;

// The parser takes nearly all its memory in pages of one size. Freed all at once at a document's
// end, they would go back to the system, and the next load would fault every one of them in and
// have it cleared again: up to a bound, they are kept for the next document of the process.
class TPagePool {
public:
  void* Take(std::size_t Size) {
    if (Size < MinPage || Size > MaxPage) return nullptr;
    std::lock_guard Lock(FMutex);
    if (FPages.empty() || Size > FUsable) return nullptr;
    void* Page = FPages.back();
    FPages.pop_back();
    return Page;
  }

  // False when Block is not kept (to be freed).
  bool Keep(void* Block) {
    const std::size_t Usable = platform::UsableSize(Block);
    if (Usable < MinPage || Usable > MaxPage) return false;
    std::lock_guard Lock(FMutex);
    if (FPages.empty()) FUsable = Usable;
    if (Usable != FUsable || (FPages.size() + 1) * FUsable > MostKept) return false;
    try {
      FPages.push_back(Block);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

private:
  static constexpr std::size_t MinPage = 16u << 10, MaxPage = 128u << 10;
  static constexpr std::size_t MostKept = 16u << 20;
  std::mutex FMutex;
  std::vector<void*> FPages;
  std::size_t FUsable = 0;
};

// Never destroyed: documents may be freed while the process ends.
TPagePool& Pages() {
  static TPagePool* Pool = new TPagePool;
  return *Pool;
}

void* AllocateForParser(std::size_t Size) {
  TParserBudget* Budget = ParserBudget;
  if (Budget && Size > Budget->Left) {
    Budget->Exceeded = true;
    return nullptr;
  }
  void* Block = Pages().Take(Size);
  if (!Block) Block = std::malloc(Size);
  if (Block && Budget) Budget->Left -= std::min(Budget->Left, platform::UsableSize(Block));
  return Block;
}

void FreeForParser(void* Block) {
  if (!Block) return;
  if (ParserBudget) ParserBudget->Left += platform::UsableSize(Block);
  if (!Pages().Keep(Block)) std::free(Block);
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

// Bit K set when an odd number of the bits 0..K of X are.
std::uint64_t PrefixParity(std::uint64_t X) {
  for (int Shift = 1; Shift < 64; Shift *= 2) X ^= X << Shift;
  return X;
}

// How many bits of X are set (without a call where the processor has no instruction for it).
int Ones(std::uint64_t X) {
  X -= X >> 1 & 0x5555555555555555ull;
  X = (X & 0x3333333333333333ull) + (X >> 2 & 0x3333333333333333ull);
  X = (X + (X >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>(X * 0x0101010101010101ull >> 56);
}

// The lowest set bit of X from bit From on, or 64.
int LowestFrom(std::uint64_t X, std::size_t From) {
  X &= ~std::uint64_t{0} << From;
  return X ? __builtin_ctzll(X) : 64;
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

// Which of 64 bytes of text are each of the bytes the reading of markup looks at: bit K for the
// byte at K. After marks what the byte after each is ("/", "!" or "?").
struct TMarkupMasks {
  std::uint64_t Open = 0, Close = 0, Equals = 0, Double = 0, Single = 0;
  std::uint64_t SlashAfter = 0, MarkAfter = 0;

  // The 64 bytes at Block, and the one after them (Next).
  TMarkupMasks(const char* Block, char Next) {
    std::uint64_t Slash = 0, Mark = 0;
#if defined(__SSE2__)
    for (int Part = 0; Part < 4; ++Part) {
      const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Block + 16 * Part));
      const auto Mask = [&](char C) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(
                   _mm_movemask_epi8(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8(C)))))
               << (16 * Part);
      };
      Open |= Mask('<');
      Close |= Mask('>');
      Equals |= Mask('=');
      Double |= Mask('"');
      Single |= Mask('\'');
      Slash |= Mask('/');
      Mark |= Mask('!') | Mask('?');
    }
#else
    for (int K = 0; K < 64; ++K) {
      const std::uint64_t Bit = std::uint64_t{1} << K;
      const char C = Block[K];
      Open |= C == '<' ? Bit : 0;
      Close |= C == '>' ? Bit : 0;
      Equals |= C == '=' ? Bit : 0;
      Double |= C == '"' ? Bit : 0;
      Single |= C == '\'' ? Bit : 0;
      Slash |= C == '/' ? Bit : 0;
      Mark |= C == '!' || C == '?' ? Bit : 0;
    }
#endif
    SlashAfter = Slash >> 1 | std::uint64_t{Next == '/'} << 63;
    MarkAfter = Mark >> 1 | std::uint64_t{Next == '!' || Next == '?'} << 63;
  }
};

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

bool TParserBudgetScope::Charge(std::size_t Bytes) {
  if (Bytes > FBudget.Left) {
    FBudget.Exceeded = true;
    return false;
  }
  FBudget.Left -= Bytes;
  return true;
}

void TParserBudgetScope::Uncharge(std::size_t Bytes) {
  FBudget.Left = std::min(FBudget.Limit, FBudget.Left + Bytes);
}

void TParserBudgetScope::Lower(std::size_t Bytes) {
  FBudget.Limit -= std::min(FBudget.Limit, Bytes);
  FBudget.Left -= std::min(FBudget.Left, Bytes);
}

// Every node but a text node starts at a "<", and a text node ends at one or at the end; an
// attribute needs an "=". A count of those, at more than a node or an attribute of any build of
// the parser takes (eight and five pointers), bounds its memory from above.
std::size_t TMarkupMeter::Bound() const {
  constexpr std::size_t MostForNode = 12 * sizeof(void*);
  constexpr std::size_t MostForAttribute = 8 * sizeof(void*);
  return (2 * FBrackets + 2) * MostForNode + FEquals * MostForAttribute;
}

void TMarkupMeter::Count(std::string_view Text) {
  CountTwoBytes(Text.substr(FCounted), '<', '=', FBrackets, FEquals);
  FCounted = Text.size();
}

bool TMarkupMeter::Feed(std::string_view Text, bool Final, std::size_t Least, std::size_t Most) {
  Count(Text);
  FReading = FReading || Bound() > Least;
  if (FReading) Read(Text, Final, Most);
  return FTaken <= Most;
}

bool TMarkupMeter::MayFit(std::string_view Text, std::size_t Limit) {
  Count(Text);
  if (Bound() <= Limit) return true;
  FReading = true;
  Read(Text, true, Limit);
  return FTaken <= Limit;
}

// Each element, comment, instruction and CDATA section a node, each attribute (an "=" outside
// quotes in a tag) an attribute. Text nodes, which need no markup of their own, go uncounted. A
// DOCTYPE, which the load refuses anyway, ends the count. Markup cut by the end of the text so far
// is read on when more arrives.
// Reads 64 bytes of tags and text at once, when they are of the kind whose reading the bits tell
// alone: no comment, CDATA section, instruction or single quote; every "<" and ">" standing where
// it opens or closes a tag; double quotes in tags only, in pairs, around values without "<", ">"
// or "=". False, with nothing changed, for any other.
bool TMarkupMeter::ReadBlock(const TMarkupMasks& M, std::size_t NodeCost,
                             std::size_t AttributeCost) {
  if (M.Single || (M.Open & M.MarkAfter)) return false;
  const std::uint64_t All = ~std::uint64_t{0};
  const bool InTagBefore = FMode == TMode::Tag || FMode == TMode::Quoted;
  const std::uint64_t Events = M.Open | M.Close;
  // In a tag: from its "<" up to (not with) its ">".
  const std::uint64_t InTag = PrefixParity(Events) ^ (InTagBefore ? All : 0);
  if ((M.Open & ~InTag) || (M.Close & InTag)) return false;
  // In a value: from its opening quote up to (not with) its closing one.
  const std::uint64_t Quoted = PrefixParity(M.Double) ^ (FMode == TMode::Quoted ? All : 0);
  if ((M.Double & ~InTag) || (Quoted & (Events | M.Equals))) return false;
  const std::uint64_t Closing = M.Open & M.SlashAfter;
  // The tag that was open when the block began, up to its ">".
  const std::uint64_t Begun = InTagBefore ? (Events & (0 - Events)) - 1 : 0;
  // The closing tags begun in the block: a tag's run of bits starts at its "<", so adding that
  // bit carries through the run and clears it. An "=" there is no attribute, as one at a time.
  const std::uint64_t InClosing = InTag & ~Begun & ~(InTag + Closing);
  const std::uint64_t Attributes = M.Equals & InTag & ~Quoted;
  FTaken += NodeCost * static_cast<std::size_t>(Ones(M.Open & ~M.SlashAfter)) +
            AttributeCost * static_cast<std::size_t>(Ones(Attributes & ~Begun & ~InClosing) +
                                                     (FOpening ? Ones(Attributes & Begun) : 0));
  if (M.Open) FOpening = !(M.SlashAfter >> (63 - __builtin_clzll(M.Open)) & 1);
  FMode = Quoted >> 63 ? TMode::Quoted : InTag >> 63 ? TMode::Tag : TMode::Text;
  if (FMode == TMode::Quoted) FQuote = '"';
  return true;
}

void TMarkupMeter::Read(std::string_view Text, bool Final, std::size_t Most) {
  const std::size_t NodeCost = NodeCosts().Node;
  const std::size_t AttributeCost = NodeCosts().Attribute;
  const char* P = Text.data();
  const std::size_t N = Text.size();
  std::size_t I = FMode == TMode::Done ? N : FAt;
  while (I < N && FTaken <= Most) {
    // The block of 64 that I is in; the text's end reads as blanks.
    const std::size_t Base = I & ~std::size_t{63};
    const std::size_t End = std::min(N, Base + 64);
    char Tail[64];
    const char* Block = P + Base;
    if (End - Base < 64) {
      std::memset(Tail, ' ', sizeof Tail);
      std::memcpy(Tail, Block, End - Base);
      Block = Tail;
    }
    const TMarkupMasks M(Block, Base + 64 < N ? P[Base + 64] : ' ');
    // A whole block at once, with enough after it to tell what a "<" at its end starts.
    if (I == Base && N - I >= 64 + 9 &&
        (FMode == TMode::Text || FMode == TMode::Tag ||
         (FMode == TMode::Quoted && FQuote == '"')) &&
        ReadBlock(M, NodeCost, AttributeCost)) {
      I += 64;
      continue;
    }
    // Else one thing at a time, to the end of the block.
    while (I < End && FTaken <= Most) {
      const std::size_t K = I - Base;
      if (FMode == TMode::Text) {
        const int At = LowestFrom(M.Open, K);
        if (At >= 64 || Base + static_cast<std::size_t>(At) >= End) {
          I = End;
          break;
        }
        I = Base + static_cast<std::size_t>(At);
        // Enough of it to tell its kind: "<![CDATA[" is the longest start.
        if (!Final && N - I < 9) {
          FAt = I;
          return;
        }
        const char Next = I + 1 < N ? P[I + 1] : '\0';
        if (Next == '!' || Next == '?') {
          const std::string_view Rest = Text.substr(I);
          if (Rest.starts_with("<!--")) {
            FClose = "-->", I += 4;
          } else if (Rest.starts_with("<![CDATA[")) {
            FClose = "]]>", I += 9;
          } else if (Next == '?') {
            FClose = "?>", I += 2;
          } else {
            FMode = TMode::Done;
            FAt = N;
            return;
          }
          FTaken += NodeCost;
          FMode = TMode::Skip;
          break;
        }
        // A tag: an element unless it closes one, with its attributes.
        FOpening = Next != '/';
        if (FOpening) FTaken += NodeCost;
        FMode = TMode::Tag;
        ++I;
      } else if (FMode == TMode::Tag) {
        const int At = LowestFrom(M.Close | M.Equals | M.Double | M.Single, K);
        if (At >= 64 || Base + static_cast<std::size_t>(At) >= End) {
          I = End;
          break;
        }
        I = Base + static_cast<std::size_t>(At) + 1;
        const char C = P[I - 1];
        if (C == '>') {
          FMode = TMode::Text;
        } else if (C == '=') {
          if (FOpening) FTaken += AttributeCost;
        } else {
          FQuote = C;
          FMode = TMode::Quoted;
        }
      } else if (FMode == TMode::Quoted) {
        const int At = LowestFrom(FQuote == '"' ? M.Double : M.Single, K);
        if (At >= 64 || Base + static_cast<std::size_t>(At) >= End) {
          I = End;
          break;
        }
        I = Base + static_cast<std::size_t>(At) + 1;
        FMode = TMode::Tag;
      } else {
        break;
      }
    }
    if (FMode == TMode::Skip) {
      const std::size_t At = Text.find(FClose, I);
      if (At == std::string_view::npos) {
        // The end may come with the next piece: its start may be here already.
        FAt = Final ? N : std::max(I, N - std::min(N, FClose.size() - 1));
        return;
      }
      I = At + FClose.size();
      FMode = TMode::Text;
    }
  }
  FAt = I;
}

} // namespace quorel::detail
