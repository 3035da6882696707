// Well-formedness of a document's text where the parser is more lenient than XML 1.0.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::detail {

struct TXmlFault {
  std::string Message;
  // Markup the parser accepts though XML does not: it must be refused before the parser gives it a
  // meaning. Otherwise the markup is broken in a way the parser refuses itself; its own message,
  // at its own position, is then the one to give, and this one only when it does not.
  bool ParserAccepts;
};

// Reads the UTF-8 text of a document once, in linear time, and returns its first fault among:
// text or a CDATA section outside the root element, an attribute given twice in one element, an
// '&' that starts no reference, '<' in an attribute value, "]]>" in text, a character reference
// that is malformed, does not end in ';' or names a character XML does not allow (NUL, a
// surrogate, U+FFFE, U+FFFF, or beyond U+10FFFF however many digits it has), and "--" in a
// comment; or broken markup it cannot follow. A reference to an undeclared entity ("&nbsp;") is
// well-formed here: it stays text. What follows a DOCTYPE is left to the parser, since a store
// refuses the document anyway. Where turns an offset of the text into "byte N" of the original.
// With InRootFrom, the reading starts there, inside the root element, between its children.
std::optional<TXmlFault> FindXmlFault(std::string_view Text,
                                      const std::function<std::string(std::size_t)>& Where,
                                      std::size_t InRootFrom = 0);

} // namespace quorel::detail
