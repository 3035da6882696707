// The store read from an XML document through pugixml, and the line-break escapes of its text.
#include "Document.h"

#include "Encoding.h"
#include "ParserMemory.h"
#include "WellFormed.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// The store's memory as a load fills it, counted against the budget of the load's parser, so that
// the document and everything made from it stay within one limit whatever the document's shape.
class TModelMeter {
public:
  TModelMeter(TQuorel& Store, TParserBudgetScope& Budget, std::size_t Limit)
      : FStore(Store), FBudget(Budget), FLimit(Limit), FBase(TKeyAccess::Footprint(Store)) {}

  // A section the walk is about to fill; New when the walk has just made it.
  void Begin(const TQuorelSection& Section, bool New) {
    FSectionBefore = New ? 0 : TKeyAccess::Footprint(Section);
  }
  void End(const TQuorelSection& Section) {
    FEntries += TKeyAccess::Footprint(Section) - FSectionBefore;
  }
  // A key's memory outside its cell changed from Before to After.
  void Changed(std::size_t Before, std::size_t After) { FEntries += After - Before; }
  // What the walk itself holds besides the store.
  void Hold(std::size_t Bytes) { FHeld = Bytes; }

  // Charges what grew since the last check; throws when the limit is passed. True when the
  // parser and the store together hold more than half the parser's share.
  bool Check() {
    const std::size_t Now = TKeyAccess::Footprint(FStore) -
                            std::min(FBase, TKeyAccess::Footprint(FStore)) + FEntries + FHeld;
    if (Now > FCharged) {
      if (!FBudget.Charge(Now - FCharged)) throw TooMuch(FLimit);
    } else {
      FBudget.Uncharge(FCharged - Now);
    }
    FCharged = Now;
    return FBudget.Tight();
  }

private:
  TQuorel& FStore;
  TParserBudgetScope& FBudget;
  const std::size_t FLimit;
  const std::size_t FBase;  // the store's memory before the load
  std::size_t FEntries = 0; // of the sections and keys outside the store's own
  std::size_t FHeld = 0;
  std::size_t FCharged = 0;
  std::size_t FSectionBefore = 0;
};

// Sections the purge would drop are not made: a section element without keys whose name the
// store has no section of yet is only noted, by its name in the text and its place among the
// section elements. Should a later one of that name make the section, it belongs at the first
// noted place and under the first noted name, as find-or-add would have kept it: Reorder puts it
// there at the end, when the store holds only the sections made.
class TSkippedSections {
public:
  // Names decoded out of the text (those with line-break escapes) are copied.
  TSkippedSections(const char* Text, std::size_t Size) : FText(Text), FSize(Size) {}

  // The section to fill for an element of Name (Empty: without keys) at Ordinal, or nullptr.
  TQuorelSection* Find(TQuorel& Store, std::string_view Name, bool Empty, std::size_t Ordinal) {
    if (Empty) {
      if (!Store.FindSection(Name)) Note(Name, Ordinal);
      return nullptr;
    }
    TQuorelSection& Section = Store.Section(Name);
    if (FOrder.size() < static_cast<std::size_t>(Store.SectionCount())) FOrder.push_back(Ordinal);
    return &Section;
  }

  // What the notes hold.
  std::size_t Bytes() const {
    return (FNoted.capacity() + FCopies.size()) * sizeof(TNoted) +
           FOrder.capacity() * sizeof(std::size_t);
  }

  // Puts each section made after a noted element of its name at the first such place, under the
  // first such name (which differs from its own in case alone).
  void Reorder(TQuorel& Store) {
    if (FNoted.empty() || Store.SectionCount() == 0) return;
    if (FOrder.size() != static_cast<std::size_t>(Store.SectionCount())) return;
    std::vector<std::pair<const TQuorelSection*, std::size_t>> Places;
    Places.reserve(FOrder.size());
    for (int I = 0; I < Store.SectionCount(); ++I)
      Places.emplace_back(&Store.Sections(I), static_cast<std::size_t>(I));
    std::sort(Places.begin(), Places.end());
    bool Moved = false;
    for (const TNoted& Noted : FNoted) {
      TQuorelSection* Section = Store.FindSection(Noted.Name);
      if (!Section) continue;
      const auto Place = std::lower_bound(
          Places.begin(), Places.end(), std::pair<const TQuorelSection*, std::size_t>(Section, 0));
      std::size_t& Ordinal = FOrder[Place->second];
      if (Ordinal < Noted.Ordinal) continue;
      Ordinal = Noted.Ordinal;
      if (Section->Name() != Noted.Name) TKeyAccess::RenameSection(*Section, Noted.Name);
      Moved = true;
    }
    if (Moved) TKeyAccess::OrderSections(Store, FOrder);
  }

private:
  struct TNoted {
    std::string_view Name;
    std::size_t Ordinal;
  };

