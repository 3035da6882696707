// Programs run side by side for the tests, on Windows: the same TProcess as on POSIX, started
// with CreateProcessW. Kill ends a program with the status a POSIX SIGKILL gives, 128 + 9.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef SIGKILL
#define SIGKILL 9
#endif

namespace quorel::sharing {

inline std::wstring WideOf(const std::string& Text) {
  if (Text.empty()) return {};
  const int Length =
      ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring Out(static_cast<std::size_t>(Length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Out.data(), Length);
  return Out;
}

// One argument quoted as CommandLineToArgvW and the C runtime read it back.
inline std::wstring QuoteArgument(const std::wstring& Arg) {
  if (!Arg.empty() && Arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return Arg;
  std::wstring Out = L"\"";
  for (std::size_t I = 0;; ++I) {
    std::size_t Backslashes = 0;
    while (I < Arg.size() && Arg[I] == L'\\') ++I, ++Backslashes;
    if (I == Arg.size()) {
      Out.append(Backslashes * 2, L'\\');
      break;
    }
    if (Arg[I] == L'"')
      Out.append(Backslashes * 2 + 1, L'\\');
    else
      Out.append(Backslashes, L'\\');
    Out += Arg[I];
  }
  return Out + L"\"";
}

// The command line of Program with Args.
inline std::wstring CommandLine(const std::string& Program, const std::vector<std::string>& Args) {
  std::wstring Line = QuoteArgument(WideOf(Program));
  for (const std::string& Arg : Args) Line += L" " + QuoteArgument(WideOf(Arg));
  return Line;
}

class TProcess {
public:
  // Starts Program with Args, its standard output going to the file Out.
  TProcess(const std::string& Program, const std::vector<std::string>& Args, const std::string& Out)
      : FOut(Out) {
    SECURITY_ATTRIBUTES Inherit = {sizeof Inherit, nullptr, TRUE};
    // Emptied before the start, so that nothing an earlier run left there is read as this one's.
    const HANDLE File = ::CreateFileW(WideOf(Out).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      &Inherit, CREATE_ALWAYS, 0, nullptr);
    if (File == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + Out);
    STARTUPINFOW Start = {};
    Start.cb = sizeof Start;
    Start.dwFlags = STARTF_USESTDHANDLES;
    Start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    Start.hStdOutput = File;
    Start.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION Info = {};
    std::wstring Line = CommandLine(Program, Args);
    const BOOL Started = ::CreateProcessW(nullptr, Line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          nullptr, &Start, &Info);
    ::CloseHandle(File);
    if (!Started) throw std::runtime_error("cannot start " + Program);
    ::CloseHandle(Info.hThread);
    FProcess = Info.hProcess;
  }
  ~TProcess() {
    if (!FDone) Kill();
    ::CloseHandle(FProcess);
  }
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  // The exit status.
  int Wait() {
    if (FDone) return FStatus;
    ::WaitForSingleObject(FProcess, INFINITE);
    return Finish();
  }
  int Kill() {
    if (!FDone) ::TerminateProcess(FProcess, 128 + SIGKILL);
    return Wait();
  }
  // Whether it has not ended yet.
  bool Running() {
    if (FDone) return false;
    if (::WaitForSingleObject(FProcess, 0) == WAIT_TIMEOUT) return true;
    Finish();
    return false;
  }
  // The lines printed so far, without the CR of a text-mode stream.
  std::vector<std::string> Lines() const {
    std::ifstream In(FOut, std::ios::binary);
    std::vector<std::string> Out;
    for (std::string Line; std::getline(In, Line);) {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      Out.push_back(Line);
    }
    return Out;
  }
  // Waits until the program printed Line, or ended; true when it printed it.
  bool AwaitLine(const std::string& Line) {
    for (;;) {
      const bool Ended = !Running();
      for (const std::string& Got : Lines())
        if (Got == Line) return true;
      if (Ended) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

private:
  int Finish() {
    DWORD Code = 0;
    ::GetExitCodeProcess(FProcess, &Code);
    FDone = true;
    FStatus = static_cast<int>(Code);
    return FStatus;
  }

  std::string FOut;
  HANDLE FProcess = nullptr;
  bool FDone = false;
  int FStatus = -1;
};

} // namespace quorel::sharing
