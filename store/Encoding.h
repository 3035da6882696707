// The bytes of a document turned into UTF-8 text for the parser, whatever their encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorel::detail {

// Detects the encoding from a byte-order mark, the first character's UTF-16 form or the XML
// declaration, and converts: UTF-8 (checked), UTF-16 in either byte order (checked), and any 8-bit
// encoding iconv knows by its declared name. Throws std::runtime_error saying where the bytes are
// not valid in their encoding. The text is held in a malloc'd buffer that the parser may take.
class TDocumentText {
public:
  explicit TDocumentText(std::span<const std::uint8_t> Bytes);
  ~TDocumentText();
  TDocumentText(const TDocumentText&) = delete;
  TDocumentText& operator=(const TDocumentText&) = delete;

  char* Data() const { return FData; }
  std::size_t Size() const { return FSize; }
  // Hands the buffer over (to be released with free).
  char* Release();

  // True when the text starts with an XML declaration, nothing before it.
  bool StartsWithDeclaration() const { return FStartsWithDeclaration; }
  const std::string& EncodingName() const { return FEncodingName; }
  // Where a position in the UTF-8 text stands in the original bytes, for messages: "byte N".
  std::string Where(std::size_t Utf8Offset) const;

private:
  enum class TKind { Utf8, Utf16LE, Utf16BE, Converted };
  void Convert();

  std::span<const std::uint8_t> FBytes;
  TKind FKind = TKind::Utf8;
  std::size_t FSkipped = 0; // byte-order mark
  std::string FEncodingName;
  char* FData = nullptr;
  std::size_t FSize = 0;
  bool FStartsWithDeclaration = false;
};

// The offset of the first byte that breaks UTF-8 (or is NUL), or npos when S is clean.
std::size_t FindInvalidUtf8(std::string_view S);

} // namespace quorel::detail
