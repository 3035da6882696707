// Mistakes a script or a person makes with the tool, which must never cost data: writing onto
// the store itself, names that differ only in case, "-" where a file is changed, a store that
// does not exist yet, and a slow producer that would hold other writers up.
#include "../helpers/Processes.h"
#include "CliSupport.h"

#if !defined(_WIN32)
#include <sys/ioctl.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <iostream>
#include <thread>

namespace quorel::clitest {
namespace {

class CliGuards : public TToolTest {
protected:
  TResult Quorel(const std::vector<std::string>& Args, const std::string& Input = "") {
    return Exec(QUOREL_EXE, Args, Work, Io, Input);
  }
  void Ok(const std::vector<std::string>& Args, const std::string& Input = "") {
    TResult R = Quorel(Args, Input);
    ASSERT_EQ(R.Status, 0) << Args[0] << ": " << R.Err;
  }
  // store.quorel: a text key and binary content.
  void MakeStore() {
    Ok({"set", "store.quorel", "Main", "Width", "640"});
    Ok({"put-file", "store.quorel", "Bin", "Data", "-"}, std::string("\0\1bin\r\n", 7));
  }
  // case.quorel: keys "Key" and "key" in section "S", made with --case-sensitive.
  void MakeCaseStore() {
    Ok({"--case-sensitive", "set", "case.quorel", "S", "Key", "upper"});
    Ok({"--case-sensitive", "set", "case.quorel", "S", "key", "lower"});
  }
  std::string Bytes(const std::string& File) { return ReadBytes(Work / File); }
};

// Every command that writes OUT refuses the store under any of its names, and leaves it.
TEST_F(CliGuards, OutNamingTheStoreIsRefused) {
  MakeStore();
  std::vector<std::string> Outs = {"store.quorel", "./store.quorel", "hard",
                                   (Work / "store.quorel").string()};
  fs::create_hard_link(Work / "store.quorel", Work / "hard");
#if defined(_WIN32)
  // Names differing only in case or in the separator name the same file here.
  Outs.insert(Outs.end(), {".\\store.quorel", "Store.QUOREL", "..\\work\\STORE.quorel"});
  std::error_code Linked;
  fs::create_symlink("store.quorel", Work / "link", Linked); // needs a privilege on Windows
  const bool HasLink = !Linked;
#else
  fs::create_symlink("store.quorel", Work / "link");
  const bool HasLink = true;
#endif
  if (HasLink) Outs.push_back("link");
  const std::string Before = Bytes("store.quorel");
  const std::vector<std::vector<std::string>> Commands = {
      {"get-file", "store.quorel", "Bin", "Data"},
      {"export-ini", "store.quorel"},
      {"export-json", "store.quorel"},
  };
  for (const auto& Command : Commands)
    for (const std::string& Out : Outs) {
      SCOPED_TRACE(Command[0] + " onto " + Out);
      std::vector<std::string> Args = Command;
      Args.push_back(Out);
      TResult R = Quorel(Args);
      EXPECT_EQ(R.Status, 1);
      EXPECT_NE(R.Err.find("the store file itself"), std::string::npos) << R.Err;
      EXPECT_EQ(Bytes("store.quorel"), Before);
      EXPECT_EQ(Bytes("hard"), Before);
      EXPECT_EQ(fs::is_symlink(Work / "link"), HasLink);
    }
  // A store reached through a link of its own is still the store.
  if (!HasLink) {
    std::cout << "[ NOTE     ] no symbolic link could be made here (Windows grants that right to "
                 "few); its cases are left out\n";
    return;
  }
  TResult R = Quorel({"export-json", "link", "store.quorel"});
  EXPECT_EQ(R.Status, 1) << R.Err;
  EXPECT_EQ(Bytes("store.quorel"), Before);
}

// Without --case-sensitive a changing command would merge "Key" and "key" and lose one: it
// refuses, naming them, and the file stays. With the option both stay.
TEST_F(CliGuards, ChangingCommandsRefuseNamesThatDifferOnlyInCase) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Input;
  };
  const std::vector<TCase> Cases = {
      {{"set", "case.quorel", "S", "Other", "x"}, ""},
      {{"set", "case.quorel", "T", "New", "x"}, ""},
      {{"put-file", "case.quorel", "Bin", "Data", "-"}, "bytes"},
      {{"compress", "case.quorel", "on"}, ""},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Args[0] + " " + C.Args[2]);
    fs::remove(Work / "case.quorel");
    MakeCaseStore();
    const std::string Before = Bytes("case.quorel");
    TResult R = Quorel(C.Args, C.Input);
    EXPECT_EQ(R.Status, 1);
    EXPECT_NE(R.Err.find("keys \"Key\" and \"key\" in section \"S\""), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("--case-sensitive"), std::string::npos) << R.Err;
    EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << R.Err;
    EXPECT_EQ(Bytes("case.quorel"), Before);

