// INI and JSON in and out of the tool, checked by the readers and writers people use: GLib's
// GKeyFile (in this process), Python's configparser and json, and jq.

#include "CliSupport.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <glib.h>
#endif

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quorel::clitest;

// One value and its place in the store, the common form in which the tests compare what different
// programs read. Listing uses just the first three fields. Ini matters only to the configparser
// test, so entries built elsewhere may leave it empty.
struct TEntry {
  std::string Section, Key, Value;
  std::string Ini; // the value as export-ini writes it
};

// The sequence is fixed, despite the name, so separate calls give equal bytes and a test can
// compare a stored copy with a fresh call. The step 73 is odd, so the first 256 bytes (11, 84,
// 157, ...) take every byte value once, NUL included, and the last 44 repeat the start.
std::string RandomBinary() {
  std::string Bytes;
  for (int I = 0; I < 300; ++I) Bytes += static_cast<char>((I * 73 + 11) & 0xFF);
  return Bytes;
}

// Values that need every escape, and values that need none but look like INI syntax.
const std::vector<TEntry> Entries = {
    {"Main", "Width", "640", "640"},
    {"Main", "Path", "C:\\Temp\\new", "C:\\\\Temp\\\\new"},
    {"Main", "Spaces", "  two before, two after  ", "\\s\\stwo before, two after\\s\\s"},
    {"Main", "Tab", "a\tb", "a\\tb"},
    {"Main", "Lines", "one\r\ntwo\nthree\r", "one\\r\\ntwo\\nthree\\r"},
    {"Main", "Hash", "#not a comment ; nor this", "#not a comment ; nor this"},
    {"Main", "Percent", "100% %(x)s", "100% %(x)s"},
    {"Main", "Equals", "a=b=c", "a=b=c"},
    {"Main", "Quote", "\"quoted\" 'too'", "\"quoted\" 'too'"},
    {"Main", "Brackets", "[not a section]", "[not a section]"},
    {"Gr\xC3\xB6\xC3\x9F"
     "e",
     "Farbe", "gr\xC3\xBCn \xE6\x96\x87", "gr\xC3\xBCn \xE6\x96\x87"},
    {"Spaced Section", "key with spaces", "v", "v"},
};

#if !defined(_WIN32)
// Decided by comparing the two spellings: Main/Path doubles its backslashes and counts, Main/Hash
// is written unchanged and does not.
bool NeedsEscapes(const TEntry& E) {
  return E.Ini != E.Value;
}
#endif

// "section|key|value" and a NUL after each entry: no value can break the listing.
std::string Listing(const std::vector<TEntry>& List) {
  std::string Text;
  // The NUL is appended as a char; the literal "\0" would count as an empty C string and add
  // nothing. Order matters too: two listings are equal only if sections and keys come in the same
  // sequence.
  for (const TEntry& E : List) Text += E.Section + "|" + E.Key + "|" + E.Value + '\0';
  return Text;
}

#if !defined(_WIN32)
// With interpolation on, configparser would reject or expand "100% %(x)s", and its default
// optionxform would turn key names to lower case. The raw literal leaves \0 for Python to turn
// into the NUL that Listing uses. Writing bytes to the buffer avoids newline translation and the
// locale's encoding.
constexpr const char* ConfigParserReader = R"PY(
import configparser, sys
p = configparser.ConfigParser(interpolation=None)
p.optionxform = str
p.read_string(open(sys.argv[1], encoding='utf-8').read())
out = ''.join('%s|%s|%s\0' % (s, k, v) for s in p.sections() for k, v in p[s].items())
sys.stdout.buffer.write(out.encode('utf-8'))
)PY";

// Walks the arrays in the order they stand and builds no dictionary by name, so repeated names and
// changes of order show up in the output.
constexpr const char* JsonReader = R"PY(
import json, sys
doc = json.load(open(sys.argv[1], encoding='utf-8'))
out = ''.join('%s|%s|%s\0' % (s['name'], k['name'], k['value']) for s in doc for k in s['keys'])
sys.stdout.buffer.write(out.encode('utf-8'))
)PY";

constexpr const char* ConfigParserWriter = R"PY(
import configparser, sys
p = configparser.ConfigParser(interpolation=None)
p.optionxform = str
p['First'] = {'Width': '640', 'Path': 'C:/Temp', 'Hash': '#x ; y'}
p['Gr\u00f6\u00dfe'] = {'Farbe': 'gr\u00fcn'}
with open(sys.argv[1], 'w', encoding='utf-8') as f: p.write(f)
)PY";

