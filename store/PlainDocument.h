// The section elements of a store document read straight from its text, without an XML parser's
// nodes, as long as the text is written the way the store writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::detail {

// A key element's name and value as XML reads them: references decoded, the store's own
// line-break escapes not yet.
struct TPlainKey {
  std::string_view Name;
  std::string_view Value;
  std::uint8_t Flags = 0; // which of the two the reader decoded, and which then holds an "&"
};
inline constexpr std::uint8_t NameInScratch = 1, ValueInScratch = 2, NameHasAmpersand = 4,
                              ValueHasAmpersand = 8;

// One section element: its name and its key elements in order.
struct TPlainSection {
  std::string_view Name;
  bool NameHasAmpersand = false;
  std::vector<TPlainKey> Keys;
};

// Reads the text of a document element by element while it has the plain shape: an XML
// declaration at the very start (when Declared), the root's start tag "<quorel>", section elements
// holding nothing but key elements and blanks, each element with its one attribute "name", a key
// holding nothing but text, and after the root's end tag nothing but blanks. Everything it
// accepts is well-formed, and it reads it as the XML parser does (the five predefined entities and
// character references decoded, text and blanks kept as they stand). At anything else (comments,
// CDATA sections, instructions, other attributes or elements, an undeclared entity, a raw CR or
// tab or line break inside an attribute value, markup that is not well-formed) it stops where the
// element it could not read begins, and leaves the rest of the text to the parser.
class TPlainReader {
public:
  TPlainReader(const char* Text, std::size_t Size, bool Declared)
      : FText(Text), FSize(Size), FDeclared(Declared) {}

  // Steps over the declaration and the root's start tag; false when the text does not begin so.
  bool Start();

  enum class TStep {
    Section, // a section element was read
    End,     // the root's end tag and nothing but blanks after it: the text is read
    Other    // what comes next is not of the plain shape; At() says where it begins
  };
  // Reads the next section element into Section; its names and values point into the text or
  // into this reader's memory, valid until the next call.
  TStep Next(TPlainSection& Section);

  // The name of the section element that comes next as it stands in the text, when it is written
  // the way the store writes it and holds no reference; else empty. Reads ahead only.
  std::string_view PeekName() const;

  // Where the reading stands: just after the last element read.
  std::size_t At() const { return FAt; }

  // The text has grown to Size bytes (from the same place). Until it is whole, what Next finds
  // at its end may be an element cut short, to be read again with more text.
  void Extend(std::size_t Size) { FSize = Size; }

  // The memory the reader holds besides the text.
  std::size_t Bytes() const { return FScratchCapacity; }
  // Whether the name of the section last read was decoded into the reader's memory.
  bool SectionNameInScratch() const { return FNameInScratch; }

private:
  const char* Declaration(const char* P, const char* End);
  // From just after an element's name: the attribute name="..." and blanks; returns where the
  // tag ends ("/>" or ">"), or null when the tag is not plain.
  const char* NameAttribute(const char* P, std::string_view& Name, bool& InScratch,
                            bool& HasAmpersand);
  // An attribute value from P (just inside its Quote) or, with Quote '<', a key's text; returns
  // just past the closing quote, or the "<" that ends the text; null when it is not plain.
  // InScratch when it was decoded; HasAmpersand when what it was decoded to holds an "&".
  const char* Field(const char* P, char Quote, std::string_view& Out, bool& InScratch,
                    bool& HasAmpersand);
  // Decodes the reference at P ("&") into the scratch; null when the reader does not take it.
  const char* Reference(const char* P);
  // Room in the scratch for Bytes more, where they go; what the section being read points to
  // there follows it should it move.
  char* Room(std::size_t Bytes) {
    if (FScratchSize + Bytes <= FScratchCapacity) return FScratch.get() + FScratchSize;
    return Grow(Bytes);
  }
  char* Grow(std::size_t Bytes);
  void Append(const char* From, std::size_t Bytes);

  const char* FText;
  std::size_t FSize;
  bool FDeclared;
  std::size_t FAt = 0;
  // Decoded names and values of the section being read.
  std::unique_ptr<char[]> FScratch;
  std::size_t FScratchSize = 0;
  std::size_t FScratchCapacity = 0;
  TPlainSection* FSection = nullptr;
  bool FNameInScratch = false;
  bool FAmpersand = false; // a reference decoded to "&" since this was last cleared
};

} // namespace quorel::detail