    std::vector<std::string> Exact = C.Args;
    Exact.insert(Exact.begin(), "--case-sensitive");
    Ok(Exact, C.Input);
    EXPECT_EQ(Quorel({"--case-sensitive", "get", "case.quorel", "S", "Key"}).Out, "upper");
    EXPECT_EQ(Quorel({"--case-sensitive", "get", "case.quorel", "S", "key"}).Out, "lower");
  }
  // Sections too, and the default rule still matches regardless of case once nothing collides.
  Ok({"--case-sensitive", "set", "sections.quorel", "Window", "W", "1"});
  Ok({"--case-sensitive", "set", "sections.quorel", "window", "H", "2"});
  TResult R = Quorel({"set", "sections.quorel", "Window", "W", "3"});
  EXPECT_EQ(R.Status, 1);
  EXPECT_NE(R.Err.find("sections \"Window\" and \"window\""), std::string::npos) << R.Err;
  Ok({"set", "plain.quorel", "Window", "W", "1"});
  Ok({"set", "plain.quorel", "WINDOW", "w", "2"});
  EXPECT_EQ(Quorel({"--case-sensitive", "list", "plain.quorel", "Window"}).Out, "W\n");
  EXPECT_EQ(Quorel({"get", "plain.quorel", "window", "W"}).Out, "2");
}

// Text whose names differ only in case would lose entries on the way in: refused unless
// --case-sensitive, and FILE, new or not, stays as it was.
TEST_F(CliGuards, ImportsRefuseTextWhoseNamesDifferOnlyInCase) {
  MakeCaseStore();
  const std::string Xml = Quorel({"--case-sensitive", "dump", "case.quorel"}).Out;
  const std::string Json = Quorel({"--case-sensitive", "export-json", "case.quorel"}).Out;
  struct TCase {
    std::string Command;
    std::string Text;
    std::string Named;
    std::string Kept; // what --case-sensitive keeps, as INI
  };
  const std::string KeyAndKey = "[S]\nKey=upper\nkey=lower\n";
  const std::vector<TCase> Cases = {
      {"import-ini", "[A]\nK=1\nk=2\n", "keys \"K\" and \"k\" in section \"A\"", "[A]\nK=1\nk=2\n"},
      {"import-ini", "[A]\nx=1\n[a]\ny=2\n", "sections \"A\" and \"a\"", "[A]\nx=1\n\n[a]\ny=2\n"},
      {"import-json", Json, "keys \"Key\" and \"key\" in section \"S\"", KeyAndKey},
      {"load", Xml, "keys \"Key\" and \"key\" in section \"S\"", KeyAndKey},
  };
  MakeStore();
  const std::string Before = Bytes("store.quorel");
  for (const TCase& C : Cases) {
    for (const char* Target : {"new.quorel", "store.quorel"}) {
      SCOPED_TRACE(C.Command + " into " + Target + ": " + C.Named);
      TResult R = Quorel({C.Command, Target}, C.Text);
      EXPECT_EQ(R.Status, 1);
      EXPECT_TRUE(R.Err.starts_with("quorel: standard input: ")) << R.Err;
      EXPECT_NE(R.Err.find(C.Named), std::string::npos) << R.Err;
      EXPECT_FALSE(fs::exists(Work / "new.quorel"));
      EXPECT_EQ(Bytes("store.quorel"), Before);
    }
    SCOPED_TRACE(C.Command + " --case-sensitive: " + C.Named);
    fs::remove(Work / "exact.quorel");
    Ok({"--case-sensitive", C.Command, "exact.quorel"}, C.Text);
    EXPECT_EQ(Quorel({"--case-sensitive", "export-ini", "exact.quorel"}).Out, C.Kept);
  }
}

