// The store as an INI file, in the form GLib's GKeyFile reads and writes.
#include "Interchange.h"

#include <stdexcept>

namespace quorel::tool {

namespace {

bool IsSpaceOrTab(char C) {
  return C == ' ' || C == '\t';
}

bool IsControl(char C) {
  // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
  // count as control characters.
  return static_cast<unsigned char>(C) < 0x20 || C == 0x7F;
}

std::string_view TrimSpaces(std::string_view S) {
  while (!S.empty() && IsSpaceOrTab(S.front())) S.remove_prefix(1);
  while (!S.empty() && IsSpaceOrTab(S.back())) S.remove_suffix(1);
  return S;
}

// Why Name cannot stand in an INI file, or "" when it can. Names have no escapes; a reader
// would split, trim or skip these.
std::string_view NameProblem(std::string_view Name, bool IsKey) {
  if (Name.empty()) return "is empty";
  for (char C : Name) {
    // Tested before IsControl, which also matches these two, so that the message names the line
    // break.
    if (C == '\n' || C == '\r') return "holds a line break";
    if (IsControl(C)) return "holds a control character";
    if (C == '[' || C == ']') return "holds \"[\" or \"]\"";
    if (IsKey && C == '=') return "holds \"=\"";
  }
  // Only keys need these checks: a section name stands between brackets, so ImportIni keeps its
  // outer blanks and cannot take it for a comment.
  if (IsKey) {
    if (IsSpaceOrTab(Name.front()) || IsSpaceOrTab(Name.back())) return "starts or ends in a blank";
    if (Name.front() == '#' || Name.front() == ';') return "starts like a comment";
  }
  return {};
}

// Appends Value escaped so that Unescape gives it back. Only leading and trailing spaces become
// "\s": for two spaces, "a b" and one space, Lead is 2 and Trail is 5, giving "\s\sa b\s". Tabs
// are escaped wherever they stand.
void AppendValue(std::string& Out, std::string_view Value) {
  // Readers drop blanks after "=", and some at the end of the line too: spaces there are "\s".
  std::size_t Lead = 0;
  while (Lead < Value.size() && Value[Lead] == ' ') ++Lead;
  // Stopping at Lead keeps the two runs apart; in a value of spaces alone, Lead is already the
  // size and each space is escaped.
  std::size_t Trail = Value.size();
  while (Trail > Lead && Value[Trail - 1] == ' ') --Trail;
  for (std::size_t I = 0; I < Value.size(); ++I) {
    const char C = Value[I];
    switch (C) {
    case '\\':
      Out += "\\\\";
      break;
    case '\n':
      Out += "\\n";
      break;
    case '\r':
      Out += "\\r";
      break;
    case '\t':
      Out += "\\t";
      break;
    case ' ':
      Out += (I < Lead || I >= Trail) ? "\\s" : " ";
      break;
    default:
      Out += C;
    }
  }
}

std::string Unescape(std::string_view Value) {
  std::string Out;
  Out.reserve(Value.size());
  for (std::size_t I = 0; I < Value.size(); ++I) {
    // A backslash that ends the value has nothing to escape and is kept, which also keeps Value[I
    // + 1] below in range.
    if (Value[I] != '\\' || I + 1 == Value.size()) {
      Out += Value[I];
      continue;
    }
    switch (Value[I + 1]) {
    case 's':
      Out += ' ';
      break;
    case 'n':
      Out += '\n';
      break;
    case 'r':
      Out += '\r';
      break;
    case 't':
      Out += '\t';
      break;
    case '\\':
      Out += '\\';
      break;
    default:
      Out += '\\';
      continue; // not an escape: the next character is read as itself
    }
    // Steps over the escaped character, so the second backslash of a pair cannot start another
    // escape: "\\n" gives a backslash and "n", not a line break.
    ++I;
  }
  return Out;
}

[[noreturn]] void BadLine(std::size_t Number, const std::string& Reason) {
  throw std::runtime_error("line " + std::to_string(Number) + ": " + Reason);
}

} // namespace

// Returns the whole text or throws at the first name that INI cannot carry, so a caller never gets
// part of a store.
std::string ExportIni(TQuorel& Store) {
  std::string Out;
  for (int S = 0; S < Store.SectionCount(); ++S) {
    TQuorelSection& Section = Store.Sections(S);
    if (std::string_view Problem = NameProblem(Section.Name(), false); !Problem.empty())
      throw std::runtime_error("section " + quorel::QuoteName(Section.Name()) + " " +
                               std::string(Problem) + "; INI cannot carry that name");
    if (S > 0) Out += '\n';
    Out += '[';
    Out += Section.Name();
    Out += "]\n";
    for (int K = 0; K < Section.KeyCount(); ++K) {
      TQuorelKey& Key = Section.Keys(K);
      if (std::string_view Problem = NameProblem(Key.Name(), true); !Problem.empty())
        throw std::runtime_error("key " + quorel::QuoteName(Key.Name()) + " in section " +
                                 quorel::QuoteName(Section.Name()) + " " + std::string(Problem) +
                                 "; INI cannot carry that name");
      Out += Key.Name();
      Out += '=';
      AppendValue(Out, Key.AsString());
      Out += '\n';
    }
  }
  return Out;
}

// Fills Store line by line after clearing it; when BadLine throws, Store holds the entries read
// before that line.
void ImportIni(std::string_view Text, TQuorel& Store) {
  Store.Clear();
  TQuorelSection* Section = nullptr;
  std::size_t Number = 0;
  // A byte-order mark some editors put first.
  if (Text.starts_with("\xEF\xBB\xBF")) Text.remove_prefix(3);
  while (!Text.empty()) {
    // Counts blank and comment lines too, so the number in a message matches the line in the text.
    ++Number;
    const std::size_t End = Text.find('\n');
    std::string_view Line = Text.substr(0, End);
    // A last line without a line feed takes all that remains; npos + 1 would wrap to 0 and the
    // loop would never end.
    Text.remove_prefix(End == std::string_view::npos ? Text.size() : End + 1);
    if (Line.ends_with('\r')) Line.remove_suffix(1);
    while (!Line.empty() && IsSpaceOrTab(Line.front())) Line.remove_prefix(1);
    if (Line.empty() || Line.front() == '#' || Line.front() == ';') continue;
    if (Line.front() == '[') {
      const std::string_view Header = TrimSpaces(Line);
      // Three characters are the least that hold a name, so "[]" is refused.
      if (!Header.ends_with(']') || Header.size() < 3)
        BadLine(Number, "a section line is \"[\", a name, then \"]\"");
      Section = &Store.Section(Header.substr(1, Header.size() - 2));
      continue;
    }
    // The first "=" splits the line: "a=b=c" is key "a" with value "b=c".
    const std::size_t Equals = Line.find('=');
    if (Equals == std::string_view::npos)
      BadLine(Number, "neither a section, a key with \"=\", nor a comment");
    const std::string_view Name = TrimSpaces(Line.substr(0, Equals));
    if (Name.empty()) BadLine(Number, "a key without a name");
    if (!Section) BadLine(Number, "a key before the first section");
    std::string_view Value = Line.substr(Equals + 1);
    while (!Value.empty() && IsSpaceOrTab(Value.front())) Value.remove_prefix(1);
    // Unescaping comes after the blanks are dropped, so leading spaces written as "\s" survive.
    Section->Key(Name).SetAsString(Unescape(Value));
  }
}

} // namespace quorel::tool
