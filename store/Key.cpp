// A key's value and its binary content, two views reconciled lazily.
#include "Blanks.h"
#include "Document.h"

#include <bit>
#include <cstring>
#include <new>

namespace quorel {

namespace detail {

void DecodeBase64Text(std::string_view Text, TMemoryStream& Dest) {
  constexpr std::size_t Block = 12288;
  std::uint8_t Buffer[Block / 4 * 3 + 3];
  Dest.Reserve(Dest.Size() + Text.size() / 4 * 3 + 3);
  TBase64DecodeState State;
  for (std::size_t At = 0; At < Text.size(); At += Block) {
    const std::size_t Len = std::min(Block, Text.size() - At);
    Dest.Write(Buffer, Base64DecodeBlock(Text.data() + At, Len, Buffer, State));
  }
  Dest.Write(Buffer, Base64DecodeFinish(Buffer, State));
}

} // namespace detail

struct TQuorelKey::TExtra {
  explicit TExtra(TQuorelSection* Owner) : Section(Owner) {}
  TQuorelSection* Section;
  std::string LongText;                   // a longer value, unless SharedText holds it
  std::shared_ptr<const char> SharedText; // a longer value left in the text it was read from
  std::size_t SharedTextSize = 0;
  std::unique_ptr<TMemoryStream> Stream;
  std::uint64_t FoldedChange = 0; // Stream->ChangeCount() that the text reflects
  std::uint64_t KnownChange = 0;  // Stream->ChangeCount() when the key was last not changed
  bool LongTextHeld = false;      // the text is LongText or SharedText, not the key's own
  bool Folded = false;            // the text is the encoding of the stream as of FoldedChange
};

namespace {

static_assert(sizeof(TQuorelKey) == 64 || sizeof(std::string) != 32, "a key is one cache line");

// The bytes of a word up to its last non-zero byte, in memory order.
std::size_t BytesThroughLastNonZero(std::uint64_t Word) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::size_t>(std::bit_width(Word) + 7) / 8;
  else
    return static_cast<std::size_t>(64 - std::countr_zero(Word) + 7) / 8;
}

// Text (at most 24 bytes) into the 24 bytes at Dest, zero bytes after it; Text may overlap them.
// Everything is read before anything is written, in a few fixed-size moves and no call.
void CopyPadded(char* Dest, std::string_view Text) {
  const char* P = Text.data();
  const std::size_t N = Text.size();
  char Head[16] = {};
  char Tail[8];
  if (N >= 16) {
    std::memcpy(Head, P, 16);
    std::memcpy(Tail, P + N - 8, 8);
  } else if (N >= 8) {
    std::memcpy(Head, P, 8);
    std::memcpy(Tail, P + N - 8, 8);
  } else if (N >= 4) {
    std::memcpy(Head, P, 4);
    std::memcpy(Head + N - 4, P + N - 4, 4);
  } else if (N > 0) {
    Head[0] = P[0];
    Head[N / 2] = P[N / 2];
    Head[N - 1] = P[N - 1];
  }
  std::memset(Dest, 0, 24);
  std::memcpy(Dest, Head, 16);
  // Up to 16 bytes Head holds the text and zeros after it; the tail ends at the text's end.
  if (N >= 8) std::memcpy(Dest + N - 8, Tail, 8);
}

} // namespace

TQuorelKey::TQuorelKey(TQuorelSection& Section, std::string_view Name)
    : FName(Name), FLink(reinterpret_cast<std::uintptr_t>(&Section)) {}

TQuorelKey::~TQuorelKey() {
  delete ExtraIfAny();
}

TQuorelSection& TQuorelKey::Section() const {
  if (const TExtra* More = ExtraIfAny()) return *More->Section;
  return *reinterpret_cast<TQuorelSection*>(FLink & ~LinkBits);
}

std::size_t TQuorelKey::ShortTextSize() const {
  std::uint64_t Words[3];
  static_assert(sizeof Words == ShortTextCapacity);
  std::memcpy(Words, FShortText, sizeof Words);
  if (Words[2]) return 16 + BytesThroughLastNonZero(Words[2]);
  if (Words[1]) return 8 + BytesThroughLastNonZero(Words[1]);
  return BytesThroughLastNonZero(Words[0]);
}

TQuorelKey::TExtra& TQuorelKey::Extra() {
  if (TExtra* More = ExtraIfAny()) return *More;
  auto* More = new TExtra(&Section());
  FLink = reinterpret_cast<std::uintptr_t>(More) | (FLink & ChangedBit) | ExtraBit;
  return *More;
}

void TQuorelKey::TrimExtra() {
  TExtra* More = ExtraIfAny();
  if (!More || More->LongTextHeld || More->Stream) return;
  FLink = reinterpret_cast<std::uintptr_t>(More->Section) | (FLink & ChangedBit);
  delete More;
}

TMemoryStream* TQuorelKey::Stream() const {
  const TExtra* More = ExtraIfAny();
  return More ? More->Stream.get() : nullptr;
}

std::string_view TQuorelKey::Text() const {
  const TExtra* More = ExtraIfAny();
  if (!More || !More->LongTextHeld) return {FShortText, ShortTextSize()};
  return More->SharedText ? std::string_view(More->SharedText.get(), More->SharedTextSize)
                          : std::string_view(More->LongText);
}