// JSON as Python writes it: non-ASCII as \u escapes, a repeated section, other spacing.
constexpr const char* JsonWriter = R"PY(
import json, sys
doc = [{'name': 'B', 'keys': [{'name': 'k', 'value': '1'}]},
       {'name': 'A', 'keys': [{'name': 'x', 'value': 'a\r\n\t\u00fc\U0001F600'},
                              {'name': 'y', 'value': ' 2 '}]},
       {'name': 'B', 'keys': [{'name': 'k', 'value': 'again'}, {'name': 'z', 'value': '3'}]}]
json.dump(doc, open(sys.argv[1], 'w'), indent=4)
)PY";

#endif

class InterchangeTest : public TToolTest {
protected:
  // Runs the tool with Work as its folder, which is why the tests pass plain names such as
  // "out.ini" and then look for Work / "out.ini". Input becomes the tool's standard input.
  TResult Quorel(const std::vector<std::string>& Args, const std::string& Input = "") {
    return Exec(QUOREL_EXE, Args, Work, Io, Input);
  }
#if !defined(_WIN32)
  TResult Python(const char* Script, const std::string& File) {
    return Exec(QUOREL_PYTHON, {"-c", Script, File}, Work, Io, "");
  }
#endif
  // The store holding Entries, and binary content in Bin/Data.
  void MakeStore(const std::string& File) {
    for (const TEntry& E : Entries)
      ASSERT_EQ(Quorel({"set", File, "--", E.Section, E.Key, E.Value}).Status, 0) << E.Key;
    // The "-" makes put-file take the content from standard input. This entry is stored last, and
    // StoreEntries likewise appends it last, so the listings agree in order.
    ASSERT_EQ(Quorel({"put-file", File, "Bin", "Data", "-"}, RandomBinary()).Status, 0);
  }
  // What a reader of an export of store.quorel should find; call MakeStore on that name first. The
  // binary entry's expected text is whatever get prints for it, so the export tests check that the
  // forms agree, and RoundTrips checks the bytes themselves. Ini equals Value here, so
  // NeedsEscapes is false for it.
  std::vector<TEntry> StoreEntries() {
    std::vector<TEntry> List = Entries;
    std::string Value = Quorel({"get", "store.quorel", "Bin", "Data"}).Out;
    List.push_back({"Bin", "Data", Value, Value});
    return List;
  }
  // What the tool's get gives for each entry, as a listing.
  std::string GetAll(const std::string& File, const std::vector<TEntry>& List) {
    // Names and order are copied from List and only the values are replaced by the tool's output.
    // Entries in the file that List lacks therefore go unnoticed, which is why the import tests
    // also compare the output of list.
    std::vector<TEntry> Got = List;
    for (TEntry& E : Got) {
      TResult R = Quorel({"get", File, "--", E.Section, E.Key});
      EXPECT_EQ(R.Status, 0) << E.Section << "/" << E.Key << ": " << R.Err;
      E.Value = R.Out;
    }
    return Listing(Got);
  }
};

TEST_F(InterchangeTest, ExportIniReadByGKeyFile) {
#if defined(_WIN32)
  QUOREL_POSIX_ONLY("GLib's GKeyFile beside the tool");
#else
  MakeStore("store.quorel");
  TResult R = Quorel({"export-ini", "store.quorel"});
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  // Writing to OUT writes the same bytes.
  ASSERT_EQ(Quorel({"export-ini", "store.quorel", "out.ini"}).Status, 0);
  EXPECT_EQ(ReadBytes(Work / "out.ini"), R.Out);

  std::unique_ptr<GKeyFile, void (*)(GKeyFile*)> File(g_key_file_new(), g_key_file_free);
  GError* Error = nullptr;
  // The streamed message is evaluated only when the assertion fails, so Error may stay null on
  // success.
  ASSERT_TRUE(
      g_key_file_load_from_data(File.get(), R.Out.data(), R.Out.size(), G_KEY_FILE_NONE, &Error))
      << Error->message << "\n"
      << R.Out;
  std::vector<TEntry> Read;
  gsize GroupCount = 0;
  gchar** Groups = g_key_file_get_groups(File.get(), &GroupCount);
  for (gsize G = 0; G < GroupCount; ++G) {
    gchar** Keys = g_key_file_get_keys(File.get(), Groups[G], nullptr, &Error);
    // GLib ends the key array with a null pointer; Keys itself is null if the call failed.
    for (gchar** Key = Keys; Key && *Key; ++Key) {
      // Returns the value with its escapes resolved, so the result is compared with Value and not
      // with Ini. The string belongs to the caller, hence the g_free below.
      gchar* Value = g_key_file_get_string(File.get(), Groups[G], *Key, &Error);
      EXPECT_NE(Value, nullptr) << Groups[G] << "/" << *Key << ": " << Error->message;
      // A std::string must not be built from a null pointer, so a failed read is recorded as an
      // empty value and the loop goes on to the other keys.
      Read.push_back({Groups[G], *Key, Value ? Value : "", ""});
      g_free(Value);
    }
    g_strfreev(Keys);
  }
  g_strfreev(Groups);
  EXPECT_EQ(Listing(Read), Listing(StoreEntries())) << R.Out;
#endif
}

