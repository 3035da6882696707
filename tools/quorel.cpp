// quorel: reads, changes, converts and checks store files from scripts and terminals.
//
// A thin layer over the store's public API. Every command loads the file with auto-save off;
// changing commands save once, explicitly, so that the result of the save is checked and a file
// that did not load completely is never written.

#include "Quorel.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <span>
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

std::string Quoted(std::string_view Name) {
  return "\"" + std::string(Name) + "\"";
}

// ---------------------------------------------------------------------------------------------
// Standard streams, byte for byte

void WriteOut(std::string_view Bytes) {
  if (!Bytes.empty() && std::fwrite(Bytes.data(), 1, Bytes.size(), stdout) != Bytes.size())
    throw TFailure{"cannot write to standard output"};
  if (std::fflush(stdout) != 0) throw TFailure{"cannot write to standard output"};
}

void ReadIn(TMemoryStream& Dest) {
  char Buffer[65536];
  Dest.Clear();
  for (;;) {
    std::size_t Got = std::fread(Buffer, 1, sizeof Buffer, stdin);
    if (Got > 0) Dest.Write(Buffer, Got);
    if (Got < sizeof Buffer) break;
  }
  if (std::ferror(stdin)) throw TFailure{"cannot read standard input"};
  Dest.SetPosition(0);
}

// The whole content of Name, or of standard input for "-".
void ReadSource(const std::string& Name, TMemoryStream& Dest) {
  if (Name == "-") return ReadIn(Dest);
  try {
    Dest.LoadFromFile(Name);
  } catch (const std::exception& E) {
    Fail(Name, E.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Opening and saving stores

enum class TPurpose { Read, Change };

bool Missing(const std::string& File) {
  std::error_code Ec;
  return std::filesystem::status(File, Ec).type() == std::filesystem::file_type::not_found;
}

// Loads File into Store. A missing file is an error for reading commands and a new, empty store
// for changing ones; anything that exists must load completely. Returns whether File existed.
bool Open(TQuorel& Store, const TOptions& Options, const std::string& File, TPurpose Purpose) {
  Store.SetAutoSave(false);
  // Set before loading: a load merges repeated sections by name, under the case rule.
  Store.SetIgnoreCase(!Options.CaseSensitive);
  if (Missing(File)) {
    if (Purpose == TPurpose::Read) Fail(File, "no such file");
    return false;
  }
  if (!Store.LoadFromFile(File)) {
    if (Purpose == TPurpose::Change)
      Fail(File, OneLine(Store.LastError()) + " (file left as it was)");
    Fail(File, OneLine(Store.LastError()));
  }
  return true;
}

void Save(TQuorel& Store, const std::string& File) {
  if (!Store.SaveToFile(File)) Fail(File, OneLine(Store.LastError()));
}

TQuorelSection& FindSection(TQuorel& Store, const std::string& File, const std::string& Name) {
  TQuorelSection* Section = Store.FindSection(Name);
  if (!Section) Fail(File, "no such section " + OneLine(Quoted(Name)));
  return *Section;
}

TQuorelKey& FindKey(TQuorel& Store, const std::string& File, const std::string& SectionName,
                    const std::string& KeyName) {
  TQuorelKey* Key = FindSection(Store, File, SectionName).FindKey(KeyName);
  if (!Key)
    Fail(File,
         "no such key " + OneLine(Quoted(KeyName)) + " in section " + OneLine(Quoted(SectionName)));
  return *Key;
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
  TQuorel Store("");
  Open(Store, Options, Args[0], TPurpose::Read);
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
  TQuorel Store("");
  Open(Store, Options, Args[0], TPurpose::Read);
  TQuorelKey& Key = FindKey(Store, Args[0], Args[1], Args[2]);
  TMemoryStream& Content = Key.AsStream();
  // Every key in a loaded store has a value, so an empty stream means a text value: writing an
  // empty file for it would hide the mistake.
  if (Content.Size() == 0)
    Fail(Args[0], "key " + OneLine(Quoted(Args[2])) + " holds text, not binary content");
  if (Args[3] == "-") return WriteOut(Content.View());
  try {
    Content.SaveToFile(Args[3]);
  } catch (const std::exception& E) {
    Fail(Args[3], E.what());
  }
}

void PutFile(const TOptions& Options, TArgs Args) {
  TQuorel Store("");
  Open(Store, Options, Args[0], TPurpose::Change);
  TQuorelKey& Key = Store.Section(Args[1]).Key(Args[2]);
  // Drop the old value first: an empty stream alone would bring the old text back, while an
  // empty input must leave an empty key, which the save removes.
  Key.SetAsString("");
  ReadSource(Args[3], Key.AsStream());
  Save(Store, Args[0]);
}

void Dump(const TOptions& Options, TArgs Args) {
  TQuorel Store("");
  Open(Store, Options, Args[0], TPurpose::Read);
  try {
    if (Args.size() == 2) return WriteOut(Store.SaveToBase64());
    // With Compress on the text form would be Base64; auto-save is off, so this writes nothing.
    Store.SetCompress(false);
    WriteOut(Store.SaveToString());
  } catch (const std::runtime_error& E) {
    Fail(Args[0], E.what());
  }
}

void Load(const TOptions& Options, TArgs Args) {
  TQuorel Store("");
  bool Existed = Open(Store, Options, Args[0], TPurpose::Change);
  bool Compressed = Store.Compress();
  TMemoryStream Text;
  std::string Source = Args.size() == 2 ? Args[1] : "-";
  ReadSource(Source, Text);
  if (!Store.LoadFromString(std::string(Text.View())))
    Fail(Source == "-" ? "standard input" : Source, OneLine(Store.LastError()));
  // An existing file keeps its form; a new one takes the form the text carried.
  if (Existed) Store.SetCompress(Compressed);
  Save(Store, Args[0]);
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
       {{"FILE SECTION KEY", "the key's value, its bytes exactly, nothing added"}},
       3,
       3,
       Get},
      {"set",
       {{"FILE SECTION KEY VALUE", "write VALUE; an empty VALUE deletes the key"}},
       4,
       4,
       Set},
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
       PutFile},
      {"dump",
       {{"FILE [--base64]",
         "the whole store as its XML text (or Base64 text)\non standard output"}},
       1,
       2,
       Dump},
      {"load",
       {{"FILE [TEXTFILE]", "replace FILE's content with the store in XML or Base64\n"
                            "text read from TEXTFILE or standard input"}},
       1,
       2,
       Load},
      {"compress",
       {{"FILE on|off", "rewrite FILE in the compressed container\nor as plain XML"}},
       2,
       2,
       Compress},
      {"check",
       {{"FILE", "exit 0 when FILE loads completely;\nsay what is wrong otherwise"}},
       1,
       1,
       Check},
  };
  return Table;
}

