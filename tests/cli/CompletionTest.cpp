// The bash completion on a store whose names are hostile: command substitutions, backquotes,
// variables, quotes, blanks, globs. Completing never runs any of it, and what it inserts makes
// the command line carry exactly the name, in a real interactive bash as well.
#include "CliSupport.h"

namespace quorel::clitest {
namespace {

// Each makes the file "marker" if a shell ever evaluates it.
const std::vector<std::string> HostileNames = {
    "My Section",
    "$(touch marker)",
    "`touch marker`",
    "Dollar$HOME",
    "it's",
    "say \"hi\"",
    "*",
    "a?[b]",
    "back\\slash",
    "semi;touch marker",
    "Window",
    "a=b",
    "user@host:/$(touch marker)",
};

class Completion : public TToolTest {
protected:
  void SetUp() override {
    TToolTest::SetUp();
    QUOREL_POSIX_ONLY("bash to run the completion script");
    // Key "k <name>" with value "v<index>" in each section.
    for (std::size_t I = 0; I < HostileNames.size(); ++I) {
      TResult R = Exec(QUOREL_EXE,
                       {"set", "--", "evil.quorel", HostileNames[I], "k " + HostileNames[I],
                        "v" + std::to_string(I)},
                       Work, Io, "");
      ASSERT_EQ(R.Status, 0) << R.Err;
    }
    fs::copy_file(Work / "evil.quorel", Work / "my store.quorel");
    WriteBytes(Work / "$(touch marker).quorel", "");
  }
  void TearDown() override {
    EXPECT_FALSE(fs::exists(Work / "marker")) << "a name was evaluated";
    TToolTest::TearDown();
  }