TEST_F(InterchangeTest, ExportIniReadByConfigParser) {
#if defined(_WIN32)
  QUOREL_POSIX_ONLY("Python's configparser beside the tool");
#else
  MakeStore("store.quorel");
  ASSERT_EQ(Quorel({"export-ini", "store.quorel", "out.ini"}).Status, 0);
  TResult R = Python(ConfigParserReader, "out.ini");
  ASSERT_EQ(R.Status, 0) << R.Err;
  // configparser knows no escapes: it sees values without them as they are, the others in the
  // escaped form, which shows that form exactly.
  std::vector<TEntry> Expected = StoreEntries();
  // Main/Tab, for one, is expected as a, backslash, t, b, while Main/Percent stays as stored.
  for (TEntry& E : Expected)
    if (NeedsEscapes(E)) E.Value = E.Ini;
  EXPECT_EQ(R.Out, Listing(Expected));
#endif
}

TEST_F(InterchangeTest, ExportJsonReadByPythonAndJq) {
#if defined(_WIN32)
  QUOREL_POSIX_ONLY("Python and jq beside the tool");
#else
  MakeStore("store.quorel");
  TResult R = Quorel({"export-json", "store.quorel", "-"});
  ASSERT_EQ(R.Status, 0) << R.Err;
  ASSERT_EQ(Quorel({"export-json", "store.quorel", "out.json"}).Status, 0);
  EXPECT_EQ(ReadBytes(Work / "out.json"), R.Out);
  TResult Py = Python(JsonReader, "out.json");
  ASSERT_EQ(Py.Status, 0) << Py.Err;
  EXPECT_EQ(Py.Out, Listing(StoreEntries()));
  TResult Jq =
      Exec(QUOREL_JQ, {"-j", R"(.[] | .name as $s | .keys[] | "\($s)|\(.name)|\(.value)\u0000")"},
           Work, Io, R.Out);
  ASSERT_EQ(Jq.Status, 0) << Jq.Err;
  EXPECT_EQ(Jq.Out, Listing(StoreEntries()));
#endif
}

// Names differing only in case are two sections to a case-sensitive store: JSON keeps both, in
// order; an import keeps them apart when it is case-sensitive too, and refuses them otherwise
// rather than merge them.
TEST_F(InterchangeTest, JsonKeepsOrderAndNamesThatRepeat) {
#if defined(_WIN32)
  QUOREL_POSIX_ONLY("Python's json beside the tool");
#else
  for (const auto& [S, K, V] : std::vector<std::array<const char*, 3>>{
           {"Z", "b", "1"}, {"z", "a", "2"}, {"Z", "B", "3"}, {"A", "x", "4"}})
    ASSERT_EQ(Quorel({"--case-sensitive", "set", "store.quorel", S, K, V}).Status, 0);
  TResult R = Quorel({"--case-sensitive", "export-json", "store.quorel", "out.json"});
  ASSERT_EQ(R.Status, 0) << R.Err;
  // The third set, Z/B, joins the existing section Z, so it is expected ahead of z/a although it
  // was stored after it. Sections keep the order of their first use.
  EXPECT_EQ(
      Python(JsonReader, "out.json").Out,
      Listing(
          {{"Z", "b", "1", ""}, {"Z", "B", "3", ""}, {"z", "a", "2", ""}, {"A", "x", "4", ""}}));
  ASSERT_EQ(Quorel({"import-json", "--case-sensitive", "same.quorel", "out.json"}).Status, 0);
  EXPECT_EQ(Quorel({"--case-sensitive", "export-json", "same.quorel"}).Out,
            ReadBytes(Work / "out.json"));
  // Without the option "Z" and "z" are one name. The import has to fail, name both spellings and
  // leave no target file behind.
  R = Quorel({"import-json", "merged.quorel", "out.json"});
  EXPECT_EQ(R.Status, 1);
  EXPECT_NE(R.Err.find("sections \"Z\" and \"z\""), std::string::npos) << R.Err;
  EXPECT_FALSE(fs::exists(Work / "merged.quorel"));
#endif
}

