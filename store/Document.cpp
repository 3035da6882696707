// The store read from an XML document through pugixml, and the line-break escapes of its text.
#include "Document.h"

#include "Encoding.h"
#include "GrowingText.h"
#include "HugeBlocksAhead.h"
#include "HugePages.h"
#include "ParserMemory.h"
#include "PlainBatches.h"
#include "PlainDocument.h"
#include "SectionSpans.h"
#include "WellFormed.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <pugixml.hpp>
#include <stdexcept>
#include <strings.h>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
TRawText Measure(std::string_view Whole) {
  for (auto Amp = Whole.find('&'); Amp != std::string_view::npos; Amp = Whole.find('&', Amp + 1))
    if (Amp + 1 < Whole.size() && Whole[Amp + 1] == '#') return {Whole, true};
  return {Whole, false};
}
// The same for text known to hold an "&" only when HasAmpersand.
TRawText Measure(std::string_view Whole, bool HasAmpersand) {
  return HasAmpersand ? Measure(Whole) : TRawText{Whole, false};
}
TRawText Measure(const char* Text) {
  // Two of the C library's fastest scans; strcspn would build a table for one byte each time.
  return Measure(std::string_view(Text, std::strlen(Text)));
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

// Huge pages made ready for the store ahead of a load's reading, for a text of so many bytes on.
constexpr std::size_t BlocksAheadFrom = 16u << 20;
constexpr std::size_t BlocksAhead = 4;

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

void ReadText(TDocumentText& Text, TQuorel& Store, TMarkupMeter& Meter,
              TReading Reading = TReading::Direct);
void ReadAsConverted(TDocumentText& Text, std::vector<std::uint8_t>& First,
                     const TDocumentText::TReader& Read, const TDocumentText::TWatch& Watch,
                     const std::atomic<bool>& Doubtful, std::size_t Largest, TQuorel& Store,
                     TMarkupMeter& Meter);

// Texts of at least so many bytes (at most) are read while they are converted.
constexpr std::size_t ReadAsConvertedFrom = 8u << 20;
// How many sections ahead of the one read the index is asked to fetch a slot.
constexpr std::size_t PrefetchAhead = 8;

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
  // The text so far, while it grows as it is read; a text read whole is outside the budget.
  void HoldText(std::size_t Bytes) { FText = Bytes; }
  // The limit the load keeps to from now on, for the refusal's message.
  void LimitIs(std::size_t Limit) { FLimit = Limit; }
  // The most the store and the walk held at any check.
  std::size_t Peak() const { return FPeak; }

  // Charges what grew since the last check; throws when the limit is passed. True when the
  // parser and the store together hold more than half the parser's share.
  bool Check() {
    const std::size_t Model = TKeyAccess::Footprint(FStore) -
                              std::min(FBase, TKeyAccess::Footprint(FStore)) + FEntries + FHeld;
    FPeak = std::max(FPeak, Model);
    const std::size_t Now = Model + FText;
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
  std::size_t FLimit;
  const std::size_t FBase;  // the store's memory before the load
  std::size_t FEntries = 0; // of the sections and keys outside the store's own
  std::size_t FHeld = 0;
  std::size_t FText = 0;
  std::size_t FPeak = 0;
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
      if (!Store.FindSection(Name)) {
        // Before the first note no section can move: the places of those made so far need only
        // keep their order, before this element, and their places in the list do.
        if (FNoteCount == 0) {
          FOrder.resize(static_cast<std::size_t>(Store.SectionCount()));
          for (std::size_t I = 0; I < FOrder.size(); ++I) FOrder[I] = I;
        }
        Note(Name, Ordinal);
      }
      return nullptr;
    }
    TQuorelSection& Section = Store.Section(Name);
    if (FNoteCount != 0 && FOrder.size() < static_cast<std::size_t>(Store.SectionCount()))
      FOrder.push_back(Ordinal);
    return &Section;
  }

  // What the notes hold.
  std::size_t Bytes() const {
    return FNotes.size() * NotesPerBlock * sizeof(TNoted) + FNotes.capacity() * sizeof(void*) +
           FCopied + FOrder.capacity() * sizeof(std::size_t);
  }

  // Puts each section made after a noted element of its name at the first such place, under the
  // first such name (which differs from its own in case alone).
  void Reorder(TQuorel& Store) {
    if (FNoteCount == 0 || Store.SectionCount() == 0) return;
    if (FOrder.size() != static_cast<std::size_t>(Store.SectionCount())) return;
    std::vector<std::pair<const TQuorelSection*, std::size_t>> Places;
    Places.reserve(FOrder.size());
    for (int I = 0; I < Store.SectionCount(); ++I)
      Places.emplace_back(&Store.Sections(I), static_cast<std::size_t>(I));
    std::sort(Places.begin(), Places.end());
    bool Moved = false;
    for (std::size_t I = 0; I < FNoteCount; ++I) {
      const TNoted& Noted = FNotes[I / NotesPerBlock][I % NotesPerBlock];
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
      Name = Copy(Name);
    }
    if (FNoteCount == FNotes.size() * NotesPerBlock)
      FNotes.push_back(std::make_unique_for_overwrite<TNoted[]>(NotesPerBlock));
    FNotes.back()[FNoteCount++ % NotesPerBlock] = {Name, Ordinal};
  }

  const char* FText;
  std::size_t FSize;
  // The notes, in blocks that never move: a document of nothing but empty sections has millions.
  static constexpr std::size_t NotesPerBlock = 1 << 14;
  std::vector<std::unique_ptr<TNoted[]>> FNotes;
  std::size_t FNoteCount = 0;
  // Copies of names noted, packed in blocks that never move: a document of nothing but empty
  // sections has millions.
  std::string_view Copy(std::string_view Name) {
    if (Name.empty()) return {};
    if (Name.size() > FBlockSize - FBlockUsed) {
      FBlockSize = std::max<std::size_t>(64 * 1024, Name.size());
      FBlocks.push_back(std::make_unique_for_overwrite<char[]>(FBlockSize));
      FBlockUsed = 0;
      FCopied += FBlockSize;
    }
    char* const At = FBlocks.back().get() + FBlockUsed;
    std::memcpy(At, Name.data(), Name.size());
    FBlockUsed += Name.size();
    return {At, Name.size()};
  }
  std::vector<std::unique_ptr<char[]>> FBlocks;
  std::size_t FBlockSize = 0;
  std::size_t FBlockUsed = 0;
  std::size_t FCopied = 0;         // bytes in all the blocks
  std::vector<std::size_t> FOrder; // of each section made, its place among the section elements
};

} // namespace

