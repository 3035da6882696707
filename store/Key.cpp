// A key's value and its binary content, two views reconciled lazily.
#include "Blanks.h"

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

TQuorelKey::TQuorelKey(TQuorelSection& Section, std::string Name, std::string Value)
    : FSection(&Section), FValue(std::move(Value)), FName(std::move(Name)) {}

TQuorelKey::~TQuorelKey() = default;

bool TQuorelKey::IsEmpty() const {
  return !(FStream && FStream->Size() > 0) && FValue.empty();
}

const std::string& TQuorelKey::Value() {
  if (!FStream || FStream->Size() == 0) return FValue;
  if (!FFolded || FFoldedChange != FStream->ChangeCount()) {
    TStringStream Text;
    Text.Reserve(BinaryValuePrefix.size() + Base64EncodedLength(FStream->Size()));
    Text.Write(BinaryValuePrefix.data(), BinaryValuePrefix.size());
    FStream->SetPosition(0);
    Base64EncodeStream(*FStream, Text);
    FValue = Text.TakeDataString();
    FFolded = true;
    FFoldedChange = FStream->ChangeCount();
  }
  FStream->SetPosition(FStream->Size());
  return FValue;
}

std::string TQuorelKey::AsString() {
  return Value();
}

void TQuorelKey::SetAsString(std::string Value) {
  FStream.reset();
  FFolded = false;
  FValue = std::move(Value);
}

TMemoryStream& TQuorelKey::AsStream() {
  if (FStream) return *FStream;
  FStream = std::make_unique<TMemoryStream>();
  FFolded = false;
  const std::string_view Text = detail::TrimBlanks(FValue);
  if (Text.starts_with(BinaryValuePrefix)) {
    try {
      detail::DecodeBase64Text(Text.substr(BinaryValuePrefix.size()), *FStream);
    } catch (const std::bad_alloc&) {
      // The stream keeps what was decoded; the text value is untouched.
    }
  }
  return *FStream;
}

} // namespace quorel