// ---------------------------------------------------------------------------------------------
// Usage

constexpr std::string_view Program = "quorel";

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
  Text += "  quorel --help | quorel COMMAND --help  this usage\n"
          "\n"
          "Options:\n"
          "  --case-sensitive  match section and key names exactly (by default \"a\" to \"z\"\n"
          "                    match regardless of case); give it before the command\n"
          "\n"
          "Changing commands (set, put-file, load, compress) create a FILE that does not exist\n"
          "and keep the form of one that does (compressed stays compressed). A FILE that exists\n"
          "but does not load completely is never written; an existing empty file is not a\n"
          "store and is refused the same way. Values and binary content pass through byte for\n"
          "byte; nothing is added to the output.\n"
          "\n"
          "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";
  return Text;
}

const TCommand* FindCommand(std::string_view Name) {
  for (const TCommand& Command : Commands())
    if (Command.Name == Name) return &Command;
  return nullptr;
}

void CheckUsage(const TCommand& Command, TArgs Args) {
  if (Args.size() < Command.MinArgs || Args.size() > Command.MaxArgs)
    throw TUsageError{"wrong number of arguments for " + std::string(Command.Name), &Command};
  if (Command.Handler == Dump && Args.size() == 2 && Args[1] != "--base64")
    throw TUsageError{"unknown option " + Quoted(Args[1]) + " for dump", &Command};
  if (Command.Handler == Compress && Args[1] != "on" && Args[1] != "off")
    throw TUsageError{"compress takes on or off, not " + Quoted(Args[1]), &Command};
}

int Run(std::vector<std::string> Line) {
  TOptions Options;
  std::size_t At = 0;
  // Global options stand before the command; everything after it is its arguments, so that a
  // value may look like an option.
  for (; At < Line.size() && Line[At].starts_with("-"); ++At) {
    if (Line[At] == "--help") {
      WriteOut(FullHelp());
      return 0;
    }
    if (Line[At] == "--case-sensitive")
      Options.CaseSensitive = true;
    else
      throw TUsageError{"unknown option " + Quoted(Line[At])};
  }
  if (At == Line.size()) throw TUsageError{"no command given"};
  const TCommand* Command = FindCommand(Line[At]);
  if (!Command) throw TUsageError{"unknown command " + Quoted(Line[At])};
  std::vector<std::string> Args(Line.begin() + static_cast<std::ptrdiff_t>(At) + 1, Line.end());
  if (!Args.empty() && Args[0] == "--help") {
    WriteOut(UsageLines(*Command) + "\n" + CommandHelp(*Command));
    return 0;
  }
  if (!Args.empty() && Args[0] == "--case-sensitive")
    throw TUsageError{"--case-sensitive goes before the command", Command};
  CheckUsage(*Command, Args);
  Command->Handler(Options, Args);
  return 0;
}

} // namespace

int main(int Argc, char** Argv) {
  try {
    return Run(std::vector<std::string>(Argv + 1, Argv + Argc));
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
  } catch (const std::exception& E) {
    std::fputs((std::string(Program) + ": " + OneLine(E.what()) + "\n").c_str(), stderr);
    return 1;
  }
}