void ReadDocument(std::span<const std::uint8_t> Bytes, TQuorel& Store, TReading Reading) {
  if (Bytes.empty()) throw std::runtime_error("not a store document: it is empty");
  TDocumentText Text(Bytes);
  TMarkupMeter Meter;
  ReadText(Text, Store, Meter, Reading);
}

void ReadDocument(std::vector<std::uint8_t> First, const TDocumentText::TReader& Read,
                  std::size_t Largest, TQuorel& Store, std::size_t SizeHint) {
  TMarkupMeter Meter;
  std::atomic<bool> Doubtful{false};
  // The parser's share of the limit grows with the text: what the text so far leaves of its
  // limit is the least it gets, what the largest text leaves the most.
  const auto Watch = [&](const TDocumentText& Text, bool Final) {
    const std::size_t Size = Text.Size();
    const std::size_t Least = LoadLimit(Text.IsUtf16(), Text.SourceSize(), Size) - Size;
    const std::size_t Most =
        Largest == ~std::size_t{0} ? Largest : LoadLimit(Text.IsUtf16(), Largest, Largest);
    if (!Meter.Feed({Text.Data(), Size}, Final, Least, Most - std::min(Most, Size)))
      throw TooMuch(Most);
    // Markup that, at its rate so far, would leave the whole text over its limit may well be
    // refused: a reading alongside the conversion waits for its end instead of building what
    // would be thrown away.
    if (Largest != ~std::size_t{0} && Text.SourceSize() > 0) {
      const double Scale = static_cast<double>(Largest) / static_cast<double>(Text.SourceSize());
      const double Share = static_cast<double>(Most) - Scale * static_cast<double>(Size);
      Doubtful.store(Scale * static_cast<double>(Meter.Taken()) > Share, std::memory_order_relaxed);
    }
  };
  // A text that cannot grow past a known length is read while it is converted.
  if (Largest != ~std::size_t{0} && Largest >= ReadAsConvertedFrom) {
    TDocumentText Text;
    if (Text.FixRoom(First, Largest)) {
      ReadAsConverted(Text, First, Read, Watch, Doubtful, Largest, Store, Meter);
      return;
    }
  }
  TDocumentText Text(std::move(First), Read, Watch,
                     SizeHint != 0 || Largest == ~std::size_t{0} ? SizeHint : Largest);
  ReadText(Text, Store, Meter);
}

