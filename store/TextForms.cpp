// The whole store as text: UTF-8 XML, or Base64 of the saved bytes.
#include "Blanks.h"

#include <stdexcept>

namespace quorel {

namespace {

// The first character that is not blank, or '\0' when there is none.
char FirstNonBlank(std::string_view Text) {
  for (char C : Text)
    if (!detail::IsBlank(C)) return C;
  return '\0';
}

} // namespace

std::string TQuorel::SaveToString() {
  if (FCompress) return SaveToBase64();
  TStringStream Text;
  SaveToStream(Text);
  return Text.TakeDataString();
}

std::string TQuorel::SaveToBase64() {
  TMemoryStream Bytes;
  SaveToStream(Bytes);
  Bytes.SetPosition(0);
  TStringStream Text;
  Text.Reserve(Base64EncodedLength(Bytes.Size()));
  Base64EncodeStream(Bytes, Text);
  return Text.TakeDataString();
}

bool TQuorel::LoadFromString(const std::string& Text) {
  const char First = FirstNonBlank(Text);
  if (First == '\0') {
    // Blank text is an empty store, as deliberate as Clear.
    Clear();
    return FinishLoad(true, {});
  }
  if (First != '<') return LoadFromBase64(Text);
  Clear();
  try {
    ReadBytes({reinterpret_cast<const std::uint8_t*>(Text.data()), Text.size()});
  } catch (const std::exception& Error) {
    return FinishLoad(false, std::string("the text is not a store: ") + Error.what());
  }
  return FinishLoad(true, {});
}

bool TQuorel::LoadFromBase64(const std::string& Text) {
  const char First = FirstNonBlank(Text);
  if (First == '\0' || First == '<') return LoadFromString(Text);
  Clear();
  try {
    TMemoryStream Bytes;
    detail::DecodeBase64Text(detail::TrimBlanks(Text), Bytes);
    ReadBytes(Bytes.Bytes());
  } catch (const std::exception& Error) {
    return FinishLoad(false, std::string("the Base64 text is not a store: ") + Error.what());
  }
  return FinishLoad(true, {});
}

} // namespace quorel