bool TQuorelKey::FitsInside(std::string_view Text) {
  return Text.size() <= ShortTextCapacity && (Text.empty() || Text.back() != '\0');
}

// Text may point into the key's own storage: it is copied before that storage is let go.
void TQuorelKey::SetText(std::string_view Text) {
  if (FitsInside(Text)) {
    CopyPadded(FShortText, Text);
    if (TExtra* More = ExtraIfAny()) {
      std::string().swap(More->LongText);
      More->SharedText.reset();
      More->LongTextHeld = false;
      TrimExtra();
    }
  } else {
    TExtra& More = Extra();
    More.LongText.assign(Text);
    More.SharedText.reset();
    More.LongTextHeld = true;
    std::memset(FShortText, 0, sizeof FShortText);
  }
}

void TQuorelKey::SetText(std::string&& Text) {
  if (FitsInside(Text)) {
    SetText(std::string_view(Text));
  } else {
    TExtra& More = Extra();
    More.LongText = std::move(Text);
    More.SharedText.reset();
    More.LongTextHeld = true;
    std::memset(FShortText, 0, sizeof FShortText);
  }
}

std::string_view TQuorelKey::Value() {
  // Most keys hold a short text and nothing else.
  TExtra* More = ExtraIfAny();
  if (!More) return {FShortText, ShortTextSize()};
  TMemoryStream* Content = More->Stream.get();
  if (!Content || Content->Size() == 0) return Text();
  if (!More->Folded || More->FoldedChange != Content->ChangeCount()) {
    TStringStream Encoded;
    Encoded.Reserve(BinaryValuePrefix.size() + Base64EncodedLength(Content->Size()));
    Encoded.Write(BinaryValuePrefix.data(), BinaryValuePrefix.size());
    Content->SetPosition(0);
    Base64EncodeStream(*Content, Encoded);
    SetText(Encoded.TakeDataString());
    More->Folded = true;
    More->FoldedChange = Content->ChangeCount();
  }
  Content->SetPosition(Content->Size());
  return Text();
}

std::string TQuorelKey::AsString() {
  if (!(FLink & ExtraBit)) return std::string(FShortText, ShortTextSize());
  return std::string(Value());
}

void TQuorelKey::SetAsString(std::string Value) {
  if (TExtra* More = ExtraIfAny()) {
    More->Stream.reset();
    More->Folded = false;
  }
  SetChanged(true);
  SetText(std::move(Value));
}

TMemoryStream& TQuorelKey::AsStream() {
  if (TMemoryStream* Content = Stream()) return *Content;
  TExtra& More = Extra();
  More.Stream = std::make_unique<TMemoryStream>();
  More.Folded = false;
  const std::string_view Trimmed = detail::TrimBlanks(Text());
  if (Trimmed.starts_with(BinaryValuePrefix)) {
    try {
      detail::DecodeBase64Text(Trimmed.substr(BinaryValuePrefix.size()), *More.Stream);
    } catch (const std::bad_alloc&) {
      // The stream keeps what was decoded; the text value is untouched.
    }
  }
  More.KnownChange = More.Stream->ChangeCount();
  return *More.Stream;
}

namespace detail {

std::string_view TKeyAccess::Value(TQuorelKey& Key) {
  return Key.Value();
}

void TKeyAccess::SetValue(TQuorelKey& Key, std::string_view Text) {
  if (TQuorelKey::TExtra* More = Key.ExtraIfAny()) {
    More->Stream.reset();
    More->Folded = false;
  }
  Key.SetText(Text);
}

void TKeyAccess::ShareValue(TQuorelKey& Key, std::shared_ptr<const char> Buffer,
                            std::string_view Text) {
  SetValue(Key, {});
  TQuorelKey::TExtra& More = Key.Extra();
  More.SharedText = std::shared_ptr<const char>(std::move(Buffer), Text.data());
  More.SharedTextSize = Text.size();
  More.LongTextHeld = true;
}

bool TKeyAccess::HoldsStream(const TQuorelKey& Key, const TStream& Stream) {
  return Key.Stream() == &Stream;
}

bool TKeyAccess::Changed(const TQuorelKey& Key) {
  const TMemoryStream* Content = Key.Stream();
  return Key.Changed() || (Content && Content->ChangeCount() != Key.ExtraIfAny()->KnownChange);
}

void TKeyAccess::ForgetChange(TQuorelKey& Key) {
  Key.SetChanged(false);
  if (const TMemoryStream* Content = Key.Stream())
    Key.ExtraIfAny()->KnownChange = Content->ChangeCount();
}

std::size_t TKeyAccess::Footprint(const TQuorelKey& Key) {
  std::size_t Bytes = HeapBytes(Key.FName);
  if (const TQuorelKey::TExtra* More = Key.ExtraIfAny()) {
    Bytes += HeapBytes(sizeof(TQuorelKey::TExtra)) + HeapBytes(More->LongText);
    if (More->Stream) Bytes += HeapBytes(sizeof(TMemoryStream)) + HeapBytes(More->Stream->Size());
  }
  return Bytes;
}

void TKeyAccess::Unshare(TQuorelKey& Key) {
  const TQuorelKey::TExtra* More = Key.ExtraIfAny();
  if (More && More->SharedText) Key.SetText(std::string(Key.Text()));
}

} // namespace detail

} // namespace quorel
