// The XML parser's memory during a load: counted against a budget, and foreseen from the markup.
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
// fails. Without a budget the parser allocates as malloc does (it may serve others in the same
// process).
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
  // What the parser holds now.
  std::size_t Used() const { return FBudget.Limit - FBudget.Left; }

private:
  TParserBudget FBudget;
  TParserBudget* FOuter;
};

// False when parsing Text surely takes the parser more than Limit: its elements, comments,
// instructions and attributes alone, each at what the parser takes for one, come to more. Reads
// the markup only when a count of its brackets leaves that open, and stops once it is plain.
bool MarkupMayFit(std::string_view Text, std::size_t Limit);

} // namespace quorel::detail
