// The quorel tool run as a user runs it: the built executable, real files in a fresh folder per
// case, standard input and output through files. Store files made by an independent writer
// (Python's xml.dom and zlib) are the starting point, and an independent reader checks what the
// tool wrote.

#include "../helpers/Sanitizers.h"
#include "CliSupport.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <pugixml.hpp>
#include <zlib.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quorel::clitest;

// ---------------------------------------------------------------------------------------------
// The independent writer and reader

#if !defined(_WIN32)
// Prints "section|key|value" per key in document order; a binary value's bytes are shown as
// "?BASE64?" followed by their hex digits. Fails on anything that is not a store file.
constexpr const char* ReaderScript = R"PY(
import base64, re, struct, sys, zlib
from xml.dom import minidom
raw = open(sys.argv[1], 'rb').read()
if raw[:2] == b'ZL':
    length = struct.unpack('<i', raw[2:6])[0]
    raw = zlib.decompress(raw[6:])
    assert len(raw) == length, 'container length'
def unesc(s):
    return re.sub('&#xA;', '\n', re.sub('&#xD;', '\r', s, flags=re.I), flags=re.I)
doc = minidom.parseString(raw)
assert doc.documentElement.tagName == 'quorel'
lines = []
for s in doc.documentElement.childNodes:
    if s.nodeType != s.ELEMENT_NODE: continue
    for k in s.childNodes:
        if k.nodeType != k.ELEMENT_NODE: continue
        v = unesc(''.join(t.data for t in k.childNodes))
        if v.startswith('?BASE64?'): v = '?BASE64?' + base64.b64decode(v[8:]).hex()
        lines.append('%s|%s|%s\n' % (unesc(s.getAttribute('name')), unesc(k.getAttribute('name')), v))
sys.stdout.buffer.write(''.join(lines).encode('utf-8'))
)PY";
#endif

// One key of a store as the tests expect it. Value holds the text as the readers show it, so
// binary content is written here as "?BASE64?" plus hex digits, not as the Base64 text that the
// store itself keeps.
struct TEntry {
  std::string Section, Key, Value;
};

// Writes two lower-case digits per byte, high half first, to match what Python's bytes.hex() gives
// in the reader script. The byte 0xAB becomes "ab" and 0x05 becomes "05".
std::string Hex(const std::string& Bytes) {
  static const char Digits[] = "0123456789abcdef";
  std::string Text;
  // The loop variable must be unsigned: with a signed char, a byte such as 0xFF would be negative
  // and C >> 4 would index in front of Digits.
  for (unsigned char C : Bytes) {
    Text += Digits[C >> 4];
    Text += Digits[C & 15];
  }
  return Text;
}

