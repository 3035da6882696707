// A key's value and its binary content, two views reconciled lazily.
#include "Blanks.h"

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

TQuorelKey::TQuorelKey(TQuorelSection& Section, std::string Name)
    : FName(std::move(Name)), FSection(&Section) {}

TQuorelKey::~TQuorelKey() = default;

// Text may point into the key's own storage: it is copied before that storage is let go.
void TQuorelKey::SetText(std::string_view Text) {
  if (Text.size() <= ShortTextCapacity) {
    if (!Text.empty()) std::memmove(FShortText, Text.data(), Text.size());
    FShortTextSize = static_cast<std::uint8_t>(Text.size());
    std::string().swap(FLongText);
  } else {
    FLongText.assign(Text);
    FShortTextSize = LongTextMark;
  }
  FSharedText.reset();
}

void TQuorelKey::SetText(std::string&& Text) {
  if (Text.size() <= ShortTextCapacity) {
    SetText(std::string_view(Text));
  } else {
    FSharedText.reset();
    FLongText = std::move(Text);
    FShortTextSize = LongTextMark;
  }
}

bool TQuorelKey::IsEmpty() const {
  return Text().empty() && !(FStream && FStream->Size() > 0);
}

std::string_view TQuorelKey::Value() {
  if (!FStream || FStream->Size() == 0) return Text();
  if (!FFolded || FFoldedChange != FStream->ChangeCount()) {
    TStringStream Encoded;
    Encoded.Reserve(BinaryValuePrefix.size() + Base64EncodedLength(FStream->Size()));
    Encoded.Write(BinaryValuePrefix.data(), BinaryValuePrefix.size());
    FStream->SetPosition(0);
    Base64EncodeStream(*FStream, Encoded);
    SetText(Encoded.TakeDataString());
    FFolded = true;
    FFoldedChange = FStream->ChangeCount();
  }
  FStream->SetPosition(FStream->Size());
  return Text();
}

std::string TQuorelKey::AsString() {
  return std::string(Value());
}

void TQuorelKey::SetAsString(std::string Value) {
  FStream.reset();
  FFolded = false;
  SetText(std::move(Value));
}

TMemoryStream& TQuorelKey::AsStream() {
  if (FStream) return *FStream;
  FStream = std::make_unique<TMemoryStream>();
  FFolded = false;
  const std::string_view Trimmed = detail::TrimBlanks(Text());
  if (Trimmed.starts_with(BinaryValuePrefix)) {
    try {
      detail::DecodeBase64Text(Trimmed.substr(BinaryValuePrefix.size()), *FStream);
    } catch (const std::bad_alloc&) {
      // The stream keeps what was decoded; the text value is untouched.
    }
  }
  return *FStream;
}

} // namespace quorel
