// Files this store writes, read by independent parsers: xmllint (libxml2) and Python's zlib and
// XML modules. The other direction, documents written by Python, is in DocumentTest and
// ContainerTest.
#include "TestSupport.h"

#include <sstream>
#include <string>

namespace quorel {
namespace {

using test::Entries;
using test::RunShell;
using test::ShellQuote;
using test::TEntries;

// Two digits make one byte, so "4d61" gives "Ma". The bound I + 1 < size also holds for an empty
// string, and an odd last digit is dropped; std::stoi throws if a pair does not start with a hex
// digit.
std::string FromHex(const std::string& Hex) {
  std::string Out;
  for (std::size_t I = 0; I + 1 < Hex.size(); I += 2)
    Out += static_cast<char>(std::stoi(Hex.substr(I, 2), nullptr, 16));
  return Out;
}

// Printable text and tabs only: strict XML parsers refuse other control characters.
void FillSample(TQuorel& Store) {
  TQuorelSection& Main = Store.Section("Main");
  Main.WriteString("Width", "640");
  Main.WriteString("Note", "a\r\nb");
  Main.WriteString("tab\tname", "tab\tvalue");
  Main.WriteString("blank", " ");
  // Holds text that already looks escaped, "&amp;", and "]]>", which XML forbids unescaped in
  // content.
  Main.WriteString("markup", "<a href=\"x\">'&amp;'</a> ]]>");
  Store.Section("Ünïcödé 設定\r\n").WriteString("名前 \"q\" 'a' <&>", "Café € 𝄞");
  for (int I = 0; I < 50; ++I) Store.Section("Many").WriteString(std::to_string(I), "v");
}

class Interop : public test::TTempDirTest {
protected:
  // Also sets Expected, so call it before comparing. The check is EXPECT_TRUE because ASSERT_
  // macros need a function returning void.
  std::string Save(bool Compress) {
    TQuorel Store;
    Store.SetAutoSave(false);
    FillSample(Store);
    Store.SetCompress(Compress);
    const std::string File = Dir.File(Compress ? "packed.quorel" : "plain.quorel");
    EXPECT_TRUE(Store.SaveToFile(File)) << Store.LastError();
    Expected = Entries(Store);
    return File;
  }

  TEntries Expected;
};

TEST_F(Interop, PythonReadsWhatTheStoreWrites) {
  if (!test::HaveTool("python3")) GTEST_SKIP() << "python3 not found";
  const std::string Reader = test::FixturePath("read_store.py");
  for (bool Compress : {false, true}) {
    SCOPED_TRACE(Compress ? "compressed" : "plain");
    const std::string File = Save(Compress);
    std::string Output;
    ASSERT_EQ(RunShell("python3 " + ShellQuote(Reader) + " " + ShellQuote(File), &Output), 0)
        << Output;
    TEntries Got;
    std::istringstream Lines(Output);
    // One line is one entry in hex, which keeps entries with line breaks of their own, such as
    // "a\r\nb", on a single line.
    for (std::string Line; std::getline(Lines, Line);) Got.push_back(FromHex(Line));
    EXPECT_EQ(Got, Expected);
  }
}

TEST_F(Interop, XmllintAcceptsWhatTheStoreWrites) {
  if (!test::HaveTool("xmllint")) GTEST_SKIP() << "xmllint not found";
  const std::string Plain = Save(false);
  std::string Output;
  EXPECT_EQ(RunShell("xmllint --noout " + ShellQuote(Plain), &Output), 0) << Output;
  // With --noout the document is not echoed, so captured text is a complaint even when the exit
  // status is 0.
  EXPECT_EQ(Output, "");

  // A standard parser sees the escape text, not a line break.
  EXPECT_EQ(RunShell("xmllint --xpath " +
                         ShellQuote("string(/quorel/section[@name='Main']/key[@name='Note'])") +
                         " " + ShellQuote(Plain),
                     &Output),
            0)
      << Output;
  // Drops the one newline xmllint prints after the result.
  if (Output.ends_with('\n')) Output.pop_back();
  // Had the file held bare character references, the parser would have resolved them to a real CR
  // LF here.
  EXPECT_EQ(Output, "a&#xD;&#xA;b");

  if (!test::HaveTool("python3")) GTEST_SKIP() << "python3 not found for inflating";
  // The container starts with "ZL" and a four-byte length; the [6:] below skips both, leaving the
  // zlib stream.
  const std::string Packed = Save(true);
  const std::string Inflate =
      "python3 -c 'import sys, zlib; "
      "sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], \"rb\").read()[6:]))' " +
      ShellQuote(Packed);
  // The pipe's status is xmllint's; should Python fail, the empty input is not well-formed and
  // still fails the check.
  EXPECT_EQ(RunShell(Inflate + " | xmllint --noout -", &Output), 0) << Output;
  EXPECT_EQ(Output, "");
}

} // namespace
} // namespace quorel
