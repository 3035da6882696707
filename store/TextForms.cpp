// The whole store as text: UTF-8 XML, or Base64 of the saved bytes.
#include "Blanks.h"
#include "Document.h"

#include <new>
#include <stdexcept>

namespace quorel {

namespace {

// The first character that is not blank, or '\0' when there is none.
char FirstNonBlank(std::string_view Text) {
  for (char C : Text)
    if (!detail::IsBlank(C)) return C;
  return '\0';
}

// XML text: markup after blanks (which covers UTF-16 without a byte-order mark, whose other
// bytes are NUL), or a byte-order mark of UTF-8 or UTF-16.
bool LooksLikeXml(std::string_view Text) {
  return FirstNonBlank(Text) == '<' || Text.starts_with("\xEF\xBB\xBF") ||
         Text.starts_with("\xFF\xFE") || Text.starts_with("\xFE\xFF");
}

// Nothing but the Base64 alphabet and blanks, and padding at the end only.
bool LooksLikeBase64(std::string_view Text) {
  Text = detail::TrimBlanks(Text);
  while (Text.ends_with('=')) Text.remove_suffix(1);
  for (const char C : Text)
    if (!detail::IsBlank(C) && Base64DecodeTable[static_cast<unsigned char>(C)] >= 64) return false;
  return true;
}

// Whether Text is the name of one of the store's sections or keys, which Clear frees.
bool IsOwnName(TQuorel& Store, const std::string& Text) {
  for (int S = 0; S < Store.SectionCount(); ++S) {
    TQuorelSection& Section = Store.Sections(S);
    if (&Section.Name() == &Text) return true;
    for (int K = 0; K < Section.KeyCount(); ++K)
      if (&Section.Keys(K).Name() == &Text) return true;
  }
  return false;
}

constexpr std::string_view UnknownFailure =
    "the text is not loaded, for a reason not known (an exception that is not a std::exception)";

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
  // Text loaded from one of the store's own names must outlive the Clear that frees it.
  std::string Copy;
  try {
    if (!Text.empty() && IsOwnName(*this, Text)) {
      Copy = Text;
      return LoadFromString(Copy);
    }
  } catch (const std::exception& Error) {
    Clear();
    return FinishLoad(false, "the text is not loaded: " + detail::LoadFailure(Error, "the text"));
  }
  const char First = FirstNonBlank(Text);
  if (First == '\0') {
    // Blank text is an empty store, as deliberate as Clear.
    Clear();
    return FinishLoad(true, {});
  }
  if (!LooksLikeXml(Text)) return LoadFromBase64(Text);
  Clear();
  try {
    ReadBytes({reinterpret_cast<const std::uint8_t*>(Text.data()), Text.size()});
  } catch (const std::exception& Error) {
    return FinishLoad(false, "the text is not a store: " + detail::LoadFailure(Error, "the text"));
  } catch (...) {
    return FinishLoad(false, std::string(UnknownFailure));
  }
  return FinishLoad(true, {});
}

bool TQuorel::LoadFromBase64(const std::string& Text) {
  std::string Copy;
  try {
    if (!Text.empty() && IsOwnName(*this, Text)) {
      Copy = Text;
      return LoadFromBase64(Copy);
    }
  } catch (const std::exception& Error) {
    Clear();
    return FinishLoad(false, "the text is not loaded: " + detail::LoadFailure(Error, "the text"));
  }
  const char First = FirstNonBlank(Text);
  if (First == '\0' || LooksLikeXml(Text)) return LoadFromString(Text);
  Clear();
  try {
    TMemoryStream Bytes;
    detail::DecodeBase64Text(detail::TrimBlanks(Text), Bytes);
    ReadBytes(Bytes.Bytes());
  } catch (const std::exception& Error) {
    // The decoder skips what is not Base64, so that text of any kind gets here.
    if (!LooksLikeBase64(Text) && !dynamic_cast<const std::bad_alloc*>(&Error))
      return FinishLoad(false, "the text is neither XML nor Base64 text of a store (it does not "
                               "start with markup, and holds characters Base64 does not use)");
    return FinishLoad(false, "the Base64 text is not a store: " +
                                 detail::LoadFailure(Error, "the decoded bytes"));
  } catch (...) {
    return FinishLoad(false, std::string(UnknownFailure));
  }
  return FinishLoad(true, {});
}

} // namespace quorel