  // What _quorel offers for the words of the line as bash hands them over (the last one at the
  // cursor), each followed by a newline.
  // With Line, COMP_LINE and COMP_POINT hold the words joined by blanks too, as bash sets them
  // (its COMP_WORDS would be split at "=", ":" and "@" as well).
  TResult Complete(const std::vector<std::string>& Words, bool Line) {
    const std::string Script = std::string(R"SH(
. "$1"; shift
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
)SH") + (Line ? "COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n" : "") +
                               R"SH(
_quorel
for w in "${COMPREPLY[@]}"; do printf '%s\n' "$w"; done
)SH";
    const std::string ToolDir = fs::path(QUOREL_EXE).parent_path().string();
    std::vector<std::string> Args = {"-c",
                                     "export LC_ALL=C.UTF-8 PATH=" + ToolDir + ":$PATH; " + Script,
                                     "bash", QUOREL_COMPLETION};
    Args.insert(Args.end(), Words.begin(), Words.end());
    return Exec("/bin/bash", Args, Work, Io, "");
  }
};

TEST_F(Completion, HostileNamesAreOfferedQuotedAndNeverRun) {
  struct TCase {
    std::vector<std::string> Words;
    std::string Offered;
  };
  const std::string E = "evil.quorel";
  const std::vector<TCase> Cases = {
      {{"quorel", "get", E, ""},
       "My\\ Section\n\\$\\(touch\\ marker\\)\n\\`touch\\ marker\\`\nDollar\\$HOME\nit\\'s\n"
       "say\\ \\\"hi\\\"\n\\*\na\\?\\[b\\]\nback\\\\slash\nsemi\\;touch\\ marker\nWindow\n"
       "a=b\nuser@host:/\\$\\(touch\\ marker\\)\n"},
      {{"quorel", "get", E, "\\$"}, "\\$\\(touch\\ marker\\)\n"},
      {{"quorel", "get", E, "\\`"}, "\\`touch\\ marker\\`\n"},
      {{"quorel", "set", E, "say\\ \\\""}, "say\\ \\\"hi\\\"\n"},
      // The tool's case rule: "a" to "z" regardless of case unless --case-sensitive.
      {{"quorel", "get", E, "win"}, "Window\n"},
      {{"quorel", "get", E, "WIN"}, "Window\n"},
      {{"quorel", "--case-sensitive", "get", E, "win"}, ""},
      {{"quorel", "get", E, "my\\ s"}, "My\\ Section\n"},
      // A section typed in any quoted form is the section itself.
      {{"quorel", "get", E, "My\\ Section", ""}, "k\\ My\\ Section\n"},
      {{"quorel", "get", E, "'My Section'", "K"}, "k\\ My\\ Section\n"},
      {{"quorel", "get", E, "\"My Section\"", ""}, "k\\ My\\ Section\n"},
      {{"quorel", "get", E, "$'My Section'", ""}, "k\\ My\\ Section\n"},
      {{"quorel", "get", E, "\\$\\(touch\\ marker\\)", ""}, "k\\ \\$\\(touch\\ marker\\)\n"},
      {{"quorel", "get", E, "\\`touch\\ marker\\`", ""}, "k\\ \\`touch\\ marker\\`\n"},
      {{"quorel", "get", E, "Dollar\\$HOME", ""}, "k\\ Dollar\\$HOME\n"},
      {{"quorel", "get", E, "\"Dollar\\$HOME\"", ""}, "k\\ Dollar\\$HOME\n"},
      {{"quorel", "get", E, "'Dollar$HOME'", ""}, "k\\ Dollar\\$HOME\n"},
      {{"quorel", "get", E, "\\*", ""}, "k\\ \\*\n"},
      {{"quorel", "get", E, "back\\\\slash", ""}, "k\\ back\\\\slash\n"},
      // Bash replaces only what follows the last "=", ":" or "@" of the word.
      {{"quorel", "get", E, "a="}, "b\n"},
      {{"quorel", "get", E, "user@host:"}, "/\\$\\(touch\\ marker\\)\n"},
      {{"quorel", "get", E, "user@"}, "host:/\\$\\(touch\\ marker\\)\n"},
      {{"quorel", "get", E, "a=b", "k"}, "k\\ a=b\n"},
      {{"quorel", "get", E, "'a=b'", "k"}, "k\\ a=b\n"},
      // The file's own name quoted.
      {{"quorel", "list", "my\\ store.quorel", "Win"}, "Window\n"},
      {{"quorel", "list", "'my store.quorel'", "Win"}, "Window\n"},
      // Files with such names are quoted the same way.
      {{"quorel", "check", "\\$"}, "\\$\\(touch\\ marker\\).quorel\n"},
      {{"quorel", "check", "my"}, "my\\ store.quorel\n"},
  };
  for (const TCase& C : Cases) {
    std::string Line;
    for (const std::string& Word : C.Words) Line += " " + Word;
    SCOPED_TRACE(Line);
    for (const bool Line : {false, true}) {
      SCOPED_TRACE(Line ? "with COMP_LINE" : "COMP_WORDS alone");
      TResult R = Complete(C.Words, Line);
      EXPECT_EQ(R.Status, 0) << R.Err;
      EXPECT_EQ(R.Err, "");
      EXPECT_EQ(R.Out, C.Offered);
      ASSERT_FALSE(fs::exists(Work / "marker")) << "evaluated a name";
    }
  }
}

// A real interactive bash on a terminal: for each section, a prefix and Tab, then "k" and Tab,
// then Enter. The command that runs must get exactly that section and key: it prints its value.
TEST_F(Completion, InteractiveBashRunsExactlyTheCompletedNames) {
  struct TTyped {
    std::string Section; // typed before Tab, matching one section only
    std::string Key;     // typed after it
    std::size_t Index;
  };
  const std::vector<TTyped> Typed = {
      {"wi", "k\t", 10},
      {"My", "k\t", 0},
      {"\\$", "k\t", 1},
      // After a backquote anywhere on the line bash takes what follows for the command inside
      // it and calls no completion of quorel's: the key is typed out.
      {"\\`", "k\\ \\`touch\\ marker\\`", 2},
      {"Do", "k\t", 3},
      {"it", "k\t", 4},
      {"sa", "k\t", 5},
      {"\\*", "k\t", 6},
      {"a\\?", "k\t", 7},
      {"ba", "k\t", 8},
      {"se", "k\t", 9},
      {"a=", "k\t", 11},
      {"us", "k\t", 12},
      {"user@host:", "k\t", 12},
  };
  std::string Keys;
  std::string Expected;
  for (const TTyped& T : Typed) {
    Keys += "quorel get evil.quorel " + T.Section + "\t" + T.Key + "; echo \"<<$?>>\"\n";
    Expected += "v" + std::to_string(T.Index) + "<<0>>\n";
  }
#if !defined(_WIN32)
  // Runs bash on a terminal of its own, types the keys, and prints the lines the commands
  // printed. The reads are bounded: a completion that hangs ends the test.
  constexpr const char* Terminal = R"PY(
import os, pty, re, sys, time, select
completion, tooldir, keys = sys.argv[1], sys.argv[2], sys.argv[3]
pid, fd = pty.fork()
if pid == 0:
    os.environ.update(PATH=tooldir + ':' + os.environ['PATH'], INPUTRC='/dev/null',
                      LC_ALL='C.UTF-8', PS1='$ ', TERM='dumb')
    os.execv('/bin/bash', ['bash', '--norc', '--noprofile', '-i'])
out = b''
def pump(seconds, done=lambda: False):
    global out
    end = time.time() + seconds
    while not done() and time.time() < end:
        if select.select([fd], [], [], 0.02)[0]:
            try:
                out += os.read(fd, 65536)
            except OSError:
                return
def results():
    return re.findall(rb'^(?:v[0-9]+)?<<[0-9]+>>\r?$', out, re.M)
# One command line at a time, each once the one before has ended: keys typed ahead while a
# command runs would be echoed into its output.
def send(text):
    for line in text.splitlines(True):
        before = len(results())
        os.write(fd, line.encode())
        if line.endswith('"<<$?>>"\n'):
            pump(30, lambda: len(results()) > before)
send(". '%s'; bind 'set bell-style none'; echo READY\n" % completion)
pump(30, lambda: b'READY\r\n' in out)
send(keys)
os.kill(pid, 9)
os.waitpid(pid, 0)
for line in results():
    sys.stdout.buffer.write(line.rstrip(b'\r') + b'\n')
)PY";
  const std::string ToolDir = fs::path(QUOREL_EXE).parent_path().string();
  TResult R = Exec(QUOREL_PYTHON, {"-c", Terminal, QUOREL_COMPLETION, ToolDir, Keys}, Work, Io, "");
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, Expected);
#endif
}

} // namespace
} // namespace quorel::clitest
