// The XML parser's memory during a load, and the store's beside it: counted against a budget, and
// the parser's foreseen from the markup.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorel::detail {

struct TParserBudget {
  std::size_t Limit;
  std::size_t Left;
  bool Exceeded = false;
};

// Counts the parser's memory on this thread against Limit while it lives: an allocation past it
// fails. What the load builds beside the parser is charged to the same limit. Without a budget the
// parser allocates as malloc does (it may serve others in the same process).
class TParserBudgetScope {
public:
  explicit TParserBudgetScope(std::size_t Limit);
  ~TParserBudgetScope();
  TParserBudgetScope(const TParserBudgetScope&) = delete;
  TParserBudgetScope& operator=(const TParserBudgetScope&) = delete;
  // Whether an allocation failed for want of budget.
  bool Exceeded() const { return FBudget.Exceeded; }
  // Whether the parser holds more than half of its limit.
  bool Tight() const { return FBudget.Left < FBudget.Limit / 2; }
  // What the parser holds now, and whatever else was charged.
  std::size_t Used() const { return FBudget.Limit - FBudget.Left; }
  // Counts Bytes more of the load's own memory (the store it fills) against the same limit;
  // false, with nothing counted, when that would pass it. Uncharge counts Bytes less.
  bool Charge(std::size_t Bytes);
  void Uncharge(std::size_t Bytes);
  // Lowers the limit by Bytes, once the text it was foreseen for turns out shorter; what is held
  // stays held (and is all there is left to hold, should it pass the lower limit).
  void Lower(std::size_t Bytes);

private:
  TParserBudget FBudget;
  TParserBudget* FOuter;
};

struct TMarkupMasks;

// What the parser takes for a text's markup, at least and at most, followed as the text arrives:
// a count of its brackets bounds it from above at once; the markup itself (each element, comment,
// instruction and CDATA section a node, each attribute an attribute, at what the parser takes for
// one) is read only once that bound leaves the question open, and from then on as it arrives, so
// that markup that plainly needs too much is refused before the rest of it is even there.
class TMarkupMeter {
public:
  // Takes in the text that arrived since the last call (Text is all of it so far; Final when no
  // more comes). The markup is read from now on when the bound from above passes Least (the
  // least the parser may take for the whole text). False when the markup read so far already
  // takes more than Most (the most the parser may take for the whole text, however long).
  bool Feed(std::string_view Text, bool Final, std::size_t Least, std::size_t Most);
  // False when parsing all of Text surely takes the parser more than Limit.
  bool MayFit(std::string_view Text, std::size_t Limit);
  // What the markup read so far takes (nothing while it is not read).
  std::size_t Taken() const { return FTaken; }

private:
  enum class TMode { Text, Tag, Quoted, Skip, Done };
  // The bound from above, from the brackets counted so far.
  std::size_t Bound() const;
  // Counts the brackets of the part of Text not counted yet.
  void Count(std::string_view Text);
  // Reads the markup of Text from where it stopped, while what it takes stays within Most.
  void Read(std::string_view Text, bool Final, std::size_t Most);
  // Reads 64 bytes at once from their masks, when they allow it.
  bool ReadBlock(const TMarkupMasks& Masks, std::size_t NodeCost, std::size_t AttributeCost);

  std::size_t FCounted = 0; // bytes whose brackets are counted
  std::size_t FBrackets = 0;
  std::size_t FEquals = 0;
  bool FReading = false; // whether the markup is read
  // Where the reading stands.
  std::size_t FAt = 0;
  TMode FMode = TMode::Text;
  bool FOpening = false;
  char FQuote = 0;
  std::string_view FClose; // what ends a comment, a CDATA section or an instruction
  std::size_t FTaken = 0;
};

// False when parsing Text surely takes the parser more than Limit.
inline bool MarkupMayFit(std::string_view Text, std::size_t Limit) {
  return TMarkupMeter().MayFit(Text, Limit);
}

} // namespace quorel::detail
