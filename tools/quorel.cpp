// quorel: reads, changes, converts and checks store files from scripts and terminals.
//
// A thin layer over the store's public API. Every command loads the file with auto-save off;
// changing commands save once, explicitly, so that the result of the save is checked and a file
// that did not load completely is never written.

#include "Interchange.h"

#include <quorel/Quorel.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorel::TMemoryStream;
using quorel::TQuorel;
using quorel::TQuorelKey;
using quorel::TQuorelSection;

using TArgs = std::span<const std::string>;

struct TOptions {
  bool CaseSensitive = false;
  bool Base64 = false;                // dump
  bool AllowEmpty = false;            // load, import-ini, import-json
  std::optional<std::string> Default; // get
};

// One way of calling a command: its arguments and what it does.
struct TForm {
  std::string_view Args;
  std::string_view Summary;
};

struct TCommand {
  std::string_view Name;
  std::vector<TForm> Forms;
  std::size_t MinArgs;
  std::size_t MaxArgs;
  void (*Handler)(const TOptions&, TArgs);
  bool Changes = false; // writes FILE
};

// A failure the user can act on: reported as one line, exit status 1.
struct TFailure {
  std::string Reason;
};

// A command line that does not fit the command: reported with its usage, exit status 2.
struct TUsageError {
  std::string Reason;
  const TCommand* Command = nullptr;
};

const std::vector<TCommand>& Commands();

constexpr std::string_view Program = "quorel";

// Messages stay on one line even when a name or a parser message holds line breaks.
std::string OneLine(std::string Text) {
  for (char& C : Text)
    if (C == '\n' || C == '\r') C = ' ';
  return Text;
}

[[noreturn]] void Fail(const std::string& File, const std::string& Reason) {
  // File errors from the store already start with the file's name.
  if (Reason.starts_with(File + ":")) throw TFailure{Reason};
  throw TFailure{File + ": " + Reason};
}

// ---------------------------------------------------------------------------------------------
// Standard streams, byte for byte

void WriteOut(std::string_view Bytes) {
  if (!Bytes.empty() && std::fwrite(Bytes.data(), 1, Bytes.size(), stdout) != Bytes.size())
    throw TFailure{"cannot write to standard output"};
  if (std::fflush(stdout) != 0) throw TFailure{"cannot write to standard output"};
}

// Input beyond this could never be saved: it is refused instead of read to the end.
const std::string TooLarge = "more than " + std::to_string(quorel::MaxReadSize) +
                             " bytes, the largest value a store can save";

// A file name as given (UTF-8) as a path of the file system; a plain std::string would be read
// in the system's narrow code page on Windows.
std::filesystem::path PathOf(const std::string& Name) {
  return std::filesystem::path(std::u8string(Name.begin(), Name.end()));
}

void ReadIn(TMemoryStream& Dest) {
  char Buffer[65536];
  Dest.Clear();
  try {
    for (;;) {
      std::size_t Got = std::fread(Buffer, 1, sizeof Buffer, stdin);
      if (Got > quorel::MaxReadSize - Dest.Size()) throw TFailure{"standard input: " + TooLarge};
      if (Got > 0) Dest.Write(Buffer, Got);
      if (Got < sizeof Buffer) break;
    }
  } catch (const std::bad_alloc&) {
    throw TFailure{"out of memory while reading standard input (" + std::to_string(Dest.Size()) +
                   " bytes read)"};
  }
  if (std::ferror(stdin)) throw TFailure{"cannot read standard input"};
  Dest.SetPosition(0);
}

