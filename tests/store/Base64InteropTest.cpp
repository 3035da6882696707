// The codec against an independent one: coreutils base64 on random data of several sizes.
#include "TestSupport.h"

namespace quorel::test {
namespace {

std::string Encode(std::string_view Bytes) {
  TMemoryStream Source;
  Fill(Source, Bytes);
  TStringStream Text;
  Base64EncodeStream(Source, Text);
  return Text.DataString();
}

std::string Decode(const std::string& Text) {
  TStringStream Source(Text);
  TMemoryStream Bytes;
  Base64DecodeStream(Source, Bytes);
  return std::string(Bytes.View());
}

TEST(Base64Interop, AgreesWithCoreutils) {
  if (!HaveTool("base64")) GTEST_SKIP() << "coreutils base64 not found";
  TTempDir Dir;
  std::mt19937 Random(20261222);
  for (const std::size_t Size : {0, 1, 2, 3, 4, 5, 57, 12287, 12288, 12289, 36865, 1 << 20}) {
    SCOPED_TRACE(Size);
    std::string Bytes(Size, '\0');
    for (char& B : Bytes) B = static_cast<char>(Random());
    const std::string Raw = Dir.File("raw"), Text = Dir.File("text");
    WriteBytes(Raw, Bytes);

    std::string Theirs;
    ASSERT_EQ(RunShell("base64 -w0 " + ShellQuote(Raw), &Theirs), 0);
    EXPECT_EQ(Encode(Bytes), Theirs);

    // Their wrapped output (76 a line) decodes here; our text decodes there.
    std::string Wrapped;
    ASSERT_EQ(RunShell("base64 " + ShellQuote(Raw), &Wrapped), 0);
    EXPECT_TRUE(Decode(Wrapped) == Bytes);
    WriteBytes(Text, Encode(Bytes));
    std::string Back;
    ASSERT_EQ(RunShell("base64 -d " + ShellQuote(Text), &Back), 0);
    EXPECT_TRUE(Back == Bytes);
  }
}

} // namespace
} // namespace quorel::test