// Reading commands show the merged view the default rule gives, and say so on standard error;
// with --case-sensitive they show the file as it is, silently.
TEST_F(CliGuards, ReadingCommandsWarnOfAMergedView) {
  MakeCaseStore();
  const std::vector<std::vector<std::string>> Commands = {
      {"list", "case.quorel", "S"},  {"get", "case.quorel", "S", "key"}, {"dump", "case.quorel"},
      {"export-ini", "case.quorel"}, {"export-json", "case.quorel"},     {"check", "case.quorel"},
  };
  for (const auto& Args : Commands) {
    SCOPED_TRACE(Args[0]);
    TResult R = Quorel(Args);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(R.Err.starts_with("quorel: warning: case.quorel: ")) << R.Err;
    EXPECT_NE(R.Err.find("keys \"Key\" and \"key\" in section \"S\""), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("--case-sensitive"), std::string::npos) << R.Err;
    std::vector<std::string> Exact = Args;
    Exact.insert(Exact.begin(), "--case-sensitive");
    R = Quorel(Exact);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Err, "");
  }
  EXPECT_EQ(Quorel({"list", "case.quorel", "S"}).Out, "Key\n");
  EXPECT_EQ(Quorel({"--case-sensitive", "list", "case.quorel", "S"}).Out, "Key\nkey\n");
}

// "-" as FILE is the store on standard input, plain or compressed, for every reading command; a
// changing command cannot save to standard input and says so as a usage error.
TEST_F(CliGuards, DashAsFile) {
  MakeStore();
  Ok({"set", "packed.quorel", "Main", "Width", "640"});
  Ok({"compress", "packed.quorel", "on"});
  struct TCase {
    std::vector<std::string> Args;
    std::string Out;
  };
  const std::vector<TCase> Cases = {
      {{"list", "-"}, "Main\nBin\n"},
      {{"list", "-", "main"}, "Width\n"},
      {{"get", "-", "Main", "Width"}, "640"},
      {{"get", "-", "Main", "Height", "--default", "480"}, "480"},
      {{"get-file", "-", "Bin", "Data", "-"}, std::string("\0\1bin\r\n", 7)},
      {{"check", "-"}, ""},
      {{"export-ini", "-", "-"}, Quorel({"export-ini", "store.quorel"}).Out},
      {{"export-json", "-"}, Quorel({"export-json", "store.quorel"}).Out},
      {{"dump", "-"}, Quorel({"dump", "store.quorel"}).Out},
  };
  for (const char* Source : {"store.quorel", "packed.quorel"})
    for (const TCase& C : Cases) {
      if (std::string(Source) == "packed.quorel" && C.Args[0] != "get" && C.Args[0] != "check")
        continue;
      SCOPED_TRACE(std::string(Source) + ": " + C.Args[0]);
      TResult R = Quorel(C.Args, Bytes(Source));
      EXPECT_EQ(R.Status, 0) << R.Err;
      EXPECT_EQ(R.Err, "");
      EXPECT_EQ(R.Out, C.Out);
    }
  TResult R = Quorel({"check", "-"}, "<quorel><section name=");
  EXPECT_EQ(R.Status, 1);
  EXPECT_TRUE(R.Err.starts_with("quorel: standard input: ")) << R.Err;
  R = Quorel({"get", "-", "Main", "Width", "--default", "x"}, "");
  EXPECT_EQ(R.Status, 1) << "an empty file is no store";
  EXPECT_TRUE(R.Err.starts_with("quorel: standard input: ")) << R.Err;

  fs::create_directory(Work / "sub");
  const std::vector<std::vector<std::string>> Changing = {
      {"set", "-", "S", "K", "V"},
      {"put-file", "-", "S", "K", "in"},
      {"load", "-"},
      {"compress", "-", "on"},
      {"import-ini", "-"},
      {"import-json", "-"},
  };
  for (const auto& Args : Changing) {
    SCOPED_TRACE(Args[0]);
    R = Quorel(Args, Bytes("store.quorel"));
    EXPECT_EQ(R.Status, 2);
    EXPECT_NE(R.Err.find("\"-\" is standard input"), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("usage: quorel"), std::string::npos) << R.Err;
    EXPECT_FALSE(fs::exists(Work / "-"));
  }
}