namespace {

// Fills the store from section elements as the walk reaches them, and finishes it after the last.
// The store grows as the walk goes, counted against the same limit as the parser. While the two
// hold half the parser's share or less, the store fits in the other half (a key costs it about
// what its nodes cost the parser); past that, the nodes the walk has passed are let go to make
// room for it. That costs about a tenth of a load's time, which most documents are spared.
class TSectionReader {
public:
  // TextStays when the text is kept whole to the end (names noted may point into it).
  TSectionReader(const TDocumentText& Text, TQuorel& Store, std::shared_ptr<char> Buffer,
                 TParserBudgetScope& Budget, std::size_t Limit, bool TextStays)
      : FText(Text), FStore(Store), FBuffer(std::move(Buffer)), FModel(Store, Budget, Limit),
        FSkipped(TextStays ? FBuffer.get() : nullptr, TextStays ? Text.Size() : 0),
        FTight(Budget.Tight()) {}

  // Where a node stands in the original, for a node of a document parsed from the text at Base.
  std::string Where(const pugi::xml_node& Node, std::size_t Base = 0) const {
    return FText.Where(Base +
                       static_cast<std::size_t>(Node.offset_debug() < 0 ? 0 : Node.offset_debug()));
  }

  // Whether the nodes read are to be let go.
  bool Tight() const { return FTight; }

  // Reads a section element of a document parsed from the text at Base.
  void Read(pugi::xml_node SectionNode, std::size_t Base) {
    const pugi::xml_attribute SectionName = NameAttribute(SectionNode);
    if (!SectionName)
      throw std::runtime_error("the section element at " + Where(SectionNode, Base) +
                               " has no name attribute");
    const std::size_t Ordinal = FOrdinals++;
    FKeyNodes.clear();
    for (pugi::xml_node Child = SectionNode.first_child(); Child; Child = Child.next_sibling())
      if (Child.type() == pugi::node_element && IsNamed(Child.name(), "key"))
        FKeyNodes.push_back(Child);
    const int SectionsBefore = FStore.SectionCount();
    TQuorelSection* Found = nullptr;
    WithLineBreaks(Measure(SectionName.value()), [&](std::string_view Name) {
      Found = FSkipped.Find(FStore, Name, FKeyNodes.empty(), Ordinal);
    });
    FModel.Hold(FKeyNodes.capacity() * sizeof(pugi::xml_node) + FSkipped.Bytes());
    if (!Found) {
      FTight = FModel.Check() || FTight;
      return;
    }
    TQuorelSection& Section = *Found;
    FModel.Begin(Section, FStore.SectionCount() != SectionsBefore);
    if (!FKeyNodes.empty()) TKeyAccess::ReserveKeys(Section, FKeyNodes.size());
    for (std::size_t Done = 0; Done < FKeyNodes.size(); ++Done) {
      const pugi::xml_node KeyNode = FKeyNodes[Done];
      const pugi::xml_node Content = KeyNode.first_child();
      const char* Value = "";
      if (Content) {
        const bool Text = Content.type() == pugi::node_pcdata || Content.type() == pugi::node_cdata;
        if (!Text || Content.next_sibling())
          throw std::runtime_error("the key element at " + Where(KeyNode, Base) +
                                   " holds more than text (an element, a comment or an "
                                   "instruction)");
        Value = Content.value();
      }
      const pugi::xml_attribute KeyName = NameAttribute(KeyNode);
      if (!KeyName)
        throw std::runtime_error("the key element at " + Where(KeyNode, Base) +
                                 " has no name attribute");
      ReadKey(Section, Measure(KeyName.value()), Measure(Value), true);
      LetGo(FTight, SectionNode, KeyNode);
      if (Done % 1024 == 1023) FTight = FModel.Check() || FTight;
    }
    if (Section.KeyCount() == 0) FLeftEmpty = true;
    FModel.End(Section);
    FTight = FModel.Check() || FTight;
  }