TEST_F(InterchangeTest, ImportIniWrittenByGKeyFile) {
#if defined(_WIN32)
  QUOREL_POSIX_ONLY("GLib's GKeyFile beside the tool");
#else
  std::unique_ptr<GKeyFile, void (*)(GKeyFile*)> File(g_key_file_new(), g_key_file_free);
  const std::vector<TEntry> Written = {
      {"Main", "Width", "640", ""},
      {"Main", "Lead", "  \tlead", ""},
      {"Main", "Trail", "trail  ", ""},
      {"Main", "Both", "a\\b\r\nc\td", ""},
      {"Gr\xC3\xB6\xC3\x9F"
       "e",
       "Farbe", "gr\xC3\xBCn", ""},
  };
  for (const TEntry& E : Written)
    g_key_file_set_string(File.get(), E.Section.c_str(), E.Key.c_str(), E.Value.c_str());
  // GLib writes this as a line starting with "#" above Width, so the import also meets a comment
  // inside a section.
  ASSERT_TRUE(g_key_file_set_comment(File.get(), "Main", "Width", " a comment", nullptr));
  gsize Size = 0;
  gchar* Data = g_key_file_to_data(File.get(), &Size, nullptr);
  WriteBytes(Work / "in.ini", std::string(Data, Size));
  g_free(Data);

  // Into a new file, and replacing one that holds something else.
  ASSERT_EQ(Quorel({"set", "old.quorel", "Other", "k", "v"}).Status, 0);
  for (const char* Target : {"new.quorel", "old.quorel"}) {
    SCOPED_TRACE(Target);
    TResult R = Quorel({"import-ini", Target, "in.ini"});
    ASSERT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out + R.Err, "");
    EXPECT_EQ(GetAll(Target, Written), Listing(Written));
    // The missing "Other" shows that importing into old.quorel replaces its content and does not
    // merge with it.
    EXPECT_EQ(Quorel({"list", Target}).Out, "Main\nGr\xC3\xB6\xC3\x9F"
                                            "e\n");
  }
#endif
}

TEST_F(InterchangeTest, ImportIniWrittenByConfigParser) {
#if defined(_WIN32)
  QUOREL_POSIX_ONLY("Python's configparser beside the tool");
#else
  ASSERT_EQ(Python(ConfigParserWriter, "in.ini").Status, 0);
  // With no input file named, the tool reads the INI text from standard input.
  TResult R = Quorel({"import-ini", "store.quorel"}, ReadBytes(Work / "in.ini"));
  ASSERT_EQ(R.Status, 0) << R.Err;
  const std::vector<TEntry> Written = {
      {"First", "Width", "640", ""},
      {"First", "Path", "C:/Temp", ""},
      {"First", "Hash", "#x ; y", ""},
      {"Gr\xC3\xB6\xC3\x9F"
       "e",
       "Farbe", "gr\xC3\xBCn", ""},
  };
  EXPECT_EQ(GetAll("store.quorel", Written), Listing(Written));
  EXPECT_EQ(Quorel({"list", "store.quorel", "First"}).Out, "Width\nPath\nHash\n");
#endif
}

TEST_F(InterchangeTest, ImportJsonWrittenByPython) {
#if defined(_WIN32)
  QUOREL_POSIX_ONLY("Python's json beside the tool");
#else
  ASSERT_EQ(Python(JsonWriter, "in.json").Status, 0);
  TResult R = Quorel({"import-json", "store.quorel", "in.json"});
  ASSERT_EQ(R.Status, 0) << R.Err;
  // The repeated "B" joins the first, as a load would have it.
  const std::vector<TEntry> Written = {
      {"B", "k", "again", ""},
      {"B", "z", "3", ""},
      {"A", "x", "a\r\n\t\xC3\xBC\xF0\x9F\x98\x80", ""},
      {"A", "y", " 2 ", ""},
  };
  EXPECT_EQ(GetAll("store.quorel", Written), Listing(Written));
  EXPECT_EQ(Quorel({"list", "store.quorel"}).Out, "B\nA\n");
#endif
}

