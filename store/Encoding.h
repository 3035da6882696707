// The bytes of a document turned into UTF-8 text for the parser, whatever their encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel::detail {

class TPagesAhead;

// Detects the encoding from a byte-order mark, the first character's UTF-16 form or the XML
// declaration, and converts: UTF-8 (checked), UTF-16 in either byte order (checked), and any 8-bit
// encoding iconv knows by its declared name. Throws std::runtime_error saying where the bytes are
// not valid in their encoding. The text is held in a malloc'd buffer that the parser may take.
class TDocumentText {
public:
  explicit TDocumentText(std::span<const std::uint8_t> Bytes);
  // The same for bytes that arrive in pieces: First, then whatever Read delivers until it returns
  // 0. UTF-8 and UTF-16 are converted piece by piece, so the original is never held whole.
  using TReader = std::function<std::size_t(std::uint8_t* Buffer, std::size_t Count)>;
  // Watch, when given, sees the text after each piece (Final with the last), and may throw to
  // stop the conversion there. SizeHint, when known, is about the size of the original: the text
  // gets room for it at once instead of being copied as it grows.
  using TWatch = std::function<void(const TDocumentText& Text, bool Final)>;
  TDocumentText(std::vector<std::uint8_t> First, const TReader& Read, const TWatch& Watch = {},
                std::size_t SizeHint = 0);
  // A text that another thread may read while it is converted: FixRoom, then Convert.
  TDocumentText() = default;
  // Detects the encoding from First and takes room for the most text an original of at most
  // Largest bytes can make in it, so that the text never moves while it grows. False when that
  // room is not to be had, or the encoding is converted whole (any 8-bit one): nothing changed.
  bool FixRoom(std::span<const std::uint8_t> First, std::size_t Largest);
  // Converts First and what Read delivers as the constructor does, into the fixed room. Should it
  // throw, the room stays until the text goes, for whoever still reads it.
  void Convert(std::vector<std::uint8_t> First, const TReader& Read, const TWatch& Watch);
  ~TDocumentText();
  TDocumentText(const TDocumentText&) = delete;
  TDocumentText& operator=(const TDocumentText&) = delete;

  char* Data() const { return FData; }
  std::size_t Size() const { return FSize; }
  // Hands the buffer over (to be released with free).
  char* Release();
  // Once the buffer is handed over, gives the memory of the text before Offset back to the
  // system where that leaves Where exact for every offset from Offset on; the text there reads
  // as zeros from then on.
  void Forget(std::size_t Offset);

  // Whether the original was UTF-16, and how many of its bytes (byte-order mark aside) the text
  // holds so far.
  bool IsUtf16() const { return FKind == TKind::Utf16LE || FKind == TKind::Utf16BE; }
  std::size_t SourceSize() const { return FSourceSize; }

  // True when the text starts with an XML declaration, nothing before it.
  bool StartsWithDeclaration() const { return FStartsWithDeclaration; }
  // The same for the first bytes of a text (at least six, or all of it).
  static bool DeclarationAtStart(std::string_view Text);
  // Where a position in the UTF-8 text stands in the original bytes, for messages: "byte N".
  std::string Where(std::size_t Utf8Offset) const;

private:
  enum class TKind { Utf8, Utf16LE, Utf16BE, Converted };
  void Detect(std::span<const std::uint8_t> Head);
  void ConvertPieces(std::vector<std::uint8_t> First, const TReader& Read, const TWatch& Watch,
                     std::size_t SizeHint);
  void Convert();
  void Reserve(std::size_t More);
  // Ends the faulting in of the room, before it moves or goes.
  void StopPagesAhead() noexcept;
  // Room for the text of an original of about SizeHint bytes (from Offset on), when it is known.
  void ReserveForHint(std::size_t SizeHint, std::size_t Offset);
  // Converts whole units of Text (the original bytes from Offset on); returns the bytes used.
  std::size_t ConvertUtf16(const std::uint8_t* Text, std::size_t Length, std::size_t Offset,
                           bool Final);
  // Checks the UTF-8 text not checked yet, but for a character the end of a piece cut.
  void CheckUtf8(bool Final);
  // Refuses text that does not start with markup, as soon as its first piece shows it.
  void CheckStart() const;
  void Finish();

  std::span<const std::uint8_t> FBytes; // the original, when it is held whole
  std::vector<std::uint8_t> FOwned;     // the original of an iconv conversion read in pieces
  // Where pieces of UTF-16 began: (offset in the text, offset in the original).
  std::vector<std::pair<std::size_t, std::size_t>> FCheckpoints;
  std::size_t FCapacity = 0;
  std::size_t FHintedSize = 0;        // the room the size hint foresees for the text
  bool FFixedRoom = false;            // the room holds any text there may be, and stays put
  TPagesAhead* FPagesAhead = nullptr; // faulting the room in while the text is converted
  TKind FKind = TKind::Utf8;
  std::size_t FSkipped = 0; // byte-order mark
  std::string FEncodingName;
  char* FData = nullptr;
  const char* FView = nullptr; // the text, also once released
  std::size_t FSize = 0;
  std::size_t FSourceSize = 0;
  std::size_t FChecked = 0;   // the UTF-8 text checked so far
  std::size_t FForgotten = 0; // the text given back before this
  bool FStartsWithDeclaration = false;
};

// The offset of the first byte that breaks UTF-8 (or is NUL), or npos when S is clean.
std::size_t FindInvalidUtf8(std::string_view S);
// The same, also stopping at the noncharacters U+FFFE and U+FFFF, which XML does not allow.
std::size_t FindUnwritableUtf8(std::string_view S);

} // namespace quorel::detail