  // Reads a section element the plain reader read (its name and keys); Held is what that reader
  // holds.
  void Read(std::string_view Name, bool AmpersandInName, std::span<const TPlainKey> Keys,
            std::size_t Held) {
    const std::size_t Ordinal = FOrdinals++;
    const int SectionsBefore = FStore.SectionCount();
    TQuorelSection* Found = nullptr;
    WithLineBreaks(Measure(Name, AmpersandInName), [&](std::string_view Decoded) {
      Found = FSkipped.Find(FStore, Decoded, Keys.empty(), Ordinal);
    });
    FModel.Hold(Held + FSkipped.Bytes());
    if (!Found) {
      FTight = FModel.Check() || FTight;
      return;
    }
    TQuorelSection& Section = *Found;
    FModel.Begin(Section, FStore.SectionCount() != SectionsBefore);
    if (!Keys.empty()) TKeyAccess::ReserveKeys(Section, Keys.size());
    for (std::size_t Done = 0; Done < Keys.size(); ++Done) {
      const TPlainKey& Key = Keys[Done];
      ReadKey(Section, Measure(Key.Name, Key.Flags & NameHasAmpersand),
              Measure(Key.Value, Key.Flags & ValueHasAmpersand), !(Key.Flags & ValueInScratch));
      if (Done % 1024 == 1023) FTight = FModel.Check() || FTight;
    }
    if (Section.KeyCount() == 0) FLeftEmpty = true;
    FModel.End(Section);
    FTight = FModel.Check() || FTight;
  }

  // Whether a value shares the text, which must then stay.
  bool SharesText() const { return !FShared.empty(); }

  // For a text read as it grows: see TModelMeter.
  void HoldText(std::size_t Bytes) { FModel.HoldText(Bytes); }
  void LimitIs(std::size_t Limit) { FModel.LimitIs(Limit); }
  std::size_t Peak() const { return FModel.Peak(); }

  void Finish() {
    // Unless the long values are most of the text, they get their own copies and the text goes.
    if (FSharedSize < FText.Size() / 2) {
      FModel.Hold(FKeyNodes.capacity() * sizeof(pugi::xml_node) + FSharedSize);
      FModel.Check();
      for (TQuorelKey* Key : FShared) TKeyAccess::Unshare(*Key);
    }
    FSkipped.Reorder(FStore);
    if (FLeftEmpty) FStore.Pack();
  }

private:
  // A value this long is not copied out of the text but shares it.
  static constexpr std::size_t ShareFrom = 64 * 1024;

  // Gives the section's key of Name the value Raw, which may share the text when InText.
  void ReadKey(TQuorelSection& Section, const TRawText& RawName, const TRawText& Raw, bool InText) {
    if (RawName.MayHaveEscape)
      SetKey(Section, DecodeLineBreaks(RawName.Text), Raw, InText);
    else
      SetKey(Section, RawName.Text, Raw, InText);
  }

  void SetKey(TQuorelSection& Section, std::string_view Name, const TRawText& Raw, bool InText) {
    const int KeysBefore = Section.KeyCount();
    TQuorelKey& Key = Section.Key(Name);
    const std::size_t Before = Section.KeyCount() != KeysBefore ? 0 : TKeyAccess::Footprint(Key);
    const std::string_view Text = Raw.Text;
    if (Text.empty()) FLeftEmpty = true;
    if (Raw.MayHaveEscape) {
      TKeyAccess::SetValue(Key, DecodeLineBreaks(Text));
    } else if (InText && Text.size() >= ShareFrom) {
      TKeyAccess::ShareValue(Key, FBuffer, Text);
      FShared.push_back(&Key);
      FSharedSize += Text.size();
    } else {
      TKeyAccess::SetValue(Key, Text);
    }
    FModel.Changed(Before, TKeyAccess::Footprint(Key));
  }