// Out and in again, through either form: the same store, binary content byte for byte.
TEST_F(InterchangeTest, RoundTrips) {
  MakeStore("store.quorel");
  ASSERT_EQ(Quorel({"compress", "store.quorel", "on"}).Status, 0);
  // This export is the yardstick for the rest of the test: each imported copy is exported again
  // and must give the same text.
  const std::string Json = Quorel({"export-json", "store.quorel"}).Out;
  ASSERT_EQ(Quorel({"export-ini", "store.quorel", "out.ini"}).Status, 0);
  ASSERT_EQ(Quorel({"import-ini", "fromini.quorel", "out.ini"}).Status, 0);
  EXPECT_EQ(Quorel({"export-json", "fromini.quorel"}).Out, Json);
  ASSERT_EQ(Quorel({"import-json", "fromjson.quorel"}, Json).Status, 0);
  EXPECT_EQ(Quorel({"export-json", "fromjson.quorel"}).Out, Json);
  EXPECT_EQ(Quorel({"get-file", "fromjson.quorel", "Bin", "Data", "-"}).Out, RandomBinary());
  EXPECT_FALSE(ReadBytes(Work / "fromjson.quorel").starts_with("ZL")) << "a new file is plain";
  // Importing into the compressed file keeps it compressed.
  ASSERT_EQ(Quorel({"import-ini", "store.quorel", "out.ini"}).Status, 0);
  // The earlier checks treat a leading "ZL" as the sign of a compressed file; here it must survive
  // the import.
  EXPECT_TRUE(ReadBytes(Work / "store.quorel").starts_with("ZL"));
  EXPECT_EQ(Quorel({"export-json", "store.quorel"}).Out, Json);
}

// A name INI cannot carry fails the export, naming the entry (control characters escaped, so
// that the message is one line a terminal shows as it is), and nothing is written.
TEST_F(InterchangeTest, NamesIniCannotCarry) {
  // Err holds only the middle of the message; the loop adds the file name in front and the closing
  // words behind.
  struct TCase {
    const char* Section;
    const char* Key;
    const char* Err;
  };
  // Where two reasons fit, the expected one is the more specific: a newline is also a control
  // character but is reported as a line break.
  const std::vector<TCase> Cases = {
      {"S", "a=b", "key \"a=b\" in section \"S\" holds \"=\""},
      {"S", "[k]", "key \"[k]\" in section \"S\" holds \"[\" or \"]\""},
      {"S", "a\nb", "key \"a\\nb\" in section \"S\" holds a line break"},
      {"S", "a\rb", "key \"a\\rb\" in section \"S\" holds a line break"},
      {"S", " k", "key \" k\" in section \"S\" starts or ends in a blank"},
      {"S", "k ", "key \"k \" in section \"S\" starts or ends in a blank"},
      {"S", "a\tb", "key \"a\\tb\" in section \"S\" holds a control character"},
      {"S", "#k", "key \"#k\" in section \"S\" starts like a comment"},
      {"S", ";k", "key \";k\" in section \"S\" starts like a comment"},
      {"S", "a\x01", "key \"a\\x01\" in section \"S\" holds a control character"},
      {"[S]", "k", "section \"[S]\" holds \"[\" or \"]\""},
      {"a]b", "k", "section \"a]b\" holds \"[\" or \"]\""},
      {"a\nb", "k", "section \"a\\nb\" holds a line break"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Err);
    // Each case starts from a new store, since a bad name left from the case before could be the
    // one reported.
    fs::remove(Work / "store.quorel");
    // This entry can be exported and comes first, so empty output below proves that nothing is
    // written before a later name fails.
    ASSERT_EQ(Quorel({"set", "store.quorel", "Fine", "k", "v"}).Status, 0);
    ASSERT_EQ(Quorel({"set", "store.quorel", C.Section, C.Key, "v"}).Status, 0);
    for (const std::string Out : {"-", "out.ini"}) {
      TResult R = Quorel({"export-ini", "store.quorel", Out});
      EXPECT_EQ(R.Status, 1);
      EXPECT_EQ(R.Out, "");
      EXPECT_EQ(R.Err,
                "quorel: store.quorel: " + std::string(C.Err) + "; INI cannot carry that name\n");
      EXPECT_FALSE(fs::exists(Work / "out.ini"));
    }
    // JSON carries any name.
    EXPECT_EQ(Quorel({"export-json", "store.quorel", "out.json"}).Status, 0);
  }
}

} // namespace