  void Note(std::string_view Name, std::size_t Ordinal) {
    if (!FText || Name.data() < FText || Name.data() + Name.size() > FText + FSize) {
      FCopies.emplace_back(Name);
      Name = FCopies.back();
    }
    FNoted.push_back({Name, Ordinal});
  }

  const char* FText;
  std::size_t FSize;
  std::vector<TNoted> FNoted;
  std::deque<std::string> FCopies;
  std::vector<std::size_t> FOrder; // of each section made, its place among the section elements
};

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

  // The store grows as the walk goes, counted against the same limit as the parser. While the
  // two hold half the parser's share or less, the store fits in the other half (a key costs it
  // about what its nodes cost the parser); past that, the nodes the walk has passed are let go to
  // make room for it. That costs about a tenth of a load's time, which most documents are spared.
  bool Tight = Budget.Tight();
  TModelMeter Model(Store, Budget, Limit);

  // A value this long is not copied out of the text but shares it.
  constexpr std::size_t ShareFrom = 64 * 1024;
  std::vector<TQuorelKey*> Shared;
  std::size_t SharedSize = 0;
  bool LeftEmpty = false;               // an empty key or section, for Pack to remove
  std::vector<pugi::xml_node> KeyNodes; // of one section, so that its index is sized once
  TSkippedSections Skipped(Buffer.get(), Size);
  std::size_t Ordinals = 0; // section elements so far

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
    const std::size_t Ordinal = Ordinals++;
    KeyNodes.clear();
    for (pugi::xml_node Child = SectionNode.first_child(); Child; Child = Child.next_sibling())
      if (Child.type() == pugi::node_element && IsNamed(Child.name(), "key"))
        KeyNodes.push_back(Child);
    const int SectionsBefore = Store.SectionCount();
    TQuorelSection* Found = nullptr;
    WithLineBreaks(Measure(SectionName.value()), [&](std::string_view Name) {
      Found = Skipped.Find(Store, Name, KeyNodes.empty(), Ordinal);
    });
    Model.Hold(KeyNodes.capacity() * sizeof(pugi::xml_node) + Skipped.Bytes());
    if (!Found) {
      Tight = Model.Check() || Tight;
      continue;
    }
    TQuorelSection& Section = *Found;
    Model.Begin(Section, Store.SectionCount() != SectionsBefore);
    if (!KeyNodes.empty()) TKeyAccess::ReserveKeys(Section, KeyNodes.size());
    for (std::size_t Done = 0; Done < KeyNodes.size(); ++Done) {
      const pugi::xml_node KeyNode = KeyNodes[Done];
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
        const int KeysBefore = Section.KeyCount();
        TQuorelKey& Key = Section.Key(Name);
        const std::size_t Before =
            Section.KeyCount() != KeysBefore ? 0 : TKeyAccess::Footprint(Key);
        const TRawText Raw = Measure(Value);
        if (Raw.Text.empty()) LeftEmpty = true;
        if (Raw.Text.size() >= ShareFrom && !Raw.MayHaveEscape) {
          TKeyAccess::ShareValue(Key, Buffer, Raw.Text);
          Shared.push_back(&Key);
          SharedSize += Raw.Text.size();
        } else {
          WithLineBreaks(Raw, [&](std::string_view Text) { TKeyAccess::SetValue(Key, Text); });
        }
        Model.Changed(Before, TKeyAccess::Footprint(Key));
      });
      LetGo(Tight, SectionNode, KeyNode);
      if (Done % 1024 == 1023) Tight = Model.Check() || Tight;
    }
    if (Section.KeyCount() == 0) LeftEmpty = true;
    Model.End(Section);
    Tight = Model.Check() || Tight;
  }
  // Unless the long values are most of the text, they get their own copies and the text goes.
  if (SharedSize < Size / 2) {
    Model.Hold(KeyNodes.capacity() * sizeof(pugi::xml_node) + SharedSize);
    Model.Check();
    for (TQuorelKey* Key : Shared) TKeyAccess::Unshare(*Key);
  }
  Skipped.Reorder(Store);
  if (LeftEmpty) Store.Pack();
}

} // namespace

} // namespace detail

} // namespace quorel
