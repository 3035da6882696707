// Running the tool and other programs on real files: each run in its own folder, standard input
// and output through files, so that neither side can block the other.
#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)
#include "../helpers/WindowsProcesses.h"
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace quorel::clitest {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Running programs

struct TResult {
  int Status = -1;
  std::string Out;
  std::string Err;
};

inline std::string ReadBytes(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const fs::path& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  ASSERT_TRUE(Out.good()) << Path;
}

// Runs Program with Args in the folder Cwd, feeding Input on standard input. The streams go
// through files in Io, so that neither side can block the other.
inline TResult Exec(const std::string& Program, const std::vector<std::string>& Args,
                    const fs::path& Cwd, const fs::path& Io, const std::string& Input) {
  const fs::path InPath = Io / "stdin", OutPath = Io / "stdout", ErrPath = Io / "stderr";
  WriteBytes(InPath, Input);
  TResult Result;
#if defined(_WIN32)
  SECURITY_ATTRIBUTES Inherit = {sizeof Inherit, nullptr, TRUE};
  const DWORD Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  PROCESS_INFORMATION Info = {};
  // The program's own name is resolved here, before the child's folder applies.
  std::wstring Line = sharing::CommandLine(fs::absolute(Program).string(), Args);
  // Wine, on a busy machine, now and then fails to start a process at the first attempt.
  bool Started = false;
  for (int Attempt = 0; Attempt < 5 && !Started; ++Attempt) {
    if (Attempt > 0) ::Sleep(200);
    const HANDLE In =
        ::CreateFileW(InPath.c_str(), GENERIC_READ, Share, &Inherit, OPEN_EXISTING, 0, nullptr);
    const HANDLE Out =
        ::CreateFileW(OutPath.c_str(), GENERIC_WRITE, Share, &Inherit, CREATE_ALWAYS, 0, nullptr);
    const HANDLE Err =
        ::CreateFileW(ErrPath.c_str(), GENERIC_WRITE, Share, &Inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW Start = {};
    Start.cb = sizeof Start;
    Start.dwFlags = STARTF_USESTDHANDLES;
    Start.hStdInput = In;
    Start.hStdOutput = Out;
    Start.hStdError = Err;
    Started = In != INVALID_HANDLE_VALUE && Out != INVALID_HANDLE_VALUE &&
              Err != INVALID_HANDLE_VALUE &&
              ::CreateProcessW(nullptr, Line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               Cwd.c_str(), &Start, &Info);
    for (HANDLE H : {In, Out, Err})
      if (H != INVALID_HANDLE_VALUE) ::CloseHandle(H);
  }
  if (!Started) return Result;
  ::CloseHandle(Info.hThread);
  ::WaitForSingleObject(Info.hProcess, INFINITE);
  DWORD Code = 0;
  ::GetExitCodeProcess(Info.hProcess, &Code);
  ::CloseHandle(Info.hProcess);
  Result.Status = static_cast<int>(Code);
#else
  std::vector<char*> Argv;
  Argv.push_back(const_cast<char*>(Program.c_str()));
  for (const std::string& Arg : Args) Argv.push_back(const_cast<char*>(Arg.c_str()));
  Argv.push_back(nullptr);

  pid_t Pid = fork();
  if (Pid == 0) {
    int In = open(InPath.c_str(), O_RDONLY);
    int Out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int Err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (In < 0 || Out < 0 || Err < 0 || chdir(Cwd.c_str()) != 0) _exit(126);
    dup2(In, 0);
    dup2(Out, 1);
    dup2(Err, 2);
    execv(Program.c_str(), Argv.data());
    _exit(127);
  }
  int Raw = 0;
  if (Pid < 0 || waitpid(Pid, &Raw, 0) != Pid) return Result;
  Result.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : 128 + WTERMSIG(Raw);
#endif
  Result.Out = ReadBytes(OutPath);
  Result.Err = ReadBytes(ErrPath);
  return Result;
}

// A new, empty folder under the system's temporary folder; empty when none could be made.
inline fs::path MakeTempDir(const std::string& Prefix) {
#if !defined(_WIN32)
  std::string Template = (fs::temp_directory_path() / (Prefix + "XXXXXX")).string();
  if (!mkdtemp(Template.data())) return {};
  return Template;
#endif
  std::random_device Random;
  for (int Try = 0; Try < 100; ++Try) {
    const fs::path Path = fs::temp_directory_path() / (Prefix + std::to_string(Random()));
    std::error_code Error;
    if (fs::create_directory(Path, Error)) return Path;
  }
  return {};
}

#if defined(_WIN32)
inline constexpr bool IsWindows = true;
#else
inline constexpr bool IsWindows = false;
#endif

// Skips a case that needs what only POSIX systems have, saying what it is.
#if defined(_WIN32)
#define QUOREL_POSIX_ONLY(What) GTEST_SKIP() << "needs " << What << ", which Windows has not"
#else
#define QUOREL_POSIX_ONLY(What) static_cast<void>(0)
#endif

// A fresh folder per test: Work to run in, Io for the standard streams.
class TToolTest : public ::testing::Test {
protected:
  void SetUp() override {
    Root = MakeTempDir("quorel-cli-");
    ASSERT_FALSE(Root.empty());
    Work = Root / "work";
    Io = Root / "io";
    fs::create_directory(Work);
    fs::create_directory(Io);
  }
  void TearDown() override { fs::remove_all(Root); }

  fs::path Root, Work, Io;
};

} // namespace quorel::clitest
