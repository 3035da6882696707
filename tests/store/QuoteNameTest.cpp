// Names as messages show them: whole, and nothing in them a terminal would act on.
#include "TestSupport.h"

namespace quorel {
namespace {

TEST(QuoteName, ShowsTheNameWholeWithControlsEscaped) {
  const std::pair<std::string, std::string> Cases[] = {
      {"", "\"\""},
      {"Width", "\"Width\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {std::string("\0\0", 2), "\"\\0\\0\""},
      {"tab\there", "\"tab\\there\""},
      {"two\r\nlines", "\"two\\r\\nlines\""},
      {"\x1b[2J\x07", "\"\\x1b[2J\\x07\""},
      {"del\x7f", "\"del\\x7f\""},
      {"\x01\x1f", "\"\\x01\\x1f\""},
      // C1 controls are characters of two bytes; the CSI (U+009B) acts on many terminals.
      {"\xC2\x9B"
       "31m",
       "\"\\xc2\\x9b31m\""},
      {"\xC2\x85", "\"\\xc2\\x85\""},
      // Characters are kept, the first after the C1 block included.
      {"\xC2\xA0 Caf\xC3\xA9 \xE8\xA8\xAD \xF0\x9D\x84\x9E",
       "\"\xC2\xA0 Caf\xC3\xA9 \xE8\xA8\xAD \xF0\x9D\x84\x9E\""},
      // Bytes that are no UTF-8 character, one by one.
      {"\xFF", "\"\\xff\""},
      {"ok\xC3", "\"ok\\xc3\""},
      {"\xC0\xAF", "\"\\xc0\\xaf\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"\xE8\xA8x", "\"\\xe8\\xa8x\""},
      {"\x80z", "\"\\x80z\""},
  };
  for (const auto& [Name, Shown] : Cases) {
    SCOPED_TRACE(testing::PrintToString(Name));
    EXPECT_EQ(QuoteName(Name), Shown);
  }
}

TEST(QuoteName, KeepsALongNameWhole) {
  std::string Name(100000, 'n');
  Name[50000] = '\0';
  const std::string Shown = QuoteName(Name);
  EXPECT_EQ(Shown.size(), Name.size() + 3);
  EXPECT_EQ(Shown.substr(50000, 4), "n\\0n");
  EXPECT_TRUE(Shown.ends_with(std::string(1000, 'n') + "\""));
}

} // namespace
} // namespace quorel
