// A key's value and its binary content, two views reconciled lazily.
#include "Blanks.h"
#include "Document.h"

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
  std::string LongText;                   // a longer value, unless SharedText holds it
  std::shared_ptr<const char> SharedText; // a longer value left in the text it was read from
  std::size_t SharedTextSize = 0;
  std::unique_ptr<TMemoryStream> Stream;
  std::uint64_t FoldedChange = 0; // Stream->ChangeCount() that the text reflects
  std::uint64_t KnownChange = 0;  // Stream->ChangeCount() when the key was last not changed
};

TQuorelKey::TQuorelKey(TQuorelSection& Section, std::string Name)
    : FName(std::move(Name)), FSection(&Section) {}

TQuorelKey::~TQuorelKey() = default;

TQuorelKey::TExtra& TQuorelKey::Extra() {
  if (!FExtra) FExtra = std::make_unique<TExtra>();
  return *FExtra;
}

void TQuorelKey::TrimExtra() {
  if (FExtra && FShortTextSize != LongTextMark && !FExtra->Stream) FExtra.reset();
}

TMemoryStream* TQuorelKey::Stream() const {
  return FExtra ? FExtra->Stream.get() : nullptr;
}

std::string_view TQuorelKey::Text() const {
  if (FShortTextSize != LongTextMark) return {FShortText, FShortTextSize};
  return FExtra->SharedText ? std::string_view(FExtra->SharedText.get(), FExtra->SharedTextSize)
                            : std::string_view(FExtra->LongText);
}

// Text may point into the key's own storage: it is copied before that storage is let go.
void TQuorelKey::SetText(std::string_view Text) {
  if (Text.size() <= ShortTextCapacity) {
    if (!Text.empty()) std::memmove(FShortText, Text.data(), Text.size());
    FShortTextSize = static_cast<std::uint8_t>(Text.size());
    if (FExtra) {
      std::string().swap(FExtra->LongText);
      FExtra->SharedText.reset();
      TrimExtra();
    }
  } else {
    TExtra& More = Extra();
    More.LongText.assign(Text);
    More.SharedText.reset();
    FShortTextSize = LongTextMark;
  }
}

void TQuorelKey::SetText(std::string&& Text) {
  if (Text.size() <= ShortTextCapacity) {
    SetText(std::string_view(Text));
  } else {
    TExtra& More = Extra();
    More.LongText = std::move(Text);
    More.SharedText.reset();
    FShortTextSize = LongTextMark;
  }
}

std::string_view TQuorelKey::Value() {
  // Most keys hold a short text and nothing else.
  if (!FExtra) return {FShortText, FShortTextSize};
  TMemoryStream* Content = FExtra->Stream.get();
  if (!Content || Content->Size() == 0) return Text();
  if (!FFolded || FExtra->FoldedChange != Content->ChangeCount()) {
    TStringStream Encoded;
    Encoded.Reserve(BinaryValuePrefix.size() + Base64EncodedLength(Content->Size()));
    Encoded.Write(BinaryValuePrefix.data(), BinaryValuePrefix.size());
    Content->SetPosition(0);
    Base64EncodeStream(*Content, Encoded);
    SetText(Encoded.TakeDataString());
    FFolded = true;
    FExtra->FoldedChange = Content->ChangeCount();
  }
  Content->SetPosition(Content->Size());
  return Text();
}

std::string TQuorelKey::AsString() {
  if (!FExtra) return std::string(FShortText, FShortTextSize);
  return std::string(Value());
}

void TQuorelKey::SetAsString(std::string Value) {
  if (FExtra) FExtra->Stream.reset();
  FFolded = false;
  FChanged = true;
  SetText(std::move(Value));
}

TMemoryStream& TQuorelKey::AsStream() {
  if (TMemoryStream* Content = Stream()) return *Content;
  TExtra& More = Extra();
  More.Stream = std::make_unique<TMemoryStream>();
  FFolded = false;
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
  if (Key.FExtra) Key.FExtra->Stream.reset();
  Key.FFolded = false;
  Key.SetText(Text);
}

void TKeyAccess::ShareValue(TQuorelKey& Key, std::shared_ptr<const char> Buffer,
                            std::string_view Text) {
  SetValue(Key, {});
  TQuorelKey::TExtra& More = Key.Extra();
  More.SharedText = std::shared_ptr<const char>(std::move(Buffer), Text.data());
  More.SharedTextSize = Text.size();
  Key.FShortTextSize = TQuorelKey::LongTextMark;
}

bool TKeyAccess::HoldsStream(const TQuorelKey& Key, const TStream& Stream) {
  return Key.Stream() == &Stream;
}

bool TKeyAccess::Changed(const TQuorelKey& Key) {
  const TMemoryStream* Content = Key.Stream();
  return Key.FChanged || (Content && Content->ChangeCount() != Key.FExtra->KnownChange);
}

void TKeyAccess::ForgetChange(TQuorelKey& Key) {
  Key.FChanged = false;
  if (const TMemoryStream* Content = Key.Stream()) Key.FExtra->KnownChange = Content->ChangeCount();
}

std::size_t TKeyAccess::Footprint(const TQuorelKey& Key) {
  std::size_t Bytes = HeapBytes(Key.FName);
  if (const TQuorelKey::TExtra* More = Key.FExtra.get()) {
    Bytes += HeapBytes(sizeof(TQuorelKey::TExtra)) + HeapBytes(More->LongText);
    if (More->Stream) Bytes += HeapBytes(sizeof(TMemoryStream)) + HeapBytes(More->Stream->Size());
  }
  return Bytes;
}

void TKeyAccess::Unshare(TQuorelKey& Key) {
  if (Key.FExtra && Key.FExtra->SharedText) Key.SetText(std::string(Key.Text()));
}

} // namespace detail

} // namespace quorel
