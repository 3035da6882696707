// The section elements of a store document found in its text, so that each can be parsed on its
// own: the parser then holds one section's nodes at a time, not the whole document's.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorel::detail {

// Where one section element stands in the text: from its "<" to just after its end tag's ">".
struct TSectionSpan {
  std::size_t Begin;
  std::size_t End;
};

// The section elements of Text, in order, when the text has the plain shape the store writes: an
// XML declaration at its very start (when Declared) and nothing else before the root but blanks,
// the root written exactly "<quorel>", blanks and section elements in it, "</quorel>" and blanks
// after it. A section's extent is found from its tags alone (quoted attribute values, comments,
// CDATA sections and processing instructions inside it are passed over), which is where the
// parser finds it for any text it accepts. False for any other text, which is to be parsed whole.
bool FindSectionSpans(std::string_view Text, bool Declared, std::vector<TSectionSpan>& Spans);
// The same for the text from From on, inside the root element, between its children.
bool FindSectionSpansInRoot(std::string_view Text, std::size_t From,
                            std::vector<TSectionSpan>& Spans);

} // namespace quorel::detail