  const TDocumentText& FText;
  TQuorel& FStore;
  std::shared_ptr<char> FBuffer;
  TModelMeter FModel;
  TSkippedSections FSkipped;
  bool FTight;
  std::vector<TQuorelKey*> FShared;
  std::size_t FSharedSize = 0;
  bool FLeftEmpty = false;               // an empty key or section, for Pack to remove
  std::vector<pugi::xml_node> FKeyNodes; // of one section, so that its index is sized once
  std::size_t FOrdinals = 0;             // section elements so far
};

// Comments and processing instructions are kept so that a key holding one is seen; a DOCTYPE is
// kept so that it can be refused; a value of blanks alone stays a value.
constexpr unsigned ParseOptions = pugi::parse_default | pugi::parse_declaration |
                                  pugi::parse_doctype | pugi::parse_comments | pugi::parse_pi |
                                  pugi::parse_ws_pcdata_single;

std::runtime_error ParseError(const TDocumentText& Text, const pugi::xml_parse_result& Parsed,
                              std::size_t Base) {
  return std::runtime_error("not a store document: XML error at " +
                            Text.Where(Base + static_cast<std::size_t>(Parsed.offset)) + ": " +
                            Parsed.description());
}

// The document parsed one section element at a time, in the text's own buffer: the parser never
// holds more than one section's nodes, and the text of the sections read is given back. A
// failure is the one the parse of the whole document would give: where the text fails to parse,
// the store is emptied, as no walk would have begun; a failure of the walk counts only once the
// rest of the text is known to parse.
void ReadSections(TDocumentText& Text, char* Data, const std::vector<TSectionSpan>& Spans,
                  TSectionReader* Reader, TQuorel& Store, TParserBudgetScope& Budget,
                  std::size_t Limit) {
  pugi::xml_document Document;
  std::size_t Next = 0;
  const auto Parse = [&](const TSectionSpan& Span) {
    const pugi::xml_parse_result Parsed =
        Document.load_buffer_inplace(Data + Span.Begin, Span.End - Span.Begin,
                                     ParseOptions | pugi::parse_fragment, pugi::encoding_utf8);
    if (Budget.Exceeded() || !Parsed) {
      Store.Clear();
      if (Budget.Exceeded()) throw TooMuch(Limit);
      throw ParseError(Text, Parsed, Span.Begin);
    }
  };
  if (!Reader) {
    for (const TSectionSpan& Span : Spans) Parse(Span);
    return;
  }
  try {
    for (; Next < Spans.size(); ++Next) {
      Parse(Spans[Next]);
      // The span is the section element and nothing else.
      Reader->Read(Document.first_child(), Spans[Next].Begin);
      // The text read so far is not needed again: its memory goes as the model's grows.
      if (!Reader->SharesText() && Next + 1 < Spans.size()) Text.Forget(Spans[Next + 1].Begin);
    }
  } catch (const std::exception&) {
    // What the walk found is reported only when the rest of the text parses.
    while (++Next < Spans.size()) Parse(Spans[Next]);
    throw;
  }
}

// The root element of a document parsed whole from the text at Base, once nothing beside it
// says the document is not a store's.
pugi::xml_node RootOf(const pugi::xml_document& Document, bool StartsWithDeclaration,
                      std::size_t Base, const TDocumentText& Text) {
  const auto Where = [&](const pugi::xml_node& Node) {
    return Text.Where(Base +
                      static_cast<std::size_t>(Node.offset_debug() < 0 ? 0 : Node.offset_debug()));
  };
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
  return Root;
}

// Reads the section elements of the root of a document parsed from the text at Base.
void ReadRootNodes(pugi::xml_node Root, std::size_t Base, TSectionReader& Reader) {
  for (pugi::xml_node SectionNode = Root.first_child(), NextSection; SectionNode;
       LetGo(Reader.Tight(), Root, SectionNode), SectionNode = NextSection) {
    NextSection = SectionNode.next_sibling();
    if (SectionNode.type() == pugi::node_element && IsNamed(SectionNode.name(), "section"))
      Reader.Read(SectionNode, Base);
  }
}

constexpr std::string_view RootTag = "<quorel>";

// The text from From on, inside the root element after the elements read before it, read as a
// reading of the whole text would read it there: what it finds wrong first is what that reading
// finds (nothing before From is wrong). Without a Reader the rest is only checked.
void ReadRest(TDocumentText& Text, char* Data, std::size_t From, TSectionReader* Reader,
              TQuorel& Store, TParserBudgetScope& Budget, std::size_t Limit) {
  const std::size_t Size = Text.Size();
  const auto Fault = FindXmlFault(
      {Data, Size}, [&](std::size_t At) { return Text.Where(At); }, From);
  // What the rest is refused for is found before anything is read, as the whole would be.
  if (Fault && Fault->ParserAccepts) {
    Store.Clear();
    throw std::runtime_error(Fault->Message);
  }
  std::vector<TSectionSpan> Spans;
  if (!Fault && FindSectionSpansInRoot({Data, Size}, From, Spans)) {
    ReadSections(Text, Data, Spans, Reader, Store, Budget, Limit);
    return;
  }
  // Parsed whole, as the content of a root whose start tag is written over the end of the last
  // element read (which needs no more reading), so that the parser sees it where it stands.
  const std::size_t Base = From - RootTag.size();
  std::memcpy(Data + Base, RootTag.data(), RootTag.size());
  pugi::xml_document Document;
  const pugi::xml_parse_result Parsed =
      Document.load_buffer_inplace(Data + Base, Size - Base, ParseOptions, pugi::encoding_utf8);
  if (Budget.Exceeded() || !Parsed || Fault) {
    Store.Clear();
    if (Budget.Exceeded()) throw TooMuch(Limit);
    if (!Parsed) throw ParseError(Text, Parsed, Base);
    throw std::runtime_error(Fault->Message);
  }
  pugi::xml_node Root;
  try {
    Root = RootOf(Document, true, Base, Text);
  } catch (const std::exception&) {
    Store.Clear();
    throw;
  }
  if (Reader) ReadRootNodes(Root, Base, *Reader);
}

// The room of a text read as it grows, once it is handed over whole.
struct TRoom {
  char* Data = nullptr;
  ~TRoom() { std::free(Data); }
};

// A text read while it is converted: its conversion, and what is learnt once it is whole.
struct TGrowth {
  TGrowingText& Growing;
  TMarkupMeter& Meter;
  TRoom& Room;
  const std::atomic<bool>& Doubtful; // whether the conversion may yet refuse the text
  std::size_t Foreseen;              // about the whole text's size
};

// Reads the text with the plain reader as far as it has the plain shape, straight into the store,
// and the rest from the first element it cannot read as the parser reads it. The text read is
// given back as the model grows. A failure of the store's growth counts only once the rest of the
// text is known to be well-formed and to parse, as a reading of the whole text would find.
// With Growth, the text grows while it is read, under the limit of the longest it may grow to
// (Limit, with the text charged as it grows); once it is whole, the load keeps to the limits a
// reading of the whole text would have had, the store's peak so far included.
void ReadPlain(TDocumentText& Text, char* Data, TPlainReader& Plain, TSectionReader& Reader,
               TQuorel& Store, TParserBudgetScope& Budget, std::size_t Limit,
               TGrowth* Growth = nullptr) {
  std::exception_ptr Failed;
  std::size_t Forgotten = 0;
  std::size_t Foresee = 1 << 14; // sections
  bool Whole = !Growth;
  const auto BecameWhole = [&] {
    Whole = true;
    const std::size_t Size = Text.Size();
    const std::size_t Exact = std::min(Limit, LoadLimit(Text.IsUtf16(), Text.SourceSize(), Size));
    if (Exact < Size || !Growth->Meter.MayFit({Data, Size}, Exact - Size)) {
      Store.Clear();
      throw TooMuch(Exact);
    }
    Budget.Lower(Limit - Exact);
    Limit = Exact;
    Reader.LimitIs(Limit);
    Reader.HoldText(Size);
    if (!Failed && Reader.Peak() > Limit - Size) Failed = std::make_exception_ptr(TooMuch(Limit));
    Growth->Room.Data = Text.Release();
  };
  if (Growth && Growth->Growing.Whole()) BecameWhole();
  // Reads a section element whose text ends at End; Next is the name of the one after it, when
  // known, and Held what the reading holds besides the store.
  const auto ReadSection = [&](std::string_view Name, bool AmpersandInName,
                               std::span<const TPlainKey> Keys, std::size_t End,
                               std::string_view Next, std::size_t Held) {
    if (Failed) return;
    try {
      if (Growth) Reader.HoldText(Growth->Growing.Latest());
      // The next section's slot in the index is on its way while this one is read.
      if (Store.SectionCount() > 0 && !Next.empty()) TKeyAccess::PrefetchSection(Store, Next);
      Reader.Read(Name, AmpersandInName, Keys, Held);
      // A large store gets room for the sections the rest of the text foretells at this rate
      // (an eighth more than those read at least, four times at most), so that its index is
      // not made afresh as often.
      if (const auto Count = static_cast<std::size_t>(Store.SectionCount()); Count >= Foresee) {
        const double Rate = static_cast<double>(Count) / static_cast<double>(End);
        const std::size_t Size = Whole ? Text.Size() : Growth->Foreseen;
        const auto Foretold = static_cast<std::size_t>(Rate * 1.05 * static_cast<double>(Size));
        Foresee = std::clamp(Foretold, Count + Count / 8, 4 * Count);
        TKeyAccess::ReserveSections(Store, Foresee);
      }
      // The text read so far is not needed again: its memory goes as the model's grows, a
      // huge page at a time. Not that of a text read as it grows: giving pages back costs
      // every thread of the process (a quarter of such a load's time, measured), and the limit
      // counts the whole text anyway.
      if (!Growth && !Reader.SharesText() && End - Forgotten >= HugePageSize) {
        Forgotten = End;
        Text.Forget(Forgotten);
      }
    } catch (const std::exception&) {
      Failed = std::current_exception();
    }
  };
  const auto Rest = [&](std::size_t At) {
    ReadRest(Text, Data, At, Failed ? nullptr : &Reader, Store, Budget, Limit);
  };

  // A text read as it grows is read on a thread of its own as well (a whole one gained nothing
  // that way, measured), the growing done by that thread.
  std::optional<TPlainBatches> Batches;
  if (Growth) try {
      Batches.emplace(Plain, &Growth->Growing, &Growth->Doubtful);
    } catch (const std::system_error&) {
      // No thread to be had: this one reads the text too.
    }
  while (Batches) {
    const TPlainBatches::TBatch& Batch = Batches->Next();
    const std::size_t Held = Batches->Bytes();
    const TPlainKey* Keys = Batch.Keys.data();
    // The slots of sections a few ahead are on their way: one ahead is not time enough for a
    // slot far from the caches.
    const auto Ahead = [&](std::size_t I) {
      const TPlainBatches::TSection* After = I < Batch.Count ? &Batch.Sections[I] : nullptr;
      return After && !After->NameHasAmpersand ? After->Name : std::string_view();
    };
    if (Store.SectionCount() > 0)
      for (std::size_t I = 1; I < PrefetchAhead; ++I)
        if (const std::string_view Name = Ahead(I); !Name.empty())
          TKeyAccess::PrefetchSection(Store, Name);
    for (std::size_t I = 0; I < Batch.Count; ++I) {
      const TPlainBatches::TSection& Section = Batch.Sections[I];
      ReadSection(Section.Name, Section.NameHasAmpersand, {Keys, Section.Keys}, Section.End,
                  Ahead(I + PrefetchAhead), Held);
      Keys += Section.Keys;
    }
    switch (Batch.Stop) {
    case TPlainBatches::TStop::More:
      break;
    case TPlainBatches::TStop::Whole:
      BecameWhole();
      break;
    case TPlainBatches::TStop::End:
      Batches.reset();
      break;
    case TPlainBatches::TStop::Other: {
      const std::size_t At = Batch.OtherAt;
      Batches.reset();
      Rest(At);
      break;
    }
    case TPlainBatches::TStop::Failed: {
      const std::exception_ptr Failure = Batch.Failure;
      Batches.reset();
      std::rethrow_exception(Failure);
    }
    }
    if (!Batches) {
      if (Failed) std::rethrow_exception(Failed);
      Reader.Finish();
      return;
    }
  }

  // What the reader finds at the end of the text so far may be cut short: it is read again with
  // more (twice what was left unread, a piece at least, so an element is read a few times at
  // most), and with all of it once the text is whole.
  const auto More = [&] {
    TGrowingText& Growing = Growth->Growing;
    const std::size_t Unread = Growing.Size() - Plain.At();
    Growing.WaitFor(Growing.Size() + std::max<std::size_t>(Unread, 1 << 20));
    Plain.Extend(Growing.Size());
    if (Growing.Whole()) BecameWhole();
  };
  TPlainSection Section;
  for (;;) {
    const TPlainReader::TStep Step = Plain.Next(Section);
    if (Step != TPlainReader::TStep::Section && !Whole) {
      More();
      continue;
    }
    // A text the conversion may yet refuse is read no further until it is whole.
    while (!Whole && Growth->Doubtful.load(std::memory_order_relaxed)) More();
    if (Step == TPlainReader::TStep::End) break;
    if (Step == TPlainReader::TStep::Other) {
      Rest(Plain.At());
      break;
    }
    ReadSection(Section.Name, Section.NameHasAmpersand, Section.Keys, Plain.At(), Plain.PeekName(),
                Plain.Bytes() + Section.Keys.capacity() * sizeof(TPlainKey));
  }
  if (Failed) std::rethrow_exception(Failed);
  Reader.Finish();
}

void ReadText(TDocumentText& Text, TQuorel& Store, TMarkupMeter& Meter, TReading Reading) {
  const bool StartsWithDeclaration = Text.StartsWithDeclaration();
  const std::size_t Size = Text.Size();
  // The parser works in the buffer, which outlives the document: long values may stay in it.
  const std::shared_ptr<char> Buffer(Text.Release(), std::free);
  // What the text leaves of the limit is the parser's, whatever the markup. Markup that plainly
  // needs more is refused before the parser starts on it.
  const std::size_t Limit = LoadLimit(Text.IsUtf16(), Text.SourceSize(), Size);
  if (Limit < Size || !Meter.MayFit({Buffer.get(), Size}, Limit - Size)) throw TooMuch(Limit);
  TParserBudgetScope Budget(Limit - Size);
  // A store read from a text this large grows by many huge pages, which are made ready ahead.
  std::optional<THugeBlocksAhead> Ahead;
  if (Size >= BlocksAheadFrom) Ahead.emplace(TKeyAccess::Arena(Store), BlocksAhead);
  // What the store wrote itself has a shape read faster without the parser.
  TPlainReader Direct(Buffer.get(), Size, StartsWithDeclaration);
  if (Reading == TReading::Direct && Direct.Start()) {
    TSectionReader Reader(Text, Store, Buffer, Budget, Limit, false);
    ReadPlain(Text, Buffer.get(), Direct, Reader, Store, Budget, Limit);
    return;
  }
  // The parser is lenient where XML is not: what it would take in, and give a meaning XML does not,
  // is refused before it parses.
  const auto Fault =
      FindXmlFault({Buffer.get(), Size}, [&](std::size_t At) { return Text.Where(At); });
  if (Fault && Fault->ParserAccepts) throw std::runtime_error(Fault->Message);
  // Well-formed text of the plain shape is parsed a section at a time; any other whole, so that
  // what it fails with is the parser's or the check's as they stand.
  std::vector<TSectionSpan> Spans;
  const bool Plain = !Fault && FindSectionSpans({Buffer.get(), Size}, StartsWithDeclaration, Spans);
  if (Plain) {
    TSectionReader Reader(Text, Store, Buffer, Budget, Limit, false);
    ReadSections(Text, Buffer.get(), Spans, &Reader, Store, Budget, Limit);
    Reader.Finish();
    return;
  }

  pugi::xml_document Document;
  const pugi::xml_parse_result Parsed =
      Document.load_buffer_inplace(Buffer.get(), Size, ParseOptions, pugi::encoding_utf8);
  if (Budget.Exceeded()) throw TooMuch(Limit);
  if (!Parsed) throw ParseError(Text, Parsed, 0);
  if (Fault) throw std::runtime_error(Fault->Message);
  TSectionReader Reader(Text, Store, Buffer, Budget, Limit, true);
  ReadRootNodes(RootOf(Document, StartsWithDeclaration, 0, Text), 0, Reader);
  Reader.Finish();
}

// Reads the text of First and what Read delivers (of at most Largest bytes) while a thread of its
// own converts it into Text's fixed room: what has the plain shape is read as it arrives, the
// rest once the text is whole. The load finds what it would reading the whole text after the
// conversion, in the same order: a failure of the conversion first (with the store emptied, as
// nothing would have been read), then the limit, then what the reading finds.
void ReadAsConverted(TDocumentText& Text, std::vector<std::uint8_t>& First,
                     const TDocumentText::TReader& Read, const TDocumentText::TWatch& Watch,
                     const std::atomic<bool>& Doubtful, std::size_t Largest, TQuorel& Store,
                     TMarkupMeter& Meter) {
  std::optional<TGrowingText> Growing;
  try {
    Growing.emplace(Text, First, Read, Watch);
  } catch (const std::system_error&) {
    // No thread to be had: converted first, then read.
    Text.Convert(std::move(First), Read, Watch);
    ReadText(Text, Store, Meter);
    return;
  }
  // Long values may share the room, which Text keeps until it is handed over whole: until then
  // a store left with any of them must be emptied before the room goes.
  const auto Room = std::make_shared<TRoom>();
  try {
    Growing->WaitFor(1);
    char* const Data = Text.Data();
    const std::size_t Arrived = Growing->Size();
    TPlainReader Direct(Data, Arrived, TDocumentText::DeclarationAtStart({Data, Arrived}));
    if (!Growing->Whole() && Direct.Start()) {
      const std::size_t Foreseen = Text.IsUtf16() ? Largest / 2 : Largest;
      const std::size_t Limit = LoadLimit(Text.IsUtf16(), Largest, Largest);
      TParserBudgetScope Budget(Limit);
      std::optional<THugeBlocksAhead> Ahead;
      if (Foreseen >= BlocksAheadFrom) Ahead.emplace(TKeyAccess::Arena(Store), BlocksAhead);
      TSectionReader Reader(Text, Store, std::shared_ptr<char>(Room, Data), Budget, Limit, false);
      TGrowth Growth{*Growing, Meter, *Room, Doubtful, Foreseen};
      ReadPlain(Text, Data, Direct, Reader, Store, Budget, Limit, &Growth);
      return;
    }
    Growing->WaitFor(~std::size_t{0});
  } catch (...) {
    Growing.reset();
    if (!Room->Data) Store.Clear();
    throw;
  }
  // Not of the shape read as it arrives: read whole, as any other text.
  Growing.reset();
  ReadText(Text, Store, Meter);
}

} // namespace

} // namespace detail

} // namespace quorel