// The whole content of Name, or of standard input for "-".
void ReadSource(const std::string& Name, TMemoryStream& Dest) {
  if (Name == "-") return ReadIn(Dest);
  std::error_code Ec;
  if (std::filesystem::is_regular_file(PathOf(Name), Ec) &&
      std::filesystem::file_size(PathOf(Name), Ec) > quorel::MaxReadSize)
    Fail(Name, TooLarge);
  try {
    Dest.LoadFromFile(Name);
  } catch (const std::exception& E) {
    Fail(Name, E.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Opening and saving stores

// Read: FILE must exist. Change: a missing FILE is a new store; FILE's names must stay apart
// under the case rule. Replace: as Change, but FILE's content is about to be replaced whole.
enum class TPurpose { Read, Change, Replace };

bool Missing(const std::string& File) {
  std::error_code Ec;
  return std::filesystem::status(PathOf(File), Ec).type() == std::filesystem::file_type::not_found;
}

std::string SourceName(const std::string& Name) {
  return Name == "-" ? "standard input" : Name;
}

// The names that the default case rule would merge, each as "sections "A" and "a"" or
// "keys "K" and "k" in section "S"", in store order: those that a lookup regardless of case does
// not find as themselves. The store's own index answers, so this costs a lookup a name.
std::vector<std::string> CaseVariants(TQuorel& Store) {
  const bool IgnoreCase = Store.IgnoreCase();
  Store.SetIgnoreCase(true);
  std::vector<std::string> Found;
  for (int I = 0; I < Store.SectionCount(); ++I) {
    TQuorelSection& Section = Store.Sections(I);
    // The last section of a name is found: the earlier ones of its case variants are not.
    const TQuorelSection* Last = Store.FindSection(Section.Name());
    if (Last != &Section && Last->Name() != Section.Name()) {
      Found.push_back("sections " + quorel::QuoteName(Section.Name()) + " and " +
                      quorel::QuoteName(Last->Name()));
      continue;
    }
    for (int J = 0; J < Section.KeyCount(); ++J) {
      TQuorelKey& Key = Section.Keys(J);
      // The first key of a name is found: the later ones of its case variants are not.
      const TQuorelKey* First = Section.FindKey(Key.Name());
      if (First != &Key && First->Name() != Key.Name())
        Found.push_back("keys " + quorel::QuoteName(First->Name()) + " and " +
                        quorel::QuoteName(Key.Name()) + " in section " +
                        quorel::QuoteName(Section.Name()));
    }
  }
  Store.SetIgnoreCase(IgnoreCase);
  return Found;
}

std::string Listed(const std::vector<std::string>& Variants) {
  constexpr std::size_t Shown = 3;
  std::string Text;
  for (std::size_t I = 0; I < Variants.size() && I < Shown; ++I)
    Text += (I ? ", " : "") + Variants[I];
  if (Variants.size() > Shown) Text += " and " + std::to_string(Variants.size() - Shown) + " more";
  return OneLine(Text);
}

// Refuses a store whose names differ only in case unless --case-sensitive keeps them apart: a
// changing command would merge them and lose one of each.
void RefuseCaseVariants(TQuorel& Store, const TOptions& Options, const std::string& Name,
                        const std::string& Kept) {
  if (Options.CaseSensitive) return;
  const std::vector<std::string> Variants = CaseVariants(Store);
  if (!Variants.empty())
    Fail(Name, "holds names that differ only in case (" + Listed(Variants) +
                   "), which would merge into one; give --case-sensitive to keep them apart (" +
                   Kept + " left as it was)");
}

// Loads File, or standard input for "-", into Store. A missing file is an error for reading
// commands and a new, empty store for changing ones; anything that exists must load completely.
// Returns whether File existed. A changing command holds the writers' lock from before the load
// until its save, so that concurrent runs never undo each other's changes; it has read all its
// other input before.
//
// The load keeps names apart by case; without --case-sensitive the store then matches names
// regardless of case, as the user asked, which merges nothing as long as no two names differ
// only in case. Reading commands show such names merged, and say so.
bool Open(TQuorel& Store, const TOptions& Options, const std::string& File, TPurpose Purpose) {
  Store.SetAutoSave(false);
  Store.SetIgnoreCase(false);
  if (Purpose != TPurpose::Read && !Store.LockFile(File)) Fail(File, OneLine(Store.LastError()));
  const std::string Kept = Purpose == TPurpose::Read ? "" : " (file left as it was)";
  TMemoryStream Input;
  auto Load = [&] {
    if (File == "-") {
      Input.SetPosition(0);
      if (!Store.LoadFromStream(Input)) Fail(SourceName(File), OneLine(Store.LastError()));
    } else if (!Store.LoadFromFile(File)) {
      Fail(File, OneLine(Store.LastError()) + Kept);
    }
  };
  if (File == "-") {
    ReadIn(Input);
  } else if (Missing(File)) {
    if (Purpose == TPurpose::Read) Fail(File, "no such file");
    Store.SetIgnoreCase(!Options.CaseSensitive);
    return false;
  }
  Load();
  if (Options.CaseSensitive) return true;
  if (Purpose == TPurpose::Change) RefuseCaseVariants(Store, Options, File, "file");
  if (Purpose == TPurpose::Read) {
    const std::vector<std::string> Variants = CaseVariants(Store);
    if (!Variants.empty()) {
      std::fputs((std::string(Program) + ": warning: " + SourceName(File) +
                  ": names that differ only in case are shown merged (" + Listed(Variants) +
                  "); give --case-sensitive to see each as it is in the file\n")
                     .c_str(),
                 stderr);
      Store.SetIgnoreCase(true);
      Load();
    }
  }
  Store.SetIgnoreCase(true);
  return true;
}

void Save(TQuorel& Store, const std::string& File) {
  if (!Store.SaveToFile(File)) Fail(File, OneLine(Store.LastError()));
}

TQuorelSection& FindSection(TQuorel& Store, const std::string& File, const std::string& Name) {
  TQuorelSection* Section = Store.FindSection(Name);
  if (!Section) Fail(File, "no such section " + quorel::QuoteName(Name));
  return *Section;
}

TQuorelKey& FindKey(TQuorel& Store, const std::string& File, const std::string& SectionName,
                    const std::string& KeyName) {
  TQuorelKey* Key = FindSection(Store, File, SectionName).FindKey(KeyName);
  if (!Key)
    Fail(File, "no such key " + quorel::QuoteName(KeyName) + " in section " +
                   quorel::QuoteName(SectionName));
  return *Key;
}

// Out naming the store itself, by its path, a symbolic link or a hard link: writing it would
// replace the store.
void RefuseStoreAsTarget(const std::string& File, const std::string& Out) {
  std::error_code Ec;
  if (File != "-" && Out != "-" && std::filesystem::equivalent(PathOf(Out), PathOf(File), Ec))
    Fail(Out, "is the store file itself; give another OUT (the store was left as it was)");
}

// Writes Content to Out, or to standard output for "-".
void WriteTarget(const std::string& Out, const TMemoryStream& Content) {
  if (Out == "-") return WriteOut(Content.View());
  try {
    Content.SaveToFile(Out);
  } catch (const std::exception& E) {
    Fail(Out, E.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Commands

void List(const TOptions& Options, TArgs Args) {
  TQuorel Store("");
  Open(Store, Options, Args[0], TPurpose::Read);
  std::string Out;
  if (Args.size() == 1) {
    for (int I = 0; I < Store.SectionCount(); ++I) Out += Store.Sections(I).Name() + '\n';
  } else {
    TQuorelSection& Section = FindSection(Store, Args[0], Args[1]);
    for (int I = 0; I < Section.KeyCount(); ++I) Out += Section.Keys(I).Name() + '\n';
  }
  WriteOut(Out);
}

void Get(const TOptions& Options, TArgs Args) {
  // A program's first run: its store does not exist yet, and nothing is created for it.
  if (Options.Default && Args[0] != "-" && Missing(Args[0])) return WriteOut(*Options.Default);
  TQuorel Store("");
  Open(Store, Options, Args[0], TPurpose::Read);
  if (Options.Default) {
    TQuorelSection* Section = Store.FindSection(Args[1]);
    return WriteOut(Section ? Section->ReadString(Args[2], *Options.Default) : *Options.Default);
  }
  WriteOut(FindKey(Store, Args[0], Args[1], Args[2]).AsString());
}

void Set(const TOptions& Options, TArgs Args) {
  TQuorel Store("");
  Open(Store, Options, Args[0], TPurpose::Change);
  // An empty value deletes the key (and a section left empty) when the save packs the store.
  Store.Section(Args[1]).WriteString(Args[2], Args[3]);
  Save(Store, Args[0]);
}

void GetFile(const TOptions& Options, TArgs Args) {
  RefuseStoreAsTarget(Args[0], Args[3]);
  TQuorel Store("");
  Open(Store, Options, Args[0], TPurpose::Read);
  TQuorelKey& Key = FindKey(Store, Args[0], Args[1], Args[2]);
  TMemoryStream& Content = Key.AsStream();
  // Every key in a loaded store has a value, so an empty stream means a text value: writing an
  // empty file for it would hide the mistake.
  if (Content.Size() == 0)
    Fail(Args[0], "key " + quorel::QuoteName(Args[2]) + " holds text, not binary content");
  WriteTarget(Args[3], Content);
}

void PutFile(const TOptions& Options, TArgs Args) {
  // All of IN first: a slow producer must not hold the writers' lock.
  TMemoryStream Content;
  ReadSource(Args[3], Content);
  TQuorel Store("");
  Open(Store, Options, Args[0], TPurpose::Change);
  TQuorelKey& Key = Store.Section(Args[1]).Key(Args[2]);
  // Drop the old value first: an empty stream alone would bring the old text back, while an
  // empty input must leave an empty key, which the save removes.
  Key.SetAsString("");
  try {
    Key.AsStream().Write(Content.Bytes().data(), Content.Size());
  } catch (const std::bad_alloc&) {
    Fail(Args[0], "out of memory while storing " + std::to_string(Content.Size()) +
                      " bytes (file left as it was)");
  }
  Content.Clear();
  Save(Store, Args[0]);
}

void Dump(const TOptions& Options, TArgs Args) {
  TQuorel Store("");
  Open(Store, Options, Args[0], TPurpose::Read);
  try {
    if (Options.Base64) return WriteOut(Store.SaveToBase64());
    // With Compress on the text form would be Base64; auto-save is off, so this writes nothing.
    Store.SetCompress(false);
    WriteOut(Store.SaveToString());
  } catch (const std::runtime_error& E) {
    Fail(Args[0], E.what());
  }
}

// Fills the store from the whole text of a source; throws std::runtime_error saying what is wrong.
using TFill = void (*)(TQuorel& Store, std::string_view Text);

// Text of blanks only, which loads as an empty store.
bool Blank(std::string_view Text) {
  return Text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Replaces FILE's content with what Fill makes of the text read from Args[1] (standard input
// without it). Text that does not read completely leaves FILE as it was, and so does blank text
// unless emptying the store was asked for.
void Replace(const TOptions& Options, TArgs Args, TFill Fill) {
  // All of the text first: a slow producer must not hold the writers' lock.
  TMemoryStream Text;
  const std::string Source = Args.size() == 2 ? Args[1] : "-";
  ReadSource(Source, Text);
  // Most often a producer that failed: emptying the store takes saying so.
  if (!Options.AllowEmpty && Blank(Text.View()))
    Fail(SourceName(Source),
         "the text is empty; the store was left as it was (give --allow-empty to empty it)");
  TQuorel Store("");
  bool Existed = Open(Store, Options, Args[0], TPurpose::Replace);
  bool Compressed = Store.Compress();
  // Filled keeping names apart by case, to find those the default rule would merge.
  Store.SetIgnoreCase(false);
  try {
    Fill(Store, Text.View());
  } catch (const std::runtime_error& E) {
    Fail(SourceName(Source), OneLine(E.what()));
  }
  RefuseCaseVariants(Store, Options, SourceName(Source), Args[0]);
  // An existing file keeps its form; a new one takes the form the text carried.
  if (Existed) Store.SetCompress(Compressed);
  Save(Store, Args[0]);
}

void FillFromStoreText(TQuorel& Store, std::string_view Text) {
  if (!Store.LoadFromString(std::string(Text))) throw std::runtime_error(Store.LastError());
}

// Blank text, the empty store in every form, is what the store's own text load takes it for.
template <void (*Import)(std::string_view, TQuorel&)>
void FillFrom(TQuorel& Store, std::string_view Text) {
  if (Blank(Text)) return Store.Clear();
  Import(Text, Store);
}

void Load(const TOptions& Options, TArgs Args) {
  Replace(Options, Args, FillFromStoreText);
}

void ImportIni(const TOptions& Options, TArgs Args) {
  Replace(Options, Args, FillFrom<quorel::tool::ImportIni>);
}

void ImportJson(const TOptions& Options, TArgs Args) {
  Replace(Options, Args, FillFrom<quorel::tool::ImportJson>);
}

// Writes the whole text of FILE in another form to Args[1] (standard output without it or for
// "-"); nothing at all when an entry cannot be written in that form.
void Export(const TOptions& Options, TArgs Args, std::string (*Write)(TQuorel&)) {
  const std::string Target = Args.size() == 2 ? Args[1] : "-";
  RefuseStoreAsTarget(Args[0], Target);
  TQuorel Store("");
  Open(Store, Options, Args[0], TPurpose::Read);
  std::string Text;
  try {
    Text = Write(Store);
  } catch (const std::runtime_error& E) {
    Fail(Args[0], OneLine(E.what()));
  }
  TMemoryStream Out;
  Out.Write(Text.data(), Text.size());
  WriteTarget(Target, Out);
}

void ExportIni(const TOptions& Options, TArgs Args) {
  Export(Options, Args, quorel::tool::ExportIni);
}

void ExportJson(const TOptions& Options, TArgs Args) {
  Export(Options, Args, quorel::tool::ExportJson);
}

void Compress(const TOptions& Options, TArgs Args) {
  TQuorel Store("");
  Open(Store, Options, Args[0], TPurpose::Change);
  Store.SetCompress(Args[1] == "on");
  Save(Store, Args[0]);
}

void Check(const TOptions& Options, TArgs Args) {
  TQuorel Store("");
  Open(Store, Options, Args[0], TPurpose::Read);
}

const std::vector<TCommand>& Commands() {
  static const std::vector<TCommand> Table = {
      {"list",
       {{"FILE", "section names, one a line, in store order"},
        {"FILE SECTION", "key names of SECTION, one a line"}},
       1,
       2,
       List},
      {"get",
       {{"FILE SECTION KEY [--default TEXT]", "the key's value, its bytes exactly, nothing added;\n"
                                              "TEXT instead when there is no such key or section"}},
       3,
       3,
       Get},
      {"set",
       {{"FILE SECTION KEY VALUE", "write VALUE; an empty VALUE deletes the key"}},
       4,
       4,
       Set,
       true},
      {"get-file",
       {{"FILE SECTION KEY OUT",
         "write the key's binary content to OUT\n(\"-\": standard output)"}},
       4,
       4,
       GetFile},
      {"put-file",
       {{"FILE SECTION KEY IN", "replace the key's binary content with IN\n(\"-\": standard "
                                "input); an empty IN deletes the key"}},
       4,
       4,
       PutFile,
       true},
      {"dump",
       {{"FILE [--base64]",
         "the whole store as its XML text (or Base64 text)\non standard output"}},
       1,
       1,
       Dump},
      {"load",
       {{"FILE [TEXTFILE]", "replace FILE's content with the store in XML or Base64\n"
                            "text read from TEXTFILE or standard input; empty or\n"
                            "blank text is refused unless --allow-empty is given"}},
       1,
       2,
       Load,
       true},
      {"compress",
       {{"FILE on|off", "rewrite FILE in the compressed container\nor as plain XML"}},
       2,
       2,
       Compress,
       true},
      {"check",
       {{"FILE", "exit 0 when FILE loads completely;\nsay what is wrong otherwise"}},
       1,
       1,
       Check},
      {"export-ini",
       {{"FILE [OUT]", "the store as an INI file on OUT or standard output"}},
       1,
       2,
       ExportIni},
      {"import-ini",
       {{"FILE [IN]", "replace FILE's content with the INI file IN\nor standard input"}},
       1,
       2,
       ImportIni,
       true},
      {"export-json",
       {{"FILE [OUT]", "the store as JSON on OUT or standard output"}},
       1,
       2,
       ExportJson},
      {"import-json",
       {{"FILE [IN]", "replace FILE's content with the JSON of IN\nor standard input"}},
       1,
       2,
       ImportJson,
       true},
  };
  return Table;
}

// ---------------------------------------------------------------------------------------------
// Options

// An option other than -h, --help and --version. Options may stand anywhere on the line, before
// or after the command, until "--"; each belongs to every command or to some.
struct TOptionRule {
  std::string_view Name;
  std::vector<std::string_view> Commands; // none: every command
  void (*Apply)(TOptions&, std::string Value);
  bool TakesValue = false;
};

const std::vector<TOptionRule>& OptionRules() {
  static const std::vector<TOptionRule> Table = {
      {"--case-sensitive", {}, [](TOptions& O, std::string) { O.CaseSensitive = true; }},
      {"--base64", {"dump"}, [](TOptions& O, std::string) { O.Base64 = true; }},
      {"--default", {"get"}, [](TOptions& O, std::string V) { O.Default = std::move(V); }, true},
      {"--allow-empty",
       {"load", "import-ini", "import-json"},
       [](TOptions& O, std::string) { O.AllowEmpty = true; }},
  };
  return Table;
}

const TOptionRule* FindOption(std::string_view Name) {
  for (const TOptionRule& Rule : OptionRules())
    if (Rule.Name == Name) return &Rule;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Usage

std::string UsageLines(const TCommand& Command) {
  std::string Text;
  for (const TForm& Form : Command.Forms)
    Text += "usage: " + std::string(Program) + " [--case-sensitive] " + std::string(Command.Name) +
            " " + std::string(Form.Args) + "\n";
  return Text;
}

// The commands' lines of the help: the call, then its summary from column 40 on.
std::string CommandHelp(const TCommand& Command) {
  const std::string Indent(40, ' ');
  std::string Text;
  for (const TForm& Form : Command.Forms) {
    std::string Line = "  " + std::string(Program) + " " + std::string(Command.Name) + " " +
                       std::string(Form.Args);
    Line = Line.size() < Indent.size() ? Line + Indent.substr(Line.size()) : Line + "\n" + Indent;
    for (char C : Form.Summary) Line += C == '\n' ? "\n" + Indent : std::string(1, C);
    Text += Line + "\n";
  }
  return Text;
}

std::string FullHelp() {
  std::string Text = "usage: quorel [--case-sensitive] COMMAND ARGUMENTS...\n"
                     "\n"
                     "Reads, changes, converts and checks Quorel store files.\n"
                     "\n"
                     "Commands:\n";
  for (const TCommand& Command : Commands()) Text += CommandHelp(Command);
  Text +=
      "  quorel -h | --help | COMMAND --help      this usage, or the command's\n"
      "  quorel --version                      the version\n"
      "\n"
      "Options go before or after the command; \"--\" ends them, so that an argument after\n"
      "it may start with \"-\" (\"-\" alone is standard input or output):\n"
      "  --case-sensitive  match section and key names exactly (by default \"a\" to \"z\"\n"
      "                    match regardless of case)\n"
      "  --base64          dump: Base64 text instead of XML\n"
      "  --default TEXT    get: print TEXT, exit status 0, for a missing key or section\n"
      "                    or a FILE that does not exist yet\n"
      "  --allow-empty     load, import-ini, import-json: let blank text empty the store\n"
      "                    (refused otherwise: a failed producer most often gives it)\n"
      "\n"
      "Changing commands (set, put-file, load, compress, import-ini, import-json) create a\n"
      "FILE that does not exist and keep the form of one that does (compressed stays\n"
      "compressed). A FILE that exists but does not load completely is never written; an\n"
      "existing empty file is not a store and is refused the same way. Values and binary\n"
      "content pass through byte for byte; nothing is added to the output. FILE \"-\" is\n"
      "the store on standard input, for the commands that only read.\n"
      "\n"
      "Without --case-sensitive, names that differ only in case (\"Key\" and \"key\") are\n"
      "one name: changing commands refuse a FILE or text holding such names rather than\n"
      "merge them, and reading commands show them merged, saying so on standard error.\n"
      "\n"
      "INI files are \"[Section]\" and \"Key=Value\" lines; in values \\s \\n \\r \\t \\\\ stand\n"
      "for a space at either end, line breaks, a tab and a backslash. JSON is an array of\n"
      "{\"name\": ..., \"keys\": [{\"name\": ..., \"value\": ...}]} in store order. A name\n"
      "INI cannot carry fails export-ini, naming the entry.\n"
      "\n"
      "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";
  return Text;
}

const TCommand* FindCommand(std::string_view Name) {
  for (const TCommand& Command : Commands())
    if (Command.Name == Name) return &Command;
  return nullptr;
}

// The arguments that name files: FILE, and IN, OUT or TEXTFILE.
std::vector<std::string> FileArguments(const TCommand& Command, TArgs Args) {
  std::vector<std::string> Names = {Args[0]};
  if ((Command.Handler == GetFile || Command.Handler == PutFile) && Args.size() == 4)
    Names.push_back(Args[3]);
  // IN, OUT or TEXTFILE of the commands that may take one after FILE.
  if (Command.MaxArgs == 2 && Command.Handler != Compress && Args.size() == 2)
    Names.push_back(Args[1]);
  return Names;
}

void CheckUsage(const TCommand& Command, TArgs Args) {
  if (Args.size() < Command.MinArgs || Args.size() > Command.MaxArgs)
    throw TUsageError{"wrong number of arguments for " + std::string(Command.Name), &Command};
  // An empty name is most often an unset variable in a script.
  for (const std::string& Name : FileArguments(Command, Args))
    if (Name.empty()) throw TUsageError{"an empty file name", &Command};
  if (Command.Changes && Args[0] == "-")
    throw TUsageError{std::string(Command.Name) +
                          " changes FILE, so FILE must name a file (\"-\" is standard input)",
                      &Command};
  if (Command.Handler == Compress && Args[1] != "on" && Args[1] != "off")
    throw TUsageError{"compress takes on or off, not " + quorel::QuoteName(Args[1]), &Command};
}

// The command line taken apart: the words that are not options, and the options given.
struct TLine {
  std::vector<std::string> Words;
  std::vector<std::pair<const TOptionRule*, std::string>> Options;
  bool Help = false;
  bool Version = false;
  std::optional<std::string> Error; // the first thing wrong; -h and --version win over it
};

TLine Parse(const std::vector<std::string>& Line) {
  TLine Parsed;
  bool Ended = false;
  for (std::size_t At = 0; At < Line.size(); ++At) {
    const std::string& Word = Line[At];
    if (Ended || Word == "-" || !Word.starts_with("-")) {
      Parsed.Words.push_back(Word);
    } else if (Word == "--") {
      Ended = true;
    } else if (Word == "-h" || Word == "--help") {
      Parsed.Help = true;
    } else if (Word == "--version") {
      Parsed.Version = true;
    } else {
      // "--name=value" and "--name value" both give a value.
      const std::size_t Equals = Word.starts_with("--") ? Word.find('=') : std::string::npos;
      const std::string Name = Word.substr(0, Equals);
      const TOptionRule* Rule = FindOption(Name);
      std::string Value;
      if (!Rule) {
        Parsed.Error = Parsed.Error.value_or("unknown option " + quorel::QuoteName(Word));
        continue;
      }
      if (Equals != std::string::npos) {
        if (!Rule->TakesValue) Parsed.Error = Parsed.Error.value_or(Name + " takes no value");
        Value = Word.substr(Equals + 1);
      } else if (Rule->TakesValue) {
        if (At + 1 == Line.size()) {
          Parsed.Error = Parsed.Error.value_or(Name + " needs a value");
          continue;
        }
        Value = Line[++At];
      }
      Parsed.Options.emplace_back(Rule, std::move(Value));
    }
  }
  return Parsed;
}

int Run(const std::vector<std::string>& Line) {
  TLine Parsed = Parse(Line);
  const TCommand* Command = Parsed.Words.empty() ? nullptr : FindCommand(Parsed.Words[0]);
  if (Parsed.Help) {
    WriteOut(Command ? UsageLines(*Command) + "\n" + CommandHelp(*Command) : FullHelp());
    return 0;
  }
  if (Parsed.Version) {
    WriteOut(std::string(Program) + " " + QUOREL_VERSION + "\n");
    return 0;
  }
  if (Parsed.Error) throw TUsageError{*Parsed.Error, Command};
  if (Parsed.Words.empty()) throw TUsageError{"no command given"};
  if (!Command) throw TUsageError{"unknown command " + quorel::QuoteName(Parsed.Words[0])};
  TOptions Options;
  for (auto& [Rule, Value] : Parsed.Options) {
    if (!Rule->Commands.empty() && std::find(Rule->Commands.begin(), Rule->Commands.end(),
                                             Command->Name) == Rule->Commands.end())
      throw TUsageError{std::string(Rule->Name) + " is no option of " + std::string(Command->Name),
                        Command};
    Rule->Apply(Options, std::move(Value));
  }
  const std::vector<std::string> Args(Parsed.Words.begin() + 1, Parsed.Words.end());
  CheckUsage(*Command, Args);
  Command->Handler(Options, Args);
  return 0;
}

} // namespace

int main(int Argc, char** Argv) {
  quorel::UseBinaryStandardStreams();
  try {
    const std::vector<std::string> Words = quorel::ProgramArguments(Argc, Argv);
    return Run(std::vector<std::string>(Words.begin() + (Words.empty() ? 0 : 1), Words.end()));
  } catch (const TUsageError& E) {
    std::string Text = std::string(Program) + ": " + OneLine(E.Reason) + "\n";
    Text += E.Command ? UsageLines(*E.Command)
                      : "usage: quorel [--case-sensitive] COMMAND ARGUMENTS... "
                        "(quorel --help lists the commands)\n";
    std::fputs(Text.c_str(), stderr);
    return 2;
  } catch (const TFailure& E) {
    std::fputs((std::string(Program) + ": " + OneLine(E.Reason) + "\n").c_str(), stderr);
    return 1;
  } catch (const std::bad_alloc&) {
    std::fputs("quorel: out of memory while carrying out the command\n", stderr);
    return 1;
  } catch (const std::exception& E) {
    std::fputs((std::string(Program) + ": " + OneLine(E.what()) + "\n").c_str(), stderr);
    return 1;
  }
}
