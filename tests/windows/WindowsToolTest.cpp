// The tool on Windows: arguments beyond the console's code page, standard input and output that
// carry bytes unchanged, and its messages.
#include "WindowsSupport.h"

namespace quorel::windows_test {
namespace {

struct TRun {
  int Status = -1;
  std::string Out, Err;
};

// Runs the tool with Args, its standard input read from the file In (none: an empty one).
TRun RunTool(const TFolder& Folder, const std::vector<std::string>& Args,
             const std::string& Input = "") {
  const std::string In = Folder.File("tool.in"), Out = Folder.File("tool.out"),
                    Err = Folder.File("tool.err");
  WriteBytes(In, Input);
  SECURITY_ATTRIBUTES Inherit = {sizeof Inherit, nullptr, TRUE};
  auto Open = [&](const std::string& Name, DWORD Access, DWORD How) {
    return ::CreateFileW(Long(Name).c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE, &Inherit,
                         How, 0, nullptr);
  };
  const HANDLE Handles[] = {Open(In, GENERIC_READ, OPEN_EXISTING),
                            Open(Out, GENERIC_WRITE, CREATE_ALWAYS),
                            Open(Err, GENERIC_WRITE, CREATE_ALWAYS)};
  STARTUPINFOW Start = {};
  Start.cb = sizeof Start;
  Start.dwFlags = STARTF_USESTDHANDLES;
  Start.hStdInput = Handles[0];
  Start.hStdOutput = Handles[1];
  Start.hStdError = Handles[2];
  PROCESS_INFORMATION Info = {};
  std::wstring Line = sharing::CommandLine(QUOREL_EXE, Args);
  TRun Run;
  if (::CreateProcessW(nullptr, Line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &Start,
                       &Info)) {
    ::WaitForSingleObject(Info.hProcess, INFINITE);
    DWORD Code = 0;
    ::GetExitCodeProcess(Info.hProcess, &Code);
    Run.Status = static_cast<int>(Code);
    ::CloseHandle(Info.hThread);
    ::CloseHandle(Info.hProcess);
  }
  for (const HANDLE Handle : Handles) ::CloseHandle(Handle);
  Run.Out = Bytes(Out);
  Run.Err = Bytes(Err);
  return Run;
}

class WindowsTool : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string(QUOREL_EXE).empty()) GTEST_SKIP() << "the tool is not built here";
  }
  TFolder Folder;
};

// Bytes that a text-mode stream would change (CR LF, a lone LF, Ctrl+Z, NUL, a lone CR at the
// end) go in through standard input and come out through standard output unchanged.
TEST_F(WindowsTool, StandardInputAndOutputAreBinary) {
  const std::string File = Folder.File("bin.quorel");
  const std::string Content("a\r\nb\nc\x1A"
                            "d\0e\xFF\r",
                            10);
  TRun Put = RunTool(Folder, {"put-file", File, "S", "K", "-"}, Content);
  ASSERT_EQ(Put.Status, 0) << Put.Err;
  TRun Get = RunTool(Folder, {"get-file", File, "S", "K", "-"});
  ASSERT_EQ(Get.Status, 0) << Get.Err;
  EXPECT_EQ(Get.Out, Content);
  // A value with line breaks is printed as its bytes, nothing added.
  ASSERT_EQ(RunTool(Folder, {"set", File, "S", "Text", "one\ntwo"}).Status, 0);
  EXPECT_EQ(RunTool(Folder, {"get", File, "S", "Text"}).Out, "one\ntwo");
}

// Arguments reach the tool in UTF-16 and the store in UTF-8, whatever the code page: the file's
// name, the section's and the key's, and the value; the tool prints them back as UTF-8.
TEST_F(WindowsTool, ArgumentsOutsideTheCodePage) {
  const std::string Name = "\xE8\xA8\xAD\xE5\xAE\x9A-\xF0\x9F\x98\x80.quorel";
  const std::string Section = "\xD0\xA0\xD0\xB0\xD0\xB7\xD0\xB4\xD0\xB5\xD0\xBB";
  const std::string Key = "\xCE\xBA\xCE\xBB\xCE\xB5\xCE\xB9\xCE\xB4\xCE\xAF \"q\" \\";
  const std::string Value = "\xE5\x80\xBC \xC3\xA9\xF0\x9F\x8E\x89";
  const std::string File = Folder.File(Name);
  TRun Set = RunTool(Folder, {"set", File, Section, Key, Value});
  ASSERT_EQ(Set.Status, 0) << Set.Err;
  EXPECT_EQ(Folder.Names().count(Name), 1u);
  TQuorel Store(File);
  Store.SetAutoSave(false);
  EXPECT_EQ(Store.Section(Section).ReadString(Key), Value) << Store.LastError();
  const TRun Get = RunTool(Folder, {"get", File, Section, Key});
  EXPECT_EQ(Get.Out, Value) << Get.Err;
  const TRun List = RunTool(Folder, {"list", File});
  EXPECT_EQ(List.Out, Section + "\n") << List.Err;
}

// A failure is one line on standard error, "quorel: <reason>", ending in LF alone.
TEST_F(WindowsTool, MessagesAsOnLinux) {
  const std::string File = Folder.File("missing.quorel");
  TRun Get = RunTool(Folder, {"get", File, "S", "K"});
  EXPECT_EQ(Get.Status, 1);
  EXPECT_EQ(Get.Out, "");
  EXPECT_EQ(Get.Err, "quorel: " + File + ": no such file\n");
}

} // namespace
} // namespace quorel::windows_test