#if defined(_WIN32)
// The reader above in C++, for where no Python runs: zlib and pugixml, nothing of the store's.
std::string DecodeBase64(const std::string& Text) {
  // Collects six bits per character in Bits and takes a byte out as soon as eight or more are
  // waiting; Count says how many are. For "TWFu" the first two characters give 19 and 22, twelve
  // bits in all: the upper eight come out as 0x4D, "M", and four wait for the next character.
  std::string Out;
  unsigned Bits = 0;
  int Count = 0;
  for (char C : Text) {
    const char* At =
        std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", C);
    // A NUL needs its own test, because strchr finds the terminator of the alphabet for it and
    // would return a valid pointer to position 64. Padding, blanks and line breaks are passed over
    // and add no bits.
    if (C == '=' || C == '\0' || !At) continue;
    Bits =
        (Bits << 6) | static_cast<unsigned>(
                          At - "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    // Bits is never cleared. Old bits stay above the waiting ones, and the mask with 0xFF cuts
    // them off; those shifted past the top of the unsigned are simply lost. Bits left over at the
    // end, such as the four after "TQ==", are dropped.
    if ((Count += 6) >= 8) {
      Count -= 8;
      Out += static_cast<char>((Bits >> Count) & 0xFF);
    }
  }
  return Out;
}

// Turns the character references for CR and LF that are still in the text after XML parsing into
// the characters themselves, as unesc does in the script. Other references stay as they are.
std::string Unescape(std::string Text) {
  for (const auto& [From, To] : {std::pair{"&#xd;", '\r'}, std::pair{"&#xa;", '\n'}}) {
    // Both patterns are five characters long, so the loop ends when fewer than five are left; the
    // sum At + 5 also keeps it from running on a text shorter than that, where Size - 5 would
    // wrap.
    for (std::size_t At = 0; At + 5 <= Text.size();) {
      std::string Piece = Text.substr(At, 5);
      // Lowering a copy of the piece makes "&#xD;" and "&#xd;" equal, while the text itself keeps
      // its case when there is no match.
      for (char& C : Piece) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
      if (Piece == From)
        Text.replace(At, 5, 1, To), ++At;
      else
        ++At;
    }
  }
  return Text;
}

// Gives the same lines as the Python script for a store in either form. On failure it sets Error
// and returns an empty string; on success it leaves Error alone, so the caller must pass it in
// empty. An empty result with no Error is a store without keys.
std::string ReadListing(std::string Raw, std::string& Error) {
  // A container is "ZL", four bytes with the unpacked length, then the zlib stream from offset 6.
  // Anything else goes to the XML parser unchanged.
  if (Raw.starts_with("ZL") && Raw.size() >= 6) {
    std::int32_t Length = 0;
    // memcpy is used since offset 2 is not aligned for an int32. It takes the bytes in the
    // machine's order, which on Windows is the little-endian order that the script's '<i' asks
    // for.
    std::memcpy(&Length, Raw.data() + 2, 4);
    std::string Plain(static_cast<std::size_t>(Length), '\0');
    uLongf Size = static_cast<uLongf>(Plain.size());
    // uncompress fails when the content is longer than the buffer and lowers Size when it is
    // shorter, so the check of the result and the comparison of the sizes together demand exactly
    // the announced length.
    if (Length < 0 ||
        uncompress(reinterpret_cast<Bytef*>(Plain.data()), &Size,
                   reinterpret_cast<const Bytef*>(Raw.data() + 6),
                   static_cast<uLong>(Raw.size() - 6)) != Z_OK ||
        Size != Plain.size()) {
      Error = "container";
      return {};
    }
    Raw = std::move(Plain);
  }
  pugi::xml_document Doc;
  // load_buffer finds the encoding by itself, so UTF-16 files and UTF-8 dumps both work. Without
  // parse_ws_pcdata pugixml would drop text made only of blanks, and a value such as "  " would be
  // read as empty.
  if (!Doc.load_buffer(Raw.data(), Raw.size(), pugi::parse_default | pugi::parse_ws_pcdata)) {
    Error = "not XML";
    return {};
  }
  if (std::string(Doc.document_element().name()) != "quorel") {
    Error = "not a store";
    return {};
  }
  std::string Lines;
  for (pugi::xml_node S : Doc.document_element().children())
    for (pugi::xml_node K : S.children()) {
      // Blank text between the elements appears as nodes of its own because of parse_ws_pcdata;
      // such nodes are neither sections nor keys and must be left out here.
      if (S.type() != pugi::node_element || K.type() != pugi::node_element) continue;
      std::string Value;
      // A value may be spread over several text and CDATA nodes, so the pieces are joined before
      // the marker is looked for.
      for (pugi::xml_node T : K.children())
        if (T.type() == pugi::node_pcdata || T.type() == pugi::node_cdata) Value += T.value();
      Value = Unescape(Value);
      // The marker is eight characters long, which is why the Base64 starts at offset 8. Showing
      // hex makes the comparison independent of how the writer broke or padded its Base64.
      if (Value.starts_with("?BASE64?")) Value = "?BASE64?" + Hex(DecodeBase64(Value.substr(8)));
      Lines += Unescape(S.attribute("name").value()) + "|" + Unescape(K.attribute("name").value()) +
               "|" + Value + "\n";
    }
  return Lines;
}
#endif

// Builds the expected counterpart of Read: the same "section|key|value" lines in the same order,
// so that a plain string comparison checks names, values and order at once. An empty list gives
// "".
std::string Listing(const std::vector<TEntry>& Entries) {
  std::string Text;
  for (const TEntry& E : Entries) Text += E.Section + "|" + E.Key + "|" + E.Value + "\n";
  return Text;
}

// The 256 byte values in ascending order, one each. The counter is an int because a char could not
// reach 256 and the loop would not end.
std::string AllBytes() {
  std::string Bytes;
  for (int I = 0; I < 256; ++I) Bytes += static_cast<char>(I);
  return Bytes;
}

// Bytes of every value, NUL, CR and LF included, in no pattern a codec could lean on.
std::string RandomBytes(std::size_t Size) {
  // The seed is fixed and the sequence of mt19937 is set by the C++ standard, so the same Size
  // gives the same bytes on each call. DumpAndLoadRoundTripTheWholeStore relies on this: it calls
  // RandomBytes(5000) again for the comparison instead of keeping the first result.
  std::mt19937 Gen(12345);
  std::string Bytes(Size, '\0');
  for (char& C : Bytes) C = static_cast<char>(Gen() & 0xFF);
  return Bytes;
}

// What plain.quorel and compressed.quorel hold, in document order; a change to those files has to
// be repeated here. Tests address entries by position: 0 is Main/Width, 3 is the only key of its
// section, 4 is the binary one. The string literals are split before "e" because "\x9Fe" would be
// read as one longer hex escape.
const std::vector<TEntry> FixtureEntries = {
    {"Main", "Width", "640"},
    {"Main", "Note", "a\r\nb"},
    {"Main", "Path", "C:\\Temp & <x>"},
    {"Gr\xC3\xB6\xC3\x9F"
     "e",
     "Farbe", "gr\xC3\xBCn"},
    {"Bin", "Data", "?BASE64?" + Hex(AllBytes())},
};

// Files that exist but are not (completely) a store.
struct TBadFile {
  // Shown in the trace of a failing case; it has no influence on the run.
  const char* Name;
  std::string Bytes;
};

// Derives the truncated samples from the real fixture files, so that they begin like a valid store
// and break off later. The last two entries are complete, well-formed XML and are still expected
// to be refused, one for its root element and one for what stands inside a key.
std::vector<TBadFile> BadFiles(const fs::path& Fixtures) {
  std::string Plain = ReadBytes(Fixtures / "plain.quorel");
  std::string Packed = ReadBytes(Fixtures / "compressed.quorel");
  return {
      {"empty file", ""},
      {"truncated document", Plain.substr(0, Plain.size() / 2)},
      {"truncated container", Packed.substr(0, Packed.size() - 12)},
      {"container of rubbish", "ZL\x10\x00\x00\x00not zlib data at all"},
      {"other root", "<?xml version=\"1.0\"?>\r\n<settings><section name=\"S\"/></settings>\r\n"},
      {"comment in a key", "<quorel><section name=\"S\"><key name=\"a\">1</key>"
                           "<key name=\"b\"><!--x--></key></section></quorel>"},
  };
}

// ---------------------------------------------------------------------------------------------
// The fixture: a fresh folder per test, holding the independent writer's files

class CliTest : public TToolTest {
protected:
  // Runs once before the first test of the class. The folder comes from a macro given by the
  // build; checking for one known file here reports a wrong path directly, rather than through the
  // failures of the tests that copy from it.
  static void SetUpTestSuite() {
    FixtureDir = QUOREL_CLI_FIXTURES;
    ASSERT_TRUE(fs::exists(FixtureDir / "plain.quorel")) << FixtureDir;
  }

  // An empty working folder with the fixture files in it, and store.quorel a copy of Source
  // (none when Source is empty).
  void Reset(const std::string& Source) {
    // Tables of cases call this once per case, while SetUp runs only once per test, so the folder
    // is rebuilt to keep files of one case from reaching the next. Io is left alone, as each Exec
    // rewrites the files there.
    fs::remove_all(Work);
    fs::create_directory(Work);
    for (const auto& File : fs::directory_iterator(FixtureDir))
      fs::copy_file(File.path(), Work / File.path().filename());
    // Source must be the name of a fixture file: the copy is made from the files just placed in
    // Work, and copy_file throws when there is none of that name.
    if (!Source.empty()) fs::copy_file(Work / Source, Work / "store.quorel");
  }

  // The tool runs inside Work, so the relative file names in Args mean the files that Reset put
  // there. Without Input the tool finds the end of standard input at once. A tool that could not
  // be started gives Status -1, which no test expects.
  TResult Quorel(const std::vector<std::string>& Args, const std::string& Input = "") {
    return Exec(QUOREL_EXE, Args, Work, Io, Input);
  }

  // What the independent reader sees in File.
  std::string Read(const std::string& File) {
#if defined(_WIN32)
    std::string Error;
    std::string Out = ReadListing(Bytes(File), Error);
    // EXPECT is used here and below because the ASSERT macros return without a value and do not
    // compile in a function that returns a string.
    EXPECT_EQ(Error, "") << File;
    return Out;
#else
    // With "-c" Python puts File in sys.argv[1]. The run uses the same Io files as the tool, which
    // does no harm to earlier results, since TResult holds copies of the output.
    TResult R = Exec(QUOREL_PYTHON, {"-c", ReaderScript, File}, Work, Io, "");
    EXPECT_EQ(R.Status, 0) << File << ": " << R.Err;
    return R.Out;
#endif
  }

  std::string Bytes(const std::string& File) {
    return ReadBytes(Work / File);
  }
  // The file's bytes, or none when it does not exist.
  std::optional<std::string> State(const std::string& File) {
    // Keeps "no file" apart from "empty file", which Bytes alone cannot do: ReadBytes returns ""
    // for both. Comparing two States thus also notices a file that was created or deleted.
    if (!fs::exists(Work / File)) return std::nullopt;
    return Bytes(File);
  }

  // Shared by the tests of the class and set in SetUpTestSuite. It has to be static, since that
  // function runs without an object.
  static inline fs::path FixtureDir;
};

// ---------------------------------------------------------------------------------------------
// Reading commands: exact output, and the file never changes

TEST_F(CliTest, ReadingCommandsPrintExactlyAndLeaveTheFileAlone) {
  struct TCase {
    const char* Source; // the file copied to store.quorel; "" for none
    std::vector<std::string> Args;
    std::optional<std::string> Out; // exact standard output, when given
    std::string Err;                // substring of standard error ("" for none at all)
    int Status;
  };
  const std::string F = "store.quorel";
  // get prints the value and nothing more, so "640" has no line break after it, while list ends
  // each name with one. A missing store is status 1, except for get with --default, which prints
  // the default and succeeds.
  const std::vector<TCase> Cases = {
      {"plain.quorel",
       {"list", F},
       "Main\nGr\xC3\xB6\xC3\x9F"
       "e\nBin\n",
       "",
       0},
      {"compressed.quorel",
       {"list", F},
       "Main\nGr\xC3\xB6\xC3\x9F"
       "e\nBin\n",
       "",
       0},
      {"plain.quorel", {"list", F, "Main"}, "Width\nNote\nPath\n", "", 0},
      {"plain.quorel", {"list", F, "main"}, "Width\nNote\nPath\n", "", 0},
      {"plain.quorel", {"--case-sensitive", "list", F, "main"}, "", "no such section", 1},
      // Options go anywhere before "--"; after it everything is an argument.
      {"plain.quorel", {"list", F, "main", "--case-sensitive"}, "", "no such section", 1},
      {"plain.quorel",
       {"list", "--case-sensitive", F},
       "Main\nGr\xC3\xB6\xC3\x9F"
       "e\nBin\n",
       "",
       0},
      {"plain.quorel", {"get", "--", F, "Main", "Width"}, "640", "", 0},
      {"plain.quorel", {"--", "get", F, "Main", "--case-sensitive"}, "", "no such key", 1},
      // --default: TEXT for a missing key or section, the value when there is one.
      {"plain.quorel", {"get", F, "Main", "Height", "--default", "480"}, "480", "", 0},
      {"plain.quorel", {"get", F, "Nope", "Width", "--default", "480"}, "480", "", 0},
      {"plain.quorel", {"get", F, "main", "WIDTH", "--default", "480"}, "640", "", 0},
      {"plain.quorel", {"--default", "", "get", F, "Main", "Height"}, "", "", 0},
      {"plain.quorel", {"get", "--default=-1", F, "Main", "Height"}, "-1", "", 0},
      {"plain.quorel", {"get", F, "Main", "Height", "--default", "--help"}, "--help", "", 0},
      {"plain.quorel",
       {"--case-sensitive", "get", F, "Main", "width", "--default", "x"},
       "x",
       "",
       0},
      // A program's first run: no store yet, and none is made.
      {"", {"get", F, "Main", "Width", "--default", "x"}, "x", "", 0},
      {"plain.quorel", {"list", F, "Nope"}, "", "quorel: store.quorel: no such section", 1},
      {"plain.quorel", {"get", F, "Main", "Width"}, "640", "", 0},
      {"compressed.quorel", {"get", F, "MAIN", "width"}, "640", "", 0},
      {"plain.quorel", {"get", F, "Main", "Note"}, "a\r\nb", "", 0},
      {"plain.quorel", {"get", F, "Main", "Path"}, "C:\\Temp & <x>", "", 0},
      {"plain.quorel",
       {"get", F,
        "Gr\xC3\xB6\xC3\x9F"
        "e",
        "Farbe"},
       "gr\xC3\xBCn",
       "",
       0},
      // Only "a" to "z" fold: the multi-byte letters must match exactly.
      {"plain.quorel",
       {"get", F,
        "GR\xC3\xB6\xC3\x9F"
        "E",
        "FARBE"},
       "gr\xC3\xBCn",
       "",
       0},
      {"plain.quorel",
       {"get", F,
        "Gr\xC3\x96\xC3\x9F"
        "e",
        "Farbe"},
       "",
       "no such section",
       1},
      {"plain.quorel", {"--case-sensitive", "get", F, "Main", "width"}, "", "no such key", 1},
      {"plain.quorel", {"get", F, "Main", "Height"}, "", "quorel: store.quorel: no such key", 1},
      {"plain.quorel", {"get", F, "Nope", "Width"}, "", "no such section", 1},
      // Names in messages are whole and escaped: nothing in them acts on the terminal.
      {"plain.quorel", {"get", F, "Main", "a\x1b[2Jb"}, "", "no such key \"a\\x1b[2Jb\"", 1},
      {"plain.quorel", {"get", F, "N\x1b]0;x\x07", "K"}, "", "section \"N\\x1b]0;x\\x07\"", 1},
      {"plain.quorel", {"get-file", F, "Bin", "Data", "-"}, AllBytes(), "", 0},
      {"compressed.quorel", {"get-file", F, "bin", "DATA", "-"}, AllBytes(), "", 0},
      {"plain.quorel", {"get-file", F, "Bin", "Nope", "-"}, "", "no such key", 1},
      {"plain.quorel", {"get-file", F, "Main", "Width", "-"}, "", "binary", 1},
      {"plain.quorel", {"check", F}, "", "", 0},
      {"compressed.quorel", {"check", F}, "", "", 0},
      {"", {"check", F}, "", "quorel: store.quorel: no such file", 1},
      {"", {"list", F}, "", "no such file", 1},
      {"", {"get", F, "Main", "Width"}, "", "no such file", 1},
      {"", {"get-file", F, "Bin", "Data", "-"}, "", "no such file", 1},
      {"", {"dump", F}, "", "no such file", 1},
      {"", {"export-ini", F}, "", "no such file", 1},
      {"", {"export-json", F, "out.json"}, "", "no such file", 1},
  };
  for (const TCase& C : Cases) {
    std::string Line;
    for (const std::string& Arg : C.Args) Line += " " + Arg;
    SCOPED_TRACE(std::string(C.Source) + ":" + Line);
    Reset(C.Source);
    // Taken after Reset and before the run. For a case without a store this is nullopt, so the
    // comparison at the end also proves that reading did not create one.
    const auto Before = State(F);
    TResult R = Quorel(C.Args);
    EXPECT_EQ(R.Status, C.Status);
    if (C.Out) {
      EXPECT_EQ(R.Out, *C.Out);
    }
    // An empty Err has to be handled on its own: searching for "" succeeds in any text and would
    // let unexpected messages pass.
    if (C.Err.empty()) {
      EXPECT_EQ(R.Err, "");
    } else {
      EXPECT_NE(R.Err.find(C.Err), std::string::npos) << R.Err;
    }
    if (C.Status != 0) {
      EXPECT_EQ(R.Out, "");
      EXPECT_TRUE(R.Err.starts_with("quorel: ")) << R.Err;
      // The first line break must be the last character, so the message is one complete line. For
      // an empty text both sides would be npos and equal; the check for the "quorel: " prefix
      // catches that case.
      EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << "one line: " << R.Err;
    }
    EXPECT_EQ(State(F), Before) << "a reading command changed or created the file";
  }
}

// Whatever the form on disk, dump gives the same readable XML. It declares UTF-8, although the
// plain store on disk is UTF-16.
TEST_F(CliTest, DumpPrintsXmlEvenOfACompressedFile) {
  for (const char* Source : {"plain.quorel", "compressed.quorel"}) {
    SCOPED_TRACE(Source);
    Reset(Source);
    TResult R = Quorel({"dump", "store.quorel"});
    ASSERT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(
        R.Out.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"))
        << R.Out;
    EXPECT_NE(R.Out.find("<key name=\"Width\">640</key>"), std::string::npos) << R.Out;
    EXPECT_NE(R.Out.find("<key name=\"Path\">C:\\Temp &amp; &lt;x&gt;</key>"), std::string::npos);
    EXPECT_TRUE(R.Out.ends_with("</quorel>\r\n"));
    // The XML text is what the independent reader reads too.
    WriteBytes(Work / "dumped.xml", R.Out);
    // Checks the whole content after the few samples above, so text that looks right but lost or
    // reordered keys is noticed.
    EXPECT_EQ(Read("dumped.xml"), Listing(FixtureEntries));
  }
}

// ---------------------------------------------------------------------------------------------
// Changing commands: the content and the form of what they write

TEST_F(CliTest, ChangingCommandsWriteTheStoreInItsForm) {
  // Plain is UTF-16 XML and Compressed the "ZL" container. Form states what the file must be after
  // the command: an existing file is expected to keep its form unless compress changes it, and a
  // new one is plain unless loaded from a container or made by "compress on".
  enum TForm { Plain, Compressed };
  struct TCase {
    const char* Name;
    const char* Source; // "" for a new file
    std::vector<std::string> Args;
    std::string Input;
    TForm Form;
    // The complete content expected afterwards, not just the changed key, so that damage to
    // neighbouring entries shows too.
    std::vector<TEntry> Content;
  };
  const std::string F = "store.quorel";
  std::vector<TEntry> Fx = FixtureEntries;
  // With, Without and Plus describe an expected store as a small change to the fixture's content.
  // Each works on its own copy, so the cases cannot influence one another. At is a position in
  // FixtureEntries.
  auto With = [&](std::size_t At, std::string Value) {
    std::vector<TEntry> E = Fx;
    E[At].Value = std::move(Value);
    return E;
  };
  auto Without = [&](std::size_t At) {
    std::vector<TEntry> E = Fx;
    E.erase(E.begin() + static_cast<std::ptrdiff_t>(At));
    return E;
  };
  // Adds at the very end, which fits cases that make a new section. A key added to an existing
  // section belongs in the middle of the list and is built by hand below.
  auto Plus = [&](std::vector<TEntry> More) {
    std::vector<TEntry> E = Fx;
    E.insert(E.end(), More.begin(), More.end());
    return E;
  };
  // Large enough to show a change of form or a cut in the middle of binary data, and used both for
  // input and for the expected hex text.
  const std::string Random = RandomBytes(200000);
  // The content of small.xml, and equally of the short INI and JSON texts fed in below, so one
  // expected value serves all of them.
  const std::vector<TEntry> Small = {{"T", "k", "v"}};

  const std::vector<TCase> Cases = {
      {"set keeps plain",
       "plain.quorel",
       {"set", F, "Main", "Width", "800"},
       "",
       Plain,
       With(0, "800")},
      {"set keeps compressed",
       "compressed.quorel",
       {"set", F, "Main", "Width", "800"},
       "",
       Compressed,
       With(0, "800")},
      {"set finds names regardless of case",
       "plain.quorel",
       {"set", F, "MAIN", "WIDTH", "800"},
       "",
       Plain,
       With(0, "800")},
      {"set with --case-sensitive adds new names",
       "plain.quorel",
       {"--case-sensitive", "set", F, "MAIN", "WIDTH", "800"},
       "",
       Plain,
       Plus({{"MAIN", "WIDTH", "800"}})},
      {"set adds a key at the end of its section",
       "plain.quorel",
       {"set", F, "Main", "Extra", "x\r\ny\tz "},
       "",
       Plain,
       [&] {
         // Position 3 is just behind the three keys of Main and in front of the next section,
         // which is where a key added to Main must appear in document order.
         std::vector<TEntry> E = Fx;
         E.insert(E.begin() + 3, {"Main", "Extra", "x\r\ny\tz "});
         return E;
       }()},
      {"set takes a value that looks like an option after --",
       "plain.quorel",
       {"set", F, "Main", "Width", "--", "--help"},
       "",
       Plain,
       With(0, "--help")},
      {"set takes a negative number after --",
       "plain.quorel",
       {"set", "--", F, "Main", "Width", "-5"},
       "",
       Plain,
       With(0, "-5")},
      {"set with --case-sensitive after the command",
       "plain.quorel",
       {"set", F, "MAIN", "WIDTH", "800", "--case-sensitive"},
       "",
       Plain,
       Plus({{"MAIN", "WIDTH", "800"}})},
      {"set of an empty value deletes the key",
       "plain.quorel",
       {"set", F, "Main", "Width", ""},
       "",
       Plain,
       Without(0)},
      {"set of an empty value deletes a section left empty",
       "compressed.quorel",
       {"set", F,
        "Gr\xC3\xB6\xC3\x9F"
        "e",
        "Farbe", ""},
       "",
       Compressed,
       Without(3)},
      {"set creates a new file", "", {"set", F, "S", "K", "V"}, "", Plain, {{"S", "K", "V"}}},
      {"put-file from standard input keeps compressed",
       "compressed.quorel",
       {"put-file", F, "Bin", "Data", "-"},
       Random,
       Compressed,
       With(4, "?BASE64?" + Hex(Random))},
      {"put-file from a file replaces a text value",
       "plain.quorel",
       {"put-file", F, "Main", "Width", "compressed.quorel"},
       "",
       Plain,
       With(0, "?BASE64?" + Hex(ReadBytes(FixtureDir / "compressed.quorel")))},
      {"put-file creates a new file",
       "",
       {"put-file", F, "B", "K", "-"},
       Random,
       Plain,
       {{"B", "K", "?BASE64?" + Hex(Random)}}},
      {"put-file of nothing deletes the key",
       "plain.quorel",
       {"put-file", F, "Bin", "Data", "-"},
       "",
       Plain,
       Without(4)},
      {"load of XML text keeps compressed",
       "compressed.quorel",
       {"load", F, "small.xml"},
       "",
       Compressed,
       Small},
      {"load of a container's Base64 keeps plain",
       "plain.quorel",
       {"load", F, "compressed.b64"},
       "",
       Plain,
       Fx},
      {"load into a new file takes the container form",
       "",
       {"load", F},
       ReadBytes(FixtureDir / "compressed.b64"),
       Compressed,
       Fx},
      {"load into a new file takes the XML form",
       "",
       {"load", F, "-"},
       ReadBytes(FixtureDir / "small.xml"),
       Plain,
       Small},
      {"compress on", "plain.quorel", {"compress", F, "on"}, "", Compressed, Fx},
      {"compress off", "compressed.quorel", {"compress", F, "off"}, "", Plain, Fx},
      {"compress on keeps compressed",
       "compressed.quorel",
       {"compress", F, "on"},
       "",
       Compressed,
       Fx},
      {"compress creates a new file", "", {"compress", F, "on"}, "", Compressed, {}},
      {"import-ini keeps compressed",
       "compressed.quorel",
       {"import-ini", F, "-"},
       "[T]\nk=v\n",
       Compressed,
       Small},
      {"import-ini into a new file is plain", "", {"import-ini", F}, "[T]\nk=v\n", Plain, Small},
      {"import-json keeps plain",
       "plain.quorel",
       {"import-json", F},
       R"([{"name": "T", "keys": [{"name": "k", "value": "v"}]}])",
       Plain,
       Small},
      {"import-json into a new file is plain",
       "",
       {"import-json", F, "-"},
       R"([{"name": "T", "keys": [{"name": "k", "value": "v"}]}])",
       Plain,
       Small},
      {"import-ini of blank text with --allow-empty empties the store, as load does",
       "compressed.quorel",
       {"import-ini", F, "--allow-empty"},
       " \r\n",
       Compressed,
       {}},
      {"import-json of blank text with --allow-empty empties the store, as load does",
       "plain.quorel",
       {"import-json", "--allow-empty", F},
       "\n",
       Plain,
       {}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    Reset(C.Source);
    TResult R = Quorel(C.Args, C.Input);
    ASSERT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out, "");
    EXPECT_EQ(R.Err, "");
    const std::string Written = Bytes(F);
    // The explicit length 12 covers the two bytes of the mark and five UTF-16 characters of two
    // bytes each. Without it the view would end at the first NUL, after three bytes, and check
    // much less.
    const std::string_view Start = C.Form == Compressed
                                       ? std::string_view("ZL")
                                       : std::string_view("\xFF\xFE<\0?\0x\0m\0l\0", 12);
    EXPECT_TRUE(Written.starts_with(Start)) << "the container, or UTF-16 with a byte-order mark";
    // The form was checked from the first bytes; this reads the content with code that shares
    // nothing with the tool, so an error made alike in writing and reading cannot hide.
    EXPECT_EQ(Read(F), Listing(C.Content));
    // Nothing but the file itself is left in the folder (no temporary files).
    // Windows keeps the writers' lock in a file of its own beside the store.
    std::size_t Count = 0;
    for (const auto& File : fs::directory_iterator(Work))
      Count += !(IsWindows && File.path().filename().string().ends_with("-lock"));
    // Four fixture files and store.quorel. A file added to the fixture folder changes this number.
    EXPECT_EQ(Count, 5u);
  }
}

// Values the store cannot write faithfully fail the save, and the old file stays.
TEST_F(CliTest, AFailedSaveLeavesTheFile) {
  QUOREL_POSIX_ONLY("a command line of bytes: Windows hands the tool UTF-16, which holds no bytes "
                    "that are not UTF-8");
  Reset("plain.quorel");
  const std::string Before = Bytes("store.quorel");
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text. The key exists and the store loads, so
  // the refusal can come only from the new value.
  TResult R = Quorel({"set", "store.quorel", "Main", "Width", "\xFF\xFE not UTF-8"});
  EXPECT_EQ(R.Status, 1);
  EXPECT_TRUE(R.Err.starts_with("quorel: store.quorel: ")) << R.Err;
  EXPECT_EQ(Bytes("store.quorel"), Before);
}

// ---------------------------------------------------------------------------------------------
// Files that exist but do not load completely: refused by every command, never written

TEST_F(CliTest, ADamagedFileIsNeverWritten) {
  const std::string F = "store.quorel";
  // Each command appears with arguments that would be accepted for a good store, so the damage is
  // the reason for the failure. In the sample with the comment, section S does have a readable key
  // "a" in front of the damaged one, and get must refuse even that.
  const std::vector<std::vector<std::string>> Commands = {
      {"set", F, "S", "K", "V"},
      {"set", F, "S", "K", ""},
      {"put-file", F, "S", "K", "-"},
      {"load", F, "small.xml"},
      {"compress", F, "on"},
      {"compress", F, "off"},
      {"check", F},
      {"list", F},
      {"get", F, "S", "a"},
      {"get-file", F, "S", "a", "-"},
      {"dump", F},
      {"dump", F, "--base64"},
      {"import-ini", F, "-"},
      {"import-json", F, "-"},
      {"export-ini", F},
      {"export-json", F, "-"},
  };
  for (const TBadFile& Bad : BadFiles(FixtureDir)) {
    for (const auto& Args : Commands) {
      SCOPED_TRACE(std::string(Bad.Name) + ": " + Args[0] + " " + Args.back());
      Reset("");
      WriteBytes(Work / F, Bad.Bytes);
      // The same input goes to all the commands. Those told to read standard input find something
      // there, so an empty input cannot be the cause of the refusal.
      TResult R = Quorel(Args, "some bytes");
      EXPECT_EQ(R.Status, 1);
      EXPECT_EQ(R.Out, "");
      EXPECT_TRUE(R.Err.starts_with("quorel: store.quorel: ")) << R.Err;
      // The length of the bare prefix with its line break is the minimum; a longer message carries
      // a reason, whose wording differs with the damage and is not fixed here.
      EXPECT_GT(R.Err.size(), std::string("quorel: store.quorel: \n").size()) << "says why";
      EXPECT_EQ(Bytes(F), Bad.Bytes) << "the file changed";
    }
  }
  // A folder in the file's place is no store either.
  Reset("");
  fs::create_directory(Work / F);
  // The folder is made once and not renewed between commands, because each pass checks that it is
  // still a folder and still empty, which is the state the next one needs.
  for (const auto& Args : Commands) {
    SCOPED_TRACE("folder: " + Args[0]);
    TResult R = Quorel(Args);
    EXPECT_EQ(R.Status, 1);
    EXPECT_TRUE(fs::is_directory(Work / F));
    EXPECT_TRUE(fs::is_empty(Work / F));
  }
}

// ---------------------------------------------------------------------------------------------
// Round trips

TEST_F(CliTest, BinaryContentRoundTripsByteForByte) {
  const std::string Data = RandomBytes(300000);
  for (const char* Source : {"", "plain.quorel", "compressed.quorel"}) {
    SCOPED_TRACE(*Source ? Source : "new file");
    Reset(Source);
    WriteBytes(Work / "in.bin", Data);
    // The first copy arrives through standard input and the second from a named file, and they are
    // read back the opposite of one way: Data to standard output, Copy to a file. All four paths
    // must keep NUL, CR and LF untouched.
    ASSERT_EQ(Quorel({"put-file", "store.quorel", "Blob", "Data", "-"}, Data).Status, 0);
    ASSERT_EQ(Quorel({"put-file", "store.quorel", "Blob", "Copy", "in.bin"}).Status, 0);
    TResult Out = Quorel({"get-file", "store.quorel", "Blob", "Data", "-"});
    ASSERT_EQ(Out.Status, 0) << Out.Err;
    // EXPECT_TRUE with == is chosen over EXPECT_EQ so that a failure does not print 300000 bytes
    // of binary data.
    EXPECT_TRUE(Out.Out == Data) << "standard output differs";
    ASSERT_EQ(Quorel({"get-file", "store.quorel", "blob", "copy", "out.bin"}).Status, 0);
    EXPECT_TRUE(Bytes("out.bin") == Data) << "OUT differs";
    // The value of a binary key is its text form.
    TResult Value = Quorel({"get", "store.quorel", "Blob", "Data"});
    EXPECT_TRUE(Value.Out.starts_with("?BASE64?"));
    // Base64 writes four characters for each group of three bytes, rounded up. For 300000 bytes
    // that is 300002 / 3 = 100000 groups, so 400000 characters, plus eight for the marker.
    EXPECT_EQ(Value.Out.size(), 8 + (Data.size() + 2) / 3 * 4);
  }
  // Replacing content with less drops the rest.
  ASSERT_EQ(
      Quorel({"put-file", "store.quorel", "Blob", "Data", "-"}, std::string("\0\r\n", 3)).Status,
      0);
  // The length is given because a literal starting with NUL would otherwise make an empty string.
  // The store is the compressed one left by the last pass of the loop, whose 300000 bytes have
  // just been replaced by three.
  EXPECT_EQ(Quorel({"get-file", "store.quorel", "Blob", "Data", "-"}).Out,
            std::string("\0\r\n", 3));
}

TEST_F(CliTest, GetFileWritesNothingOnFailure) {
  Reset("plain.quorel");
  WriteBytes(Work / "out.bin", "keep");
  // Two different failures: Width exists but is text, not binary, and Missing is not there at all.
  // Both must be found before the output file is opened for writing, otherwise "keep" would be
  // gone or new.bin would be left behind empty.
  for (const std::string Key : {"Width", "Missing"}) {
    SCOPED_TRACE(Key);
    TResult R = Quorel({"get-file", "store.quorel", "Main", Key, "out.bin"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(Bytes("out.bin"), "keep");
    R = Quorel({"get-file", "store.quorel", "Main", Key, "new.bin"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_FALSE(fs::exists(Work / "new.bin"));
  }
  // Here the input is what is wrong, so the message has to name it and not the store.
  TResult R = Quorel({"put-file", "store.quorel", "Main", "Width", "no-such-input"});
  EXPECT_EQ(R.Status, 1);
  EXPECT_TRUE(R.Err.starts_with("quorel: no-such-input: ")) << R.Err;
  EXPECT_EQ(Bytes("store.quorel"), ReadBytes(FixtureDir / "plain.quorel"));
}

TEST_F(CliTest, DumpAndLoadRoundTripTheWholeStore) {
  for (const char* Source : {"plain.quorel", "compressed.quorel"}) {
    SCOPED_TRACE(Source);
    Reset(Source);
    // Let the tool write the file once, so that its own bytes are the reference.
    ASSERT_EQ(Quorel({"put-file", "store.quorel", "Bin", "More", "-"}, RandomBytes(5000)).Status,
              0);
    // Taken after the tool's own save, not from the fixture: an independent writer may lay out the
    // same content in other bytes, and the comparison with the Base64 copy below is exact.
    const std::string Written = Bytes("store.quorel");
    const std::string Xml = Quorel({"dump", "store.quorel"}).Out;

    // XML text: a new file is plain and holds the same store.
    ASSERT_EQ(Quorel({"load", "fromxml.quorel"}, Xml).Status, 0);
    EXPECT_TRUE(Bytes("fromxml.quorel").starts_with("\xFF\xFE"));
    // Equal dumps show that nothing was lost between dump and load as the tool sees it; the
    // comparison after it says the same from the independent reader's view.
    EXPECT_EQ(Quorel({"dump", "fromxml.quorel"}).Out, Xml);
    EXPECT_EQ(Read("fromxml.quorel"), Read("store.quorel"));

    // Base64 text carries the byte form itself: the new file is the same, byte for byte.
    TResult B64 = Quorel({"dump", "store.quorel", "--base64"});
    ASSERT_EQ(B64.Status, 0);
    // The line break is not in the permitted set either, so even one at the end would fail.
    EXPECT_EQ(B64.Out.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << "one line of Base64, nothing added";
    WriteBytes(Work / "store.b64", B64.Out);
    ASSERT_EQ(Quorel({"load", "frombase64.quorel", "store.b64"}).Status, 0);
    EXPECT_TRUE(Bytes("frombase64.quorel") == Written);
    EXPECT_EQ(Quorel({"get-file", "frombase64.quorel", "Bin", "More", "-"}).Out, RandomBytes(5000));
  }
}

TEST_F(CliTest, LoadRefusesTextThatIsNotAStore) {
  for (const char* Source : {"", "plain.quorel"}) {
    SCOPED_TRACE(*Source ? Source : "new file");
    Reset(Source);
    const auto Before = State("store.quorel");
    // One text breaks off before its end, one is complete XML with another root, and one uses only
    // Base64 characters, the other kind of text that load takes. The message must name standard
    // input, where the fault lies, and not the store.
    for (const std::string& Text :
         {std::string("<quorel><section name=\"S\"><key name=\"a\">1</key>"),
          std::string("<?xml version=\"1.0\"?><other/>"), std::string("bm90IGEgc3RvcmU=")}) {
      TResult R = Quorel({"load", "store.quorel"}, Text);
      EXPECT_EQ(R.Status, 1) << Text;
      EXPECT_TRUE(R.Err.starts_with("quorel: standard input: ")) << R.Err;
      EXPECT_EQ(State("store.quorel"), Before);
    }
    TResult R = Quorel({"load", "store.quorel", "no-such-text"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_TRUE(R.Err.starts_with("quorel: no-such-text: ")) << R.Err;
  }
}

// Imports fail as load does: the text is named, and FILE, existing or not, stays as it was.
TEST_F(CliTest, ImportRefusesTextThatIsNotAStore) {
  struct TCase {
    const char* Command;
    std::string Text;
    // The messages differ in how exactly they point: INI faults give the line, JSON faults the
    // section and key. The wording behind "not JSON: " is left open.
    std::string Err; // after "quorel: standard input: "
  };
  // Lines, sections and keys are counted from 1. Broken JSON syntax is told apart from valid JSON
  // of the wrong shape: a lone object parses but is "not a store", and a missing, unknown or
  // wrongly typed member is reported with its place.
  const std::vector<TCase> Cases = {
      {"import-ini", "k=v\n", "line 1: a key before the first section"},
      {"import-ini", "[S]\nk=v\njust words\n", "line 3: neither a section"},
      {"import-ini", "[S\n", "line 1: a section line"},
      {"import-ini", "[]\n", "line 1: a section line"},
      {"import-ini", "[S]\r\n =v\r\n", "line 2: a key without a name"},
      {"import-json", "{", "not JSON: "},
      {"import-json", "[1, 2", "not JSON: "},
      {"import-json", "[\"S\"]", "section 1 is not an object"},
      {"import-json", R"({"name": "S", "keys": []})", "not a store: "},
      {"import-json", R"([{"name": "S"}])", "section 1 has no \"keys\""},
      {"import-json", R"([{"name": 5, "keys": []}])", "section 1: \"name\" is not a string"},
      {"import-json", R"([{"name": "S", "keys": [], "x": 1}])",
       "section 1 has an unknown member \"x\""},
      {"import-json", R"([{"name": "S", "keys": [{"name": "k", "value": 1}]}])",
       "section 1, key 1: \"value\" is not a string"},
      {"import-json", R"([{"name": "S", "keys": [{"name": "k"}]}])",
       "section 1, key 1 has no \"value\""},
      {"import-json", "[{\"name\": \"\xFF\", \"keys\": []}]", "not JSON: "},
  };
  // The refusal is tried on a missing store and on both forms, since each takes another way
  // through the tool before the text is read.
  for (const char* Source : {"", "plain.quorel", "compressed.quorel"}) {
    for (const TCase& C : Cases) {
      SCOPED_TRACE(std::string(Source) + ": " + C.Command + " " + C.Text);
      Reset(Source);
      const auto Before = State("store.quorel");
      TResult R = Quorel({C.Command, "store.quorel"}, C.Text);
      EXPECT_EQ(R.Status, 1);
      EXPECT_TRUE(R.Err.starts_with("quorel: standard input: " + C.Err)) << R.Err;
      EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << "one line: " << R.Err;
      EXPECT_EQ(State("store.quorel"), Before);
    }
  }
  Reset("");
  TResult R = Quorel({"import-ini", "store.quorel", "no-such-ini"});
  EXPECT_EQ(R.Status, 1);
  EXPECT_TRUE(R.Err.starts_with("quorel: no-such-ini: ")) << R.Err;
  // An empty State means there is no file: a failed import must not leave a new store behind.
  EXPECT_FALSE(State("store.quorel"));
}

// ---------------------------------------------------------------------------------------------
// Usage

TEST_F(CliTest, HelpListsEveryCommand) {
  Reset("");
  TResult R = Quorel({"--help"});
  EXPECT_EQ(R.Status, 0);
  EXPECT_EQ(R.Err, "");
  for (const char* Form :
       {"quorel list FILE ", "quorel list FILE SECTION ", "quorel get FILE SECTION KEY ",
        "quorel set FILE SECTION KEY VALUE ", "quorel get-file FILE SECTION KEY OUT ",
        "quorel put-file FILE SECTION KEY IN ", "quorel dump FILE [--base64] ",
        "quorel load FILE [TEXTFILE] ", "quorel compress FILE on|off ", "quorel check FILE ",
        "quorel get FILE SECTION KEY [--default TEXT]", "quorel export-ini FILE [OUT] ",
        "quorel import-ini FILE [IN] ", "quorel export-json FILE [OUT] ",
        "quorel import-json FILE [IN] ", "--case-sensitive", "--version", "empty file"})
    EXPECT_NE(R.Out.find(Form), std::string::npos) << Form;

  for (const char* Command :
       {"list", "get", "set", "get-file", "put-file", "dump", "load", "compress", "check",
        "export-ini", "import-ini", "export-json", "import-json"}) {
    SCOPED_TRACE(Command);
    TResult One = Quorel({Command, "--help"});
    EXPECT_EQ(One.Status, 0);
    // The blank after the command matters: without it the usage line of get-file would also
    // satisfy the search for get.
    EXPECT_NE(One.Out.find(std::string("usage: quorel [--case-sensitive] ") + Command + " "),
              std::string::npos)
        << One.Out;
    EXPECT_EQ(One.Err, "");
  }
}

// -h, --help and --version win wherever they stand before "--", over anything else on the line.
TEST_F(CliTest, HelpAndVersionAnywhere) {
  struct TCase {
    std::vector<std::string> Args;
    // Only the beginning is compared, so the cases with "quorel 0." leave the rest of the version
    // number free to change.
    std::string Out; // the start of standard output
  };
  // Help is given for the command when the line names a known one, before or after the option, and
  // in general form otherwise. Unknown options and missing arguments, which alone would be usage
  // errors, do not count here.
  const std::vector<TCase> Cases = {
      {{"-h"}, "usage: quorel [--case-sensitive] COMMAND"},
      {{"--case-sensitive", "--help"}, "usage: quorel [--case-sensitive] COMMAND"},
      {{"--bogus", "-h"}, "usage: quorel [--case-sensitive] COMMAND"},
      {{"frobnicate", "--help"}, "usage: quorel [--case-sensitive] COMMAND"},
      {{"set", "store.quorel", "S", "K", "--help"}, "usage: quorel [--case-sensitive] set "},
      {{"-h", "get", "store.quorel"}, "usage: quorel [--case-sensitive] get "},
      {{"dump", "--bogus", "-h"}, "usage: quorel [--case-sensitive] dump "},
      {{"--version"}, "quorel 0."},
      {{"set", "store.quorel", "S", "K", "V", "--version"}, "quorel 0."},
      {{"--version", "--bogus"}, "quorel 0."},
  };
  // Some lines hold a complete set command. Running them with and without a store shows that the
  // command is not carried out beside the help or the version.
  for (const char* Source : {"", "plain.quorel"}) {
    for (const TCase& C : Cases) {
      std::string Line;
      for (const std::string& Arg : C.Args) Line += " " + Arg;
      SCOPED_TRACE(std::string(Source) + ":" + Line);
      Reset(Source);
      const auto Before = State("store.quorel");
      TResult R = Quorel(C.Args);
      EXPECT_EQ(R.Status, 0);
      EXPECT_EQ(R.Err, "");
      EXPECT_TRUE(R.Out.starts_with(C.Out)) << R.Out;
      EXPECT_TRUE(R.Out.ends_with("\n"));
      EXPECT_EQ(State("store.quorel"), Before);
    }
  }
  // The version is one line: the program and its version.
  Reset("");
  const std::string Version = Quorel({"--version"}).Out;
  EXPECT_EQ(Version.find('\n'), Version.size() - 1) << Version;
}

// The bash completion offers commands and options, and the sections and keys of the file on the
// line, through the tool itself.
TEST_F(CliTest, BashCompletion) {
  QUOREL_POSIX_ONLY("bash to run the completion script");
  struct TCase {
    std::string Line; // what stands before the cursor
    std::string Offered;
  };
  const std::vector<TCase> Cases = {
      {"quorel ", "list\nget\nset\nget-file\nput-file\ndump\nload\ncompress\ncheck\nexport-ini\n"
                  "import-ini\nexport-json\nimport-json\n"},
      {"quorel ex", "export-ini\nexport-json\n"},
      {"quorel --case-sensitive im", "import-ini\nimport-json\n"},
      {"quorel --c", "--case-sensitive\n"},
      {"quorel get store.quorel ", "Main\nGr\xC3\xB6\xC3\x9F"
                                   "e\nBin\n"},
      {"quorel get store.quorel Ma", "Main\n"},
      {"quorel set store.quorel Main ", "Width\nNote\nPath\n"},
      {"quorel get --default x store.quorel main W", "Width\n"},
      {"quorel get store.quorel --case-sensitive main ", ""},
      {"quorel -- get store.quorel Bin ", "Data\n"},
      {"quorel compress store.quorel o", "on\noff\n"},
      {"quorel get nosuch.quorel ", ""},
      {"quorel get store.quorel Main Width --default ", ""},
      {"quorel export-ini store.quorel store.q", "store.quorel\n"},
  };
  // One Reset is enough for all the cases, since completion only reads the store.
  Reset("plain.quorel");
  // The completion script calls the tool by its name, so its folder is put first on PATH.
  // Otherwise an installed copy, or none, would answer.
  const std::string ToolDir = fs::path(QUOREL_EXE).parent_path().string();
  // Splits the line at blanks as bash does for these plain words; a trailing blank starts a new,
  // empty word.
  constexpr const char* Script = R"SH(
. "$1"; shift
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
_quorel
for w in "${COMPREPLY[@]}"; do printf '%s\n' "$w"; done
)SH";
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Line);
    // After "-c" and the script, "bash" becomes $0 and the completion file $1. The script loads
    // that file and shifts it away, so the remaining arguments are just the words of the line, and
    // the last one is the word being completed.
    std::vector<std::string> Args = {"-c",
                                     "export LC_ALL=C.UTF-8 PATH=" + ToolDir + ":$PATH; " + Script,
                                     "bash", QUOREL_COMPLETION};
    std::string Word;
    for (char Ch : C.Line) {
      if (Ch == ' ') {
        Args.push_back(Word);
        Word.clear();
      } else {
        Word += Ch;
      }
    }
    // Adds the last word even when it is empty. "quorel get store.quorel " gives four words, the
    // fourth empty, and so asks for all the sections; without the trailing blank the file name
    // itself would be completed.
    Args.push_back(Word);
    TResult R = Exec("/bin/bash", Args, Work, Io, "");
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Err, "");
    // The order counts too: commands and names are offered in the order of the tool and the store,
    // not sorted.
    EXPECT_EQ(R.Out, C.Offered);
  }
}

// The manual page names every command and option, and man renders it without complaint.
TEST_F(CliTest, ManualPage) {
  QUOREL_POSIX_ONLY("man to render the manual page");
  Reset("");
  // A width of 200 keeps the longer command forms on one line, so that the search below does not
  // fail on a wrapped one. With --warnings, faults in the page's markup are reported on standard
  // error, which must stay empty.
  TResult R =
      Exec("/bin/sh", {"-c", std::string("MANWIDTH=200 man --warnings -l ") + QUOREL_MANUAL}, Work,
           Io, "");
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  for (const char* Word :
       {"list FILE", "get FILE SECTION KEY [--default TEXT]", "set FILE SECTION KEY VALUE",
        "get-file FILE SECTION KEY OUT", "put-file FILE SECTION KEY IN", "dump FILE [--base64]",
        "load FILE [TEXTFILE]", "compress FILE on|off", "check FILE", "export-ini FILE [OUT]",
        "import-ini FILE [IN]", "export-json FILE [OUT]", "import-json FILE [IN]",
        "--case-sensitive", "--version", "-h, --help", "EXIT STATUS"})
    EXPECT_NE(R.Out.find(Word), std::string::npos) << Word;
}

TEST_F(CliTest, UsageErrorsExitTwoAndTouchNothing) {
  struct TCase {
    std::vector<std::string> Args;
    // A part of the message is enough. Where the command is known, the text expected is mostly its
    // own usage line rather than the general one.
    std::string Usage; // expected on standard error
  };
  // After "--" an option is an ordinary argument, so "--default x" there makes five arguments
  // where get takes three, and "-- --base64" gives dump one too many. A "-5" before it is taken
  // for an option; the user has to put "--" first to pass it as a value.
  const std::vector<TCase> Cases = {
      {{}, "usage: quorel"},
      {{"--case-sensitive"}, "usage: quorel"},
      {{"frobnicate", "store.quorel"}, "usage: quorel"},
      {{"--bogus", "list", "store.quorel"}, "usage: quorel"},
      {{"list"}, "usage: quorel [--case-sensitive] list FILE SECTION"},
      {{"list", "store.quorel", "S", "K"}, "usage: quorel [--case-sensitive] list FILE"},
      {{"get", "store.quorel", "S"}, "usage: quorel [--case-sensitive] get FILE SECTION KEY"},
      {{"set", "store.quorel", "S", "K"}, "usage: quorel [--case-sensitive] set FILE SECTION"},
      {{"set", "store.quorel", "S", "K", "V", "W"}, "set FILE SECTION KEY VALUE"},
      {{"get-file", "store.quorel", "S", "K"}, "get-file FILE SECTION KEY OUT"},
      {{"put-file", "store.quorel", "S", "K"}, "put-file FILE SECTION KEY IN"},
      {{"dump", "store.quorel", "--xml"}, "dump FILE [--base64]"},
      {{"dump"}, "dump FILE [--base64]"},
      {{"load"}, "load FILE [TEXTFILE]"},
      {{"load", "store.quorel", "a", "b"}, "load FILE [TEXTFILE]"},
      {{"compress", "store.quorel", "yes"}, "compress FILE on|off"},
      {{"compress", "store.quorel"}, "compress FILE on|off"},
      {{"check"}, "check FILE"},
      {{"list", "store.quorel", "-5"}, "quorel: unknown option \"-5\""},
      {{"get", "store.quorel", "S", "K", "--default"}, "--default needs a value"},
      {{"get", "store.quorel", "S", "--", "K", "--default", "x"}, "get FILE SECTION KEY"},
      {{"--base64", "get", "store.quorel", "S", "K"}, "--base64 is no option of get"},
      {{"dump", "store.quorel", "--base64=yes"}, "--base64 takes no value"},
      {{"dump", "store.quorel", "--", "--base64"}, "dump FILE [--base64]"},
      {{"--case-sensitive=1", "list", "store.quorel"}, "list FILE"},
      {{"export-ini"}, "export-ini FILE [OUT]"},
      {{"export-json", "store.quorel", "a", "b"}, "export-json FILE [OUT]"},
      {{"import-ini", "store.quorel", "a", "b"}, "import-ini FILE [IN]"},
      {{"import-json"}, "import-json FILE [IN]"},
      // An empty name, as an unset variable gives, names no file.
      {{"set", "", "S", "K", "V"}, "set FILE SECTION KEY VALUE"},
      {{"list", ""}, "list FILE"},
      {{"check", ""}, "check FILE"},
      {{"get-file", "store.quorel", "Bin", "Data", ""}, "get-file FILE SECTION KEY OUT"},
      {{"put-file", "store.quorel", "S", "K", ""}, "put-file FILE SECTION KEY IN"},
      {{"load", "store.quorel", ""}, "load FILE [TEXTFILE]"},
      {{"load", "store.quorel", "small.xml", "--allow-everything"}, "unknown option"},
      {{"get", "store.quorel", "S", "K", "--allow-empty"}, "--allow-empty is no option of get"},
      {{"import-json", "store.quorel", ""}, "import-json FILE [IN]"},
      {{"export-ini", "store.quorel", ""}, "export-ini FILE [OUT]"},
  };
  for (const char* Source : {"", "plain.quorel"}) {
    for (const TCase& C : Cases) {
      std::string Line;
      for (const std::string& Arg : C.Args) Line += " " + Arg;
      SCOPED_TRACE(std::string(Source) + ":" + Line);
      Reset(Source);
      const auto Before = State("store.quorel");
      // A value waits on standard input, so a command that wrongly went on to read it would have
      // something to store and would be noticed.
      TResult R = Quorel(C.Args, "V");
      // Status 2 is kept for a wrong command line, so scripts can tell it from status 1, a correct
      // command that failed.
      EXPECT_EQ(R.Status, 2);
      EXPECT_EQ(R.Out, "");
      EXPECT_TRUE(R.Err.starts_with("quorel: ")) << R.Err;
      EXPECT_NE(R.Err.find(C.Usage), std::string::npos) << R.Err;
      EXPECT_EQ(State("store.quorel"), Before);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// What a script did not mean

// Empty or blank text (a producer in a pipeline that failed) would empty the store.
TEST_F(CliTest, LoadAndImportsRefuseEmptyTextUnlessAllowed) {
  for (const char* Command : {"load", "import-ini", "import-json"})
    for (const std::string& Text : {std::string(), std::string(" \r\n\t \r\n")}) {
      // Both sources are tried because they are separate paths in the tool. The text goes to
      // standard input in either case; with FromFile the extra argument is what directs the tool
      // to the file.
      for (const bool FromFile : {false, true}) {
        SCOPED_TRACE(std::string(Command) + " from " + (FromFile ? "a file" : "standard input") +
                     ", " + std::to_string(Text.size()) + " bytes");
        Reset("plain.quorel");
        const std::string Before = Bytes("store.quorel");
        WriteBytes(Work / "empty.txt", Text);
        std::vector<std::string> Args = {Command, "store.quorel"};
        if (FromFile) Args.push_back("empty.txt");
        TResult R = Quorel(Args, Text);
        EXPECT_EQ(R.Status, 1);
        EXPECT_NE(R.Err.find("the text is empty"), std::string::npos) << R.Err;
        EXPECT_EQ(Bytes("store.quorel"), Before);

        Args.insert(Args.begin(), "--allow-empty"); // an option stands anywhere
        // The same store can be used again without a Reset, as the line above has just shown that
        // the refused run left it unchanged.
        R = Quorel(Args, Text);
        EXPECT_EQ(R.Status, 0) << R.Err;
        // An empty listing from a reader that accepted the file: the store is still valid and has
        // no keys, as opposed to being an empty file, which would not load.
        EXPECT_EQ(Read("store.quorel"), "");
      }
    }
}

TEST_F(CliTest, GetFileRefusesToOverwriteTheStore) {
  Reset("plain.quorel");
  // The same file under other spellings. Comparing the two names as text would find just the
  // first, so the tool has to compare what the names lead to.
  std::vector<std::string> Outs = {"store.quorel", "./store.quorel"};
#if defined(_WIN32)
  // Names differing only in case or in the separator name the same file here.
  Outs.insert(Outs.end(), {".\\store.quorel", "STORE.Quorel", "..\\work\\store.quorel"});
  std::error_code Linked;
  fs::create_symlink("store.quorel", Work / "alias", Linked); // needs a privilege on Windows
  if (!Linked)
    Outs.push_back("alias");
  else
    std::cout << "[ NOTE     ] no symbolic link could be made here; its case is left out\n";
#else
  // The link's target is relative to the folder the link is in, so "alias" leads to the store in
  // Work.
  fs::create_symlink("store.quorel", Work / "alias");
  Outs.push_back("alias");
#endif
  const std::string Before = Bytes("store.quorel");
  for (const std::string& Out : Outs) {
    SCOPED_TRACE(Out);
    // Bin/Data exists and is binary, so apart from OUT nothing in this command could fail.
    TResult R = Quorel({"get-file", "store.quorel", "Bin", "Data", Out});
    EXPECT_EQ(R.Status, 1);
    EXPECT_TRUE(R.Err.starts_with("quorel: ")) << R.Err;
    EXPECT_NE(R.Err.find("the store file itself"), std::string::npos) << R.Err;
    EXPECT_EQ(Bytes("store.quorel"), Before);
  }
}

// OUT that is not a regular file is written into as "cat > OUT" would, never replaced.
TEST_F(CliTest, GetFileWritesIntoStandardOutputAndFifos) {
#if defined(_WIN32)
  QUOREL_POSIX_ONLY("/dev/stdout, FIFOs and a shell");
#else
  Reset("plain.quorel");
  const std::string Data = AllBytes();
  // The quotes keep a path with blanks together when the shell splits the command text.
  const std::string Tool = "'" + std::string(QUOREL_EXE) + "'";
  WriteBytes(Work / "app.log", "earlier\n");
  TResult R =
      Exec("/bin/sh", {"-c", Tool + " get-file store.quorel Bin Data /dev/stdout >> app.log"}, Work,
           Io, "");
  EXPECT_EQ(R.Status, 0) << R.Err;
  // Had the tool replaced or emptied the file behind /dev/stdout, "earlier" would be missing; had
  // it written from the start, the line would be overwritten.
  EXPECT_TRUE(Bytes("app.log") == "earlier\n" + Data) << "the log was not appended to";

  ASSERT_EQ(::mkfifo((Work / "out.fifo").c_str(), 0600), 0);
  // Opening a FIFO blocks until the other end is opened as well, so cat has to run in the
  // background before the tool starts. The tool's status is saved in s because wait would
  // overwrite $?, and the wait itself makes sure that "got" is complete before it is read here.
  R = Exec("/bin/sh",
           {"-c", "cat out.fifo > got & " + Tool +
                      " get-file store.quorel Bin Data out.fifo; "
                      "s=$?; wait; exit $s"},
           Work, Io, "");
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_TRUE(Bytes("got") == Data) << "the reader did not get the bytes";
  // Writing to a temporary file and renaming it over OUT would leave a regular file in this place.
  EXPECT_TRUE(fs::is_fifo(Work / "out.fifo"));
#endif
}

// Input is read up to the largest value a store can save, and running out of memory is said in
// words, never as "std::bad_alloc".
TEST_F(CliTest, EndlessOrHugeInputStopsWithAReason) {
  Reset("plain.quorel");
  const std::string Before = Bytes("store.quorel");
  {
    // A sparse file larger than 2 GiB: refused before a byte is read.
    std::ofstream Huge(Work / "huge.bin", std::ios::binary);
    // 1LL makes the shift a 64-bit one; 1 << 31 does not fit an int. Seeking there and writing one
    // byte gives a size of 2147483649, two more than the largest accepted. The enclosing block
    // closes the stream, so the file has its full size before the tool runs.
    Huge.seekp(1LL << 31);
    Huge.put('x');
  }
  // Guards for a tool that would read it all: a cap on memory (not under AddressSanitizer, which
  // reserves more address space than that) and on the size of files it writes.
#if defined(_WIN32)
#elif defined(QUOREL_TEST_SHADOW_MEMORY)
  const std::string Caps = "ulimit -f 200000; ";
#else
  const std::string Caps = "ulimit -f 200000; ulimit -v 1000000; ";
#endif
  for (const std::vector<std::string>& Args :
       {std::vector<std::string>{"put-file", "store.quorel", "Bin", "Data", "huge.bin"},
        std::vector<std::string>{"load", "store.quorel", "huge.bin"}}) {
    SCOPED_TRACE(Args[0]);
#if defined(_WIN32)
    TResult R = Quorel(Args);
#else
    // The shell sets the limits and then becomes the tool: QUOREL_EXE is $0 and the arguments
    // follow as "$@", so they need no quoting. Because of exec the limits apply to the tool itself
    // and the status returned is its own.
    std::vector<std::string> Capped = {"-c", Caps + "exec \"$0\" \"$@\"", QUOREL_EXE};
    Capped.insert(Capped.end(), Args.begin(), Args.end());
    TResult R = Exec("/bin/sh", Capped, Work, Io, "");
#endif
    EXPECT_EQ(R.Status, 1);
    EXPECT_NE(R.Err.find("huge.bin: "), std::string::npos) << R.Err;
    // The limit is 2^31 - 1 bytes, and the message must state it together with the name of the
    // input.
    EXPECT_NE(R.Err.find("2147483647 bytes"), std::string::npos) << R.Err;
    EXPECT_EQ(Bytes("store.quorel"), Before);
  }
#if defined(_WIN32)
  // Stands after the first half on purpose: the refusal of the huge file has been tested by now,
  // and only the part with endless input is skipped.
  QUOREL_POSIX_ONLY("/dev/zero for endless input and an address-space cap");
#elif defined(QUOREL_TEST_SHADOW_MEMORY)
  GTEST_SKIP() << QUOREL_TEST_SHADOW_MEMORY
      " reserves more address space than the cap this test sets";
#else
  const std::string Tool = "'" + std::string(QUOREL_EXE) + "'";
  // Endless input under a memory cap: the cap is met first, and said so.
  for (const std::string Script :
       {"put-file store.quorel Bin Data /dev/zero", "put-file store.quorel Bin Data - < /dev/zero",
        "load store.quorel /dev/zero"}) {
    SCOPED_TRACE(Script);
    // The case is put into the shell's text, not passed as arguments, so that "< /dev/zero" works
    // as a redirection. It replaces the empty standard input that Exec sets up. The cap of 1000000
    // KiB is below the 2 GiB limit on input, so memory runs out first.
    TResult R =
        Exec("/bin/sh", {"-c", "ulimit -v 1000000; exec " + Tool + " " + Script}, Work, Io, "");
    EXPECT_EQ(R.Status, 1);
    EXPECT_TRUE(R.Err.starts_with("quorel: ")) << R.Err;
    EXPECT_NE(R.Err.find("out of memory while"), std::string::npos) << R.Err;
    EXPECT_EQ(R.Err.find("bad_alloc"), std::string::npos) << R.Err;
    EXPECT_EQ(Bytes("store.quorel"), Before);
  }
#endif
}

} // namespace
