// The store read from an XML document through pugixml, and the line-break escapes of its text.
#include "Document.h"

#include "Encoding.h"
#include "ParserMemory.h"
#include "WellFormed.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <pugixml.hpp>
#include <stdexcept>
#include <strings.h>

namespace quorel {

namespace {

// strcmp(Name, Expected) == 0 for the element and attribute names of every key, without a call.
bool IsNamed(const char* Name, std::string_view Expected) {
  for (const char C : Expected)
    if (*Name++ != C) return false;
  return *Name == '\0';
}

// The attribute "name": nearly always the first, which spares the search by name.
pugi::xml_attribute NameAttribute(const pugi::xml_node& Node) {
  const pugi::xml_attribute First = Node.first_attribute();
  if (IsNamed(First.name(), "name")) return First;
  return Node.attribute("name");
}

// Lets the parser's memory for a node go once the walk has passed it, when Tight. The parser frees
// a subtree recursively, so a node with grandchildren is left for the document's end, which is not.
void LetGo(bool Tight, pugi::xml_node Parent, pugi::xml_node Node) {
  if (!Tight) return;
  for (pugi::xml_node Child = Node.first_child(); Child; Child = Child.next_sibling())
    if (Child.first_child()) return;
  Parent.remove_child(Node);
}

// Text as the parser left it, measured in the same pass that looks for an escape.
struct TRawText {
  std::string_view Text;
  bool MayHaveEscape;
};

// Every line-break escape starts with "&#"; a lone '&' (the parser's "&amp;") needs no decoding.
TRawText Measure(const char* Text) {
  const char* At = Text + std::strcspn(Text, "&");
  if (*At == '\0') return {{Text, static_cast<std::size_t>(At - Text)}, false};
  const std::string_view Whole(Text, static_cast<std::size_t>(At - Text) + std::strlen(At));
  for (auto Amp = static_cast<std::size_t>(At - Text); Amp != std::string_view::npos;
       Amp = Whole.find('&', Amp + 1))
    if (Amp + 1 < Whole.size() && Whole[Amp + 1] == '#') return {Whole, true};
  return {Whole, false};
}

// Hands Use the text with its line-break escapes decoded; a copy only when it may have one.
template <class TUse> void WithLineBreaks(const TRawText& Raw, TUse Use) {
  if (!Raw.MayHaveEscape)
    Use(Raw.Text);
  else
    Use(std::string_view(DecodeLineBreaks(Raw.Text)));
}

} // namespace

// One pass over the text suffices for both tables: a replacement never forms or breaks
// another match, so the result is that of replacing CR first and LF after.
std::string EncodeLineBreaks(std::string_view S) {
  std::string Out;
  Out.reserve(S.size());
  for (char C : S) {
    if (C == LineBreakChars[0])
      Out.append(LineBreakEscapes[0]);
    else if (C == LineBreakChars[1])
      Out.append(LineBreakEscapes[1]);
    else
      Out.push_back(C);
  }
  return Out;
}

std::string DecodeLineBreaks(std::string_view S) {
  std::string Out;
  Out.reserve(S.size());
  std::size_t I = 0;
  for (auto Amp = S.find('&'); Amp != std::string_view::npos; Amp = S.find('&', I)) {
    Out.append(S, I, Amp - I);
    I = Amp + 1;
    Out.push_back('&');
    for (std::size_t K = 0; K < LineBreakEscapes.size(); ++K) {
      const std::string_view Escape = LineBreakEscapes[K];
      if (S.size() - Amp >= Escape.size() &&
          strncasecmp(S.data() + Amp, Escape.data(), Escape.size()) == 0) {
        Out.back() = LineBreakChars[K];
        I = Amp + Escape.size();
        break;
      }
    }
  }
  Out.append(S, I);
  return Out;
}

namespace detail {

std::string LoadFailure(const std::exception& Error, std::string_view What) {
  if (dynamic_cast<const std::bad_alloc*>(&Error))
    return "out of memory while loading " + std::string(What);
  return Error.what();
}

namespace {

constexpr std::size_t Slack = 64u << 20;

// The most a load may take: three times the document's size in UTF-16, and 64 MiB. For text that
// was not UTF-16, six times its UTF-8 size stands for the first (the same for ASCII, more for
// anything else). Source is the size of the UTF-16 original, Size that of the text.
std::size_t LoadLimit(bool Utf16, std::size_t Source, std::size_t Size) {
  constexpr std::size_t Most = ~std::size_t{0};
  const std::size_t Base = Utf16 ? Source : 2 * Size;
  if (Base > (Most - Slack) / 3) return Most;
  return 3 * Base + Slack;
}

std::runtime_error TooMuch(std::size_t Limit) {
  return std::runtime_error("not a store document: reading it would take more than " +
                            std::to_string(Limit >> 20) +
                            " MiB, the most a load may take (three times the document's size "
                            "in UTF-16, and 64 MiB)");
}

void ReadText(TDocumentText& Text, TQuorel& Store, TMarkupMeter& Meter);

} // namespace

void ReadDocument(std::span<const std::uint8_t> Bytes, TQuorel& Store) {
  if (Bytes.empty()) throw std::runtime_error("not a store document: it is empty");
  TDocumentText Text(Bytes);
  TMarkupMeter Meter;
  ReadText(Text, Store, Meter);
}

void ReadDocument(std::vector<std::uint8_t> First, const TDocumentText::TReader& Read,
                  std::size_t Largest, TQuorel& Store) {
  TMarkupMeter Meter;
  // The parser's share of the limit grows with the text: what the text so far leaves of its
  // limit is the least it gets, what the largest text leaves the most.
  const auto Watch = [&](const TDocumentText& Text, bool Final) {
    const std::size_t Size = Text.Size();
    const std::size_t Least = LoadLimit(Text.IsUtf16(), Text.SourceSize(), Size) - Size;
    const std::size_t Most =
        Largest == ~std::size_t{0} ? Largest : LoadLimit(Text.IsUtf16(), Largest, Largest);
    if (!Meter.Feed({Text.Data(), Size}, Final, Least, Most - std::min(Most, Size)))
      throw TooMuch(Most);
  };
  TDocumentText Text(std::move(First), Read, Watch);
  ReadText(Text, Store, Meter);
}

namespace {

void ReadText(TDocumentText& Text, TQuorel& Store, TMarkupMeter& Meter) {
  const bool StartsWithDeclaration = Text.StartsWithDeclaration();
  const std::size_t Size = Text.Size();
  // Comments and processing instructions are kept so that a key holding one is seen; a DOCTYPE
  // is kept so that it can be refused; a value of blanks alone stays a value.
  const unsigned Options = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                           pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata_single;
  // The parser works in the buffer, which outlives the document: long values may stay in it.
  const std::shared_ptr<char> Buffer(Text.Release(), std::free);
  // What the text leaves of the limit is the parser's, whatever the markup. Markup that plainly
  // needs more is refused before the parser starts on it.
  const std::size_t Limit = LoadLimit(Text.IsUtf16(), Text.SourceSize(), Size);
  if (Limit < Size || !Meter.MayFit({Buffer.get(), Size}, Limit - Size)) throw TooMuch(Limit);
  // The parser is lenient where XML is not: what it would take in, and give a meaning XML does not,
  // is refused before it parses.
  const auto Fault =
      FindXmlFault({Buffer.get(), Size}, [&](std::size_t At) { return Text.Where(At); });
  if (Fault && Fault->ParserAccepts) throw std::runtime_error(Fault->Message);
  TParserBudgetScope Budget(Limit - Size);
  pugi::xml_document Document;
  const pugi::xml_parse_result Parsed =
      Document.load_buffer_inplace(Buffer.get(), Size, Options, pugi::encoding_utf8);
  if (Budget.Exceeded()) throw TooMuch(Limit);
  if (!Parsed)
    throw std::runtime_error("not a store document: XML error at " +
                             Text.Where(static_cast<std::size_t>(Parsed.offset)) + ": " +
                             Parsed.description());
  if (Fault) throw std::runtime_error(Fault->Message);
  auto Where = [&](const pugi::xml_node& Node) {
    return Text.Where(static_cast<std::size_t>(Node.offset_debug() < 0 ? 0 : Node.offset_debug()));
  };

  // The store grows as the walk goes. While the parser holds half its share or less, the store
  // fits in the other half beside it (a key costs it about what its nodes cost the parser);
  // past that, the nodes the walk has passed are let go to make room for it. That costs about a
  // tenth of a load's time, which most documents are spared.
  const bool Tight = Budget.Tight();

  // A value this long is not copied out of the text but shares it.
  constexpr std::size_t ShareFrom = 64 * 1024;
  std::vector<TQuorelKey*> Shared;
  std::size_t SharedSize = 0;
  bool LeftEmpty = false; // an empty key or section, for Pack to remove

  pugi::xml_node Root;
  for (pugi::xml_node Node = Document.first_child(); Node; Node = Node.next_sibling()) {
    switch (Node.type()) {
    case pugi::node_declaration:
      if (!StartsWithDeclaration || Node != Document.first_child())
        throw std::runtime_error("not a store document: the XML declaration must stand at the "
                                 "very start, with nothing before it");
      break;
    case pugi::node_doctype:
      throw std::runtime_error("not a store document: it has a DOCTYPE (at " + Where(Node) +
                               "), which store documents never carry");
    case pugi::node_element:
      // The parser accepts more than one; anything beside the root would be lost unseen.
      if (Root)
        throw std::runtime_error("not a store document: a second root element at " + Where(Node));
      Root = Node;
      break;
    default:
      break;
    }
  }
  if (!Root || std::strcmp(Root.name(), "quorel") != 0)
    throw std::runtime_error("not a store document: the root element is " +
                             QuoteName(Root ? Root.name() : "") + ", not \"quorel\"");

  for (pugi::xml_node SectionNode = Root.first_child(), NextSection; SectionNode;
       LetGo(Tight, Root, SectionNode), SectionNode = NextSection) {
    NextSection = SectionNode.next_sibling();
    if (SectionNode.type() != pugi::node_element || !IsNamed(SectionNode.name(), "section"))
      continue;
    const pugi::xml_attribute SectionName = NameAttribute(SectionNode);
    if (!SectionName)
      throw std::runtime_error("the section element at " + Where(SectionNode) +
                               " has no name attribute");
    TQuorelSection* Found = nullptr;
    WithLineBreaks(Measure(SectionName.value()),
                   [&](std::string_view Name) { Found = &Store.Section(Name); });
    TQuorelSection& Section = *Found;
    for (pugi::xml_node KeyNode = SectionNode.first_child(), NextKey; KeyNode;
         LetGo(Tight, SectionNode, KeyNode), KeyNode = NextKey) {
      NextKey = KeyNode.next_sibling();
      if (KeyNode.type() != pugi::node_element || !IsNamed(KeyNode.name(), "key")) continue;
      const pugi::xml_node Content = KeyNode.first_child();
      const char* Value = "";
      if (Content) {
        const bool Text = Content.type() == pugi::node_pcdata || Content.type() == pugi::node_cdata;
        if (!Text || Content.next_sibling())
          throw std::runtime_error("the key element at " + Where(KeyNode) +
                                   " holds more than text (an element, a comment or an "
                                   "instruction)");
        Value = Content.value();
      }
      const pugi::xml_attribute KeyName = NameAttribute(KeyNode);
      if (!KeyName)
        throw std::runtime_error("the key element at " + Where(KeyNode) + " has no name attribute");
      WithLineBreaks(Measure(KeyName.value()), [&](std::string_view Name) {
        TQuorelKey& Key = Section.Key(Name);
        const TRawText Raw = Measure(Value);
        if (Raw.Text.empty()) LeftEmpty = true;
        if (Raw.Text.size() >= ShareFrom && !Raw.MayHaveEscape) {
          TKeyAccess::ShareValue(Key, Buffer, Raw.Text);
          Shared.push_back(&Key);
          SharedSize += Raw.Text.size();
        } else {
          WithLineBreaks(Raw, [&](std::string_view Text) { TKeyAccess::SetValue(Key, Text); });
        }
      });
    }
    if (Section.KeyCount() == 0) LeftEmpty = true;
  }
  // Unless the long values are most of the text, they get their own copies and the text goes.
  if (SharedSize < Size / 2)
    for (TQuorelKey* Key : Shared) TKeyAccess::Unshare(*Key);
  if (LeftEmpty) Store.Pack();
}

} // namespace

} // namespace detail

} // namespace quorel