// A program's first run: "get --default" gives TEXT for a store that does not exist, creates
// nothing, and still fails on a store that exists but is damaged.
TEST_F(CliGuards, DefaultOfAStoreNotYetMade) {
  TResult R = Quorel({"get", "app.quorel", "Window", "Width", "--default", "640"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, "640");
  EXPECT_TRUE(fs::is_empty(Work));
  R = Quorel({"get", "nosuch/app.quorel", "Window", "Width", "--default", ""});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, "");
  WriteBytes(Work / "bad.quorel", "<quorel><section");
  R = Quorel({"get", "bad.quorel", "Window", "Width", "--default", "640"});
  EXPECT_EQ(R.Status, 1);
  EXPECT_EQ(R.Out, "");
}

#if !defined(_WIN32)
// Bytes written to a pipe that its reader has not taken yet.
int Unread(int Fd) {
  int Count = 0;
  return ioctl(Fd, FIONREAD, &Count) == 0 ? Count : -1;
}
#endif

// A producer that is slow to finish must not hold the writers' lock: while the tool still reads
// its input, other writers of the same store, and of a new store in the same folder, go ahead.
TEST_F(CliGuards, SlowInputHoldsNoLock) {
#if defined(_WIN32)
  QUOREL_POSIX_ONLY("FIFOs to hold the tool's input open");
#else
  MakeStore();
  struct TCase {
    std::vector<std::string> Args; // reading standard input
    std::string Other;             // a store another writer changes meanwhile
  };
  const std::vector<TCase> Cases = {
      {{"put-file", "store.quorel", "Slow", "Data", "-"}, "store.quorel"},
      {{"import-ini", "new.quorel"}, "other.quorel"},
      {{"load", "store.quorel"}, "store.quorel"},
  };
  const std::string Fifo = (Work / "in.fifo").string();
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Args[0]);
    std::string Line = "exec \"$0\"";
    for (const std::string& Arg : C.Args) Line += " '" + Arg + "'";
    Line += " < '" + Fifo + "'";
    sharing::TProcess Slow("/bin/sh", {"-c", "cd '" + Work.string() + "' && " + Line, QUOREL_EXE},
                           (Io / "slow.out").string());
    const int Writer = open(Fifo.c_str(), O_WRONLY);
    ASSERT_GE(Writer, 0);
    const std::string First = C.Args[0] == "load" ? "<?xml version=\"1.0\"?>" : "[Slow]\n";
    ASSERT_EQ(write(Writer, First.data(), First.size()), static_cast<ssize_t>(First.size()));
    // Hang guard: the tool takes the first bytes at once, or something else is wrong.
    for (int I = 0; I < 10000 && Unread(Writer) != 0; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Unread(Writer), 0);

    TResult R = Quorel({"set", C.Other, "Meanwhile", "K", "V"});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(Slow.Running()) << "the slow run ended before its input did";

    const std::string Rest =
        C.Args[0] == "load"
            ? "<quorel><section name=\"Slow\"><key name=\"Data\">x</key></section></quorel>"
            : "Data=x\n";
    ASSERT_EQ(write(Writer, Rest.data(), Rest.size()), static_cast<ssize_t>(Rest.size()));
    close(Writer);
    EXPECT_EQ(Slow.Wait(), 0);
    const std::string Target = C.Args[1];
    EXPECT_EQ(Quorel({"get", Target, "Slow", "Data"}).Status, 0);
    // A load replaces the whole store, the other change included; the others keep it.
    if (C.Args[0] != "load") {
      EXPECT_EQ(Quorel({"get", C.Other, "Meanwhile", "K"}).Out, "V");
    }
  }
#endif
}

} // namespace
} // namespace quorel::clitest
